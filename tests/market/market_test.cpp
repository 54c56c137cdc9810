#include <atomic>

#include <gtest/gtest.h>

#include "exchange/book.h"
#include "exchange/fake_exchange.h"
#include "exchange/lighter_ws.h"
#include "hub/harness.h"
#include "market/market.h"
#include "util/json.h"

using namespace market;
using namespace std::chrono_literals;
namespace asio = boost::asio;

namespace {

using exchange::PriceLevel;

config::Config testConfig(int64_t depth = 25, int64_t intervalMs = 200) {
  config::Config cfg;
  cfg.name = "svc";
  cfg.venue = "lv";
  cfg.bookDepth = depth;
  cfg.publishIntervalMs = intervalMs;
  return cfg;
}

const config::MarketConfig kETH{0, "ETH-USDC", 1e4, 1e2};

std::vector<PriceLevel> levels(std::initializer_list<std::pair<const char*, const char*>> ls) {
  std::vector<PriceLevel> out;
  for (auto [p, s] : ls) out.push_back({p, s});
  return out;
}

void setBook(exchange::LocalBook& book, std::vector<PriceLevel> asks,
             std::vector<PriceLevel> bids) {
  exchange::mergeBook(book, {0, true, 1, std::move(asks), std::move(bids), {}, {}});
}

SnapshotPayload decodeSnapshot(const hub::Envelope& env) {
  auto p = util::json::decode<SnapshotPayload>(env.payload);
  EXPECT_TRUE(p) << env.payload;
  return p ? *p : SnapshotPayload{};
}

}  // namespace

TEST(MarketSnapshot, SortsCutsAndSkips) {
  LogCapture log;
  exchange::LocalBook book;
  // Book order is not price order; the bad ask price sorts as 0, takes a place and is left out.
  setBook(book, levels({{"101", "1"}, {"100.5", "2"}, {"bad", "1"}, {"103", "3"}, {"102", "4"}}),
          levels({{"99", "1"}, {"98", "1"}, {"99.5", "5"}, {"97", "1"}}));
  // A zero-size level cannot come from a snapshot; a size that does not parse can come from a
  // delta: it takes its depth place and is logged.
  exchange::mergeBook(book, {0, false, 2, {}, levels({{"99.7", "zz"}}), {}, {}});
  auto cfg = testConfig(3);
  auto env = buildLighterSnapshot(cfg, kETH, book);
  EXPECT_EQ(env.type, "snapshot");
  EXPECT_EQ(env.topic, "market.lv.ETH-USDC");
  EXPECT_EQ(env.source, "svc");
  EXPECT_EQ(env.version, "1.1");
  EXPECT_FALSE(env.durable);
  EXPECT_EQ(env.payload,
            R"({"symbol":"ETH-USDC","book":[{"price":99.5,"size":5,"side":"bid"},)"
            R"({"price":99,"size":1,"side":"bid"},{"price":100.5,"size":2,"side":"ask"},)"
            R"({"price":101,"size":1,"side":"ask"}]})");
  EXPECT_EQ(
      log.matching("lighter: parse level price \"bad\": parsing \"bad\": invalid syntax").size(),
      1u);
  EXPECT_EQ(log.matching("lighter: parse level size \"zz\": parsing \"zz\": invalid syntax").size(),
            1u);
  // The book itself is untouched.
  EXPECT_EQ(book.snapshot().first.size(), 5u);
}

TEST(MarketSnapshot, DepthDefaultsAndEmptySides) {
  exchange::LocalBook book;
  std::vector<PriceLevel> asks, bids;
  for (int i = 0; i < 60; ++i) {
    asks.push_back({std::to_string(1000 + i), "1"});
    bids.push_back({std::to_string(999 - i), "1"});
  }
  setBook(book, asks, bids);
  for (int64_t depth : {0, -3}) {
    auto p = decodeSnapshot(buildLighterSnapshot(testConfig(depth), kETH, book));
    ASSERT_EQ(p.book.size(), 50u);
    EXPECT_EQ(p.book.front().price, 999);
    EXPECT_EQ(p.book[24].price, 975);
    EXPECT_EQ(p.book[25].price, 1000);
    EXPECT_EQ(p.book.back().price, 1024);
  }

  exchange::LocalBook empty;
  auto env = buildLighterSnapshot(testConfig(), kETH, empty);
  EXPECT_EQ(env.payload, R"({"symbol":"ETH-USDC","book":[]})");
  auto ticker = buildLighterTicker(testConfig(), kETH, empty);
  EXPECT_EQ(ticker.type, "ticker");
  EXPECT_EQ(ticker.topic, "market.lv.ETH-USDC");
  EXPECT_EQ(ticker.payload,
            R"({"symbol":"ETH-USDC","price":0,"best_bid":0,"best_ask":0,"last_size":0,)"
            R"("side":"","volume_24h":0})");
}

TEST(MarketTicker, MidAndOneSidedBooks) {
  struct Case {
    const char* name;
    std::vector<PriceLevel> asks, bids;
    double price, bid, ask;
  };
  std::vector<Case> cases = {
      {"both sides", levels({{"101", "1"}, {"100", "1"}}), levels({{"98", "1"}, {"99", "1"}}), 99.5,
       99, 100},
      {"only bids", {}, levels({{"98", "1"}, {"99", "1"}}), 0, 99, 0},
      {"only asks", levels({{"101", "1"}}), {}, 0, 0, 101},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    exchange::LocalBook book;
    setBook(book, c.asks, c.bids);
    auto p =
        util::json::decode<TickerPayload>(buildLighterTicker(testConfig(), kETH, book).payload);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->price, c.price);
    EXPECT_EQ(p->bestBid, c.bid);
    EXPECT_EQ(p->bestAsk, c.ask);
  }
}

namespace {

struct Publisher {
  explicit Publisher(IoRunner& io, config::Config c, size_t outCapacity = 256)
      : cfg(std::move(c)), out(outCapacity) {
    util::spawn(io.executor(), runMarket(stop, cfg, kETH, notify, out, book, stats), "market");
  }
  ~Publisher() { stop.cancel(); }

  std::vector<hub::Envelope> drain() {
    std::vector<hub::Envelope> got;
    while (auto e = out.queue().try_take()) got.push_back(std::move(*e));
    return got;
  }

  config::Config cfg;
  util::Context stop = util::Context::background().withCancel();
  exchange::ChangeSignal notify{exchange::kChangeSignalCapacity};
  hub::MarketLane out;
  std::shared_ptr<exchange::LocalBook> book = std::make_shared<exchange::LocalBook>();
  std::shared_ptr<PublisherStats> stats = std::make_shared<PublisherStats>();
};

// Waits on the test thread until the queue holds n envelopes (or a generous limit passes).
bool waitForSize(hub::MarketLane& lane, size_t n) {
  for (int i = 0; i < 1000 && lane.queue().size() < n; ++i) std::this_thread::sleep_for(10ms);
  return lane.queue().size() >= n;
}

}  // namespace

TEST(MarketPublisher, PublishesOncePerIntervalOnlyAfterChanges) {
  IoRunner io;
  Publisher pub(io, testConfig(25, 100));
  // No change: several intervals pass without output.
  std::this_thread::sleep_for(250ms);
  EXPECT_EQ(pub.out.queue().size(), 0u);

  // Many changes within one interval: one snapshot and one ticker, of the final book.
  for (int i = 0; i < 20; ++i) {
    setBook(*pub.book, levels({{std::to_string(101 + i).c_str(), "1"}}), levels({{"100", "1"}}));
    (void)pub.notify.try_put({});
  }
  ASSERT_TRUE(waitForSize(pub.out, 2));
  std::this_thread::sleep_for(250ms);  // more ticks, no more changes
  auto got = pub.drain();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].type, "snapshot");
  EXPECT_EQ(got[1].type, "ticker");
  EXPECT_EQ(decodeSnapshot(got[0]).book.back().price, 120);

  // Emptied book after a change: an empty list and a zero ticker.
  setBook(*pub.book, {}, {});
  (void)pub.notify.try_put({});
  ASSERT_TRUE(waitForSize(pub.out, 2));
  got = pub.drain();
  EXPECT_EQ(got[0].payload, R"({"symbol":"ETH-USDC","book":[]})");
}

TEST(MarketPublisher, FullQueueDropsAndWaitsForTheNextChange) {
  IoRunner io;
  Publisher pub(io, testConfig(25, 50), /*outCapacity=*/1);
  hub::Envelope filler = hub::newEnvelope("x", "filler", "t", "null");
  ASSERT_TRUE(pub.out.queue().try_put(filler));
  setBook(*pub.book, levels({{"101", "1"}}), levels({{"100", "1"}}));
  (void)pub.notify.try_put({});
  // The tick found the queue full: the snapshot and the ticker were both dropped. Waiting for the
  // count, not for a while, keeps a slow machine from draining before the tick came.
  for (int i = 0; i < 1000 && pub.stats->dropped.value() < 2; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(pub.stats->dropped.value(), 2u);
  auto got = pub.drain();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].type, "filler");
  std::this_thread::sleep_for(300ms);  // room now, but no change: nothing is re-sent
  EXPECT_EQ(pub.out.queue().size(), 0u);
  (void)pub.notify.try_put({});
  ASSERT_TRUE(waitForSize(pub.out, 1));
  EXPECT_EQ(pub.drain()[0].type, "snapshot");  // the ticker found no room behind it
}

TEST(MarketPublisher, EndsOnStopOrClosedSignal) {
  IoRunner io;
  config::Config cfg = testConfig(25, 0);  // 0: the default interval
  io.run([&]() -> asio::awaitable<void> {
    exchange::ChangeSignal notify(1);
    hub::MarketLane out(8);
    auto book = std::make_shared<exchange::LocalBook>();
    notify.close();
    co_await runMarket(util::Context::background(), cfg, kETH, notify, out, book);
    auto stop = util::Context::background().withCancel();
    stop.cancel();
    exchange::ChangeSignal open(1);
    co_await runMarket(stop, cfg, kETH, open, out, book);
  });
}

// The road of market data: a snapshot from the stream lands in the book, wakes the publisher,
// and a snapshot and a ticker reach the outbound queue beside the venue status events.
TEST(MarketData, StreamToOutboundQueue) {
  auto cfg = std::make_unique<config::Config>(testConfig(25, 50));
  IoRunner io;
  exchange_test::FakeExchange ex(io.executor());
  ex.onFrame = [](const std::string& f, net::WsServerConn& c) {
    if (f != "{\"channel\":\"order_book/0\",\"type\":\"subscribe\"}\n") return;
    c.send(
        R"({"channel":"order_book:0","offset":1,"order_book":{"code":0,"asks":[{"price":"2001.5",)"
        R"("size":"3.0"}],"bids":[{"price":"1999.5","size":"1.5"}],"offset":1,"nonce":7,)"
        R"("begin_nonce":0},"type":"subscribed/order_book"})");
  };
  cfg->lighterWSURL = ex.url();
  hub::EnvelopeQueue out(256);
  hub::MarketLane lane(256);
  auto stream = std::make_shared<exchange::StreamClient>(*cfg, venueStatusSink(*cfg, out));
  auto book = std::make_shared<exchange::LocalBook>();
  exchange::ChangeSignal notify(exchange::kChangeSignalCapacity);
  stream->subscribeOrderBook(0, book, notify);
  auto stop = util::Context::background().withCancel();
  // Both tasks are waited for before the event loop goes: one still parked on a queue when the
  // loop is torn down would keep its frame, and what the frame holds, alive for ever.
  std::atomic<int> ended{0};
  util::spawn(
      io.executor(),
      [](util::Context stop, const config::Config& cfg, exchange::ChangeSignal notify,
         hub::MarketLane lane, std::shared_ptr<exchange::LocalBook> book,
         std::atomic<int>& ended) -> asio::awaitable<void> {
        co_await runMarket(stop, cfg, kETH, notify, lane, book);
        ++ended;
      }(stop, *cfg, notify, lane, book, ended),
      "market");
  util::spawn(
      io.executor(),
      [](std::shared_ptr<exchange::StreamClient> s, util::Context stop,
         std::atomic<int>& ended) -> asio::awaitable<void> {
        co_await s->run(stop);
        ++ended;
      }(stream, stop, ended),
      "stream");

  std::vector<hub::Envelope> got;
  ASSERT_TRUE(exchange_test::eventually([&] {
    // The order lane first, as the hub link's writer takes them.
    while (auto e = out.try_take()) got.push_back(std::move(*e));
    while (auto e = lane.queue().try_take()) got.push_back(std::move(*e));
    return std::count_if(got.begin(), got.end(), [](auto& e) { return e.type == "ticker"; }) > 0;
  }));
  stop.cancel();
  EXPECT_TRUE(exchange_test::eventually([&] { return ended == 2; }));
  std::vector<std::string> types;
  for (auto& e : got) types.push_back(e.type == "changes" ? e.topic : e.type);
  // The publisher's pair may come before or after the "connected" status event.
  EXPECT_EQ(std::count(types.begin(), types.end(), "snapshot"), 1);
  EXPECT_EQ(types.front(), "changes.service.lv.venue_status");
  auto snap = std::find_if(got.begin(), got.end(), [](auto& e) { return e.type == "snapshot"; });
  EXPECT_EQ(snap->payload,
            R"({"symbol":"ETH-USDC","book":[{"price":1999.5,"size":1.5,"side":"bid"},)"
            R"({"price":2001.5,"size":3,"side":"ask"}]})");
  auto ticker = std::find_if(got.begin(), got.end(), [](auto& e) { return e.type == "ticker"; });
  EXPECT_NE(ticker->payload.find(R"("price":2000.5,)"), std::string::npos) << ticker->payload;
}
