// The server under abuse: requests it cannot read, handlers that fail, clients that stall, idle
// or crowd it. Each case ends with the server still answering.
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "net/server/server.h"
#include "net/testing.h"
#include "net/websocket.h"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using net::testing::RawClient;

// Longest wait for anything in these tests; only reached when something is broken.
constexpr auto kGuard = 10s;

const std::string kPing = "GET / HTTP/1.1\r\nHost: t\r\n\r\n";

class ServerTest : public ::testing::Test {
 protected:
  void start(net::ServerOptions opts = {}) {
    server_.emplace(loop_.executor(), nullptr, opts);
    server_->handle("/", [](net::HttpRequest) -> asio::awaitable<net::ServerResponse> {
      co_return net::ServerResponse{200, {}, "pong\n", {}};
    });
    server_->handle("/throw", [](net::HttpRequest) -> asio::awaitable<net::ServerResponse> {
      throw std::runtime_error("handler broke");
      co_return net::ServerResponse{};
    });
    server_->handle("/drop", [](net::HttpRequest) -> asio::awaitable<net::ServerResponse> {
      net::ServerResponse res{200, {}, "never sent\n", {}};
      res.drop = true;
      co_return res;
    });
    // Echoes a request header twice into the answer: a value the request could carry but the
    // answer cannot.
    server_->handle("/echo", [](net::HttpRequest r) -> asio::awaitable<net::ServerResponse> {
      std::string v = r.header("X-Echo");
      net::ServerResponse res{200, {{"X-Echo", v + v}}, "echoed\n", {}};
      if (r.header("X-Stream") == "1") {
        res.stream = [](net::BodyWriter& w) -> asio::awaitable<void> {
          co_await w.write("streamed\n");
        };
      }
      co_return res;
    });
    server_->handleWebSocket("/ws", nullptr,
                             [](std::shared_ptr<net::WsServerConn> ws) -> asio::awaitable<void> {
                               auto ctx = util::Context::background();
                               while (auto msg = co_await ws->read(ctx)) ws->send(msg->data);
                             });
    ASSERT_TRUE(server_->listen("127.0.0.1", 0));
  }

  uint16_t port() const { return server_->port(); }

  // The status line of the answer to one request on a fresh connection.
  std::string statusOf(const std::string& request) {
    RawClient c(port(), kGuard);
    EXPECT_TRUE(c.connected());
    c.send(request);
    auto r = c.read();
    EXPECT_TRUE(r.closed) << "the server keeps a connection it has answered with an error";
    return r.data.substr(0, r.data.find("\r\n"));
  }

  void expectServing() {
    RawClient c(port(), kGuard);
    ASSERT_TRUE(c.send(kPing));
    EXPECT_NE(c.read("pong").data.find("pong"), std::string::npos) << "the server stopped";
  }

  net::testing::EventLoop loop_;
  std::optional<net::Server> server_;
};

std::string header(std::string name, std::string value) {
  return name + ": " + value + "\r\n";
}

TEST_F(ServerTest, UnreadableRequestsAreAnsweredAndClosed) {
  start();
  const std::string big(65534, 'a');
  std::string manyFields;
  for (int i = 0; i < 70; ++i)
    manyFields += header("X-F" + std::to_string(i), std::string(1000, 'f'));
  const std::string chunked = "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct Case {
    std::string name, request, status;
  } cases[] = {
      {"field value of 65,534 bytes", "GET / HTTP/1.1\r\n" + header("X-Big", big) + "\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"field name of 65,534 bytes", "GET / HTTP/1.1\r\n" + header(big, "v") + "\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"many fields, 70 KB in all", "GET / HTTP/1.1\r\n" + manyFields + "\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"trailer field of 65,534 bytes", chunked + "1\r\na\r\n0\r\n" + header("X-T", big) + "\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"garbage request line", "HELLO THERE\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"bad content length", "POST / HTTP/1.1\r\nContent-Length: zz\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"bad chunk", chunked + "zz\r\n", "HTTP/1.1 400 Bad Request"},
      {"body over the limit", "POST / HTTP/1.1\r\nContent-Length: 17000000\r\n\r\n",
       "HTTP/1.1 413 Payload Too Large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(statusOf(c.request), c.status);
    expectServing();
  }
}

TEST_F(ServerTest, FailingHandlersCostOnlyTheirRequest) {
  start();
  auto echo = [](size_t size, bool streamed) {
    return "GET /echo HTTP/1.1\r\nConnection: close\r\n" +
           header("X-Echo", std::string(size, 'e')) + (streamed ? header("X-Stream", "1") : "") +
           "\r\n";
  };
  struct Case {
    std::string name, request, status;
  } cases[] = {
      {"handler throws", "GET /throw HTTP/1.1\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 500 Internal Server Error"},
      {"answer field of 70,000 bytes", echo(35000, false), "HTTP/1.1 500 Internal Server Error"},
      {"streamed answer field of 70,000 bytes", echo(35000, true),
       "HTTP/1.1 500 Internal Server Error"},
      {"answer field of 60,000 bytes", echo(30000, false), "HTTP/1.1 200 OK"},
      {"streamed answer field of 60,000 bytes", echo(30000, true), "HTTP/1.1 200 OK"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(statusOf(c.request), c.status);
    expectServing();
  }
}

TEST_F(ServerTest, ADroppedRequestGetsNoAnswerAtAll) {
  start();
  // Kept alive and with a body: the drop must not wait for a next request or leave the body.
  RawClient c(port(), kGuard);
  ASSERT_TRUE(c.send("POST /drop HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\n\r\nabc"));
  auto r = c.read();
  EXPECT_TRUE(r.closed);
  EXPECT_EQ(r.data, "");
  expectServing();
}

TEST_F(ServerTest, SlowIdleAndStalledClientsAreDropped) {
  net::ServerOptions opts;
  opts.headerTimeout = 200ms;
  opts.idleTimeout = 200ms;
  start(opts);

  // A slow-loris client: a header line now and then, never the end of the header.
  {
    RawClient c(port(), kGuard);
    ASSERT_TRUE(c.send("GET / HTTP/1.1\r\n"));
    bool dropped = false;
    for (int i = 0; i < 200 && !dropped; ++i) {
      std::this_thread::sleep_for(50ms);
      dropped = !c.send(header("X-Drip", std::to_string(i)));
    }
    EXPECT_TRUE(c.read().closed);
    EXPECT_TRUE(dropped);
  }
  // Answered, then silent on a keep-alive connection.
  {
    RawClient c(port(), kGuard);
    ASSERT_TRUE(c.send(kPing));
    auto r = c.read("pong");
    EXPECT_EQ(r.data.substr(0, 15), "HTTP/1.1 200 OK");
    r = c.read();
    EXPECT_TRUE(r.closed);
    EXPECT_EQ(r.data, "");
  }
  // A body that stops coming.
  {
    RawClient c(port(), kGuard);
    ASSERT_TRUE(c.send("POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc"));
    auto r = c.read();
    EXPECT_TRUE(r.closed);
    EXPECT_EQ(r.data, "");
  }
  // A WebSocket is not an idle HTTP connection, however long it waits.
  loop_.run([&]() -> asio::awaitable<void> {
    auto ctx = util::Context::background().withTimeout(kGuard);
    auto ws = co_await net::WebSocket::dial(ctx, fmt::format("ws://127.0.0.1:{}/ws", port()), {});
    EXPECT_TRUE(ws) << ws.error().message();
    if (!ws) co_return;
    co_await ctx.sleep(600ms);
    EXPECT_TRUE(co_await (*ws)->writeText("still here"));
    auto msg = co_await (*ws)->read(ctx);
    EXPECT_TRUE(msg) << msg.error().message();
    if (msg) {
      EXPECT_EQ(msg->data, "still here");
    }
  }());
  expectServing();
}

TEST_F(ServerTest, BodiesSlowerThanTheMinimumRateAreAnswered408AndFreeTheirSlots) {
  net::ServerOptions opts;
  opts.maxConnections = 3;
  opts.bodyTimeout = 200ms;
  opts.minBodyRate = 16 << 10;
  start(opts);

  // Well above the minimum rate yet taking longer than bodyTimeout, beside the drippers: served.
  std::thread upload([&] {
    constexpr size_t kPiece = 16 << 10, kPieces = 8;
    RawClient c(port(), kGuard);
    ASSERT_TRUE(c.send(fmt::format(
        "POST / HTTP/1.1\r\nConnection: close\r\nContent-Length: {}\r\n\r\n", kPiece * kPieces)));
    for (size_t i = 0; i < kPieces; ++i) {
      if (i > 0) std::this_thread::sleep_for(80ms);
      ASSERT_TRUE(c.send(std::string(kPiece, 'u')));
    }
    auto r = c.read();
    EXPECT_EQ(r.data.substr(0, 15), "HTTP/1.1 200 OK");
    EXPECT_TRUE(r.closed);
  });

  // A byte of body now and then: the idle timeout never comes, the rate rule does. Each read
  // waits at most 50 ms, which sets the pace of the drip.
  struct Dripper {
    explicit Dripper(uint16_t port) : client(port, 50ms) {}
    RawClient client;
    std::string got;
    bool closed = false;
  };
  std::vector<std::unique_ptr<Dripper>> drippers;
  for (int i = 0; i < 2; ++i) {
    drippers.push_back(std::make_unique<Dripper>(port()));
    EXPECT_TRUE(drippers.back()->client.send("POST / HTTP/1.1\r\nContent-Length: 1000\r\n\r\n"));
  }
  // Fewer rounds than the body has bytes: an answer here came before the body could end.
  for (int round = 0; round < 200; ++round) {
    bool pending = false;
    for (auto& d : drippers) {
      if (d->closed) continue;
      if (d->got.empty()) d->client.send("d");
      auto r = d->client.read();
      d->got += r.data;
      d->closed = r.closed;
      pending = pending || !d->closed;
    }
    if (!pending) break;
  }
  for (auto& d : drippers) {
    EXPECT_EQ(d->got.substr(0, d->got.find("\r\n")), "HTTP/1.1 408 Request Timeout");
    EXPECT_TRUE(d->closed);
  }
  upload.join();

  // Every slot of the cap is free again.
  auto until = std::chrono::steady_clock::now() + kGuard;
  while (server_->openConnections() > 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(10ms);
  }
  std::vector<std::unique_ptr<RawClient>> held;
  for (int i = 0; i < 3; ++i) {
    held.push_back(std::make_unique<RawClient>(port(), kGuard));
    ASSERT_TRUE(held.back()->send(kPing));
    EXPECT_NE(held.back()->read("pong").data.find("pong"), std::string::npos);
  }
}

TEST_F(ServerTest, ConnectionsOverTheCapAreClosed) {
  net::ServerOptions opts;
  opts.maxConnections = 3;
  start(opts);
  std::vector<std::unique_ptr<RawClient>> held;
  for (int i = 0; i < 3; ++i) {
    held.push_back(std::make_unique<RawClient>(port(), kGuard));
    ASSERT_TRUE(held.back()->send(kPing));
    ASSERT_NE(held.back()->read("pong").data.find("pong"), std::string::npos);
  }
  {
    RawClient over(port(), kGuard);
    over.send(kPing);
    auto r = over.read();
    EXPECT_TRUE(r.closed);
    EXPECT_EQ(r.data, "");
  }
  for (auto& c : held) {
    ASSERT_TRUE(c->send(kPing));
    EXPECT_NE(c->read("pong").data.find("pong"), std::string::npos) << "an earlier one was lost";
  }
  // A connection that goes makes room for the next.
  held.pop_back();
  auto until = std::chrono::steady_clock::now() + kGuard;
  while (server_->openConnections() > 2 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(10ms);
  }
  expectServing();
}

}  // namespace
