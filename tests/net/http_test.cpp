#include <fstream>

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include "fixtures.h"

#include "net/certs.h"
#include "net/http.h"
#include "net/lines.h"
#include "net/server/server.h"
#include "net/testing.h"
#include "net/tls.h"
#include "util/channel.h"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

util::Context guardCtx() {
  return util::Context::background().withTimeout(20s);
}

void addRoutes(net::Server& s, util::Context release) {
  s.handle("/echo", [](net::HttpRequest r) -> asio::awaitable<net::ServerResponse> {
    co_return net::ServerResponse{
        200, {{"X-Reply", "yes"}}, r.method + " " + r.body + " " + r.header("X-Test"), {}};
  });
  s.handle("/busy", [](net::HttpRequest) -> asio::awaitable<net::ServerResponse> {
    co_return net::ServerResponse{503, {}, "busy\n", {}};
  });
  s.handle("/lines", [](net::HttpRequest) -> asio::awaitable<net::ServerResponse> {
    net::ServerResponse res;
    res.stream = [](net::BodyWriter& w) -> asio::awaitable<void> {
      for (const char* piece : {"first\n", "second\r\n", "last"}) co_await w.write(piece);
    };
    co_return res;
  });
  // Sends a first piece, then holds the answer open until the test releases it.
  s.handle("/hang", [release](net::HttpRequest) -> asio::awaitable<net::ServerResponse> {
    net::ServerResponse res;
    res.stream = [release](net::BodyWriter& w) -> asio::awaitable<void> {
      co_await w.write("partial");
      co_await release.wait();
    };
    co_return res;
  });
  s.handle("/big", [](net::HttpRequest) -> asio::awaitable<net::ServerResponse> {
    co_return net::ServerResponse{200, {}, std::string(2048, 'b'), {}};
  });
}

class HttpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    addRoutes(server_, release_);
    ASSERT_TRUE(server_.listen("127.0.0.1", 0));
  }
  void TearDown() override { release_.cancel(); }

  std::string url(const std::string& path) {
    return "http://127.0.0.1:" + std::to_string(server_.port()) + path;
  }

  util::Result<net::HttpResponse> request(net::HttpClient& client, std::string method,
                                          std::string url, net::Headers headers = {},
                                          std::string body = {},
                                          std::optional<util::Context> ctx = {}) {
    return loop_.run(client.request(ctx ? *ctx : guardCtx(), std::move(method), std::move(url),
                                    std::move(headers), std::move(body)));
  }

  util::Context release_ = util::Context::background().withCancel();
  net::testing::EventLoop loop_;
  net::Server server_{loop_.executor()};
  net::HttpClient client_;
};

TEST_F(HttpTest, RequestsAndAnswers) {
  struct Case {
    const char* name;
    std::string method, path, body;
    net::Headers headers;
    int status;
    std::string wantBody;
  };
  const std::vector<Case> cases = {
      {"get", "GET", "/echo", "", {{"X-Test", "t1"}}, 200, "GET  t1"},
      {"post with body", "POST", "/echo", "{\"a\":1}", {}, 200, "POST {\"a\":1} "},
      {"interim answer skipped",
       "POST",
       "/echo",
       "payload",
       {{"Expect", "100-continue"}},
       200,
       "POST payload "},
      {"error status is an answer", "GET", "/busy", "", {}, 503, "busy\n"},
      {"unknown path", "GET", "/missing", "", {}, 404, "404 page not found\n"},
      {"streamed body", "GET", "/lines", "", {}, 200, "first\nsecond\r\nlast"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = request(client_, c.method, url(c.path), c.headers, c.body);
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_EQ(res->status, c.status);
    EXPECT_EQ(res->body, c.wantBody);
  }
  auto res = request(client_, "GET", url("/echo"));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->header("x-reply"), "yes");
  auto lines = request(client_, "GET", url("/lines"));
  ASSERT_TRUE(lines);
  EXPECT_EQ(net::splitLines(lines->body).lines,
            (std::vector<std::string>{"first", "second", "last"}));
}

TEST_F(HttpTest, KeptAliveConnectionIsReused) {
  for (int i = 0; i < 6; ++i) {
    auto res = request(client_, i % 2 ? "POST" : "GET", url("/echo"), {}, "x");
    ASSERT_TRUE(res) << res.error().message();
  }
  EXPECT_EQ(server_.acceptedConnections(), 1u);
  EXPECT_EQ(client_.idleConnections(), 1u);
}

TEST_F(HttpTest, ConcurrentTasksShareThePool) {
  constexpr int kTasks = 6, kEach = 10;
  auto failures = loop_.run([&]() -> asio::awaitable<int> {
    auto done = std::make_shared<util::Channel<int>>(kTasks);
    for (int t = 0; t < kTasks; ++t) {
      util::spawn(
          loop_.executor(),
          [](net::HttpClient& c, std::string u,
             std::shared_ptr<util::Channel<int>> done) -> asio::awaitable<void> {
            int failed = 0;
            for (int i = 0; i < kEach; ++i) {
              auto res = co_await c.request(guardCtx(), "POST", u, {}, std::to_string(i));
              if (!res || res->body != "POST " + std::to_string(i) + " ") ++failed;
            }
            done->try_put(failed);
          }(client_, url("/echo"), done),
          "client");
    }
    int failed = 0;
    for (int t = 0; t < kTasks; ++t) failed += (co_await done->take(guardCtx())).value_or(1000);
    co_return failed;
  }());
  EXPECT_EQ(failures, 0);
  EXPECT_LE(server_.acceptedConnections(), static_cast<uint64_t>(kTasks));
}

TEST_F(HttpTest, EndedContextAbandonsTheRequest) {
  struct Case {
    const char* name;
    std::function<util::Context()> make;
    util::ErrorCode code;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"deadline", [] { return util::Context::background().withTimeout(100ms); },
       util::ErrorCode::deadline_exceeded, "context deadline exceeded"},
      {"cancel",
       [this] {
         auto ctx = util::Context::background().withCancel();
         util::spawn(
             loop_.executor(),
             [](util::Context c) -> asio::awaitable<void> {
               co_await util::Context::background().sleep(100ms);
               c.cancel();
             }(ctx),
             "canceller");
         return ctx;
       },
       util::ErrorCode::canceled, "context canceled"},
      {"already ended",
       [] {
         auto ctx = util::Context::background().withCancel();
         ctx.cancel();
         return ctx;
       },
       util::ErrorCode::canceled, "context canceled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = request(client_, "GET", url("/hang"), {}, {}, c.make());
    ASSERT_FALSE(res);
    EXPECT_TRUE(res.error().is(c.code)) << res.error().message();
    EXPECT_EQ(res.error().message(), "Get \"" + url("/hang") + "\": " + c.text);
    EXPECT_EQ(client_.idleConnections(), 0u);
  }
  auto after = request(client_, "GET", url("/echo"));
  ASSERT_TRUE(after) << after.error().message();
  EXPECT_EQ(after->status, 200);
}

TEST_F(HttpTest, BodyLimit) {
  net::HttpClientOptions opts;
  opts.maxBodySize = 1024;
  net::HttpClient small(opts);
  auto res = request(small, "GET", url("/big"));
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().message(), "Get \"" + url("/big") + "\": http: response body too large");
}

// Answers one request per connection with `answer`, then closes the connection; so a pooled
// connection is always dead by the time it is picked again.
asio::awaitable<void> answerOnce(tcp::socket sock, std::string answer) {
  std::string buf;
  auto [ec, n] =
      co_await asio::async_read_until(sock, asio::dynamic_buffer(buf), "\r\n\r\n", tuple_awaitable);
  if (ec) co_return;
  co_await asio::async_write(sock, asio::buffer(answer), tuple_awaitable);
}

TEST_F(HttpTest, PeersThatMisbehave) {
  struct Case {
    const char* name;
    std::string answer;
    std::string wantError;  // empty: both requests succeed
  };
  const std::vector<Case> cases = {
      {"closes its kept-alive connection", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", ""},
      {"closes mid-body", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", "unexpected EOF"},
      {"answers garbage", "SSH-2.0-OpenSSH\r\n\r\n", "read: bad version"},
      {"answers nothing", "", "EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    net::testing::RawTcpServer raw(
        loop_.executor(), [&c](tcp::socket s) { return answerOnce(std::move(s), c.answer); });
    std::string u = "http://127.0.0.1:" + std::to_string(raw.port()) + "/";
    // The second request finds the kept-alive connection dead (closed or about to be); it may
    // be repeated on a fresh one because a GET is safe to send twice.
    for (const char* method : {"POST", "GET"}) {
      auto res = request(client_, method, u, {}, "body");
      if (c.wantError.empty()) {
        ASSERT_TRUE(res) << res.error().message();
        EXPECT_EQ(res->body, "ok");
      } else {
        ASSERT_FALSE(res);
        EXPECT_EQ(res.error().message(),
                  std::string(method == std::string("GET") ? "Get" : "Post") + " \"" + u +
                      "\": " + c.wantError);
      }
    }
  }
}

TEST_F(HttpTest, TransportErrorTexts) {
  struct Case {
    std::string method, url;
    std::string wantPrefix;
  };
  const std::vector<Case> cases = {
      {"POST", "http://127.0.0.1:1/x",
       "Post \"http://127.0.0.1:1/x\": dial tcp 127.0.0.1:1: connect: "},
      {"GET", "ftp://example.com/",
       "Get \"ftp://example.com/\": unsupported protocol scheme \"ftp\""},
      {"GET", "", "Get \"\": unsupported protocol scheme \"\""},
      {"GET", "http://user:secret@127.0.0.1:1/", "Get \"http://user:***@127.0.0.1:1/\": dial tcp"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto res = request(client_, c.method, c.url);
    ASSERT_FALSE(res);
    EXPECT_TRUE(res.error().message().starts_with(c.wantPrefix)) << res.error().message();
  }
  auto injected = request(client_, "GET", url("/echo"), {{"X-Test", "a\r\nEvil: 1"}});
  ASSERT_FALSE(injected);
  EXPECT_NE(injected.error().message().find("invalid header field value"), std::string::npos);
}

TEST(HttpTls, VerifiedAndKeptAlive) {
  auto certs = net::makeTestCertificates({"localhost", "127.0.0.1"});
  ASSERT_TRUE(certs) << certs.error().message();
  TempDir scratch;
  std::string caFile = scratch.write("ca.pem", certs->caPem);
  auto tls = net::makeServerTlsContext(certs->certChainPem, certs->keyPem);
  ASSERT_TRUE(tls);
  auto release = util::Context::background().withCancel();
  net::testing::EventLoop loop;
  net::Server server(loop.executor(), *tls);
  addRoutes(server, release);
  ASSERT_TRUE(server.listen("127.0.0.1", 0));
  std::string base = "https://127.0.0.1:" + std::to_string(server.port());

  net::HttpClient untrusting;
  auto refused = loop.run(untrusting.request(guardCtx(), "GET", base + "/echo", {}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Get \"" + base +
                                           "/echo\": tls: failed to verify certificate: "
                                           "self-signed certificate in certificate chain");

  // A private CA named by SSL_CERT_FILE is trusted by the default set-up.
  setenv("SSL_CERT_FILE", caFile.c_str(), 1);
  auto viaEnv = loop.run(untrusting.request(guardCtx(), "GET", base + "/echo", {}));
  unsetenv("SSL_CERT_FILE");
  ASSERT_TRUE(viaEnv) << viaEnv.error().message();
  EXPECT_EQ(viaEnv->status, 200);

  net::HttpClientOptions opts;
  opts.tls.caFile = caFile;
  net::HttpClient client(opts);
  uint64_t before = server.acceptedConnections();
  for (int i = 0; i < 5; ++i) {
    auto res = loop.run(client.request(guardCtx(), "POST", base + "/echo", {}, "tx"));
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_EQ(res->body, "POST tx ");
  }
  // One TLS handshake for all five.
  EXPECT_EQ(server.acceptedConnections() - before, 1u);
  release.cancel();
}

TEST(HttpPool, ClientOutlivesTheEventLoopsItServed) {
  net::HttpClient client;
  for (int round = 0; round < 2; ++round) {
    net::testing::EventLoop loop;
    net::Server server(loop.executor());
    addRoutes(server, util::Context::background());
    ASSERT_TRUE(server.listen("127.0.0.1", 0));
    auto res = loop.run(client.request(
        guardCtx(), "GET", "http://127.0.0.1:" + std::to_string(server.port()) + "/echo", {}));
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_EQ(client.idleConnections(), 1u);
    server.stop();
  }
  // Each loop took its idle connections with it.
  EXPECT_EQ(client.idleConnections(), 0u);
}

}  // namespace

TEST(HttpConnect, ConnectLimitEndsAConnectThatHangs) {
  net::testing::EventLoop loop;
  // A listener that never accepts, its queue filled: further connects get no answer.
  asio::io_context io;
  tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  acceptor.listen(0);
  auto port = acceptor.local_endpoint().port();
  std::vector<std::unique_ptr<tcp::socket>> fillers;
  for (int i = 0; i < 4; ++i) {
    fillers.push_back(std::make_unique<tcp::socket>(io));
    fillers.back()->async_connect({asio::ip::make_address("127.0.0.1"), port}, [](auto) {});
  }
  std::thread ioThread([&io] { io.run_for(std::chrono::seconds(5)); });

  net::HttpClientOptions opts;
  opts.connectTimeout = 200ms;
  net::HttpClient client(opts);
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/x";
  auto res = loop.run(client.request(util::Context::background().withTimeout(20s), "GET", url, {}));
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().message(),
            "Get \"" + url + "\": dial tcp 127.0.0.1:" + std::to_string(port) + ": i/o timeout");
  EXPECT_FALSE(res.error().isContextError());
  io.stop();
  ioThread.join();
}
