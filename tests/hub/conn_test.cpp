/*
 * Exercises the hub connection (`Link`) against an in-process fake hub over WebSocket on loopback.
 * The fake records each upgrade's headers and each frame it receives, answers each new connection
 * with a scripted greeting, and can refuse upgrades, drop the newest connection or push text to
 * it. Most tests start `reconnectLoop` as a task on an `IoRunner` and poll with `eventually` for
 * frames or log lines. They then cancel the stop context and wait for the loop's `finished` flag,
 * so every test also checks that stopping ends the loop. Together they cover subscription order,
 * the cid carried across reconnects, backoff, resending envelopes that did not reach the hub, lane
 * priority and drop counting.
 */
#include <atomic>
#include <deque>

#include <gtest/gtest.h>

#include "harness.h"
#include "hub/conn.h"
#include "net/server/server.h"

using namespace hub;
using namespace std::chrono_literals;
namespace asio = boost::asio;

namespace {

// A hub written for these tests: it records what the service sends and answers each new
// connection the way the test asks.
struct FakeHub {
  // `stall`: acknowledges, then reads nothing, so the service's writes back up. `forgetful`:
  // acknowledges, takes the subscriptions and one envelope, then throws away what it reads,
  // like a hub that has stopped taking envelopes before its connection drops.
  enum class Greeting { ack, ackWithoutRecord, controlError, stall, forgetful };

  // Registers the upgrade path first: the check callback records the request headers and either
  // refuses or returns nullopt to let the upgrade go on, after which `session` runs the accepted
  // connection.
  explicit FakeHub(asio::any_io_executor ex) : server(ex) {
    server.handleWebSocket(
        "/ws",
        [this](const net::HttpRequest& req) -> std::optional<net::ServerResponse> {
          // The callbacks run on the runner's threads, so every shared field is touched only under
          // `mu`.
          std::lock_guard lk(mu);
          upgradeHeaders.push_back(req.headers);
          // A nonzero `refuseWith` answers the upgrade with that HTTP status, so the service sees
          // a failed dial; the 409 case expects "REJECTED (409)" and "(HTTP 409)" in its log
          // lines.
          if (refuseWith != 0) return net::ServerResponse{refuseWith, {}, "refused\n", {}};
          return std::nullopt;
        },
        [this](std::shared_ptr<net::WsServerConn> c) { return session(std::move(c)); });
    // What the hub holds of a topic: the envelopes it took, newest first.
    server.handle("/replay", [this](net::HttpRequest req) -> asio::awaitable<net::ServerResponse> {
      // Walks the stored frames newest first and skips any frame without a "body" key, such as the
      // subscription frames. It keeps each decoded envelope on the requested topic and emits one
      // encoded envelope per line.
      const std::string topic(util::json::parse(req.body)->at_key("topic").get_string().value());
      std::string lines;
      std::lock_guard lk(mu);
      for (auto it = frames.rbegin(); it != frames.rend(); ++it) {
        auto frame = util::json::parse(*it);
        util::json::Element body;
        if (frame->at_key("body").get(body)) continue;
        auto env = decodeEnvelope(body);
        if (env && env->topic == topic) lines += encodeEnvelope(*env) + "\n";
      }
      co_return net::ServerResponse{200, {}, lines, {}};
    });
    // Port 0 lets the system pick a free port; `url()` reads back the one chosen.
    EXPECT_TRUE(server.listen("127.0.0.1", 0));
  }

  std::string url() const { return fmt::format("ws://127.0.0.1:{}/ws", server.port()); }

  // Each accepted connection gets its own session; `n` is 1-based and becomes the cid "cid-n" in
  // the acknowledgement.
  asio::awaitable<void> session(std::shared_ptr<net::WsServerConn> c) {
    Greeting g;
    int n;
    {
      std::lock_guard lk(mu);
      n = ++connections;
      // With no scripted greeting left, the connection is acknowledged normally. Storing `c` as
      // `live` makes `dropLive` and `push` act on the newest connection.
      g = greetings.empty() ? Greeting::ack : greetings.front();
      if (!greetings.empty()) greetings.pop_front();
      live = c;
    }
    // Only `controlError` changes the type. Of the ack greetings, only `ack` and `stall` attach an
    // ack record with a cid, so `ackWithoutRecord` and `forgetful` send a bare control.ack.
    Envelope hello = newEnvelope(
        "hub", g == Greeting::controlError ? "control.error" : "control.ack", "control", "");
    if (g == Greeting::ack || g == Greeting::stall)
      hello.ack = AckMeta{"", "ok", fmt::format("cid-{}", n)};
    c->send(encodeEnvelope(hello));
    auto ctx = util::Context::background();
    // A stalling session never reads; it parks on a 30s timeout, so the service's writes fill the
    // socket buffers.
    if (g == Greeting::stall) {
      co_await ctx.withTimeout(30s).wait();
      co_return;
    }
    // `taken` counts every read, kept or not. The loop ends when `read` yields nothing, which is
    // how a closed connection shows up here.
    for (int taken = 0;; ++taken) {
      auto m = co_await c->read(ctx);
      if (!m) co_return;
      std::lock_guard lk(mu);
      // Reads 0 to 3 are the three subscriptions and the first envelope. A forgetful hub counts
      // every later read in `forgotten` and drops it.
      if (g == Greeting::forgetful && taken >= 4) {
        ++forgotten;
        continue;
      }
      frames.push_back(m->data);
    }
  }

  // Returns a copy taken under the lock, so the test thread can inspect it while sessions keep
  // appending.
  std::vector<std::string> framesSeen() {
    std::lock_guard lk(mu);
    return frames;
  }
  // Closing the live connection makes the service's reader fail, which starts its reconnect path.
  void dropLive() {
    std::lock_guard lk(mu);
    if (live) live->close();
  }
  // Needs a connection to have been accepted, since `live` is used without a null check.
  void push(const std::string& text) {
    std::lock_guard lk(mu);
    live->send(text);
  }

  net::Server server;
  std::mutex mu;
  std::deque<Greeting> greetings;
  int refuseWith = 0;
  int connections = 0;
  int forgotten = 0;
  std::vector<net::Headers> upgradeHeaders;
  std::vector<std::string> frames;
  std::shared_ptr<net::WsServerConn> live;
};

// The last two values act as the backoff start and cap in milliseconds: the backoff test sees 20,
// 40, then 80 repeated. "lv" is the segment that appears in the subscribed topics.
ConnSettings configFor(const std::string& url) {
  return ConnSettings{url, "secret-key", "svc", "lv", 20, 80};
}

// Polls `cond` from a task until it holds or `limit` passes.
template <class F>
asio::awaitable<bool> eventually(F cond, std::chrono::milliseconds limit = 10s) {
  // Checks every 10ms. A last check after the deadline lets a condition that turns true right at
  // the limit still pass.
  auto until = util::Clock::now() + limit;
  while (util::Clock::now() < until) {
    if (cond()) co_return true;
    co_await util::Context::background().sleep(10ms);
  }
  co_return cond();
}

// Starts the connection loop as its own task; `finished` turns true when it returns.
void startLoop(IoRunner& io, std::shared_ptr<Link> conn, const ConnSettings& cfg,
               util::Context stop, std::shared_ptr<std::atomic<bool>> finished) {
  // The coroutine takes `conn`, `cfg`, `stop` and `finished` as parameters, so its frame holds its
  // own copies. Values captured by a lambda coroutine would not live in the frame and would dangle
  // once `startLoop` returns.
  util::spawn(
      io.executor(),
      [](std::shared_ptr<Link> conn, ConnSettings cfg, util::Context stop,
         std::shared_ptr<std::atomic<bool>> finished) -> asio::awaitable<void> {
        // `finished` is set only after `reconnectLoop` returns, so tests use it to confirm that
        // cancelling stop ends the loop.
        co_await conn->reconnectLoop(stop, cfg);
        *finished = true;
      }(conn, cfg, stop, finished),
      "loop");
}

}  // namespace

TEST(HubConnection, HandshakeSubscribesPublishesAndStopsQuietly) {
  IoRunner io;
  FakeHub hub(io.executor());
  LogCapture log;
  auto conn = std::make_shared<Link>();
  OrderRequestQueue orders(256);
  conn->addAccountRoute("", orders);
  auto stop = util::Context::background().withCancel();
  auto finished = std::make_shared<std::atomic<bool>>(false);
  auto cfg = configFor(hub.url());

  // Queued before any connection: the first live writer sends it.
  Envelope early = newEnvelope("svc", "order", "order.lv.r1.open", "{}");
  // Put before the loop starts, so it waits in the send queue and goes out after the three
  // subscriptions, as `frames[3]`.
  ASSERT_TRUE(conn->send.try_put(early));
  startLoop(io, conn, cfg, stop, finished);

  io.run([&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await eventually([&] { return hub.framesSeen().size() >= 4; }));
    auto frames = hub.framesSeen();
    EXPECT_EQ(frames[0], R"({"cmd":"sub","topic":"order.lv.\u003e"})");
    EXPECT_EQ(frames[1], R"({"cmd":"sub","topic":"changes.lv.\u003e"})");
    EXPECT_EQ(frames[2], R"({"cmd":"sub","topic":"expiry.lv.\u003e"})");
    EXPECT_EQ(frames[3], encodePubFrame(early));
    EXPECT_EQ(log.matching("velmora: connected"),
              std::vector<std::string>{"velmora: connected cid=cid-1"});

    // Inbound: orders routed, changes queued, errors logged, garbage skipped.
    hub.push("garbage");
    hub.push(
        encodeEnvelope(newEnvelope("hub", "order.sync", "order.lv.r1", R"({"order_id":"o1"})")));
    hub.push(encodeEnvelope(newEnvelope("hub", "changes", "changes.lv.routes", R"({"data":{}})")));
    hub.push(encodeEnvelope(newEnvelope("hub", "control.error", "control", R"({"error":"bad"})")));
    // Each inbound kind lands in its own place: the order in `orders` through the route added
    // above, the changes envelope in `changesCh`, and control.error in the log.
    EXPECT_TRUE(co_await eventually([&] {
      return orders.size() == 1 && conn->changesCh.size() == 1 &&
             !log.matching("control.error").empty();
    }));
    EXPECT_EQ(log.matching("control.error"),
              std::vector<std::string>{R"(velmora: control.error: {"error":"bad"})"});

    // A clean stop logs no "reconnecting" line; that is checked after `run` returns.
    stop.cancel();
    EXPECT_TRUE(co_await eventually([&] { return finished->load(); }));
  });
  EXPECT_TRUE(log.matching("reconnecting").empty());
  // The first upgrade carries the key as a bearer token, the service name and protocol version,
  // and an empty cid because no cid is known yet.
  ASSERT_FALSE(hub.upgradeHeaders.empty());
  auto& h = hub.upgradeHeaders[0];
  EXPECT_EQ(net::headerValue(h, "Authorization"), "Bearer secret-key");
  EXPECT_EQ(net::headerValue(h, "X-Service-Name"), "svc");
  EXPECT_EQ(net::headerValue(h, "X-Protocol-Version"), "1.1");
  EXPECT_EQ(net::headerValue(h, "X-Service-Cid"), "");
}

TEST(HubConnection, ReconnectsWithCidAndKeepsQueuedEnvelopesForTheNextConnection) {
  IoRunner io;
  FakeHub hub(io.executor());
  // The first connection hands out cid-1. The second acknowledges without a record, which must
  // leave cid-1 in place rather than clear it.
  hub.greetings = {FakeHub::Greeting::ack, FakeHub::Greeting::ackWithoutRecord};
  LogCapture log;
  auto conn = std::make_shared<Link>();
  auto stop = util::Context::background().withCancel();
  auto finished = std::make_shared<std::atomic<bool>>(false);
  startLoop(io, conn, configFor(hub.url()), stop, finished);

  io.run([&]() -> asio::awaitable<void> {
    // Three frames are the first connection's three subscriptions.
    EXPECT_TRUE(co_await eventually([&] { return hub.framesSeen().size() == 3; }));
    hub.dropLive();
    // The "reconnecting in" line shows the loop is waiting between connections, so the next put
    // happens while nothing is connected.
    EXPECT_TRUE(co_await eventually([&] { return !log.matching("reconnecting in").empty(); }));
    // Put while no connection is up: it must reach the next connection, not a dead writer.
    Envelope queued = newEnvelope("svc", "order", "order.lv.r2.open", "{}");
    EXPECT_TRUE(conn->send.try_put(queued));
    // Seven frames: three subscriptions from each connection plus the envelope queued while down.
    EXPECT_TRUE(co_await eventually([&] { return hub.framesSeen().size() == 7; }));
    EXPECT_EQ(hub.framesSeen().back(), encodePubFrame(queued));
    stop.cancel();
    EXPECT_TRUE(co_await eventually([&] { return finished->load(); }));
  });
  // The second connection sent back the first cid; its reply had no ack record, so the cid stays.
  ASSERT_EQ(hub.upgradeHeaders.size(), 2u);
  EXPECT_EQ(net::headerValue(hub.upgradeHeaders[1], "X-Service-Cid"), "cid-1");
  EXPECT_EQ(
      log.matching("velmora: connected"),
      (std::vector<std::string>{"velmora: connected cid=cid-1", "velmora: connected cid=cid-1"}));
  auto reconnects = log.matching("reconnecting in");
  ASSERT_FALSE(reconnects.empty());
  // The first reconnect line starts with the read-error prefix because the reader is what sees the
  // dropped connection.
  EXPECT_EQ(reconnects[0].rfind("velmora: read: ", 0), 0u) << reconnects[0];
}

TEST(HubConnection, RefusedAndWrongHandshakesAreRetriedWithBackoff) {
  // The 409 case expects three lines: the refusal explanation, the dial error, and a second
  // refusal from the next retry.
  struct Case {
    const char* name;
    int refuseWith;
    FakeHub::Greeting greeting;
    std::vector<std::string> wantLines;  // prefixes, in order, of the first lines logged
  } cases[] = {
      {"409",
       409,
       FakeHub::Greeting::ack,
       {"velmora: REJECTED (409): dial refused for service \"svc\" — check for a duplicate process "
        "or a "
        "misconfigured name; will keep retrying",
        "velmora: dial: ", "velmora: REJECTED (409)"}},
      {"400", 400, FakeHub::Greeting::ack, {"velmora: REJECTED (400)", "velmora: dial: "}},
      {"control.error first",
       0,
       FakeHub::Greeting::controlError,
       {"velmora: expected control.ack, got type=\"control.error\" — reconnecting in 20ms",
        "velmora: expected control.ack, got type=\"control.error\" — reconnecting in 40ms"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    IoRunner io;
    FakeHub hub(io.executor());
    hub.refuseWith = c.refuseWith;
    // Ten copies, so every retry made during the test gets the same greeting.
    hub.greetings.assign(10, c.greeting);
    LogCapture log;
    auto conn = std::make_shared<Link>();
    auto stop = util::Context::background().withCancel();
    auto finished = std::make_shared<std::atomic<bool>>(false);
    startLoop(io, conn, configFor(hub.url()), stop, finished);
    io.run([&]() -> asio::awaitable<void> {
      // Waits only until as many lines exist as the case checks; the loop below also stops at
      // `lines.size()` in case the wait timed out.
      EXPECT_TRUE(co_await eventually([&] { return log.lines().size() >= c.wantLines.size(); }));
      stop.cancel();
      EXPECT_TRUE(co_await eventually([&] { return finished->load(); }));
    });
    auto lines = log.lines();
    for (size_t i = 0; i < c.wantLines.size() && i < lines.size(); ++i) {
      EXPECT_EQ(lines[i].rfind(c.wantLines[i], 0), 0u) << lines[i];
    }
    // For refusals, the second line is the dial error, which must name the HTTP status and the
    // first 20ms backoff.
    if (c.refuseWith) {
      EXPECT_NE(lines[1].find("(HTTP " + std::to_string(c.refuseWith) + ")"), std::string::npos)
          << lines[1];
      EXPECT_NE(lines[1].find("— reconnecting in 20ms"), std::string::npos) << lines[1];
    }
  }
}

TEST(HubConnection, BackoffDoublesToTheCapWhileTheHubIsDownAndStopCutsTheWait) {
  IoRunner io;
  LogCapture log;
  // A port nobody listens on.
  uint16_t port;
  {
    // The probe binds a free port and is destroyed at the end of this block, leaving that port
    // with no listener, so every dial fails.
    net::Server probe(io.executor());
    ASSERT_TRUE(probe.listen("127.0.0.1", 0));
    port = probe.port();
  }
  auto cfg = configFor(fmt::format("ws://127.0.0.1:{}/ws", port));
  auto conn = std::make_shared<Link>();
  auto stop = util::Context::background().withCancel();
  auto finished = std::make_shared<std::atomic<bool>>(false);
  startLoop(io, conn, cfg, stop, finished);
  io.run([&]() -> asio::awaitable<void> {
    // Five failed dials are enough to see the delay reach its cap and stay there.
    EXPECT_TRUE(co_await eventually([&] { return log.matching("reconnecting in").size() >= 5; }));
    stop.cancel();
    EXPECT_TRUE(co_await eventually([&] { return finished->load(); }, 5s));
  });
  auto lines = log.matching("reconnecting in");
  // Delays double from the 20ms start and stop at the 80ms cap: 20, 40, 80, 80, 80.
  std::vector<std::string> suffixes = {"reconnecting in 20ms", "reconnecting in 40ms",
                                       "reconnecting in 80ms", "reconnecting in 80ms",
                                       "reconnecting in 80ms"};
  for (size_t i = 0; i < suffixes.size(); ++i) {
    EXPECT_EQ(lines[i].rfind("velmora: dial: ", 0), 0u) << lines[i];
    EXPECT_TRUE(lines[i].ends_with(suffixes[i])) << lines[i];
  }
}

TEST(HubConnection, AnEnvelopeWhoseWriteFailedGoesFirstOnTheNextConnection) {
  IoRunner io;
  FakeHub hub(io.executor());
  // The first connection never reads, so the service's write of `big` cannot finish before the
  // drop; the second connection reads normally.
  hub.greetings = {FakeHub::Greeting::stall, FakeHub::Greeting::ack};
  LogCapture log;
  auto conn = std::make_shared<Link>();
  auto stop = util::Context::background().withCancel();
  auto finished = std::make_shared<std::atomic<bool>>(false);
  // Larger than what loopback socket buffers absorb, so its write is still going when the hub
  // drops the connection.
  Envelope big = newEnvelope("svc", "order", "order.lv.r1.open",
                             fmt::format(R"({{"pad":"{}"}})", std::string(12 << 20, 'x')));
  Envelope after1 = newEnvelope("svc", "order", "order.lv.r2.open", "{}");
  Envelope after2 = newEnvelope("svc", "order", "order.lv.r3.open", "{}");
  ASSERT_TRUE(conn->send.try_put(big));
  ASSERT_TRUE(conn->send.try_put(after1));
  ASSERT_TRUE(conn->send.try_put(after2));
  startLoop(io, conn, configFor(hub.url()), stop, finished);

  io.run([&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await eventually([&] { return !log.matching("velmora: connected").empty(); }));
    // The 300ms pause gives the writer time to start `big` and block on the full buffers before
    // the drop.
    co_await util::Context::background().sleep(300ms);
    hub.dropLive();
    // Six frames all come from the second connection: three subscriptions, then `big`, `after1`
    // and `after2`. The stalled session stored nothing.
    EXPECT_TRUE(co_await eventually([&] { return hub.framesSeen().size() == 6; }));
    stop.cancel();
    EXPECT_TRUE(co_await eventually([&] { return finished->load(); }));
  });
  // The interrupted write must be logged as a write error, not only as a reconnect.
  EXPECT_FALSE(log.matching("velmora: write: ").empty());
  // The stalled connection's frames were never read; the second one gets its subscriptions,
  // then the envelope that failed (same id), then the rest in order.
  auto frames = hub.framesSeen();
  ASSERT_EQ(frames.size(), 6u);
  EXPECT_EQ(frames[3], encodePubFrame(big));
  EXPECT_EQ(frames[4], encodePubFrame(after1));
  EXPECT_EQ(frames[5], encodePubFrame(after2));
}

// Order events written as a connection died, which the hub never took, go out again first on
// the next connection with their ids; what it took, and what is not an order event, do not.
TEST(HubConnection, OrderEventsTheHubNeverTookGoOutAgainOnTheNextConnection) {
  IoRunner io;
  FakeHub hub(io.executor());
  // The first hub keeps the subscriptions and one envelope, then discards the rest; the second
  // acknowledges normally.
  hub.greetings = {FakeHub::Greeting::forgetful, FakeHub::Greeting::ack};
  LogCapture log;
  auto conn = std::make_shared<Link>();
  auto stop = util::Context::background().withCancel();
  auto finished = std::make_shared<std::atomic<bool>>(false);
  auto durable = [](const std::string& type, const std::string& topic) {
    Envelope e = newEnvelope("svc", type, topic, R"({"order_id":"o1"})");
    e.durable = true;
    return e;
  };
  const Envelope taken = durable("order", "order.lv.r1.relaying");
  const Envelope lost = durable("order", "order.lv.r1.cancelled");
  // Durable but not an order event, so the resend rule must pass it over even though the hub never
  // took it.
  const Envelope positions = durable("positions", "positions.lv.r1");
  ASSERT_TRUE(conn->send.try_put(taken));
  ASSERT_TRUE(conn->send.try_put(lost));
  ASSERT_TRUE(conn->send.try_put(positions));
  startLoop(io, conn, configFor(hub.url()), stop, finished);

  io.run([&]() -> asio::awaitable<void> {
    // Two forgotten frames are `lost` and `positions`, the reads after `taken`.
    EXPECT_TRUE(co_await eventually([&] {
      std::lock_guard lk(hub.mu);
      return hub.forgotten == 2;
    }));
    hub.dropLive();
    // Eight frames: four from the first connection, three subscriptions from the second, then
    // `lost` sent again.
    EXPECT_TRUE(co_await eventually([&] { return hub.framesSeen().size() == 8; }));
    // The extra wait gives any wrong resend, such as `positions` or a second `taken`, time to
    // arrive as a ninth frame and fail the size check.
    co_await util::Context::background().sleep(200ms);
    stop.cancel();
    EXPECT_TRUE(co_await eventually([&] { return finished->load(); }));
  });
  auto frames = hub.framesSeen();
  ASSERT_EQ(frames.size(), 8u);
  EXPECT_EQ(frames[3], encodePubFrame(taken));
  EXPECT_EQ(frames[7], encodePubFrame(lost));
  // Exactly one notice, counting only `lost`.
  EXPECT_EQ(log.matching("velmora: 1 order event(s) written as the last connection ended did not "
                         "reach the hub — sending them again")
                .size(),
            1u);
}

TEST(HubConnection, DroppedInboundEnvelopesAreLogged) {
  auto conn = std::make_shared<Link>();
  // Capacity 1, so the second order for "acct-1" has no room and is dropped.
  OrderRequestQueue orders(1);
  conn->addAccountRoute("acct-1", orders);
  LogCapture log;
  Envelope first = newEnvelope("hub", "order", "order.lv.r1", R"({"account_id":"acct-1"})");
  Envelope second = newEnvelope("hub", "order", "order.lv.r1", R"({"account_id":"acct-1"})");
  // `dispatch` is called directly with no connection or runner, so each drop happens at once on
  // this thread.
  conn->dispatch(encodeEnvelope(first));
  conn->dispatch(encodeEnvelope(second));
  EXPECT_EQ(log.matching("queue full"),
            std::vector<std::string>{"velmora: order queue full for account \"acct-1\", dropped " +
                                     second.id});

  // The `<=` bound sends capacity plus one changes envelopes, so exactly one is dropped.
  for (size_t i = 0; i <= kChangesCapacity; ++i) {
    conn->dispatch(encodeEnvelope(newEnvelope("hub", "changes", "changes.lv.routes", "{}")));
  }
  auto changes = log.matching("changes queue full");
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_TRUE(changes[0].ends_with(" on changes.lv.routes")) << changes[0];
  // Each drop is counted where it happens.
  EXPECT_EQ(conn->orderQueueDrops("acct-1"), 1u);
  EXPECT_EQ(conn->orderQueueDrops("acct-2"), 0u);
  EXPECT_EQ(conn->stats().changesDropped.value(), 1u);
}

TEST(HubConnection, HeaderValuesTooLargeForAFieldAreDialErrorsAndRetried) {
  IoRunner io;
  FakeHub hub(io.executor());
  LogCapture log;
  auto conn = std::make_shared<Link>();
  auto cfg = configFor(hub.url());
  // A 65534-byte name is too large for a header field, so the dial fails locally before any
  // connection reaches the hub.
  cfg.name = std::string(65534, 'n');
  auto stop = util::Context::background().withCancel();
  auto finished = std::make_shared<std::atomic<bool>>(false);
  startLoop(io, conn, cfg, stop, finished);
  io.run([&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await eventually([&] { return log.matching("reconnecting in").size() >= 2; }));
    stop.cancel();
    EXPECT_TRUE(co_await eventually([&] { return finished->load(); }));
  });
  auto lines = log.matching("reconnecting in");
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0].rfind("velmora: dial: net/http: header field value too large", 0), 0u)
      << lines[0].substr(0, 200);
  // Zero sessions confirms that no upgrade ever reached the hub.
  EXPECT_EQ(hub.connections, 0);
}

// Market data never holds up order traffic: with the market lane full before the link comes up,
// the order envelope queued last is written first, then the market data in its own order.
TEST(HubConnection, OrderLaneGoesOutBeforeAFullMarketLane) {
  IoRunner io;
  FakeHub hub(io.executor());
  auto conn = std::make_shared<Link>();
  auto stop = util::Context::background().withCancel();
  auto finished = std::make_shared<std::atomic<bool>>(false);
  std::vector<Envelope> market;
  // Fills the market lane to its capacity; the next offer must then be refused rather than block.
  for (size_t i = 0; i < kMarketLaneCapacity; ++i) {
    market.push_back(newEnvelope("svc", "snapshot", fmt::format("market.lv.M{}", i), "{}"));
    ASSERT_TRUE(conn->marketLane.offer(market.back()));
  }
  EXPECT_FALSE(conn->marketLane.offer(newEnvelope("svc", "ticker", "market.lv.M0", "{}")));
  Envelope order = newEnvelope("svc", "order", "order.lv.r1.open", "{}");
  ASSERT_TRUE(conn->send.try_put(order));
  startLoop(io, conn, configFor(hub.url()), stop, finished);

  // Three subscriptions, the one order envelope, then every market envelope.
  const size_t want = 3 + 1 + market.size();
  io.run([&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await eventually([&] { return hub.framesSeen().size() >= want; }));
    stop.cancel();
    EXPECT_TRUE(co_await eventually([&] { return finished->load(); }));
  });
  auto frames = hub.framesSeen();
  ASSERT_EQ(frames.size(), want);
  // The order envelope, queued last, comes right after the subscriptions, and the market envelopes
  // follow in the order they were offered.
  EXPECT_EQ(frames[3], encodePubFrame(order));
  for (size_t i = 0; i < market.size(); ++i) {
    EXPECT_EQ(frames[4 + i], encodePubFrame(market[i])) << i;
  }
}

// What the market lane cannot take is dropped and counted, across every copy of the lane; the
// first drop is logged at once and later ones are gathered into the next line.
TEST(HubConnection, MarketLaneCountsAndReportsDrops) {
  LogCapture log;
  // Capacity 2. Both handles report the same drop count, which shows the copy shares the lane's
  // queue and counter.
  MarketLane lane(2);
  MarketLane copy = lane;  // a publisher's own handle
  std::vector<bool> taken;
  // Offers alternate between the two handles; the first two fill the lane and the last three are
  // dropped.
  for (int i = 0; i < 5; ++i) {
    taken.push_back(
        (i % 2 ? copy : lane).offer(newEnvelope("svc", "snapshot", "market.lv.M", "{}")));
  }
  EXPECT_EQ(taken, (std::vector<bool>{true, true, false, false, false}));
  EXPECT_EQ(lane.dropped(), 3u);
  EXPECT_EQ(copy.dropped(), 3u);
  // Only the first drop is logged at once, as "dropped 1"; the other two are held for a later
  // line.
  EXPECT_EQ(log.matching("market envelopes"),
            std::vector<std::string>{"hub: dropped 1 market envelopes"});
  // Room again: the lane takes, and what was taken is there to write.
  ASSERT_TRUE(lane.queue().try_take());
  EXPECT_TRUE(copy.offer(newEnvelope("svc", "ticker", "market.lv.M", "{}")));
  EXPECT_EQ(lane.queue().size(), 2u);
  EXPECT_EQ(lane.dropped(), 3u);
}
