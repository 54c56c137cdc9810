#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "net/proxy.h"
#include "net/tls.h"
#include "net/types.h"
#include "util/context.h"
#include "util/error.h"

namespace net {

struct DialOptions {
  // Limit for everything before the connection is usable: name lookup, TCP connect, proxy
  // tunnel, TLS and the opening handshake.
  Clock::duration handshakeTimeout = std::chrono::seconds(45);
  // A longer incoming message fails the read (and ends the connection).
  size_t maxMessageSize = kDefaultMaxMessageSize;
  TlsOptions tls;
  // Empty: the proxy settings of the environment (read once per process).
  std::optional<ProxyConfig> proxy;
};

// A client WebSocket over ws:// or wss://.
//
// Every operation runs on the socket's own strand, so the methods may be called from any task:
// one read and one write may be pending at a time (further writers wait their turn). Pings from
// the peer are answered with pongs while a read is pending. An operation that fails (deadline,
// peer gone, garbage) leaves the socket closed: every later operation fails too.
class WebSocket {
 public:
  // Dials `url` with extra request headers. The dial ends at once with the context's error when
  // ctx ends, and with "websocket: handshake timeout" after DialOptions::handshakeTimeout.
  // A server that answers the upgrade with another status gives the error
  // "websocket: bad handshake (HTTP <status>)" whose httpStatus() is that status (e.g. 409).
  static asio::awaitable<util::Result<std::shared_ptr<WebSocket>>> dial(const util::Context& ctx,
                                                                        std::string url,
                                                                        Headers headers);
  static asio::awaitable<util::Result<std::shared_ptr<WebSocket>>> dial(const util::Context& ctx,
                                                                        std::string url,
                                                                        Headers headers,
                                                                        DialOptions opts);

  WebSocket(const WebSocket&) = delete;
  WebSocket& operator=(const WebSocket&) = delete;
  ~WebSocket();  // closes

  // One whole data message (text or binary). Past `deadline` the read fails with "i/o timeout";
  // when ctx ends it fails at once with the context's error. Either way the socket is closed, as
  // a half-read frame cannot be resumed. A close frame from the peer gives
  // "websocket: close <code> ..." and a vanished peer "websocket: close 1006 (abnormal closure):
  // unexpected EOF" (ErrorCode::eof).
  asio::awaitable<util::Result<WsMessage>> read(const util::Context& ctx,
                                                std::optional<Clock::time_point> deadline = {});

  // Called with each data message; `data` is valid only during the call.
  using MessageHandler = std::function<void(std::string_view data, bool binary)>;

  // The connection's read loop: calls onMessage for each data message, in order, until the
  // connection fails, ctx ends, or (with idleLimit) no message arrives for that long, which
  // fails with "i/o timeout"; it returns that error. The loop reuses one buffer and one
  // registration for all messages, so a busy stream costs no allocation per message.
  // onMessage runs on the socket's strand, not the caller's, and must not block; it may call
  // writeText() and close(). A message of more than 1 MiB is not kept around afterwards.
  asio::awaitable<util::Status> readLoop(const util::Context& ctx,
                                         std::optional<Clock::duration> idleLimit,
                                         MessageHandler onMessage);

  // Writes one text message; past `deadline` the write fails with "i/o timeout" and the socket
  // is closed.
  asio::awaitable<util::Status> writeText(std::string text,
                                          std::optional<Clock::time_point> deadline = {});

  // Writes a ping control frame (payload at most 125 bytes).
  asio::awaitable<util::Status> ping(std::string payload,
                                     std::optional<Clock::time_point> deadline = {});

  // Drops the connection without a closing handshake. Idempotent; callable from any thread or
  // task, also while a read or write is pending (which then fails).
  void close();

  // The status and header fields of the server's upgrade answer.
  const Headers& responseHeaders() const;

  struct Impl;

 private:
  explicit WebSocket(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace net
