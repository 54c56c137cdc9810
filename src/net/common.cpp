/*
 * Opens client connections: it parses a URL into a Target, resolves and connects, optionally asks
 * a proxy for a CONNECT tunnel, then runs the TLS handshake, checking an Abort after every wait so
 * that a context end or deadline ends the step at once. AbortWiring arms that Abort from the
 * context and a timer on the operation's strand, and AbortHook names what to close while each step
 * waits. Client TLS contexts are cached per process under a mutex, keyed by the trust settings and
 * the on-disk state of the trust files. Small helpers supply header lookup, URL redaction, base64
 * and endpoint texts.
 */
#include <sys/stat.h>

#include <cctype>
#include <cstdlib>
#include <map>
#include <mutex>

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "net/detail/stream.h"

namespace net {

// Compares names byte by byte, ignoring ASCII case, and returns the value of the first match. An
// absent header and a header with an empty value both give "".
std::string headerValue(const Headers& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (k.size() == name.size() && std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) ==
                 std::tolower(static_cast<unsigned char>(b));
        })) {
      return v;
    }
  }
  return {};
}

namespace detail {

namespace http = beast::http;
using asio::use_awaitable;
// Completion token that hands back (error_code, result) as a tuple instead of throwing, so each
// step below can turn failures into its own error text.
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

// A blocking teardown only closes the socket and always reports success, matching the abrupt end
// of async_teardown.
void teardown(beast::role_type, AnyStream& s, error_code& ec) {
  s.close();
  ec = {};
}

// The timer is bound to the strand, so fire() runs there as Abort requires. The callback owns a
// shared_ptr to the Abort, keeping it alive until the wait completes; the `!ec` check keeps a
// cancelled wait (from the destructor) from firing it.
AbortWiring::AbortWiring(const asio::any_io_executor& strand, std::shared_ptr<Abort> abort,
                         std::optional<util::Clock::time_point> deadline,
                         util::Error timeoutError) {
  if (deadline) {
    timer_.emplace(strand, *deadline);
    timer_->async_wait([abort = std::move(abort), e = std::move(timeoutError)](error_code ec) {
      if (!ec) abort->fire(e);
    });
  }
}

// The context's done callback may run on any thread, so it only posts fire() onto the strand; the
// copied ctx supplies the error that ended it.
AbortWiring::AbortWiring(const util::Context& ctx, const asio::any_io_executor& strand,
                         std::shared_ptr<Abort> abort,
                         std::optional<util::Clock::time_point> deadline, util::Error timeoutError)
    : AbortWiring(strand, abort, deadline, std::move(timeoutError)) {
  reg_ = ctx.onDone([poster = util::LoopPoster(strand), abort = std::move(abort), ctx] {
    poster.post([abort, ctx] { abort->fire(ctx.err()); });
  });
}

// The registration is released first so that no further post is queued, then the timer is
// cancelled so that its callback sees an error and does nothing.
AbortWiring::~AbortWiring() {
  reg_.reset();
  if (timer_) timer_->cancel();
}

util::Result<Target> parseTarget(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  std::string scheme;
  if (parsed) {
    scheme = parsed->scheme();
    for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  if (!parsed || scheme.empty()) return util::failf("unsupported protocol scheme \"{}\"", scheme);
  if (scheme != "http" && scheme != "https" && scheme != "ws" && scheme != "wss") {
    return util::failf("unsupported protocol scheme \"{}\"", scheme);
  }
  Target t;
  t.scheme = scheme;
  t.host = parsed->host_address();
  if (t.host.empty()) return util::failf("no Host in request URL");
  t.port = parsed->has_port() ? std::string(parsed->port()) : (t.tls() ? "443" : "80");
  t.hostHeader = parsed->encoded_host_and_port();
  t.resource = parsed->encoded_path();
  if (t.resource.empty()) t.resource = "/";
  if (parsed->has_query()) t.resource += "?" + std::string(parsed->encoded_query());
  if (parsed->has_userinfo()) {
    t.hasUserInfo = true;
    t.user = parsed->user();
    t.password = parsed->password();
  }
  return t;
}

// Gives the input back unchanged when it does not parse or has no password, so this never fails.
std::string redactURL(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed || !parsed->has_password()) return std::string(url);
  boost::urls::url u(*parsed);
  u.set_password("***");
  return std::string(u.buffer());
}

// EVP_EncodeBlock writes 4 characters for every 3 input bytes plus a NUL and no line breaks. For 5
// bytes the buffer holds 4*((5+2)/3)+1 = 9 and n is 8, the size it is trimmed to.
std::string base64(std::string_view in) {
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()),
                          static_cast<int>(in.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string endpointText(const tcp::endpoint& ep) {
  if (ep.address().is_v6()) return fmt::format("[{}]:{}", ep.address().to_string(), ep.port());
  return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

namespace {

// A colon can only come from an IPv6 literal here, which needs brackets: "::1" and "443" give
// "[::1]:443".
std::string hostPort(const std::string& host, const std::string& port) {
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
  return host + ":" + port;
}

bool isIP(const std::string& host) {
  error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

// A failed certificate check is reported by its verify result, which is more specific than the
// handshake's error_code.
util::Error tlsError(const error_code& ec, SSL* ssl) {
  long verify = SSL_get_verify_result(ssl);
  if (verify != X509_V_OK) {
    return util::Error(fmt::format("tls: failed to verify certificate: {}",
                                   X509_verify_cert_error_string(verify)));
  }
  return util::Error(fmt::format("tls: handshake: {}", ec.message()));
}

// Asks the proxy for a tunnel to the target.
asio::awaitable<util::Status> proxyConnect(AnyStream& s, const Target& target,
                                           const ProxyEndpoint& proxy) {
  // The CONNECT target and the Host header both carry the target's host and port, with the proxy's
  // credentials added when configured.
  std::string hp = hostPort(target.host, target.port);
  std::string req = fmt::format("CONNECT {} HTTP/1.1\r\nHost: {}\r\n", hp, hp);
  if (!proxy.authorization.empty()) req += "Proxy-Authorization: " + proxy.authorization + "\r\n";
  req += "\r\n";
  auto [wec, wn] = co_await asio::async_write(s.socket(), asio::buffer(req), tuple_awaitable);
  if (wec) co_return util::failf("proxyconnect tcp: {}", wec.message());
  // The 64 KiB cap limits how much of the proxy's answer is buffered.
  beast::flat_buffer buf(64 * 1024);
  http::response_parser<http::empty_body> parser;
  parser.skip(true);  // a tunnel answer has no body whatever its headers say
  auto [rec, rn] = co_await http::async_read_header(s.socket(), buf, parser, tuple_awaitable);
  if (rec) co_return util::failf("proxyconnect tcp: {}", rec.message());
  int status = parser.get().result_int();
  // Anything but 200 means no tunnel; the status travels in the error as an http_status code.
  if (status != 200) {
    co_return util::fail(util::Error(
        fmt::format("proxyconnect tcp: {} {}", status, std::string(parser.get().reason())),
        util::ErrorCode::http_status, status));
  }
  // Bytes read past the answer's header would stay in this local buffer and be lost to the
  // caller's protocol, so they end the connect.
  if (buf.size() != 0) co_return util::fail("proxyconnect tcp: proxy sent data before the tunnel");
  co_return util::Status{};
}

}  // namespace

// The TLS context is fetched before any network step, so a bad trust setup fails without dialing.
// With a proxy, it is the proxy's host that is resolved and connected to.
asio::awaitable<util::Result<AnyStream>> connectTo(asio::any_io_executor ex, const Target& target,
                                                   const std::optional<ProxyEndpoint>& proxy,
                                                   const TlsOptions& tlsOpts, bool tunnelAlways,
                                                   Abort& abort) {
  std::shared_ptr<ssl::context> tlsCtx;
  if (target.tls()) {
    auto c = clientTlsContext(tlsOpts);
    if (!c) co_return std::unexpected(c.error());
    tlsCtx = *c;
  }
  const std::string& host = proxy ? proxy->host : target.host;
  const std::string& port = proxy ? proxy->port : target.port;

  tcp::resolver resolver(ex);
  tcp::resolver::results_type endpoints;
  {
    // Each wait runs under an AbortHook that cancels or closes what it waits on; checking
    // abort.why before ec makes the abort's reason the reported error rather than the cancellation
    // it caused.
    AbortHook hook(abort, [&resolver] { resolver.cancel(); });
    auto [ec, r] = co_await resolver.async_resolve(host, port, tuple_awaitable);
    if (abort.why) co_return std::unexpected(*abort.why);
    if (ec) co_return util::failf("dial tcp: lookup {}: {}", host, ec.message());
    endpoints = std::move(r);
  }

  AnyStream s(ex);
  {
    AbortHook hook(abort, [&s] { s.close(); });
    auto [ec, ep] = co_await asio::async_connect(s.socket(), endpoints, tuple_awaitable);
    if (abort.why) co_return std::unexpected(*abort.why);
    if (ec) co_return util::failf("dial tcp {}: connect: {}", hostPort(host, port), ec.message());
    error_code ignored;
    // Disabling Nagle is best effort; a failure here does not fail the connect.
    s.socket().set_option(tcp::no_delay(true), ignored);

    // Without a tunnel, plain HTTP through a proxy talks to the proxy directly over this socket.
    if (proxy && (target.tls() || tunnelAlways)) {
      auto st = co_await proxyConnect(s, target, *proxy);
      if (abort.why) co_return std::unexpected(*abort.why);
      if (!st) co_return std::unexpected(st.error());
    }

    // Names are checked against the target, never the proxy. An IP target is verified against the
    // certificate's IP entries and sends no SNI; a name sends SNI and must match a whole-label
    // wildcard at most.
    if (target.tls()) {
      s.startTls(*tlsCtx);
      SSL* ssl = s.tls()->native_handle();
      if (isIP(target.host)) {
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), target.host.c_str());
      } else {
        SSL_set_tlsext_host_name(ssl, target.host.c_str());
        SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        SSL_set1_host(ssl, target.host.c_str());
      }
      auto [hec] = co_await s.tls()->async_handshake(ssl::stream_base::client, tuple_awaitable);
      if (abort.why) co_return std::unexpected(*abort.why);
      if (hec) co_return std::unexpected(tlsError(hec, ssl));
    }
  }
  co_return std::move(s);
}

// The lookup and the build both run under the mutex, so concurrent callers with the same settings
// build one context; a failed build is not cached and is retried next call. The cache is never
// freed.
util::Result<std::shared_ptr<ssl::context>> clientTlsContext(const TlsOptions& opts) {
  static std::mutex mu;
  static auto* cache = new std::map<std::string, std::shared_ptr<ssl::context>>();
  auto env = [](const char* name) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
  };
  // A trust file replaced on disk (a rotated CA) must not be served from the cache.
  auto stamp = [](const std::string& path) {
    struct stat st {};
    if (path.empty() || ::stat(path.c_str(), &st) != 0) return std::string();
    return fmt::format("{}.{}.{}.{}", st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  };
  std::string certFile = env("SSL_CERT_FILE");
  std::string key = fmt::format("{}\n{}\n{}\n{}\n{}\n{}", opts.caFile, stamp(opts.caFile),
                                opts.caDir, certFile, stamp(certFile), env("SSL_CERT_DIR"));
  std::lock_guard lk(mu);
  if (auto it = cache->find(key); it != cache->end()) return it->second;
  auto ctx = makeClientTlsContext(opts);
  if (!ctx) return ctx;
  cache->emplace(key, *ctx);
  return ctx;
}

// A function-local static: read from the environment on first call only, so later changes to the
// variables are not seen.
const ProxyConfig& environmentProxy() {
  static const ProxyConfig cfg = ProxyConfig::fromEnvironment();
  return cfg;
}

}  // namespace detail
}  // namespace net
