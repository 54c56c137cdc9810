#pragma once

// Internal plumbing shared by the clients and the server: a socket that may carry TLS, URL
// parsing, executor helpers and error texts. Not for use outside src/net.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include "net/proxy.h"
#include "net/tls.h"
#include "net/types.h"
#include "util/context.h"
#include "util/error.h"
#include "util/task.h"

namespace net::detail {

namespace beast = boost::beast;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
using Strand = asio::strand<asio::any_io_executor>;

// A TCP socket that may be switched to TLS after connecting (and after a proxy tunnel). The
// state sits behind a pointer so that the stream can be moved into a WebSocket stream once TLS
// (which refers to the socket) is running.
class AnyStream {
 public:
  using executor_type = asio::any_io_executor;

  explicit AnyStream(asio::any_io_executor ex) : s_(std::make_unique<State>(std::move(ex))) {}
  explicit AnyStream(tcp::socket sock) : s_(std::make_unique<State>(std::move(sock))) {}
  AnyStream(AnyStream&&) = default;
  AnyStream& operator=(AnyStream&&) = default;

  executor_type get_executor() { return s_->sock.get_executor(); }
  tcp::socket& socket() { return s_->sock; }
  ssl::stream<tcp::socket&>* tls() { return s_->tls ? &*s_->tls : nullptr; }
  void startTls(ssl::context& ctx) { s_->tls.emplace(s_->sock, ctx); }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& b, Token&& token) {
    return asio::async_initiate<Token, void(error_code, size_t)>(
        [this](auto handler, const Buffers& b) {
          if (s_->tls) {
            s_->tls->async_read_some(b, std::move(handler));
          } else {
            s_->sock.async_read_some(b, std::move(handler));
          }
        },
        token, b);
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& b, Token&& token) {
    return asio::async_initiate<Token, void(error_code, size_t)>(
        [this](auto handler, const Buffers& b) {
          if (s_->tls) {
            s_->tls->async_write_some(b, std::move(handler));
          } else {
            s_->sock.async_write_some(b, std::move(handler));
          }
        },
        token, b);
  }

  // Drops the connection at once (no TLS close_notify, no WebSocket close frame).
  void close() {
    if (!s_) return;  // moved from
    error_code ec;
    s_->sock.shutdown(tcp::socket::shutdown_both, ec);
    s_->sock.close(ec);
  }
  bool isOpen() const { return s_ && s_->sock.is_open(); }

 private:
  struct State {
    explicit State(asio::any_io_executor ex) : sock(std::move(ex)) {}
    explicit State(tcp::socket s) : sock(std::move(s)) {}
    tcp::socket sock;
    std::optional<ssl::stream<tcp::socket&>> tls;
  };
  std::unique_ptr<State> s_;
};

// Lets Beast close the socket when a WebSocket operation fails.
inline void beast_close_socket(AnyStream& s) {
  s.close();
}

// WebSocket teardown for AnyStream: connections here always end abruptly.
void teardown(beast::role_type, AnyStream& s, error_code& ec);
template <class Handler>
void async_teardown(beast::role_type, AnyStream& s, Handler&& handler) {
  s.close();
  auto ex = s.get_executor();
  asio::post(ex, [h = std::forward<Handler>(handler)]() mutable { h(error_code{}); });
}

// New strands are made on the plain executor, not nested inside the caller's.
using util::baseExecutor;

// The parts of a ws/wss/http/https URL needed to connect.
struct Target {
  std::string scheme;      // lower case
  std::string host;        // without brackets for IPv6
  std::string port;        // always set
  std::string hostHeader;  // host[:port] as written in the URL
  std::string resource;    // path and query, "/" at least
  std::string user;        // decoded user information, for basic authorization
  std::string password;
  bool hasUserInfo = false;
  bool tls() const { return scheme == "https" || scheme == "wss"; }
};
util::Result<Target> parseTarget(std::string_view url);

// The URL with any password replaced by "***", for error texts.
std::string redactURL(std::string_view url);

std::string base64(std::string_view in);

// "ip:port" of an endpoint.
std::string endpointText(const tcp::endpoint& ep);

// Ends an operation from outside (context end, deadline): fire() must run on the operation's
// strand. The operation names, through an AbortHook, what to close while it waits; a hook set
// after the abort fired runs at once, so a late start fails at once too.
struct Abort {
  std::optional<util::Error> why;
  std::function<void()> hook;
  void fire(util::Error e) {
    if (why) return;
    why = std::move(e);
    if (hook) hook();
  }
};

class AbortHook {
 public:
  AbortHook(Abort& a, std::function<void()> fn) : a_(a) {
    a_.hook = std::move(fn);
    if (a_.why) a_.hook();
  }
  ~AbortHook() { a_.hook = nullptr; }
  AbortHook(const AbortHook&) = delete;
  AbortHook& operator=(const AbortHook&) = delete;

 private:
  Abort& a_;
};

// Wires an operation's stop conditions to its Abort: the context ending fires it with the
// context's error, and a deadline (when given) with `timeoutError`; both on `strand`, the
// operation's strand. Disarmed when destroyed.
class AbortWiring {
 public:
  AbortWiring(const util::Context& ctx, const asio::any_io_executor& strand,
              std::shared_ptr<Abort> abort, std::optional<util::Clock::time_point> deadline = {},
              util::Error timeoutError = util::Error("i/o timeout"));
  // Only the deadline.
  AbortWiring(const asio::any_io_executor& strand, std::shared_ptr<Abort> abort,
              std::optional<util::Clock::time_point> deadline,
              util::Error timeoutError = util::Error("i/o timeout"));
  ~AbortWiring();
  AbortWiring(const AbortWiring&) = delete;
  AbortWiring& operator=(const AbortWiring&) = delete;

 private:
  util::Registration reg_;
  std::optional<asio::steady_timer> timer_;
};

// A connection to `target` ready for its protocol: resolved, connected (through `proxy` when
// set: a CONNECT tunnel for TLS targets and when `tunnelAlways`), and with TLS handshaken for
// https/wss. Failures read like Go's ("dial tcp 127.0.0.1:1: connect: Connection refused").
asio::awaitable<util::Result<AnyStream>> connectTo(asio::any_io_executor ex, const Target& target,
                                                   const std::optional<ProxyEndpoint>& proxy,
                                                   const TlsOptions& tlsOpts, bool tunnelAlways,
                                                   Abort& abort);

// A cached client TLS context for `opts` (and the trust-related environment variables).
util::Result<std::shared_ptr<ssl::context>> clientTlsContext(const TlsOptions& opts);

// The proxy settings of the environment, read once per process.
const ProxyConfig& environmentProxy();

}  // namespace net::detail
