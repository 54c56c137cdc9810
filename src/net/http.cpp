/*
 * Runs HTTP/1.1 requests as coroutines on a strand, keeping finished kept-alive connections in a
 * per-client idle pool keyed by io_context tag, scheme, host, port and proxy. A request validates
 * and builds its message, takes an idle connection or dials a new one through connectTo, writes,
 * reads past interim answers, and returns the connection to the pool when it can carry another
 * request. A reused connection that fails before any answer arrived is retried once on a fresh
 * one. Every client is in a global registry, so destroying an io_context drops that context's idle
 * connections from all clients.
 */
#include "net/http.h"

#include <sys/socket.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <set>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "net/detail/stream.h"
#include "net/detail/ws_common.h"

namespace net {

using namespace detail;
namespace http = beast::http;
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

namespace {

struct Conn {
  explicit Conn(AnyStream s) : stream(std::move(s)) {}
  AnyStream stream;
  beast::flat_buffer buffer;
  Clock::time_point idleSince;
};

// Whether an idle kept-alive connection can carry another request: the peer has neither closed
// it nor sent anything unasked (which would be read as the next answer).
bool stillIdle(Conn& c) {
  // Unread bytes already buffered mean the peer sent something unasked.
  if (!c.stream.isOpen() || c.buffer.size() != 0) return false;
  char b;
  // Non-blocking peek: 0 (peer closed) or 1 (unasked data) both mean unusable; only "would block"
  // shows a quiet, open socket, and any other error counts as unusable too.
  ssize_t n = ::recv(c.stream.socket().native_handle(), &b, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n >= 0) return false;
  return errno == EAGAIN || errno == EWOULDBLOCK;
}

void dropContext(uint64_t tag);

// Tags each io_context so that pooled connections never outlive the context their sockets
// belong to: when a context is destroyed, every client drops its idle connections of it.
class ContextTag : public asio::execution_context::service {
 public:
  // One ContextTag service exists per execution_context, created by the first use_service call;
  // its tag starts every pool key of that context.
  static inline asio::execution_context::id id;
  explicit ContextTag(asio::execution_context& ctx) : service(ctx), tag(nextTag()) {}
  const uint64_t tag;

 private:
  // Runs as the io_context goes away, while its sockets can still be closed.
  void shutdown() override { dropContext(tag); }
  static uint64_t nextTag() {
    static std::atomic<uint64_t> n{1};
    return n++;
  }
};

// Go-style method text for errors: "GET" becomes "Get", as in Get "url": ....
std::string goMethodName(std::string_view method) {
  std::string out;
  for (size_t i = 0; i < method.size(); ++i) {
    auto c = static_cast<unsigned char>(method[i]);
    out += static_cast<char>(i == 0 ? std::toupper(c) : std::tolower(c));
  }
  return out;
}

// Methods whose request may be sent again after a reused connection failed without an answer.
bool replayable(std::string_view method) {
  return method == "GET" || method == "HEAD" || method == "OPTIONS" || method == "TRACE";
}

// `gotSome` tells a connection closed before any answer byte ("EOF") from one closed mid-answer
// ("unexpected EOF").
util::Error readError(const error_code& ec, bool gotSome) {
  if (ec == http::error::body_limit) return util::Error("http: response body too large");
  if (ec == http::error::header_limit) return util::Error("http: response header too large");
  if (ec == asio::error::eof || ec == http::error::end_of_stream ||
      ec == asio::ssl::error::stream_truncated || ec == http::error::partial_message) {
    return util::Error(gotSome ? "unexpected EOF" : "EOF", util::ErrorCode::eof);
  }
  return util::Error("read: " + ec.message());
}

}  // namespace

struct HttpClient::Impl {
  // Explicit proxy options win; otherwise the environment's settings are read for this client.
  explicit Impl(HttpClientOptions o)
      : opts(std::move(o)), proxy(opts.proxy ? *opts.proxy : ProxyConfig::fromEnvironment()) {}

  HttpClientOptions opts;
  ProxyConfig proxy;

  mutable std::mutex mu;
  std::map<std::string, std::vector<std::unique_ptr<Conn>>> idle;  // by tag|scheme|host|port|proxy

  // Pops from the back, so the most recently returned connection is tried first. Expired or
  // unusable ones go into `dead`, declared before the lock, so they are closed only after the lock
  // is released.
  std::unique_ptr<Conn> take(const std::string& key) {
    std::vector<std::unique_ptr<Conn>> dead;
    std::unique_ptr<Conn> found;
    {
      std::lock_guard lk(mu);
      auto it = idle.find(key);
      if (it == idle.end()) return nullptr;
      auto& list = it->second;
      auto now = Clock::now();
      while (!list.empty()) {
        auto c = std::move(list.back());
        list.pop_back();
        if (now - c->idleSince < opts.idleTimeout && stillIdle(*c)) {
          found = std::move(c);
          break;
        }
        dead.push_back(std::move(c));
      }
    }
    return found;
  }

  void put(const std::string& key, std::unique_ptr<Conn> c) {
    c->idleSince = Clock::now();
    std::lock_guard lk(mu);
    auto& list = idle[key];
    // Once `maxIdlePerHost` connections wait under this key, the extra one is not kept and is
    // closed.
    if (list.size() < opts.maxIdlePerHost) list.push_back(std::move(c));
  }

  static asio::awaitable<util::Result<HttpResponse>> run(std::shared_ptr<Impl> impl,
                                                         util::Context ctx, std::string method,
                                                         std::string url, Headers headers,
                                                         std::string body);

  // `dead` is declared before the lock guard, so the removed connections are closed after the lock
  // is released. Prefix "" drops every key; prefix "3|" drops tag 3 only, not tag 31, because the
  // separator is part of the prefix.
  void drop(const std::string& prefix) {
    std::vector<std::unique_ptr<Conn>> dead;
    std::lock_guard lk(mu);
    for (auto it = idle.begin(); it != idle.end();) {
      if (it->first.starts_with(prefix)) {
        for (auto& c : it->second) dead.push_back(std::move(c));
        it = idle.erase(it);
      } else {
        ++it;
      }
    }
  }
};

namespace {

std::mutex registryMu;
std::set<HttpClient::Impl*>& registry() {
  // Allocated and never deleted, so it outlives every client, including ones destroyed during
  // static destruction.
  static auto* r = new std::set<HttpClient::Impl*>();
  return *r;
}

void dropContext(uint64_t tag) {
  std::lock_guard lk(registryMu);
  // Locks the registry, then each client's own mutex; no path here takes them in the opposite
  // order.
  for (auto* c : registry()) c->drop(fmt::format("{}|", tag));
}

}  // namespace

HttpClient::HttpClient(HttpClientOptions opts) : impl_(std::make_shared<Impl>(std::move(opts))) {
  std::lock_guard lk(registryMu);
  registry().insert(impl_.get());
}

// Leaves the registry before dropping, so a dying io_context cannot reach this client while it
// goes away.
HttpClient::~HttpClient() {
  {
    std::lock_guard lk(registryMu);
    registry().erase(impl_.get());
  }
  impl_->drop("");
}

HttpClient& HttpClient::shared() {
  // Never deleted, so it stays in the registry until the process ends.
  static auto* client = new HttpClient();  // lives for the process
  return *client;
}

size_t HttpClient::idleConnections() const {
  std::lock_guard lk(impl_->mu);
  size_t n = 0;
  for (const auto& [k, v] : impl_->idle) n += v.size();
  return n;
}

void HttpClient::closeIdle() {
  impl_->drop("");
}

asio::awaitable<util::Result<HttpResponse>> HttpClient::request(const util::Context& ctx,
                                                                std::string method, std::string url,
                                                                Headers headers, std::string body) {
  // The request runs on a strand, so that an ending context (whose callback may come from any
  // thread) is handled in step with the request: the caller's own when it is one (a task's),
  // which saves two hops between threads per request, else a strand of its own.
  auto ex = co_await asio::this_coro::executor;
  // A caller already on a strand runs the request there directly; otherwise it is spawned on a new
  // strand over the plain executor and awaited.
  if (util::isStrand(ex)) {
    co_return co_await Impl::run(impl_, ctx, std::move(method), std::move(url), std::move(headers),
                                 std::move(body));
  }
  co_return co_await asio::co_spawn(
      asio::make_strand(baseExecutor(ex)),
      Impl::run(impl_, ctx, std::move(method), std::move(url), std::move(headers), std::move(body)),
      asio::use_awaitable);
}

asio::awaitable<util::Result<HttpResponse>> HttpClient::Impl::run(std::shared_ptr<Impl> impl,
                                                                  util::Context ctx,
                                                                  std::string method,
                                                                  std::string url, Headers headers,
                                                                  std::string body) {
  auto wrap = [&](const util::Error& e) {
    return std::unexpected(util::Error::withCause(
        fmt::format("{} \"{}\": {}", goMethodName(method), redactURL(url), e.message()), e));
  };

  auto target = parseTarget(url);
  if (!target) co_return wrap(target.error());
  // parseTarget also accepts ws URLs, which are turned away here.
  if (!target->tls() && target->scheme != "http") {
    co_return wrap(util::Error(fmt::format("unsupported protocol scheme \"{}\"", target->scheme)));
  }
  if (method.empty()) method = "GET";
  if (auto st = validateHeaders(headers); !st) co_return wrap(st.error());
  // A context already ended fails before any lookup or I/O.
  if (ctx.done()) co_return wrap(ctx.err());
  auto proxy = impl->proxy.proxyFor(target->scheme, target->host, target->port);
  if (!proxy) co_return wrap(proxy.error());

  auto ex = co_await asio::this_coro::executor;
  auto base = baseExecutor(ex);
  // Identifies the io_context behind the executor, so connections bound to one context are never
  // handed to requests on another.
  uint64_t tag = asio::use_service<ContextTag>(asio::query(base, asio::execution::context)).tag;
  std::string key = fmt::format("{}|{}|{}|{}", tag, target->scheme, target->host, target->port);
  // Proxy host, port and credentials join the key, so connections opened through different proxies
  // or credentials are never shared.
  if (*proxy)
    key += fmt::format("|{}:{}|{}", (*proxy)->host, (*proxy)->port, (*proxy)->authorization);

  // Over a plain-HTTP proxy the request goes to the proxy with the full URL as its target.
  bool absoluteForm = *proxy && !target->tls();
  http::request<http::string_body> req;
  // Beast throws on fields it cannot hold (a target or value of 64 KiB or more).
  std::optional<util::Error> invalid;
  try {
    // Known methods use Beast's verb; others go through as written.
    if (auto v = http::string_to_verb(method); v != http::verb::unknown) {
      req.method(v);
    } else {
      req.method_string(method);
    }
    req.target(absoluteForm ? target->scheme + "://" + target->hostHeader + target->resource
                            : target->resource);
    req.version(11);
    req.set(http::field::host, target->hostHeader);
    req.set(http::field::user_agent, "lighter");
    applyHeaders(req, headers);
    if (absoluteForm && !(*proxy)->authorization.empty()) {
      req.set(http::field::proxy_authorization, (*proxy)->authorization);
    }
    // Credentials in the URL become Basic authorization of base64("user:password") unless the
    // caller gave its own Authorization header.
    if (target->hasUserInfo && headerValue(headers, "Authorization").empty()) {
      req.set(http::field::authorization, "Basic " + base64(target->user + ":" + target->password));
    }
    req.body() = std::move(body);
    // Sets Content-Length, or omits it, to match the body.
    req.prepare_payload();
  } catch (const std::exception& e) {
    invalid = util::Error(fmt::format("invalid request: {}", e.what()));
  }
  if (invalid) co_return wrap(*invalid);

  auto abort = std::make_shared<Abort>();
  // Only the context ends the request as a whole; ex is a strand, as request() arranges.
  AbortWiring wiring(ctx, ex, abort);

  // At most two passes: the retry only follows a reused connection, and later passes always dial a
  // fresh one.
  for (int attempt = 0;; ++attempt) {
    // A kept-alive connection may have been closed by the server just as it was picked; a
    // request that provably did not reach it (or may safely be repeated) gets a fresh one.
    std::unique_ptr<Conn> conn = attempt == 0 ? impl->take(key) : nullptr;
    bool reused = conn != nullptr;
    if (!conn) {
      // The connect deadline covers lookup, connect, proxy tunnel and TLS handshake only, and is
      // disarmed before the request is written.
      std::optional<AbortWiring> connectLimit;
      if (impl->opts.connectTimeout) {
        connectLimit.emplace(
            ex, abort, Clock::now() + *impl->opts.connectTimeout,
            util::Error(fmt::format("dial tcp {}:{}: i/o timeout", target->host, target->port)));
      }
      // tunnelAlways is false because plain HTTP through a proxy uses the absolute-form target
      // instead of a CONNECT tunnel.
      auto s = co_await connectTo(base, *target, *proxy, impl->opts.tls, false, *abort);
      connectLimit.reset();
      if (!s) co_return wrap(s.error());
      conn = std::make_unique<Conn>(std::move(*s));
    }

    error_code wec, rec;
    bool gotSome = false;
    std::optional<http::response_parser<http::string_body>> parser;
    {
      // On abort the stream is closed, which ends the pending write or read with an error;
      // abort->why is then reported in place of that error.
      AbortHook hook(*abort, [c = conn.get()] { c->stream.close(); });
      std::tie(wec, std::ignore) = co_await http::async_write(conn->stream, req, tuple_awaitable);
      // Interim answers (100 Continue and the like) precede the real one.
      while (!wec) {
        // A fresh parser for each answer, since one parser holds one message.
        parser.emplace();
        parser->body_limit(impl->opts.maxBodySize);
        parser->header_limit(1 << 20);
        // A HEAD answer has no body whatever its Content-Length says.
        if (req.method() == http::verb::head) parser->skip(true);
        std::tie(rec, std::ignore) =
            co_await http::async_read(conn->stream, conn->buffer, *parser, tuple_awaitable);
        gotSome = gotSome || parser->got_some();
        if (rec) break;
        int st = parser->get().result_int();
        // 101 Switching Protocols is final, as is every status outside 100-199; other 1xx answers
        // loop to read the next one.
        if (st < 100 || st >= 200 || st == 101) break;
      }
    }
    if (abort->why) co_return wrap(*abort->why);
    if (wec || rec) {
      // A reused connection with no answer bytes retries if the write failed, or if the method is
      // replayable.
      if (reused && !gotSome && (wec || replayable(method))) continue;
      if (wec) co_return wrap(util::Error("write: " + wec.message()));
      co_return wrap(readError(rec, gotSome));
    }

    // Extra bytes after the answer, or an answer that ends at connection close, would corrupt the
    // next request, so such connections are not pooled and are closed on return.
    bool reusable = parser->keep_alive() && !parser->need_eof() && conn->buffer.size() == 0;
    auto res = parser->release();
    HttpResponse out;
    out.status = res.result_int();
    for (const auto& f : res) {
      // Fields are copied in order, duplicates kept.
      out.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    }
    out.body = std::move(res.body());
    if (reusable) impl->put(key, std::move(conn));
    co_return out;
  }
}

}  // namespace net
