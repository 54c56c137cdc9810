#include <algorithm>
#include <atomic>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "exchange/fake_exchange.h"
#include "exchange/lighter_ws.h"
#include "hub/harness.h"
#include "hub/wire.h"
#include "market/market.h"
#include "testdata.h"

using namespace exchange;
using namespace exchange_test;
using namespace std::chrono_literals;
namespace asio = boost::asio;

namespace {

config::Config streamConfig(const std::string& url) {
  config::Config cfg;
  cfg.lighterWSURL = url;
  cfg.name = "svc";
  cfg.venue = "lv";
  cfg.reconnectBaseMs = 20;
  cfg.reconnectMaxMs = 80;
  return cfg;
}

std::string frame(const char* channel, const char* type = "subscribe") {
  return fmt::format(R"({{"channel":"{}","type":"{}"}})", channel, type) + "\n";
}

// The venue status words in the order they were queued.
std::vector<std::pair<std::string, int64_t>> statuses(hub::EnvelopeQueue& q) {
  std::vector<std::pair<std::string, int64_t>> out;
  while (auto env = q.try_take()) {
    EXPECT_EQ(env->topic, "changes.service.lv.venue_status");
    EXPECT_EQ(env->source, "svc");
    auto changes = hub::decodeChangesPayload(env->payload);
    EXPECT_TRUE(changes);
    auto data = util::json::decode<hub::VenueStatusData>(changes->data);
    EXPECT_TRUE(data);
    out.emplace_back(data->status, data->since);
  }
  return out;
}

std::vector<std::string> words(const std::vector<std::pair<std::string, int64_t>>& s) {
  std::vector<std::string> out;
  for (auto& [w, _] : s) out.push_back(w);
  return out;
}

// A stream client with two markets, one account and its statistics, running until the test
// ends.
struct Client {
  Client(IoRunner& io, const config::Config& cfg) : out(256) {
    ws = std::make_shared<StreamClient>(cfg, market::venueStatusSink(cfg, out));
    ws->subscribeOrderBook(0, books[0], signals[0]);
    ws->subscribeOrderBook(1, books[1], signals[1]);
    ws->subscribeAccount(5, accountAll);
    ws->subscribeUserStats(5, userStats);
    ws->subscribeMarketStats(0, stats[0]);
    ws->subscribeMarketStats(1, stats[1]);
    tune(*ws);
    io_ = &io;
  }
  void start() {
    util::spawn(
        io_->executor(),
        [](std::shared_ptr<StreamClient> ws, util::Context stop,
           std::shared_ptr<std::atomic<bool>> finished) -> asio::awaitable<void> {
          co_await ws->run(stop);
          *finished = true;
        }(ws, stop, finished),
        "stream");
  }
  ~Client() {
    stop.cancel();
    eventually([&] { return finished->load(); });
  }
  static void tune(StreamClient& ws) { ws.timings.readIdle = 5s; }

  IoRunner* io_ = nullptr;
  hub::EnvelopeQueue out;
  std::shared_ptr<StreamClient> ws;
  std::shared_ptr<LocalBook> books[2] = {std::make_shared<LocalBook>(),
                                         std::make_shared<LocalBook>()};
  ChangeSignal signals[2] = {ChangeSignal(1), ChangeSignal(1)};
  std::shared_ptr<MarketStatsState> stats[2] = {std::make_shared<MarketStatsState>(),
                                                std::make_shared<MarketStatsState>()};
  RawMessageQueue accountAll{kAccountAllCapacity};
  RawMessageQueue userStats{kUserStatsCapacity};
  util::Context stop = util::Context::background().withCancel();
  std::shared_ptr<std::atomic<bool>> finished = std::make_shared<std::atomic<bool>>(false);
};

// An order_book:0 frame of the live format with one ask level of size 1 (snapshot) or 2 (delta).
std::string chainedBook(bool snapshot, int64_t offset, int64_t begin, int64_t nonce,
                        const char* price) {
  return fmt::format(
      R"({{"channel":"order_book:0","offset":{},"order_book":{{"code":0,"asks":[{{"price":"{}",)"
      R"("size":"{}"}}],"bids":[],"offset":{},"nonce":{},"begin_nonce":{}}},"type":"{}"}})",
      offset, price, snapshot ? 1 : 2, offset, nonce, begin,
      snapshot ? "subscribed/order_book" : "update/order_book");
}

const std::vector<std::string> kSubscribeFrames = {
    frame("order_book/0"), frame("order_book/1"),   frame("account_all/5"),
    frame("user_stats/5"), frame("market_stats/0"), frame("market_stats/1")};

}  // namespace

// The connection's life: subscriptions in order and bytes, status events, pong, a second
// "connected", and a reconnect after the server drops the socket.
TEST(LighterWS, SubscribesAnswersAndReconnects) {
  auto cfgHolder = std::make_unique<config::Config>();
  IoRunner io;
  FakeExchange ex(io.executor());
  *cfgHolder = streamConfig(ex.url());
  LogCapture log;
  Client c(io, *cfgHolder);
  c.start();

  ASSERT_TRUE(eventually([&] { return ex.framesSeen().size() >= 6; }));
  EXPECT_EQ(ex.framesSeen(), kSubscribeFrames);
  EXPECT_EQ(log.matching("lighter_ws: connected — markets=[0 1] accounts=[5] stats=[5] "
                         "marketStats=[0 1]")
                .size(),
            1u);
  ASSERT_TRUE(eventually([&] { return c.out.size() >= 2; }));
  EXPECT_EQ(c.ws->status().first, "connected");
  auto first = statuses(c.out);
  EXPECT_EQ(words(first), (std::vector<std::string>{"reconnecting", "connected"}));

  ex.push(R"({"type":"ping"})");
  ASSERT_TRUE(eventually([&] { return ex.framesSeen().size() >= 7; }));
  EXPECT_EQ(ex.framesSeen()[6], "{\"type\":\"pong\"}\n");

  // A second "connected" on the same socket: every frame again, no status event.
  ex.push(kConnected);
  ASSERT_TRUE(eventually([&] { return ex.framesSeen().size() >= 13; }));
  auto frames = ex.framesSeen();
  EXPECT_EQ(std::vector<std::string>(frames.begin() + 7, frames.end()), kSubscribeFrames);
  ex.push(R"({"type":"ping"})");  // the frames before it are handled in order
  ASSERT_TRUE(eventually([&] { return ex.framesSeen().size() >= 14; }));
  EXPECT_TRUE(statuses(c.out).empty());

  // Dropped socket: logged with the back-off, "reconnecting", then subscribed again.
  ex.dropLive();
  ASSERT_TRUE(
      eventually([&] { return ex.connectionCount() == 2 && ex.framesSeen().size() >= 20; }));
  auto lines = log.matching("lighter_ws: read: ");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(" — reconnecting in 20ms"), std::string::npos) << lines[0];
  ASSERT_TRUE(eventually([&] { return c.out.size() >= 2; }));
  auto second = statuses(c.out);
  EXPECT_EQ(words(second), (std::vector<std::string>{"reconnecting", "connected"}));
  EXPECT_GT(second[0].second, first[1].second);
}

// Messages handled on the reading task: books, statistics, account hand-over and everything
// that is dropped.
TEST(LighterWS, DispatchesAndDrops) {
  config::Config cfg = streamConfig("ws://127.0.0.1:1/stream");
  LogCapture log;
  hub::EnvelopeQueue out(8);
  auto ws = std::make_shared<StreamClient>(cfg, market::venueStatusSink(cfg, out));
  auto book0 = std::make_shared<LocalBook>();
  auto twin = std::make_shared<LocalBook>();
  ChangeSignal sig0(1), sigTwin(1);
  ws->subscribeOrderBook(0, book0, sig0);
  ws->subscribeOrderBook(0, twin, sigTwin);  // same index twice: only the first is fed
  auto stats = std::make_shared<MarketStatsState>();
  ws->subscribeMarketStats(1, stats);
  RawMessageQueue all(kAccountAllCapacity), us(kUserStatsCapacity);
  ws->subscribeAccount(225671, all);
  ws->subscribeUserStats(225671, us);

  ws->handleMessage(
      R"({"channel":"order_book:0","offset":1,"order_book":{"asks":[{"price":"10","size":"1"}],)"
      R"("bids":[{"price":"9","size":"2"}],"offset":1},"type":"subscribed/order_book"})");
  EXPECT_EQ(book0->bestBidAsk(), std::make_pair(9.0, 10.0));
  EXPECT_TRUE(sig0.try_take());
  EXPECT_FALSE(sigTwin.try_take());
  EXPECT_EQ(twin->snapshot().first.size(), 0u);

  // A stale delta still signals; the book stays.
  ws->handleMessage(
      R"({"channel":"order_book:0","order_book":{"asks":[{"price":"10","size":"0"}],"offset":1},)"
      R"("type":"update/order_book"})");
  EXPECT_TRUE(sig0.try_take());
  EXPECT_EQ(book0->snapshot().first.size(), 1u);

  struct Drop {
    const char* message;
    const char* log;  // empty: dropped without a line
  };
  for (
      auto d : {
          Drop{
              R"({"error":{"code":30003,"message":"Already Subscribed to : order_book:0"},)"
              R"("type":"update/order_book","channel":"order_book:0","order_book":{"asks":[]}})",
              R"(lighter_ws: server error: code=30003 message="Already Subscribed to : order_book:0")"},
          Drop{R"({"channel":"order_book0","type":"update/order_book","order_book":{}})",
               R"(lighter_ws: bad book channel "order_book0": no ':' in channel "order_book0")"},
          Drop{R"({"channel":"order_book:","type":"update/order_book","order_book":{}})",
               R"(lighter_ws: bad book channel "order_book:": parsing "": invalid syntax)"},
          Drop{R"({"channel":"order_book:0","type":"update/order_book"})",
               "lighter_ws: book parse: unexpected end of JSON input"},
          Drop{R"({"channel":"order_book:0","type":"update/order_book","order_book":)"
               R"({"asks":[{"price":10,"size":"0"}]}})",
               "lighter_ws: book parse: order book: key asks[0].price has the wrong type"},
          Drop{
              R"({"channel":"market_stats:all","type":"update/market_stats","market_stats":{}})",
              R"(lighter_ws: bad market_stats channel "market_stats:all": parsing "all": invalid syntax)"},
          Drop{R"({"channel":"market_stats:1","type":"update/market_stats",)"
               R"("market_stats":{"mark_price":1.5}})",
               "lighter_ws: market_stats parse: market stats: key mark_price has the wrong type"},
          Drop{"not json", ""},
          Drop{R"({"type":7})", ""},
          Drop{R"({"type":"update/account_all","channel":"account_all225671"})", ""},
          Drop{R"({"type":"update/account_all","channel":"account_all:42"})", ""},
          Drop{R"({"type":"update/order_book","channel":"order_book:77","order_book":{)"
               R"("asks":[{"price":"1","size":"1"}]}})",
               ""},
          Drop{R"({"type":"update/trade","channel":"trade:0"})", ""},
      }) {
    SCOPED_TRACE(d.message);
    size_t before = log.lines().size();
    ws->handleMessage(d.message);
    auto lines = log.lines();
    if (*d.log == 0) {
      EXPECT_EQ(lines.size(), before);
    } else {
      ASSERT_EQ(lines.size(), before + 1);
      EXPECT_EQ(lines.back(), d.log);
    }
  }
  EXPECT_EQ(book0->snapshot().first.size(), 1u);
  EXPECT_FALSE(sig0.try_take());
  EXPECT_EQ(all.size(), 0u);

  // `error` null counts as no error.
  ws->handleMessage(
      R"({"error":null,"channel":"market_stats:1","type":"update/market_stats",)"
      R"("market_stats":{"mark_price":"100.5","index_price":"100","current_funding_rate":"0.01"}})");
  EXPECT_EQ(stats->get(), 100.5);
  EXPECT_EQ(stats->getFunding().rate, 0.01);

  // Account messages go over byte for byte; a full queue loses the message, and the next one
  // gets through once there is room.
  auto accountMsg = [](int i) {
    return fmt::format(R"({{"channel":"account_all:225671", "type":"update/account_all","n":{}}})",
                       i);
  };
  for (int i = 0; i < 65; ++i) ws->handleMessage(accountMsg(i));
  EXPECT_EQ(all.size(), 64u);
  EXPECT_EQ(ws->accountDrops(225671).accountAll, 1u);
  EXPECT_EQ(ws->accountDrops(225671).userStats, 0u);
  EXPECT_EQ(*all.try_take(), accountMsg(0));
  ws->handleMessage(accountMsg(65));
  std::string last;
  while (auto m = all.try_take()) last = *m;
  EXPECT_EQ(last, accountMsg(65));
  const std::string statsMsg = R"({"channel":"user_stats:225671","stats":{"collateral":"1"},)"
                               R"("type":"subscribed/user_stats"})";
  ws->handleMessage(statsMsg);
  EXPECT_EQ(*us.try_take(), statsMsg);
}

// The account's order channel: a token of its own on every connection (a failed token leaves
// only that channel out), a refusal logged while the rest keeps flowing, and its messages on
// the account_all queue in arrival order. No token ever reaches the log.
TEST(LighterWS, AccountOrdersTokenPerConnection) {
  auto cfgHolder = std::make_unique<config::Config>();
  IoRunner io;
  FakeExchange ex(io.executor());
  *cfgHolder = streamConfig(ex.url());
  LogCapture log;
  Client c(io, *cfgHolder);
  auto calls = std::make_shared<std::atomic<int>>(0);
  c.ws->subscribeAccountOrders(5, c.accountAll, [calls]() -> util::Result<std::string> {
    int n = ++*calls;
    if (n == 1) return util::fail("key unreadable");
    return fmt::format("1767225600:5:3:secret{}", n);
  });
  auto subscribeFrames = [&](const std::string& token) {
    std::vector<std::string> want = kSubscribeFrames;
    if (!token.empty()) {
      want.insert(
          want.begin() + 3,
          fmt::format(R"({{"auth":"{}","channel":"account_all_orders/5","type":"subscribe"}})",
                      token) +
              "\n");
    }
    return want;
  };
  ex.onFrame = [&](const std::string& f, net::WsServerConn& conn) {
    if (f.find("secret2") != std::string::npos) {
      conn.send(
          R"({"error":{"code":20013,"message":"invalid auth: expired token: account_all_orders:5"}})");
    } else if (f == frame("order_book/0")) {
      conn.send(chainedBook(true, 1, 0, 100, "10"));
    }
  };
  c.start();

  // First connection: no token, every other channel as usual.
  ASSERT_TRUE(eventually([&] { return ex.framesSeen().size() >= 6; }));
  EXPECT_EQ(ex.framesSeen(), subscribeFrames(""));
  EXPECT_EQ(log.matching("lighter_ws: account=5 account_all_orders: auth token: key unreadable — "
                         "not subscribed")
                .size(),
            1u);

  // Second: refused; logged, and the book and the connection carry on.
  ex.dropLive();
  ASSERT_TRUE(eventually([&] { return ex.framesSeen().size() >= 13; }));
  auto frames = ex.framesSeen();
  EXPECT_EQ(std::vector<std::string>(frames.begin() + 6, frames.end()),
            subscribeFrames("1767225600:5:3:secret2"));
  ASSERT_TRUE(eventually([&] {
    return !log.matching("account_all_orders refused").empty() &&
           c.books[0]->bestBidAsk().second == 10;
  }));
  EXPECT_EQ(log.matching("account_all_orders refused"),
            std::vector<std::string>{
                "lighter_ws: account=5 account_all_orders refused: code=20013 message=\"invalid "
                "auth: expired token: account_all_orders:5\" — subscribing again on the next "
                "connection"});
  ex.push(chainedBook(false, 5, 100, 105, "11"));
  ASSERT_TRUE(eventually([&] { return c.books[0]->snapshot().first.size() == 2; }));
  EXPECT_EQ(ex.connectionCount(), 2);
  EXPECT_EQ(c.ws->status().first, "connected");

  // Third: a fresh token; both channels' messages reach the one queue in arrival order.
  ex.dropLive();
  ASSERT_TRUE(eventually([&] { return ex.framesSeen().size() >= 20; }));
  frames = ex.framesSeen();
  EXPECT_EQ(std::vector<std::string>(frames.begin() + 13, frames.end()),
            subscribeFrames("1767225600:5:3:secret3"));
  while (c.accountAll.try_take()) {
  }
  const std::vector<std::string> sent = {
      R"({"channel":"account_all_orders:5","orders":{},"type":"subscribed/account_all_orders"})",
      R"({"channel":"account_all:5","positions":{},"trades":{},"type":"update/account_all"})",
      R"({"channel":"account_all_orders:5","orders":{"0":[{"order_index":7,"status":"open"}]},)"
      R"("type":"update/account_all_orders"})",
      R"({"channel":"account_all_orders:6","orders":{},"type":"update/account_all_orders"})",
      R"({"channel":"account_all:5","positions":{"0":{}},"trades":{},"type":"update/account_all"})"};
  for (const auto& m : sent) ex.push(m);
  std::vector<std::string> got;
  ASSERT_TRUE(eventually([&] {
    while (auto m = c.accountAll.try_take()) got.push_back(*m);
    return got.size() >= 4;
  }));
  EXPECT_EQ(got, (std::vector<std::string>{sent[0], sent[1], sent[2], sent[4]}));
  EXPECT_EQ(c.userStats.size(), 0u);
  for (const auto& line : log.lines()) EXPECT_EQ(line.find("secret"), std::string::npos) << line;
}

// Errors about the order channel that are not its refusal take the general line.
TEST(LighterWS, AccountOrdersErrorsOtherThanRefusal) {
  config::Config cfg = streamConfig("ws://127.0.0.1:1/stream");
  LogCapture log;
  auto ws = std::make_shared<StreamClient>(cfg);
  RawMessageQueue all(kAccountAllCapacity);
  ws->subscribeAccountOrders(5, all, [] { return util::Result<std::string>("t"); });
  struct Case {
    const char* message;
    const char* log;
  };
  for (
      const auto& tc : {
          Case{R"({"error":{"code":20001,"message":"invalid param : auth field is required: )"
               R"(account_all_orders:5"}})",
               R"(lighter_ws: account=5 account_all_orders refused: code=20001 message="invalid )"
               R"(param : auth field is required: account_all_orders:5" — subscribing again on )"
               R"(the next connection)"},
          // Already in place on this socket: nothing to try again.
          Case{
              R"({"error":{"code":30003,"message":"Already Subscribed to : account_all_orders:5"}})",
              R"(lighter_ws: server error: code=30003 message="Already Subscribed to : )"
              R"(account_all_orders:5")"},
          // Another account's channel, or none named.
          Case{
              R"({"error":{"code":20013,"message":"invalid auth: expired token: account_all_orders:6"}})",
              R"(lighter_ws: server error: code=20013 message="invalid auth: expired token: )"
              R"(account_all_orders:6")"},
          Case{
              R"({"error":{"code":20013,"message":"invalid auth: expired token: account_all_orders:5x"}})",
              R"(lighter_ws: server error: code=20013 message="invalid auth: expired token: )"
              R"(account_all_orders:5x")"},
      }) {
    SCOPED_TRACE(tc.message);
    size_t before = log.lines().size();
    ws->handleMessage(tc.message);
    auto lines = log.lines();
    ASSERT_EQ(lines.size(), before + 1);
    EXPECT_EQ(lines.back(), tc.log);
  }
  EXPECT_EQ(all.size(), 0u);
}

// A silent server: the read times out, the connection is replaced.
TEST(LighterWS, ReadTimeoutReconnects) {
  auto cfgHolder = std::make_unique<config::Config>();
  IoRunner io;
  FakeExchange ex(io.executor());
  ex.silent = true;
  *cfgHolder = streamConfig(ex.url());
  LogCapture log;
  Client c(io, *cfgHolder);
  c.ws->timings.readIdle = 200ms;
  c.start();
  ASSERT_TRUE(eventually([&] { return ex.connectionCount() >= 2; }));
  ASSERT_TRUE(eventually([&] { return !log.matching("lighter_ws: read: i/o timeout").empty(); }));
  EXPECT_NE(log.matching("lighter_ws: read: i/o timeout")[0].find(" — reconnecting in "),
            std::string::npos);
  // Never subscribed: one "reconnecting" and nothing more.
  EXPECT_EQ(words(statuses(c.out)), (std::vector<std::string>{"reconnecting"}));
}

// Nothing listens: dial failures back off; a stop during the wait ends run() at once.
TEST(LighterWS, StopDuringBackoff) {
  config::Config cfg = streamConfig("ws://127.0.0.1:1/stream");
  cfg.reconnectBaseMs = 60000;
  cfg.reconnectMaxMs = 60000;
  IoRunner io;
  LogCapture log;
  {
    Client c(io, cfg);
    c.start();
    ASSERT_TRUE(eventually([&] { return !log.matching("lighter_ws: dial: ").empty(); }));
    auto line = log.matching("lighter_ws: dial: ")[0];
    EXPECT_NE(line.find(" — reconnecting in 60000ms"), std::string::npos) << line;
    c.stop.cancel();
    // Far sooner than the 54 s the back-off would take.
    ASSERT_TRUE(eventually([&] { return c.finished->load(); }));
  }
  EXPECT_EQ(log.matching("lighter_ws: dial: ").size(), 1u);
}

// A delta that does not chain to the last nonce: logged, the channel is left and joined again,
// the book keeps its contents until the fresh snapshot.
TEST(LighterWS, BookGapResubscribes) {
  auto cfgHolder = std::make_unique<config::Config>();
  IoRunner io;
  FakeExchange ex(io.executor());
  std::atomic<int> subscribes = 0;
  ex.onFrame = [&](const std::string& f, net::WsServerConn& c) {
    // Sent on the unsubscribe, it lands between the gap and the fresh snapshot: ignored.
    if (f == frame("order_book/0", "unsubscribe")) c.send(chainedBook(false, 12, 110, 111, "13"));
    if (f != frame("order_book/0")) return;
    ++subscribes;
    c.send(subscribes == 1 ? chainedBook(true, 1, 0, 100, "10")
                           : chainedBook(true, 1, 0, 900, "50"));
  };
  *cfgHolder = streamConfig(ex.url());
  LogCapture log;
  Client c(io, *cfgHolder);
  c.start();
  ASSERT_TRUE(eventually([&] { return c.books[0]->snapshot().first.size() == 1; }));
  ex.push(chainedBook(false, 5, 100, 105, "11"));  // chains
  ex.push(chainedBook(false, 9, 106, 110, "12"));  // gap
  ASSERT_TRUE(eventually([&] { return !log.matching("lighter_ws: book gap").empty(); }));
  EXPECT_EQ(log.matching("lighter_ws: book gap")[0],
            "lighter_ws: book gap market=0 begin_nonce=106 previous nonce=105 — resubscribing");
  ASSERT_TRUE(eventually([&] { return subscribes == 2; }));
  auto frames = ex.framesSeen();
  ASSERT_GE(frames.size(), 8u);
  EXPECT_EQ(frames[6], frame("order_book/0", "unsubscribe"));
  EXPECT_EQ(frames[7], frame("order_book/0"));
  ASSERT_TRUE(eventually([&] { return c.books[0]->bestBidAsk().second == 50; }));
  ex.push(chainedBook(false, 20, 900, 901, "51"));
  ASSERT_TRUE(eventually([&] { return c.books[0]->snapshot().first.size() == 2; }));
  EXPECT_EQ(log.matching("lighter_ws: book gap").size(), 1u);
  // Applied: two snapshots and two chained deltas; the gap and the delta before the fresh
  // snapshot are not.
  auto stats = c.ws->bookStats(0);
  ASSERT_NE(stats, nullptr);
  EXPECT_EQ(stats->frames.value(), 4u);
  EXPECT_EQ(stats->gaps.value(), 1u);
  EXPECT_EQ(stats->resyncs.value(), 1u);
  EXPECT_NE(stats->lastFrameAt.load(), 0);
  EXPECT_EQ(c.ws->bookStats(1)->gaps.value(), 0u);
  EXPECT_EQ(c.ws->bookStats(7), nullptr);
}

// A burst of pings just before a gap: the gap's unsubscribe and subscribe still go out, and the
// pings, answered while a pong is owed, take fewer pongs than there were pings.
TEST(LighterWS, GapAfterPingBurstStillResubscribes) {
  constexpr int kPings = 500;
  auto cfgHolder = std::make_unique<config::Config>();
  IoRunner io;
  FakeExchange ex(io.executor());
  std::atomic<int> subscribes = 0;
  ex.onFrame = [&](const std::string& f, net::WsServerConn& c) {
    if (f != frame("order_book/0")) return;
    ++subscribes;
    c.send(subscribes == 1 ? chainedBook(true, 1, 0, 100, "10")
                           : chainedBook(true, 1, 0, 900, "50"));
  };
  *cfgHolder = streamConfig(ex.url());
  Client c(io, *cfgHolder);
  c.start();
  ASSERT_TRUE(eventually([&] { return c.books[0]->bestBidAsk().second == 10; }));
  for (int i = 0; i < kPings; ++i) ex.push(R"({"type":"ping"})");
  ex.push(chainedBook(false, 9, 106, 110, "12"));  // gap
  ASSERT_TRUE(eventually([&] { return subscribes == 2; }));
  auto frames = ex.framesSeen();
  auto unsub = std::find(frames.begin(), frames.end(), frame("order_book/0", "unsubscribe"));
  ASSERT_NE(unsub, frames.end());
  ASSERT_NE(unsub + 1, frames.end());
  EXPECT_EQ(*(unsub + 1), frame("order_book/0"));
  // Every ping was read before the gap, so at most one pong is still owed.
  auto pongs = std::count(frames.begin(), frames.end(), "{\"type\":\"pong\"}\n");
  EXPECT_LT(pongs + 1, kPings);
  ASSERT_TRUE(eventually([&] { return c.books[0]->bestBidAsk().second == 50; }));
}

// A book frame that would take a side past the depth limit: logged, the book is emptied at once
// (nothing is priced from it), the channel is left and joined again, and the fresh snapshot
// applies.
TEST(LighterWS, TooDeepBookResubscribes) {
  auto deep = [](bool snapshot) {
    std::vector<std::string> asks;
    for (size_t i = 0; i <= kMaxBookLevels; ++i) {
      asks.push_back(fmt::format(R"({{"price":"{}","size":"1"}})", 1000 + i));
    }
    return fmt::format(
        R"({{"channel":"order_book:0","order_book":{{"code":0,"asks":[{}],"bids":[],"offset":7,)"
        R"("nonce":101,"begin_nonce":{}}},"type":"{}"}})",
        fmt::join(asks, ","), snapshot ? 0 : 100,
        snapshot ? "subscribed/order_book" : "update/order_book");
  };
  struct Case {
    const char* name;
    std::vector<std::string> first;  // the answer to the first subscription
  };
  for (const auto& tc : {Case{"snapshot", {deep(true)}},
                         Case{"delta", {chainedBook(true, 1, 0, 100, "10"), deep(false)}}}) {
    SCOPED_TRACE(tc.name);
    auto cfgHolder = std::make_unique<config::Config>();
    IoRunner io;
    FakeExchange ex(io.executor());
    std::atomic<int> subscribes = 0;
    std::mutex mu;
    std::optional<std::pair<double, double>> whenLeft;
    *cfgHolder = streamConfig(ex.url());
    LogCapture log;
    Client c(io, *cfgHolder);
    ex.onFrame = [&](const std::string& f, net::WsServerConn& conn) {
      if (f == frame("order_book/0", "unsubscribe")) {
        std::lock_guard lk(mu);
        whenLeft = c.books[0]->bestBidAsk();
      }
      if (f != frame("order_book/0")) return;
      if (++subscribes == 1) {
        for (const auto& m : tc.first) conn.send(m);
      } else {
        conn.send(chainedBook(true, 1, 0, 900, "50"));
      }
    };
    c.start();
    ASSERT_TRUE(eventually([&] { return subscribes == 2; }));
    ASSERT_TRUE(eventually([&] { return c.books[0]->bestBidAsk().second == 50; }));
    EXPECT_EQ(log.matching("lighter_ws: book too deep"),
              std::vector<std::string>{
                  "lighter_ws: book too deep market=0 asks=20001 limit=20000 — resubscribing"});
    {
      std::lock_guard lk(mu);
      EXPECT_EQ(whenLeft, std::make_pair(0.0, 0.0));
    }
    auto frames = ex.framesSeen();
    auto unsub = std::find(frames.begin(), frames.end(), frame("order_book/0", "unsubscribe"));
    ASSERT_NE(unsub, frames.end());
    ASSERT_NE(unsub + 1, frames.end());
    EXPECT_EQ(*(unsub + 1), frame("order_book/0"));
    EXPECT_EQ(c.books[0]->snapshot().first.size(), 1u);
  }
}

namespace {

// The same messages through a client that reads book frames in one pass and one that always
// builds the document: every observable result must agree.
struct TwinClients {
  TwinClients() {
    fast = std::make_shared<StreamClient>(cfg);
    doc = std::make_shared<StreamClient>(cfg);
    doc->onePassBooks = false;
    for (int i = 0; i < 3; ++i) {
      fast->subscribeOrderBook(kMarkets[i], fastBooks[i], fastSignals[i]);
      doc->subscribeOrderBook(kMarkets[i], docBooks[i], docSignals[i]);
    }
  }

  // Feeds one message to both and compares; true when the one-pass reader applied it.
  bool feed(std::string_view message) {
    uint64_t before = fast->booksReadInOnePass();
    size_t first = log.lines().size();
    fast->handleMessage(message);
    size_t second = log.lines().size();
    doc->handleMessage(message);
    auto lines = log.lines();
    EXPECT_EQ(std::vector<std::string>(lines.begin() + first, lines.begin() + second),
              std::vector<std::string>(lines.begin() + second, lines.end()));
    for (int i = 0; i < 3; ++i) {
      SCOPED_TRACE(kMarkets[i]);
      EXPECT_EQ(fastBooks[i]->snapshot(), docBooks[i]->snapshot());
      EXPECT_EQ(fastBooks[i]->lastOffset(), docBooks[i]->lastOffset());
      EXPECT_EQ(fastBooks[i]->lastNonce(), docBooks[i]->lastNonce());
      EXPECT_EQ(fastSignals[i].try_take().has_value(), docSignals[i].try_take().has_value());
    }
    EXPECT_EQ(doc->booksReadInOnePass(), 0u);
    return fast->booksReadInOnePass() > before;
  }

  static constexpr int kMarkets[3] = {0, 36, 39};
  config::Config cfg;
  LogCapture log;
  std::shared_ptr<StreamClient> fast, doc;
  std::shared_ptr<LocalBook> fastBooks[3] = {
      std::make_shared<LocalBook>(), std::make_shared<LocalBook>(), std::make_shared<LocalBook>()};
  std::shared_ptr<LocalBook> docBooks[3] = {
      std::make_shared<LocalBook>(), std::make_shared<LocalBook>(), std::make_shared<LocalBook>()};
  ChangeSignal fastSignals[3] = {ChangeSignal(1), ChangeSignal(1), ChangeSignal(1)};
  ChangeSignal docSignals[3] = {ChangeSignal(1), ChangeSignal(1), ChangeSignal(1)};
};

}  // namespace

// Every order-book sample, alone on a fresh book and as the live series (which breaks its nonce
// chain at update-4), is read in one pass with the document path's result.
TEST(LighterWS, OnePassBookSamplesMatchDocumentPath) {
  const std::vector<std::string> files = {
      "stream-order_book-subscribed.json",       "stream-order_book-update-1.json",
      "stream-order_book-update-4.json",         "stream-order_book-update-5.json",
      "stream-order_book-subscribed-empty.json", "stream-order_book-update-2025.json"};
  for (const auto& f : files) {
    SCOPED_TRACE(f);
    TwinClients alone;
    EXPECT_TRUE(alone.feed(testdata::sample(f)));
  }
  TwinClients series;
  for (const auto& f : files) {
    SCOPED_TRACE(f);
    EXPECT_TRUE(series.feed(testdata::sample(f)));
  }
  // Once from each client.
  EXPECT_EQ(series.log.matching("lighter_ws: book gap market=36").size(), 2u);
  EXPECT_EQ(series.fastBooks[1]->snapshot().first.size(), 40u);
  EXPECT_EQ(series.fastBooks[0]->snapshot().first.size(), 2u);
}

// Odd and broken book frames: the one-pass reader takes what it can vouch for, hands the rest to
// the document path, and the result is the same either way. The frames carry levels that would
// change the book, so a frame wrongly taken shows.
TEST(LighterWS, OnePassBookOddFramesMatchDocumentPath) {
  const std::string snapshot =
      R"({"channel":"order_book:0","offset":1,"order_book":{"code":0,"asks":[{"price":"10",)"
      R"("size":"1"}],"bids":[{"price":"9","size":"1"}],"offset":1,"nonce":1,"begin_nonce":0},)"
      R"("type":"subscribed/order_book"})";
  // `frame` wraps a payload in a delta message, `book` a level in a payload.
  auto frame = [](std::string_view book, std::string_view before = "",
                  std::string_view after = R"(,"timestamp":17,"type":"update/order_book")") {
    return fmt::format(R"({{"channel":"order_book:0",{}"order_book":{}{}}})", before, book, after);
  };
  auto book = [](std::string_view level, std::string_view extra = "") {
    return fmt::format(R"({{"code":0,"asks":[{}],"bids":[],"offset":5,"nonce":2,)"
                       R"("begin_nonce":1{}}})",
                       level, extra);
  };
  const std::string lv = R"({"price":"10.5","size":"3"})";
  const std::string deep = std::string(40, '[') + std::string(40, ']');
  const std::string good = frame(book(lv));
  struct Case {
    std::string message;
    bool onePass;  // read in one pass; otherwise the document path decides
  };
  const std::vector<Case> cases = {
      // Taken in one pass.
      {good, true},
      {frame(R"({"asks":[{"price":"10.5","size":"3"}],"bids":[],"offset":5})"), true},  // no nonce
      {frame("null"), true},
      {frame(book(R"(null,{"price":null,"size":"2"},{"size":"4"},)" + lv)), true},
      {frame(book(R"({"price":"11","price":"12","size":"3","size":null})")), true},
      {frame(book(lv), "", R"(,"type":"subscribed/order_book","type":"update/order_book")"), true},
      {frame(book(lv), R"("order_book":{"asks":[{"price":"99","size":"1"}]},)"), true},
      {frame(book(lv, R"(,"asks":[],"offset":null,"nonce":null,"nonce":3)")), true},
      {frame(book(lv, R"(,"offset":-0)")), true},
      {frame(R"({"asks":null,"bids":[{"price":"8","size":"2"}]})"), true},
      {frame(book(R"({"price":"10.5","size":"3","orders":[2,{"x":null}]})")), true},
      {frame(book(
           lv, R"(,"x":{"a":[1,-2.5e3,true,false,null,"é",{"b":[]}],"n":18446744073709551615})")),
       true},
      {frame(book(lv), R"("error":null,"market_stats":{"mark_price":1},)"), true},
      {"\n " + frame(book(lv), "", R"(,"type" : "update/order_book" )") + " \r\n\t", true},
      {R"({"type":"update/order_book","channel":"order_book:77","order_book":{}})", true},
      // The document path's: dropped, with or without a line.
      {frame(book(R"({"price":10.5,"size":"3"})")), false},
      {frame(book(R"({"price":"10.5","size":true})")), false},
      {frame(book(R"("10.5")")), false},
      {frame(R"({"asks":{}})"), false},
      {frame("5"), false},
      {frame(book(lv, R"(,"offset":"5")")), false},
      {frame(book(lv, R"(,"offset":1.5)")), false},
      {frame(book(lv, R"(,"offset":1e2)")), false},
      {frame(book(lv, R"(,"nonce":"2")")), false},
      {frame(book(lv, R"(,"begin_nonce":18446744073709551615)")), false},
      {frame(book(lv, R"(,"offset":9223372036854775808)")), false},
      {R"({"channel":"order_book:0","type":"update/order_book"})", false},
      {R"({"channel":"order_book0","type":"update/order_book","order_book":{}})", false},
      {frame(book(lv), "", R"(,"type":7)"), false},
      {frame(book(lv), "", R"(,"type":"update/order_book","type":null)"), true},
      {frame(book(lv), "", R"(,"type":"update/trade")"), false},
      {frame(book(lv), R"("error":{"code":1,"message":"no"},)"), false},
      {frame(book(lv), "", R"(,"channel":null,"type":"update/order_book")"), true},
      {frame(book(R"( { "size" : "3" , "price" : "10.5" } )")), true},
      {frame(book(R"({"price":"10.5","size":"3é"})")), true},
      {frame(book(lv, R"(,"x":[1E+2,-0.0,-9223372036854775808,"ð"])")), true},
      // Outside what this reader vouches for, the document path decides either way.
      {frame(book(lv, R"(,"x":0.12345678901234567890)")), false},
      {frame(book(lv, R"(,"x":1e-300)")), false},
      {frame(book(lv, R"(,"offset":-9223372036854775809)")), false},
      // Broken anywhere, used or not.
      {frame(book(lv, R"(,"x":[1,2,]})")), false},
      {frame(book(lv, R"(,"x":[tru])")), false},
      {frame(book(lv, R"(,"x":nul)")), false},
      {frame(book(lv, R"(,"x":01)")), false},
      {frame(book(lv, R"(,"x":1.)")), false},
      {frame(book(lv, R"(,"x":-)")), false},
      {frame(book(lv, R"(,"x":1e999)")), false},
      {frame(book(lv, R"(,"x":123456789012345678901)")), false},
      {frame(book(lv, R"(,"x":"\x")")), false},
      {frame(book(lv, R"(,"x":"\ud800")")), false},
      {frame(book(lv, R"(,"x":"\u12")")), false},
      {frame(book(R"({"price":"10.5","size":"3","tag":"\q"})")), false},
      {frame(book(lv, "},\"x\":\"\xff\"")), false},
      {frame(book(lv, ",\"x\":\"a\tb\"")), false},
      {frame(book("{\"price\":\"10\t5\",\"size\":\"3\"}")), false},
      {frame(book("{\"price\":\"10.5\",\"size\":\"\xc0\xaf\"}")), false},  // overlong
      {frame(book("{\"price\":\"\xed\xa0\x80\",\"size\":\"3\"}")), false},  // surrogate
      {frame(book("{\"price\":\"10.5\",\"size\":\"3\xe2\x82\"}")), false},   // cut short
      {frame(book(lv, R"(,"x":{"a" 1})")), false},
      {frame(book(lv, R"(,"x":{"a":1 "b":2})")), false},
      {frame(book(lv, R"(,"x":{1:2})")), false},
      {frame(book(lv, R"(,"x":[1}])")), false},
      {frame(book(lv, R"(,"x":truex)")), false},
      {good + " x", false},
      {good + "}", false},
      {good + "{}", false},
      {good + std::string(1, '\0'), false},
      {good.substr(0, good.size() - 1), false},
      {good.substr(0, good.size() / 2), false},
      {"\xef\xbb\xbf" + good, false},
      {"[" + good + "]", false},
      // Accepted by the document path only: escapes and nesting beyond the reader's depth.
      {frame(book(R"({"pr\u0069ce":"10.5","size":"3"})")), false},
      {frame(book(R"({"price":"10\u002e5","size":"3"})")), false},
      {frame(book(lv, R"(,"x":"a\"b\\c\n")")), false},
      {frame(book(R"({"price":"10.5","size":"\u0033"})")), false},
      {frame(book(R"({"price":"10.5","size":"3","\u0073ize":"0"})")), false},
      {frame(book(lv), "", R"(,"type":"update\/order_book")"), false},
      {frame(book(lv), "", R"(,"type":"update/order_book","typ\u0065":"update/trade")"), false},
      {frame(book(lv), "", R"(,"channel":"order_book:3\u0036","type":"update/order_book")"), false},
      {frame(book(lv), "", R"(,"ch\u0061nnel":"order_book:36","type":"update/order_book")"), false},
      {frame(book(lv, R"(,"\u0061sks":[])")), false},
      {frame(book(lv, R"(,"x":{"\u0061":1})")), false},
      {frame(book(lv, R"(,"x":{"\q":1})")), false},
      {frame(book(lv, ",\"x\":" + deep)), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    TwinClients t;
    ASSERT_TRUE(t.feed(snapshot));
    EXPECT_EQ(t.feed(c.message), c.onePass);
    // The reader's state after a refused frame does not leak into the next one.
    EXPECT_TRUE(t.feed(frame(R"({"asks":[{"price":"20","size":"7"}],"bids":[]})")));
  }
}

TEST(LighterWS, ParseChannelID) {
  EXPECT_EQ(*parseChannelID("order_book:36"), 36);
  EXPECT_EQ(*parseChannelID("account_orders:0:1234"), 1234);
  EXPECT_EQ(*parseChannelID("x:-7"), -7);
  EXPECT_EQ(*parseChannelID("x:+7"), 7);
  EXPECT_EQ(parseChannelID("order_book/0").error().message(),
            R"(no ':' in channel "order_book/0")");
  EXPECT_EQ(parseChannelID("x: 1").error().message(), R"(parsing " 1": invalid syntax)");
  EXPECT_EQ(parseChannelID("x:99999999999999999999").error().message(),
            R"(parsing "99999999999999999999": value out of range)");
}
