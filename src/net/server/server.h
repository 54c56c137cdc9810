#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>

#include "net/types.h"
#include "util/context.h"
#include "util/error.h"

namespace net {

// A request as a server handler sees it (also the upgrade request of a WebSocket).
struct HttpRequest {
  std::string method;
  std::string target;  // path and query as sent
  Headers headers;
  std::string body;

  std::string header(std::string_view name) const { return headerValue(headers, name); }
  // The target without its query.
  std::string path() const;
  // The remote peer, "ip:port".
  std::string remote;
};

// Writes a response body piece by piece (chunked transfer encoding).
class BodyWriter {
 public:
  virtual ~BodyWriter() = default;
  // Sends `chunk` at once (an empty chunk is skipped); fails when the client has gone.
  virtual asio::awaitable<util::Status> write(std::string chunk) = 0;
};

struct ServerResponse {
  int status = 200;
  Headers headers;
  std::string body;
  // When set, the body is streamed instead: the header goes out, then this writes the body
  // (e.g. line by line, or slowly for tests); `body` is ignored.
  std::function<asio::awaitable<void>(BodyWriter&)> stream;
  // When set, the connection is closed without a byte of answer: a stand-in's way to play a
  // server that took the request and vanished. Everything else is ignored.
  bool drop = false;
};

using HttpHandler = std::function<asio::awaitable<ServerResponse>(HttpRequest)>;

// The server's side of an accepted WebSocket.
//
// send() may be called from any thread; messages go out in order through the connection's own
// writer. read() must be called from one task at a time; pings from the client are answered
// while a read is pending.
class WsServerConn {
 public:
  virtual ~WsServerConn() = default;

  const HttpRequest& request() const { return request_; }
  std::string header(std::string_view name) const { return request_.header(name); }

  // Queues a message; false when the connection is closed. A client that lets more than
  // 64 MiB pile up is dropped.
  virtual bool send(std::string data, bool binary = false) = 0;
  // Sends a ping with `payload` (at most 125 bytes); queued behind earlier messages.
  virtual bool sendPing(std::string payload) = 0;
  // One whole data message; fails when the client goes or the connection is closed, and when
  // ctx ends (which closes the connection: a half-read frame cannot be resumed).
  virtual asio::awaitable<util::Result<WsMessage>> read(const util::Context& ctx) = 0;
  // Drops the connection without a closing handshake. Idempotent, from any thread.
  virtual void close() = 0;
  // Sends a close frame with `code` once the queued messages are out, then drops the connection.
  virtual void closeWithFrame(uint16_t code, std::string reason = {}) = 0;
  virtual bool closed() const = 0;

  // Counts of control frames received from the client.
  virtual uint64_t pingsReceived() const = 0;
  virtual uint64_t pongsReceived() const = 0;

 protected:
  explicit WsServerConn(HttpRequest req) : request_(std::move(req)) {}

 private:
  HttpRequest request_;
};

// Before the upgrade: nullopt accepts; a response refuses the upgrade with it (e.g. 409).
using WsAcceptHook = std::function<std::optional<ServerResponse>(const HttpRequest&)>;
// After the upgrade; when the session returns, the connection is dropped once the messages it
// queued are out.
using WsSession = std::function<asio::awaitable<void>(std::shared_ptr<WsServerConn>)>;

// What a client may hold of the server: clients that stall, idle or crowd it are dropped.
struct ServerOptions {
  // Open connections, HTTP and WebSocket alike; a connection accepted beyond it is closed at
  // once.
  size_t maxConnections = 1024;
  // A request line and header must be complete this long after the connection opens (TLS
  // handshake included) or after the request's first byte arrives.
  std::chrono::milliseconds headerTimeout{std::chrono::seconds(10)};
  // How long a keep-alive connection may wait for its next request; also how long a body may
  // go without a byte arriving, and how long writing a (not streamed) response may take. Not
  // applied to upgraded WebSockets.
  std::chrono::milliseconds idleTimeout{std::chrono::seconds(60)};
  // A request body must keep up an average of `minBodyRate` bytes a second after a grace of
  // `bodyTimeout`: counted from the end of the header, it may take bodyTimeout plus one second
  // for every minBodyRate bytes received so far. A body that falls behind is answered 408 and
  // its connection closed, so a client dripping a byte now and then cannot hold a slot. One
  // rule for every size, and no trust in a Content-Length the client may never honour.
  std::chrono::milliseconds bodyTimeout{std::chrono::seconds(10)};
  size_t minBodyRate = size_t{16} << 10;  // at least 1
  // Request line and header fields together; larger requests are answered 431. At most
  // 64 KiB (Beast cannot hold a single field value of that size).
  size_t maxHeaderBytes = size_t{64} << 10;
};

// A small HTTP/1.1 + WebSocket server for stand-ins and tests: keep-alive, exact path routes,
// optional TLS. Every connection runs on a strand of its own. Routes must be set before listen().
//
// Requests that cannot be read are answered 400 (malformed), 408 (body too slow), 413 (body too
// large) or 431 (header too large) and the connection is closed. A handler or session that throws
// loses its connection (and an HTTP handler's client gets a 500), never the server.
class Server {
 public:
  // `ex` is the io_context (or its executor) the server runs on; `tls` serves https/wss.
  explicit Server(asio::any_io_executor ex,
                  std::shared_ptr<boost::asio::ssl::context> tls = nullptr,
                  ServerOptions options = {});
  ~Server();  // stop()
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  void handle(std::string path, HttpHandler handler);
  void handleWebSocket(std::string path, WsAcceptHook accept, WsSession session);
  // Answers requests for paths without a route (default: 404 "404 page not found").
  void handleNotFound(HttpHandler handler);

  // Binds host:port (port 0 picks a free one) and starts accepting.
  util::Status listen(const std::string& host, uint16_t port);
  uint16_t port() const;

  // Stops accepting and drops every open connection. Idempotent.
  void stop();

  // TCP connections accepted so far, including those closed at once for being over the cap.
  uint64_t acceptedConnections() const;
  // Connections open now.
  size_t openConnections() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace net
