#include <cstdlib>
#include <fstream>
#include <mutex>

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include "fixtures.h"

#include "net/certs.h"
#include "net/http.h"
#include "net/proxy.h"
#include "net/server/server.h"
#include "net/testing.h"
#include "net/tls.h"
#include "net/websocket.h"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

struct ProxyCase {
  const char* name;
  net::ProxyConfig cfg;
  const char* scheme;
  const char* host;
  const char* port;
  const char* wantHost;  // nullptr: direct
  const char* wantPort;
};

TEST(ProxyConfig, ChoosesProxyPerSchemeAndExceptions) {
  const net::ProxyConfig both{"http://hp:1", "http://sp:2", ""};
  auto with = [](const char* noProxy) { return net::ProxyConfig{"hp:1", "sp:2", noProxy}; };
  const std::vector<ProxyCase> cases = {
      {"https uses HTTPS_PROXY", both, "https", "example.com", "443", "sp", "2"},
      {"wss uses HTTPS_PROXY", both, "wss", "example.com", "443", "sp", "2"},
      {"http uses HTTP_PROXY", both, "http", "example.com", "80", "hp", "1"},
      {"ws uses HTTP_PROXY", both, "ws", "example.com", "80", "hp", "1"},
      {"no fallback to HTTP_PROXY",
       {"hp:1", "", ""},
       "https",
       "example.com",
       "443",
       nullptr,
       nullptr},
      {"localhost is direct", both, "https", "localhost", "443", nullptr, nullptr},
      {"loopback v4 is direct", both, "https", "127.0.0.2", "443", nullptr, nullptr},
      {"loopback v6 is direct", both, "https", "::1", "443", nullptr, nullptr},
      {"star disables", with("*"), "https", "example.com", "443", nullptr, nullptr},
      {"domain matches itself", with("example.com"), "https", "example.com", "443", nullptr,
       nullptr},
      {"domain matches subdomain", with("example.com"), "https", "api.example.com", "443", nullptr,
       nullptr},
      {"domain is not a suffix match", with("example.com"), "https", "badexample.com", "443", "sp",
       "2"},
      {"dot form skips the domain itself", with(".example.com"), "https", "example.com", "443",
       "sp", "2"},
      {"dot form matches subdomain", with(".example.com"), "https", "a.example.com", "443", nullptr,
       nullptr},
      {"entry port must match", with("example.com:8443"), "https", "example.com", "443", "sp", "2"},
      {"entry port matches", with("example.com:443"), "https", "example.com", "443", nullptr,
       nullptr},
      {"cidr", with("10.0.0.0/8, other"), "https", "10.1.2.3", "443", nullptr, nullptr},
      {"outside cidr", with("10.0.0.0/8"), "https", "11.1.2.3", "443", "sp", "2"},
      {"ip entry", with("192.0.2.7"), "http", "192.0.2.7", "80", nullptr, nullptr},
      {"case insensitive", with("EXAMPLE.com"), "https", "Api.Example.COM", "443", nullptr,
       nullptr},
      {"no port in setting", {"", "http://sp", ""}, "https", "example.com", "443", "sp", "80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = c.cfg.proxyFor(c.scheme, c.host, c.port);
    ASSERT_TRUE(got) << got.error().message();
    if (c.wantHost == nullptr) {
      EXPECT_FALSE(got->has_value());
      continue;
    }
    ASSERT_TRUE(got->has_value());
    EXPECT_EQ((*got)->host, c.wantHost);
    EXPECT_EQ((*got)->port, c.wantPort);
  }
}

TEST(ProxyConfig, CredentialsAndBadSettings) {
  auto got =
      net::ProxyConfig{"", "http://user:pw@proxy:3128", ""}.proxyFor("https", "x.org", "443");
  ASSERT_TRUE(got && got->has_value());
  EXPECT_EQ((*got)->authorization, "Basic dXNlcjpwdw==");

  auto socks = net::ProxyConfig{"", "socks5://proxy:1080", ""}.proxyFor("https", "x.org", "443");
  ASSERT_FALSE(socks);
  EXPECT_EQ(socks.error().message(), "proxy scheme \"socks5\" not supported");

  // The password of a setting that does not parse stays out of the error.
  auto bad = net::ProxyConfig{"", "http://user:secret@[bad", ""}.proxyFor("https", "x.org", "443");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message().find("secret"), std::string::npos) << bad.error().message();
}

TEST(ProxyConfig, FromEnvironmentPrefersUpperCase) {
  const char* names[] = {"HTTP_PROXY",  "http_proxy", "HTTPS_PROXY",
                         "https_proxy", "NO_PROXY",   "no_proxy"};
  for (auto* n : names) unsetenv(n);
  setenv("http_proxy", "lower-http:1", 1);
  setenv("HTTPS_PROXY", "upper-https:2", 1);
  setenv("https_proxy", "lower-https:3", 1);
  setenv("no_proxy", "internal", 1);
  auto cfg = net::ProxyConfig::fromEnvironment();
  for (auto* n : names) unsetenv(n);
  EXPECT_EQ(cfg.httpProxy, "lower-http:1");
  EXPECT_EQ(cfg.httpsProxy, "upper-https:2");
  EXPECT_EQ(cfg.noProxy, "internal");
}

// A tiny forward proxy on loopback: CONNECT opens a tunnel to 127.0.0.1 on the asked port
// whatever host was named (so tests can use a host name that nothing resolves); any other
// request is answered by the proxy itself with the request line it saw.
class TestProxy {
 public:
  explicit TestProxy(asio::any_io_executor ex) : state_(std::make_shared<State>(ex)) {
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    state_->acceptor.open(ep.protocol());
    state_->acceptor.bind(ep);
    state_->acceptor.listen();
    port_ = state_->acceptor.local_endpoint().port();
    asio::co_spawn(state_->strand, acceptLoop(state_), asio::detached);
  }
  ~TestProxy() {
    asio::post(state_->strand, [s = state_] { s->acceptor.close(); });
  }
  uint16_t port() const { return port_; }
  std::vector<std::string> heads() const {
    std::lock_guard lk(state_->mu);
    return state_->heads;
  }

 private:
  struct State {
    explicit State(asio::any_io_executor ex)
        : ex(ex), strand(asio::make_strand(ex)), acceptor(strand) {}
    asio::any_io_executor ex;
    asio::strand<asio::any_io_executor> strand;
    tcp::acceptor acceptor;
    mutable std::mutex mu;
    std::vector<std::string> heads;
  };

  static asio::awaitable<void> acceptLoop(std::shared_ptr<State> s) {
    for (;;) {
      auto [ec, sock] =
          co_await s->acceptor.async_accept(asio::make_strand(s->ex), tuple_awaitable);
      if (ec) co_return;
      auto ex = sock.get_executor();
      asio::co_spawn(ex, serve(s, std::make_shared<tcp::socket>(std::move(sock))), asio::detached);
    }
  }

  static asio::awaitable<void> pump(std::shared_ptr<tcp::socket> from,
                                    std::shared_ptr<tcp::socket> to) {
    std::array<char, 16384> buf;
    for (;;) {
      auto [ec, n] = co_await from->async_read_some(asio::buffer(buf), tuple_awaitable);
      if (ec) break;
      auto [wec, wn] =
          co_await asio::async_write(*to, asio::buffer(buf.data(), n), tuple_awaitable);
      if (wec) break;
    }
    boost::system::error_code ignored;
    to->shutdown(tcp::socket::shutdown_send, ignored);
  }

  static asio::awaitable<void> serve(std::shared_ptr<State> s,
                                     std::shared_ptr<tcp::socket> client) {
    std::string buf;
    auto [ec, n] = co_await asio::async_read_until(*client, asio::dynamic_buffer(buf), "\r\n\r\n",
                                                   tuple_awaitable);
    if (ec) co_return;
    std::string head = buf.substr(0, n);
    {
      std::lock_guard lk(s->mu);
      s->heads.push_back(head);
    }
    std::string requestLine = head.substr(0, head.find("\r\n"));
    if (!requestLine.starts_with("CONNECT ")) {
      std::string body = "proxied " + requestLine;
      std::string res = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                        "\r\nConnection: close\r\n\r\n" + body;
      co_await asio::async_write(*client, asio::buffer(res), tuple_awaitable);
      co_return;
    }
    std::string authority = requestLine.substr(8, requestLine.rfind(' ') - 8);
    std::string port = authority.substr(authority.rfind(':') + 1);
    auto up = std::make_shared<tcp::socket>(client->get_executor());
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(std::stoi(port)));
    auto [cec] = co_await up->async_connect(ep, tuple_awaitable);
    if (cec) {
      std::string res = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n";
      co_await asio::async_write(*client, asio::buffer(res), tuple_awaitable);
      co_return;
    }
    std::string ok = "HTTP/1.1 200 Connection established\r\n\r\n";
    co_await asio::async_write(*client, asio::buffer(ok), tuple_awaitable);
    if (buf.size() > n)
      co_await asio::async_write(*up, asio::buffer(buf.substr(n)), tuple_awaitable);
    asio::co_spawn(client->get_executor(), pump(up, client), asio::detached);
    co_await pump(client, up);
  }

  std::shared_ptr<State> state_;
  uint16_t port_ = 0;
};

// A TLS server for "backend.test" with an echo WebSocket and an HTTP route.
class ProxiedBackend : public ::testing::Test {
 protected:
  void SetUp() override {
    auto certs = net::makeTestCertificates({"backend.test"});
    ASSERT_TRUE(certs) << certs.error().message();
    caFile_ = scratch_.write("ca.pem", certs->caPem);
    auto tls = net::makeServerTlsContext(certs->certChainPem, certs->keyPem);
    ASSERT_TRUE(tls) << tls.error().message();
    for (auto* srv : {&tlsServer_, &plainServer_}) {
      srv->emplace(loop_.executor(), srv == &tlsServer_ ? *tls : nullptr);
      (*srv)->handle("/hello", [](net::HttpRequest req) -> asio::awaitable<net::ServerResponse> {
        co_return net::ServerResponse{200, {}, "hello " + req.method, {}};
      });
      (*srv)->handleWebSocket("/ws", nullptr,
                              [](std::shared_ptr<net::WsServerConn> c) -> asio::awaitable<void> {
                                auto ctx = util::Context::background();
                                while (auto m = co_await c->read(ctx)) c->send("echo " + m->data);
                              });
      ASSERT_TRUE((*srv)->listen("127.0.0.1", 0));
    }
  }

  net::testing::EventLoop loop_;
  TestProxy proxy_{loop_.executor()};
  std::optional<net::Server> tlsServer_, plainServer_;
  TempDir scratch_;  // per process: tests of this fixture may run at once
  std::string caFile_;
};

TEST_F(ProxiedBackend, WebSocketsTunnelThroughConnect) {
  struct Case {
    const char* name;
    std::string url;
    net::ProxyConfig proxy;
  };
  std::string proxyAddr = "http://user:pw@127.0.0.1:" + std::to_string(proxy_.port());
  const std::vector<Case> cases = {
      {"wss",
       "wss://backend.test:" + std::to_string(tlsServer_->port()) + "/ws",
       {"", proxyAddr, ""}},
      {"ws",
       "ws://backend.test:" + std::to_string(plainServer_->port()) + "/ws",
       {proxyAddr, "", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = loop_.run([&]() -> asio::awaitable<util::Result<std::string>> {
      auto ctx = util::Context::background().withTimeout(std::chrono::seconds(20));
      net::DialOptions opts;
      opts.tls.caFile = caFile_;
      opts.proxy = c.proxy;
      auto ws = co_await net::WebSocket::dial(ctx, c.url, {}, opts);
      if (!ws) co_return std::unexpected(ws.error());
      if (auto st = co_await (*ws)->writeText("hi"); !st) co_return std::unexpected(st.error());
      auto m = co_await (*ws)->read(ctx);
      if (!m) co_return std::unexpected(m.error());
      co_return m->data;
    }());
    ASSERT_TRUE(reply) << reply.error().message();
    EXPECT_EQ(*reply, "echo hi");
    auto heads = proxy_.heads();
    ASSERT_FALSE(heads.empty());
    EXPECT_TRUE(heads.back().starts_with("CONNECT backend.test:")) << heads.back();
    EXPECT_NE(heads.back().find("Proxy-Authorization: Basic dXNlcjpwdw=="), std::string::npos);
  }
}

TEST_F(ProxiedBackend, HttpsTunnelsAndHttpUsesAbsoluteForm) {
  std::string proxyAddr = "127.0.0.1:" + std::to_string(proxy_.port());
  net::HttpClientOptions opts;
  opts.tls.caFile = caFile_;
  opts.proxy = net::ProxyConfig{proxyAddr, proxyAddr, ""};
  net::HttpClient client(opts);
  auto get = [&](std::string url) {
    return loop_.run([&client, url]() -> asio::awaitable<util::Result<net::HttpResponse>> {
      auto ctx = util::Context::background().withTimeout(std::chrono::seconds(20));
      co_return co_await client.request(ctx, "GET", url, {});
    }());
  };
  std::string tlsURL = "https://backend.test:" + std::to_string(tlsServer_->port()) + "/hello";
  for (int i = 0; i < 2; ++i) {
    auto res = get(tlsURL);
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_EQ(res->body, "hello GET");
  }
  // The tunnel is kept alive: one CONNECT for both requests.
  EXPECT_EQ(proxy_.heads().size(), 1u);
  EXPECT_EQ(tlsServer_->acceptedConnections(), 1u);

  auto plain = get("http://backend.test:1234/path?q=1");
  ASSERT_TRUE(plain) << plain.error().message();
  EXPECT_EQ(plain->body, "proxied GET http://backend.test:1234/path?q=1 HTTP/1.1");
}

TEST_F(ProxiedBackend, ClientTakesProxyFromEnvironment) {
  setenv("HTTPS_PROXY", ("127.0.0.1:" + std::to_string(proxy_.port())).c_str(), 1);
  net::HttpClientOptions opts;
  opts.tls.caFile = caFile_;
  net::HttpClient client(opts);
  unsetenv("HTTPS_PROXY");
  std::string url = "https://backend.test:" + std::to_string(tlsServer_->port()) + "/hello";
  auto res = loop_.run([&]() -> asio::awaitable<util::Result<net::HttpResponse>> {
    auto ctx = util::Context::background().withTimeout(std::chrono::seconds(20));
    co_return co_await client.request(ctx, "GET", url, {});
  }());
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->body, "hello GET");
  EXPECT_EQ(proxy_.heads().size(), 1u);
}

TEST_F(ProxiedBackend, RefusedTunnelIsAnError) {
  // Port 1 on loopback refuses, so the proxy answers 502.
  net::HttpClientOptions opts;
  opts.tls.caFile = caFile_;
  opts.proxy = net::ProxyConfig{"", "127.0.0.1:" + std::to_string(proxy_.port()), ""};
  net::HttpClient client(opts);
  auto res = loop_.run([&]() -> asio::awaitable<util::Result<net::HttpResponse>> {
    auto ctx = util::Context::background().withTimeout(std::chrono::seconds(20));
    co_return co_await client.request(ctx, "GET", "https://backend.test:1/x", {});
  }());
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().message(),
            "Get \"https://backend.test:1/x\": proxyconnect tcp: 502 Bad Gateway");
}

}  // namespace
