// The order manager: its rules as tables, and the road of an order against the stand-in
// exchange running as a real process.
#include <array>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "exchange/book.h"
#include "exchange/lighter_client.h"
#include "exchange/lighter_exchange.h"
#include "net/http.h"
#include "net/testing.h"
#include "orders/orders.h"
#include "orders/resolve.h"
#include "orders/scale.h"
#include "signing/signer.h"
#include "standin_process.h"
#include "util/log.h"
#include "util/task.h"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using hub::OrderPayload;

// The stand-in exchange's public demo key, registered for account 1001 / key 3.
constexpr const char* kDemoKey =
    "0x7721e89163810ef9969f27ba4fa4580322305285af0cbcbabca9fb1d85158b8d1c7a60f3cf089058";

// Returns the raw JSON text stored under key, or an empty string when absent; string values
// therefore come back quoted, such as "\"place\"".
std::string metaOf(const OrderPayload& p, const std::string& key) {
  auto it = p.meta.find(key);
  return it == p.meta.end() ? "" : it->second;
}

TEST(OrderRules, ClassifiesTopicsFirstMatchWins) {
  struct Case {
    const char* topic;
    orders::Command command;
    const char* base;
  } cases[] = {
      {"order.lighter.a.ETH", orders::Command::place, "order.lighter.a.ETH"},
      {"order.lighter.a.ETH.sync", orders::Command::sync, "order.lighter.a.ETH"},
      {"order.lighter.a.ETH.cancel", orders::Command::cancel, "order.lighter.a.ETH"},
      {"expiry.lighter.a.ETH", orders::Command::expiry, "order.lighter.a.ETH"},
      {"expiry.lighter.a.ETH.cancel", orders::Command::expiry, "order.lighter.a.ETH.cancel"},
      {"expiry.lighter.a.ETH.sync", orders::Command::sync, "expiry.lighter.a.ETH"},
      {"order.lighter.a.ETH.reprice", orders::Command::reprice, "order.lighter.a.ETH"},
      {"order.lighter.a.ETH.resize", orders::Command::resize, "order.lighter.a.ETH"},
      {"order.lighter.a.ETH.resize.x", orders::Command::place, "order.lighter.a.ETH.resize.x"},
  };
  // The table fixes the order of the checks: ".sync" is stripped before the expiry prefix is
  // looked at, so an expiry sync keeps its expiry base; otherwise an expiry topic maps to the
  // order topic and keeps any other suffix; ".cancel", ".reprice" and ".resize" count only as the
  // last part, and anything else is a place on the whole topic.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.topic);
    auto got = orders::classifyTopic(c.topic);
    EXPECT_EQ(got.command, c.command);
    EXPECT_EQ(got.baseTopic, c.base);
  }
}

TEST(OrderRules, ScalingRoundsTheDoubleProductAndRangesAreChecked) {
  // 0.0125 × 1000 = 12.5 rounds to 13 and -12.5 to -13, away from zero; 1.005 is held as a double
  // just below 1.005, so 1.005 × 100 falls below 100.5 and rounds to 100.
  EXPECT_EQ(orders::scaleBase(0.0125, 1000), 13);
  EXPECT_EQ(orders::scaleBase(1.005, 100), 100);
  EXPECT_EQ(orders::scaleBase(-0.0125, 1000), -13);
  EXPECT_EQ(orders::scalePrice(1e300, 100), INT64_MAX);  // saturates, never wraps

  struct Case {
    double price;
    bool ok;
  } prices[] = {{0.001, true}, {42949672.95, true}, {42949672.96, false}, {1e300, false}};
  for (const auto& c : prices) {
    SCOPED_TRACE(c.price);
    auto bad = orders::checkScaledPrice(c.price, 100, orders::scalePrice(c.price, 100));
    EXPECT_EQ(!bad, c.ok);
    if (bad) {
      EXPECT_NE(bad->find("4294967295"), std::string::npos) << *bad;
    }
  }
  // 0.00004 × 10000 = 0.4, passed here already scaled to 0, which is below the floor of 1 for an
  // ordinary order.
  EXPECT_EQ(*orders::checkScaledQty(0.00004, 10000, 0, false),
            "qty 4e-05 is out of range: scaled by base_scale 10000 it is 0, outside 1 to "
            "281474976710655");
  EXPECT_FALSE(orders::checkScaledQty(0.00004, 10000, 0, true));  // reduce-only may be 0
  // Reduce-only lets a scaled 0 through but still refuses a negative one, -1 × 10000 = -10000.
  EXPECT_TRUE(orders::checkScaledQty(-1, 10000, -10000, true));
}

TEST(OrderRules, ReduceOnly) {
  // A position's sign gives its direction; a symbol missing from the map, such as "NONE", has no
  // entry at all.
  const std::map<std::string, double> positions{{"FLAT", 0}, {"LONG", 2}, {"SHORT", -2}};
  struct Case {
    const char* symbol;
    const char* side;
    bool reduceOnly;
    const char* want;
  } cases[] = {
      {"LONG", "buy", false, ""},
      {"NONE", "buy", true, ""},
      {"FLAT", "sell", true, "reduce_only rejected: no open position on FLAT to reduce"},
      {"LONG", "sell", true, ""},
      {"SHORT", "buy", true, ""},
      {"SHORT", "sell", true,
       "reduce_only rejected: position on SHORT is already short, a sell would increase it"},
      {"LONG", "buy", true,
       "reduce_only rejected: position on LONG is already long, a buy would increase it"},
      {"LONG", "Buy", true, ""},  // only the exact words count
      {"SHORT", "SELL", true, ""},
  };
  // From the table: a request that is not reduce-only always passes, a missing symbol passes, a
  // zero position refuses, a side that shrinks the position passes, one that grows it refuses, and
  // sides match case-sensitively, so "Buy" and "SELL" neither grow nor shrink and pass.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.symbol) + " " + c.side);
    OrderPayload p;
    p.symbol = c.symbol;
    p.side = c.side;
    p.reduceOnly = c.reduceOnly;
    EXPECT_EQ(orders::checkReduceOnly(p, positions), c.want);
  }
}

// A bare order envelope with only type, topic and payload set.
hub::Envelope orderEnvelope(std::string topic, std::string payload) {
  hub::Envelope e;
  e.type = "order";
  e.topic = std::move(topic);
  e.payload = std::move(payload);
  return e;
}

TEST(OrderRules, LatestOrderStateTakesTheNewestPayloadAndTheFirstCloid) {
  std::vector<hub::Envelope> history = {
      orderEnvelope("t", R"({"order_id":"o","status":"new","qty":1})"),
      orderEnvelope("t", R"({"order_id":"o","status":"relaying","meta":{"cloid":"7"}})"),
      orderEnvelope("t", "not json"),
      orderEnvelope("t", R"({"order_id":"o","status":"open","meta":{"cloid":1234.9}})"),
      orderEnvelope("t", R"({"order_id":"o","status":"open","meta":{"cloid":99}})"),
      orderEnvelope("t", R"({"order_id":"o","status":"partial","qty":0.5})"),
  };
  // The newest payload that decodes is "partial"; the cloid is the first numeric one, so the
  // string "7" is passed over, 1234.9 is truncated to 1234 and the later 99 is ignored, while "not
  // json" in the middle is skipped.
  auto s = orders::latestOrderState(history);
  EXPECT_TRUE(s.ok);
  EXPECT_EQ(s.payload.status, "partial");
  EXPECT_EQ(s.cloid, 1234);
  EXPECT_FALSE(orders::latestOrderState({}).ok);
  history.push_back(orderEnvelope("t", "{"));
  // An undecodable newest envelope makes the whole result not ok, unlike the same fault earlier in
  // the history; an empty history is not ok either.
  EXPECT_FALSE(orders::latestOrderState(history).ok);

  // A cancel the trader sent while the service was down, and its refusal, are not states of the
  // order: the newest state is still the unanswered "relaying", whose placement gets its answer.
  std::vector<hub::Envelope> killedInFlight = {
      orderEnvelope("t", R"({"order_id":"o","side":"buy","qty":1,"status":"new"})"),
      orderEnvelope("t.relaying", R"({"order_id":"o","side":"buy","qty":1,"status":"relaying",)"
                                  R"("meta":{"cloid":7}})"),
      orderEnvelope("t.cancel", R"({"order_id":"o","symbol":"ETH-USDC"})"),
      orderEnvelope("t.exception", R"({"order_id":"o","status":"exception",)"
                                   R"("meta":{"action":"cancel","message":"m"}})"),
  };
  s = orders::latestOrderState(killedInFlight);
  EXPECT_TRUE(s.ok);
  EXPECT_EQ(s.payload.status, "relaying");
  // The state keeps the relaying payload's own fields, qty 1 and cloid 7, not those of the cancel.
  EXPECT_EQ(s.payload.qty, 1);
  EXPECT_EQ(s.cloid, 7);
  // A refused placement is a state: it ended the order.
  killedInFlight.push_back(orderEnvelope(
      "t.exception", R"({"order_id":"o","status":"exception","meta":{"action":"place"}})"));
  // Unlike the cancel's refusal, an exception whose action is "place" becomes the newest state.
  EXPECT_EQ(orders::latestOrderState(killedInFlight).payload.status, "exception");
}

// ---- against the stand-in exchange -------------------------------------------------------------

constexpr const char* kTopic = "order.lighter.acct.ETH-USDC";

// Runs the exchangesim process with one ETH market and account 1001 holding API key 3, whose
// public key is computed from kDemoKey without its "0x", with zero speed bumps and a fixed seed so
// every test meets the same exchange.
class StandInExchange : public StandIn {
 public:
  StandInExchange()
      : StandIn("exchangesim", {},
                fmt::format(
                    R"(chain_id: 304
markets:
  - {{market_index: 0, symbol: ETH, size_decimals: 4, price_decimals: 2, mid_price: 3000}}
accounts:
  - account_index: 1001
    collateral: 100000
    api_keys: [{{api_key_index: 3, public_key: "{}"}}]
maker: {{levels: 10, delta_ms: 50, walk_pct: 0}}
speed_bump: {{taker_ms: 0, maker_ms: 0}}
seed: 7
)",
                    signing::PrivateKey::parse(std::string(kDemoKey).substr(2))->publicKeyHex())) {
    // ADD_FAILURE records the failure without stopping the constructor, and the process's stderr
    // is attached to it.
    if (!started()) ADD_FAILURE() << "exchangesim did not start: " << process().stderrText();
  }
};

// One account's order manager wired to the stand-in exchange, with the outbound queue in the
// test's hands.
class ManagerTest : public ::testing::Test {
 protected:
  // Symbol ETH-USDC is exchange market 0 with base scale 10000 and price scale 100, the scales the
  // refusal messages report; the 2000 ms request deadline is what the delay faults below outlast.
  void SetUp() override {
    cfg_.name = "lighter";
    cfg_.venue = "lighter";
    cfg_.lighterRestURL = sim_.url();
    cfg_.markets = {{0, "ETH-USDC", 10000, 100}};
    cfg_.exchangeRequestTimeoutMs = 2000;
    config::AccountConfig acct{"acct", 1001, "0xabc", 3, kDemoKey};
    // The signer uses key index 3, the key registered for account 1001 in the exchange's config;
    // without it SetUp stops.
    auto signer = exchange::createSigner(cfg_, acct);
    ASSERT_TRUE(signer) << signer.error().message();
    client_ = std::make_shared<exchange::RestClient>(*signer, cfg_.lighterRestURL);
    book_ = std::make_shared<exchange::LocalBook>();
    manager_ = std::make_shared<orders::OrderManager>(cfg_, 1001, "acct", client_, send_,
                                                      orders::BooksTable{{0, book_}}, state_);
    util::setLogObserver([this](std::string_view line) {
      std::lock_guard lk(logMu_);
      log_ += std::string(line) + "\n";
    });
  }
  void TearDown() override { util::setLogObserver({}); }

  // Hands one envelope to the manager on the account's strand and returns what it published.
  std::vector<hub::Envelope> handle(const std::string& topic, const std::string& payload) {
    // The drain after runOn also catches envelopes that other manager tasks published before it
    // returned.
    loop_.runOn(strand_, handling(topic, payload));
    return drain();
  }
  asio::awaitable<void> handling(std::string topic, std::string payload) {
    // Decodes the payload as an incoming request is decoded; one that fails is reported and never
    // handed to the manager.
    hub::Envelope env = orderEnvelope(std::move(topic), std::move(payload));
    auto decoded = hub::decodeOrderPayload(env.payload);
    EXPECT_TRUE(decoded) << env.payload;
    if (!decoded) co_return;
    hub::OrderRequest request{std::move(env), std::move(*decoded)};
    co_await manager_->handle(stop_, std::move(request));
  }
  // Reads the account's state where its owner runs.
  template <class F>
  auto onStrand(F read) {
    // The read runs as a coroutine on strand_, so it is ordered with the manager's own tasks
    // instead of racing them from the test thread; the state is bound by reference and read at
    // that moment.
    return loop_.runOn(
        strand_, [](F read, const orders::AccountState& st) -> asio::awaitable<decltype(read(st))> {
          co_return read(st);
        }(std::move(read), *state_));
  }
  bool tracked(const std::string& orderId) {
    return onStrand(
        [&](const orders::AccountState& st) { return st.live.cloidOf(orderId).has_value(); });
  }
  std::vector<hub::Envelope> drain() {
    std::vector<hub::Envelope> out;
    while (auto e = send_.try_take()) out.push_back(std::move(*e));
    return out;
  }
  // Waits for a task of the manager's own (a sync) to publish `n` envelopes.
  std::vector<hub::Envelope> waitFor(size_t n, std::chrono::milliseconds limit = 4s) {
    std::vector<hub::Envelope> out;
    // Polls every 10 ms until n envelopes have arrived or the limit passes; a short result is left
    // for the caller's size check to fail.
    for (auto i = 0ms; i < limit && out.size() < n; i += 10ms) {
      for (auto& e : drain()) out.push_back(std::move(e));
      if (out.size() < n) std::this_thread::sleep_for(10ms);
    }
    return out;
  }
  // A sync answers from a task of its own, while handle() runs or after it.
  std::vector<hub::Envelope> sync(const std::string& payload) {
    auto evs = handle(std::string(kTopic) + ".sync", payload);
    // If the sync's answer already came out with handle(), that is returned; otherwise this waits
    // up to 4 s for it.
    return evs.empty() ? waitFor(1) : evs;
  }
  static OrderPayload payloadOf(const hub::Envelope& e) {
    auto p = hub::decodeOrderPayload(e.payload);
    EXPECT_TRUE(p) << e.payload;
    return p ? *p : OrderPayload{};
  }
  std::string simPost(std::string_view path, std::string body) {
    // Posts to the exchange's control endpoints and returns the response body, or the error's
    // message, so callers can compare it with {"ok":true}.
    return loop_.run([](std::string url, std::string body) -> asio::awaitable<std::string> {
      auto ctx = util::Context::background().withTimeout(10s);
      auto r = co_await net::HttpClient::shared().request(ctx, "POST", url, {}, body);
      co_return r ? r->body : r.error().message();
    }(sim_.url(path), std::move(body)));
  }
  std::string simState() {
    return loop_.run([](std::string url) -> asio::awaitable<std::string> {
      auto ctx = util::Context::background().withTimeout(10s);
      auto r = co_await net::HttpClient::shared().request(ctx, "GET", url, {}, "");
      co_return r ? r->body : r.error().message();
    }(sim_.url("/sim/state")));
  }
  // The exchange executes admitted transactions on its own sequencer, a moment later.
  bool simStateHas(const std::string& part) {
    // The exchange applies admitted transactions shortly after accepting them, so its state is
    // polled up to 200 times, 10 ms apart.
    for (int i = 0; i < 200; ++i) {
      if (simState().find(part) != std::string::npos) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  std::string log() {
    std::lock_guard lk(logMu_);
    return log_;
  }
  // Places a buy limit order and returns its cloid from the open event's meta, or 0 when it did
  // not come back as relaying then open; callers assert a non-zero result.
  int64_t placeLimit(const std::string& id, double qty, double price) {
    auto evs = handle(kTopic, fmt::format(R"({{"order_id":"{}","symbol":"ETH-USDC","side":"buy",)"
                                          R"("qty":{},"price":{},"status":"new"}})",
                                          id, qty, price));
    EXPECT_EQ(evs.size(), 2u);
    if (evs.size() != 2 || payloadOf(evs[1]).status != "open") return 0;
    // The cloid meta is a bare JSON number, so its text parses directly.
    return std::stoll(metaOf(payloadOf(evs[1]), "cloid"));
  }

  StandInExchange sim_;
  net::testing::EventLoop loop_;
  util::Context stop_ = util::Context::background().withCancel();
  config::Config cfg_;
  hub::EnvelopeQueue send_{256};
  std::shared_ptr<exchange::RestClient> client_;
  std::shared_ptr<exchange::LocalBook> book_;
  std::shared_ptr<orders::AccountState> state_ = std::make_shared<orders::AccountState>();
  // strand_ is made from loop_'s executor, so it must be declared after loop_.
  asio::any_io_executor strand_ = asio::make_strand(loop_.executor());
  std::shared_ptr<orders::OrderManager> manager_;
  std::mutex logMu_;
  std::string log_;
};

TEST_F(ManagerTest, LimitOrderLivesThroughRepriceResizeSyncAndCancel) {
  auto placed = handle(kTopic, R"({"order_id":"o1","symbol":"ETH-USDC","side":"buy","qty":0.01,)"
                               R"("price":2500,"status":"new","meta":{"note":"x"}})");
  ASSERT_EQ(placed.size(), 2u);
  EXPECT_EQ(placed[0].topic, std::string(kTopic) + ".relaying");
  auto relaying = payloadOf(placed[0]);
  EXPECT_EQ(relaying.accountID, "acct");  // filled in from the manager
  // Meta values are JSON text, so the string "place" arrives with its quotes.
  EXPECT_EQ(metaOf(relaying, "action"), R"("place")");
  const std::string cloid = metaOf(relaying, "cloid");
  ASSERT_FALSE(cloid.empty());
  auto open = payloadOf(placed[1]);
  EXPECT_EQ(placed[1].topic, std::string(kTopic) + ".open");
  EXPECT_EQ(open.meta, (hub::Meta{{"cloid", cloid}}));  // the request's meta is replaced
  // The order rests on the exchange once its sequencer has run.
  EXPECT_TRUE(simStateHas("\"client_order_index\":" + cloid));

  auto repriced = handle(std::string(kTopic) + ".reprice",
                         R"({"order_id":"o1","symbol":"ETH-USDC","meta":{"new_price":2510}})");
  ASSERT_EQ(repriced.size(), 2u);
  EXPECT_EQ(payloadOf(repriced[0]).status, "relaying");
  // The reprice moved only the price; qty stays 0.01.
  EXPECT_EQ(payloadOf(repriced[1]).price, 2510);
  EXPECT_EQ(payloadOf(repriced[1]).qty, 0.01);

  auto resized = handle(std::string(kTopic) + ".resize",
                        R"({"order_id":"o1","symbol":"ETH-USDC","meta":{"new_qty":0.02}})");
  ASSERT_EQ(resized.size(), 2u);
  auto r = payloadOf(resized[1]);
  EXPECT_EQ(r.qty, 0.02);
  // A resize sets both qty and origQty to the new size.
  EXPECT_EQ(r.origQty, 0.02);
  EXPECT_EQ(r.price, 2510);  // the resize kept the repriced price
  // 250000 is the placement's 2500 × price scale 100, logged when the order was placed.
  EXPECT_NE(log().find("scaledPrice=250000"), std::string::npos);

  auto synced =
      sync(R"({"order_id":"o1","symbol":"ETH-USDC","qty":0.02,"meta":{"cloid":)" + cloid + "}}");
  ASSERT_EQ(synced.size(), 1u);
  EXPECT_EQ(synced[0].topic, std::string(kTopic) + ".open");
  // A sync's answer carries the cloid and marks its source as "sync".
  EXPECT_EQ(payloadOf(synced[0]).meta, (hub::Meta{{"cloid", cloid}, {"source", R"("sync")"}}));

  auto cancelled =
      handle(std::string(kTopic) + ".cancel", R"({"order_id":"o1","symbol":"ETH-USDC"})");
  ASSERT_EQ(cancelled.size(), 2u);
  // A cancel command is marked as asked for by the user.
  EXPECT_EQ(metaOf(payloadOf(cancelled[0]), "requested_by"), R"("user")");
  auto c = payloadOf(cancelled[1]);
  EXPECT_EQ(cancelled[1].topic, std::string(kTopic) + ".cancelled");
  // Nothing had filled, so the cancel reports all 0.02 as leaves.
  EXPECT_EQ(c.leavesQty, 0.02);
  EXPECT_EQ(c.filledQty, 0);
  EXPECT_FALSE(tracked("o1"));

  // Gone from the tables: a second cancel is answered without reaching the exchange.
  auto again = handle(std::string(kTopic) + ".cancel", R"({"order_id":"o1","symbol":"ETH-USDC"})");
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(metaOf(payloadOf(again[0]), "message"),
            R"("order not tracked — may have filled or service restarted")");
}

// A sync that finds the order open enters a fresh record while a reprice is out at the
// exchange. The new price must land on the record that is live afterwards: a later resize sends
// the price of the live record, and a stale one would move the order back.
TEST_F(ManagerTest, RepriceDuringSyncActsOnTheCurrentRecord) {
  const int64_t cloid = placeLimit("s1", 0.01, 2500);
  ASSERT_NE(cloid, 0);
  ASSERT_TRUE(simStateHas(fmt::format("\"client_order_index\":{}", cloid)));
  // The next transaction sent to the exchange is held 1500 ms, so the reprice stays out at the
  // exchange while the sync below runs.
  ASSERT_EQ(simPost("/sim/sendtx-faults", R"({"kind":"delay","count":1,"delay_ms":1500})"),
            R"({"ok":true})");

  std::promise<void> repriced;
  // The reprice runs on the strand as its own task so the test thread can issue the sync
  // meanwhile; the promise tells when it ends, and the test waits on it while this and repriced
  // are still alive.
  util::spawnOn(
      strand_,
      [](auto* t, std::promise<void>& done) -> asio::awaitable<void> {
        co_await t->handling(std::string(kTopic) + ".reprice",
                             R"({"order_id":"s1","symbol":"ETH-USDC",)"
                             R"("meta":{"new_price":2510}})");
        done.set_value();
      }(this, repriced),
      "reprice");
  // The relaying event comes before the exchange answers, so the reprice is now waiting on its
  // delayed submission.
  auto relaying = waitFor(1);
  ASSERT_EQ(relaying.size(), 1u);
  ASSERT_EQ(payloadOf(relaying[0]).status, "relaying");

  // The sync runs while the reprice waits, finds the order open at its old price 2500 and enters a
  // fresh record.
  auto synced = sync(fmt::format(
      R"({{"order_id":"s1","symbol":"ETH-USDC","qty":0.01,"price":2500,"meta":{{"cloid":{}}}}})",
      cloid));
  ASSERT_EQ(synced.size(), 1u);
  EXPECT_EQ(payloadOf(synced[0]).status, "open");
  // Waits at most 10 s for the reprice to finish after its delayed answer.
  ASSERT_EQ(repriced.get_future().wait_for(10s), std::future_status::ready);
  auto opened = drain();
  ASSERT_EQ(opened.size(), 1u);
  // The reprice's open event carries the new price.
  EXPECT_EQ(payloadOf(opened[0]).price, 2510);

  auto resized = handle(std::string(kTopic) + ".resize",
                        R"({"order_id":"s1","symbol":"ETH-USDC","meta":{"new_qty":0.02}})");
  ASSERT_EQ(resized.size(), 2u);
  // The resize signs the live record's price; 2510 shows the reprice landed on the record the sync
  // entered, not on the one it replaced.
  EXPECT_EQ(payloadOf(resized[1]).price, 2510);
}

TEST_F(ManagerTest, RequestsRefusedBeforeAnythingIsSigned) {
  using R = orders::RefusalReason;
  // A zero position makes the reduce-only case hit "no open position" rather than a missing
  // symbol; it is set directly because no task of the account runs yet.
  state_->positions["ETH-USDC"] = 0;  // before any task runs
  // A valid limit request that differs only in its side.
  auto side = [](const char* s) {
    return fmt::format(
        R"({{"order_id":"x","symbol":"ETH-USDC","side":"{}","qty":1,"price":2500,"status":"new"}})",
        s);
  };
  struct Case {
    const char* name;
    std::string topic;
    std::string payload;
    std::string message;                                          // empty: silently dropped
    std::optional<orders::RefusalReason> counted = std::nullopt;  // refused before signing
  } cases[] = {
      {"not new", kTopic, R"({"order_id":"x","symbol":"ETH-USDC","status":"open"})", ""},
      {"unknown symbol", kTopic,
       R"({"order_id":"x","symbol":"DOGE","side":"buy","qty":1,"status":"new"})",
       R"(no market configured for symbol \"DOGE\")", R::unknownSymbol},
      {"reduce-only on flat", kTopic,
       R"({"order_id":"x","symbol":"ETH-USDC","side":"buy","qty":1,"reduce_only":true,)"
       R"("status":"new"})",
       "reduce_only rejected: no open position on ETH-USDC to reduce", R::reduceOnly},
      {"price beyond 32 bits", kTopic,
       R"({"order_id":"x","symbol":"ETH-USDC","side":"buy","qty":1,"price":50000000,)"
       R"("status":"new"})",
       "price 5e+07 is out of range: scaled by price_scale 100 it is 5000000000, beyond "
       "4294967295",
       R::price},
      {"qty scales to 0", kTopic,
       R"({"order_id":"x","symbol":"ETH-USDC","side":"buy","qty":0.00001,"price":2500,)"
       R"("status":"new"})",
       "qty 1e-05 is out of range: scaled by base_scale 10000 it is 0, outside 1 to "
       "281474976710655",
       R::size},
      {"market order, empty book", kTopic,
       R"({"order_id":"x","symbol":"ETH-USDC","side":"sell","qty":1,"status":"new"})",
       "no liquidity in book for market order (bid=0 ask=0)", R::marketPrice},
      // Only the two words: anything else would be signed as a buy.
      {"side SELL", kTopic, side("SELL"), R"(invalid side \"SELL\": want \"buy\" or \"sell\")",
       R::side},
      {"side Sell", kTopic, side("Sell"), R"(invalid side \"Sell\": want \"buy\" or \"sell\")",
       R::side},
      {"side ask", kTopic, side("ask"), R"(invalid side \"ask\": want \"buy\" or \"sell\")",
       R::side},
      {"side with a blank", kTopic, side("sell "),
       R"(invalid side \"sell \": want \"buy\" or \"sell\")", R::side},
      {"no side", kTopic, R"({"order_id":"x","symbol":"ETH-USDC","qty":1,"status":"new"})",
       R"(invalid side \"\": want \"buy\" or \"sell\")", R::side},
      {"cancel of unknown order", std::string(kTopic) + ".cancel",
       R"({"order_id":"nope","symbol":"ETH-USDC"})",
       "order not tracked — may have filled or service restarted"},
      {"reprice of unknown order", std::string(kTopic) + ".reprice",
       R"({"order_id":"nope","symbol":"ETH-USDC","meta":{"new_price":1}})",
       "order not tracked — may have filled or service restarted"},
      {"sync without cloid", std::string(kTopic) + ".sync",
       R"({"order_id":"nope","symbol":"ETH-USDC","meta":{"cloid":"12"}})",
       "no cloid in meta — cannot sync without cloid"},
  };
  // Reads every refusal counter, one slot per RefusalReason indexed by its numeric value.
  auto refusals = [this] {
    std::array<uint64_t, orders::kRefusalReasons> out{};
    for (size_t i = 0; i < out.size(); ++i) out[i] = manager_->stats()->refused[i].value();
    return out;
  };
  // Among the cases, 50000000 × 100 = 5000000000 is past 4294967295, 0.00001 × 10000 = 0.1 rounds
  // to 0, a request without a price is a market order that finds the book empty, and a cloid given
  // as the string "12" counts as no cloid.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto before = refusals();
    auto evs = handle(c.topic, c.payload);
    // Each refusal before signing counts once, under its own reason.
    auto want = before;
    // Only the case's own reason rises, by one; cases with no reason, such as commands on unknown
    // orders, leave every counter unchanged.
    if (c.counted) ++want[static_cast<size_t>(*c.counted)];
    EXPECT_EQ(refusals(), want);
    // A sync may answer from its own task after handle() returns.
    if (c.topic.ends_with(".sync") && evs.empty()) evs = waitFor(1);
    if (c.message.empty()) {
      EXPECT_TRUE(evs.empty());
      continue;
    }
    ASSERT_EQ(evs.size(), 1u);
    EXPECT_TRUE(evs[0].topic.ends_with(".exception")) << evs[0].topic;
    // The message meta is a JSON string, so it is compared with its quotes; the \" in the table
    // are escapes inside that JSON text.
    EXPECT_EQ(metaOf(payloadOf(evs[0]), "message"), "\"" + c.message + "\"");
  }
  // No refused request left a live record behind.
  EXPECT_EQ(onStrand([](const orders::AccountState& st) { return st.live.size(); }), 0u);
  // Nothing reached the exchange: the key's first nonce is still unused.
  EXPECT_NE(simState().find(R"("next_nonces":{"3":1})"), std::string::npos) << simState();
}

TEST_F(ManagerTest, ExchangeRefusalEndsTheOrderAndTheNextOneLooksTheNonceUpAgain) {
  // A first placement that succeeds, so the refusal below meets an account that has already used a
  // nonce.
  ASSERT_NE(placeLimit("warm", 0.01, 2500), 0);
  // The exchange refuses the next transaction once, with code 21104 and the message "invalid
  // nonce".
  simPost("/sim/sendtx-faults",
          R"({"kind":"reject","count":1,"code":21104,"message":"invalid nonce"})");
  auto evs = handle(kTopic, R"({"order_id":"r1","symbol":"ETH-USDC","side":"buy","qty":0.01,)"
                            R"("price":2500,"status":"new"})");
  ASSERT_EQ(evs.size(), 2u);
  EXPECT_EQ(payloadOf(evs[0]).status, "relaying");
  EXPECT_EQ(payloadOf(evs[1]).status, "exception");
  EXPECT_NE(metaOf(payloadOf(evs[1]), "message").find("invalid nonce"), std::string::npos);
  // The refused placement leaves no live record.
  EXPECT_FALSE(tracked("r1"));
  EXPECT_NE(log().find("lighter: place order r1: "), std::string::npos);
  // The client counts refusals by exchange code: one entry, 21104 seen once.
  auto rejected = client_->stats().rejectedByCode.entries();
  ASSERT_EQ(rejected.size(), 1u);
  EXPECT_EQ(rejected[0].code, 21104);
  EXPECT_EQ(rejected[0].count, 1u);
  // The next placement succeeds, so the refusal did not leave the account on a nonce the exchange
  // rejects.
  EXPECT_NE(placeLimit("r2", 0.01, 2500), 0);
  // r1 was received and refused by the exchange; "warm" and "r2" were placed.
  EXPECT_EQ(manager_->stats()->received.value(), 3u);
  EXPECT_EQ(manager_->stats()->placed.value(), 2u);
}

TEST_F(ManagerTest, MarketOrderIsPricedFromTheBookWithSlippage) {
  // One level at 3001.00 and one at 3000.00; a sell is priced from the 3000 level, as the slippage
  // arithmetic below shows.
  exchange::mergeBook(
      *book_, exchange::BookUpdate{0, true, 1, {{"3001.00", "1"}}, {{"3000.00", "1"}}, {}, {}});
  // No price in the request makes it a market order.
  auto evs = handle(kTopic, R"({"order_id":"m1","symbol":"ETH-USDC","side":"sell","qty":0.01,)"
                            R"("status":"new"})");
  ASSERT_EQ(evs.size(), 1u);  // relaying only: fills tell the rest
  EXPECT_EQ(payloadOf(evs[0]).status, "relaying");
  // 3000 × (1 − 0.005) = 2985.00
  EXPECT_NE(log().find("scaledPrice=298500 market=true"), std::string::npos) << log();
  EXPECT_NE(log().find("lighter: placed order=m1"), std::string::npos) << log();
}

TEST_F(ManagerTest, SyncResolvesFilledAndUnknownOrders) {
  int64_t cloid = placeLimit("f1", 0.01, 2500);
  ASSERT_NE(cloid, 0);
  ASSERT_TRUE(simStateHas(fmt::format("\"client_order_index\":{}", cloid)));
  // The exchange fills the order by its cloid; the answer body is checked after the loop so a
  // failure shows it.
  auto filled = simPost("/sim/fill",
                        fmt::format(R"({{"account_index":1001,"client_order_index":{}}})", cloid));
  std::vector<hub::Envelope> evs;
  // The exchange applies the fill a moment later, so the sync is repeated up to 50 times, 20 ms
  // apart, until it reports filled; other answers are thrown away.
  for (int i = 0; i < 50; ++i) {
    evs = sync(fmt::format(
        R"({{"order_id":"f1","symbol":"ETH-USDC","qty":0.01,"meta":{{"cloid":{}}}}})", cloid));
    if (!evs.empty() && payloadOf(evs[0]).status == "filled") break;
    evs.clear();
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(evs.size(), 1u) << filled;
  auto f = payloadOf(evs[0]);
  ASSERT_EQ(filled, R"({"ok":true})");
  EXPECT_EQ(f.status, "filled") << evs[0].payload;
  EXPECT_EQ(f.qty, 0.01);
  EXPECT_EQ(f.price, 2500);
  // A fill found by sync carries only its source, not the cloid.
  EXPECT_EQ(f.meta, (hub::Meta{{"source", R"("sync")"}}));
  EXPECT_FALSE(tracked("f1"));

  // Cloid 42 was never placed, so the exchange has no such order.
  evs = sync(R"({"order_id":"u1","symbol":"ETH-USDC","meta":{"cloid":42}})");
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(metaOf(payloadOf(evs[0]), "message"),
            R"("order not found on exchange — may have expired or service restarted")");
}

// A second request under an id that is live would take the id over: the first order would rest
// on the exchange beyond the reach of every command.
TEST_F(ManagerTest, ASecondOrderUnderALiveIdIsRefusedAndTheFirstStaysInReach) {
  const int64_t cloid = placeLimit("dup-1", 0.01, 2500);
  ASSERT_NE(cloid, 0);
  auto again = handle(kTopic, R"({"order_id":"dup-1","symbol":"ETH-USDC","side":"buy",)"
                              R"("qty":0.02,"price":2400,"status":"new"})");
  ASSERT_EQ(again.size(), 1u);
  // The message names the id; the refusal leaves the live order's record as it was.
  EXPECT_EQ(metaOf(payloadOf(again[0]), "message"), R"("order_id \"dup-1\" is already live")");
  EXPECT_EQ(payloadOf(again[0]).qty, 0.02);  // the refused request, not the live order

  auto cancelled =
      handle(std::string(kTopic) + ".cancel", R"({"order_id":"dup-1","symbol":"ETH-USDC"})");
  ASSERT_EQ(cancelled.size(), 2u);
  EXPECT_EQ(payloadOf(cancelled[1]).status, "cancelled");
  // The cancel reached the first order, qty 0.01, not the refused 0.02.
  EXPECT_EQ(payloadOf(cancelled[1]).qty, 0.01);
  EXPECT_FALSE(tracked("dup-1"));
  // Once it has ended, the id may be used again.
  EXPECT_NE(placeLimit("dup-1", 0.01, 2500), 0);
}

// A submission whose answer never comes, or comes as a server error, may still have been
// taken: the order is looked up by its cloid and answered once, with what the exchange holds.
TEST_F(ManagerTest, AnUnknownOutcomeIsAnsweredOnceFromTheExchangesRecord) {
  ASSERT_NE(placeLimit("warm", 0.01, 2500), 0);
  struct Case {
    const char* name;
    std::string fault;
    std::string want;  // the status of the one answer after "relaying"
    bool tracked;
  } cases[] = {
      // The exchange took it and closed the connection before answering.
      {"closed after the write", R"({"kind":"close","count":1})", "open", true},
      // The exchange took it and answers after our deadline.
      {"answer after the deadline", R"({"kind":"delay","count":1,"delay_ms":5000})", "open", true},
      // A server error page: the stand-in refused it without admitting.
      {"server error", R"({"kind":"html503","count":1})", "exception", false},
  };
  // A counter gives each case its own id, u1 to u3, so no case meets an earlier one's record.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = fmt::format("u{}", ++n);
    // Each fault applies to the next transaction only.
    ASSERT_EQ(simPost("/sim/sendtx-faults", c.fault), R"({"ok":true})");
    auto evs = handle(kTopic, fmt::format(R"({{"order_id":"{}","symbol":"ETH-USDC","side":"buy",)"
                                          R"("qty":0.01,"price":2500,"status":"new"}})",
                                          id));
    // The intake does not wait for the lookup.
    ASSERT_EQ(evs.size(), 1u);
    EXPECT_EQ(payloadOf(evs[0]).status, "relaying");
    EXPECT_TRUE(tracked(id));  // commands reach it while its outcome is looked up
    // Allows 15 s because the 5000 ms delay outlasts the 2000 ms deadline before the lookup can
    // answer.
    auto answer = waitFor(1, 15s);
    ASSERT_EQ(answer.size(), 1u);
    auto p = payloadOf(answer[0]);
    EXPECT_EQ(p.status, c.want) << answer[0].payload;
    EXPECT_EQ(tracked(id), c.tracked);
    // When the exchange did not admit the transaction, the lookup finds nothing and the order ends
    // as an exception.
    if (c.want == "exception") {
      EXPECT_NE(metaOf(p, "message").find("not found on the exchange"), std::string::npos)
          << answer[0].payload;
    }
    // Gives a second answer 200 ms to appear before checking there is none.
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(drain().empty());  // one answer, never two
  }
}

// One answer that never comes holds the account's next order only until the deadline.
TEST_F(ManagerTest, ASlowExchangeAnswerDoesNotHoldTheNextOrder) {
  ASSERT_NE(placeLimit("warm", 0.01, 2500), 0);
  // The next transaction is held 60 s, far beyond both the 2000 ms deadline and any wait in this
  // test.
  ASSERT_EQ(simPost("/sim/sendtx-faults", R"({"kind":"delay","count":1,"delay_ms":60000})"),
            R"({"ok":true})");
  auto slow = handle(kTopic, R"({"order_id":"slow","symbol":"ETH-USDC","side":"buy","qty":0.01,)"
                             R"("price":2500,"status":"new"})");
  ASSERT_EQ(slow.size(), 1u);  // relaying; the rest comes from the lookup
  // The next order opens while the slow one's answer is still pending, so the account is not held
  // behind it.
  EXPECT_NE(placeLimit("next", 0.01, 2500), 0);
  // The slow order's answer comes from the lookup after its deadline, and the exchange holds it
  // open.
  auto answer = waitFor(1, 15s);
  ASSERT_EQ(answer.size(), 1u);
  EXPECT_EQ(payloadOf(answer[0]).orderID, "slow");
  EXPECT_EQ(payloadOf(answer[0]).status, "open");
}

// A cancel whose answer is lost is looked up too: the exchange cancelled it.
TEST_F(ManagerTest, ACancelWithALostAnswerIsConfirmedFromTheExchange) {
  ASSERT_NE(placeLimit("c1", 0.01, 2500), 0);
  // The connection closes after the cancel is written, so its answer is lost.
  ASSERT_EQ(simPost("/sim/sendtx-faults", R"({"kind":"close","count":1})"), R"({"ok":true})");
  auto evs = handle(std::string(kTopic) + ".cancel", R"({"order_id":"c1","symbol":"ETH-USDC"})");
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(payloadOf(evs[0]).status, "relaying");
  auto answer = waitFor(1, 15s);
  ASSERT_EQ(answer.size(), 1u);
  // The lookup finds the order cancelled on the exchange and reports that.
  EXPECT_EQ(payloadOf(answer[0]).status, "cancelled");
  EXPECT_FALSE(tracked("c1"));
}

TEST(OrderRules, AnIndexOnBothExchangeListsIsDecidedByTheActiveRecord) {
  using exchange::RestOrder;
  // Client index 7 is finished in the first list and still open in the second; 8 appears twice, in
  // the first list only.
  auto found = orders::ordersByClientIndex({{7, "filled", "1", "1", "10"},
                                            {8, "canceled", "1", "0", "0"},
                                            {8, "canceled-expired", "1", "0", "0"}},
                                           {{7, "open", "1", "0.5", "10"}});
  ASSERT_EQ(found.size(), 2u);
  // The open record for 7 wins over the filled one, with its own filled amount 0.5.
  EXPECT_EQ(found.at(7).status, "open");
  EXPECT_EQ(found.at(7).filledBaseAmount, "0.5");
  // Of the two records for 8, the later one is kept.
  EXPECT_EQ(found.at(8).status, "canceled-expired");
}

// A restart: the hub holds four orders as open, and the manager starts with none. What the
// exchange did with them while nobody watched reaches the hub; the one still resting is
// followed again and announces nothing.
TEST_F(ManagerTest, ReconcileAnswersWhatTheExchangeDidAndFollowsWhatStillRests) {
  TempDir data;
  // A hub process keeping its history in a temporary directory.
  StandIn hub("hubsim", {"-data", data.path()});
  ASSERT_TRUE(hub.started()) << hub.process().stderrText();
  // Set before the manager is rebuilt below; that rebuilt manager reads the hub's records through
  // this URL.
  cfg_.velmoraWSURL = hub.wsUrl("/ws");

  const int64_t resting = placeLimit("r-open", 0.01, 2500);
  const int64_t filled = placeLimit("r-filled", 0.02, 2500);
  ASSERT_TRUE(resting && filled);
  ASSERT_TRUE(simStateHas(fmt::format("\"client_order_index\":{}", filled)));
  ASSERT_EQ(simPost("/sim/fill",
                    fmt::format(R"({{"account_index":1001,"client_order_index":{}}})", filled)),
            R"({"ok":true})");
  // Posts a durable order envelope straight to the hub; an empty suffix records status "new", any
  // other records the suffix without its dot, so ".open" gives "open"; qty is always 0.02 whatever
  // was placed.
  auto publish = [&](const std::string& id, const std::string& suffix, const std::string& meta) {
    std::string body = fmt::format(
        R"({{"type":"order","version":"1.1","source":"lighter","durable":true,"topic":"{}{}",)"
        R"("payload":{{"order_id":"{}","symbol":"ETH-USDC","side":"buy","qty":0.02,"price":2500,)"
        R"("status":"{}","meta":{{{}}}}}}})",
        kTopic, suffix, id, suffix.empty() ? "new" : suffix.substr(1), meta);
    ASSERT_EQ(httpRequest(loop_, "POST", hub.url("/publish"), body).body, "accepted\n");
  };
  const std::vector<std::pair<std::string, int64_t>> onRecord{
      {"r-open", resting}, {"r-filled", filled}, {"r-gone", 42}};
  for (const auto& [id, cloid] : onRecord) {
    publish(id, "", "");
    publish(id, ".open", fmt::format(R"("cloid":{})", cloid));
  }
  // r-nocloid gets only its "new" record and so no cloid.
  publish("r-nocloid", "", "");
  // Placed, but the process ended before its "open" reached the hub.
  const int64_t unanswered = placeLimit("r-relaying", 0.01, 2400);
  ASSERT_NE(unanswered, 0);
  ASSERT_TRUE(simStateHas(fmt::format("\"client_order_index\":{}", unanswered)));
  publish("r-relaying", "", "");
  publish("r-relaying", ".relaying", fmt::format(R"("action":"place","cloid":{})", unanswered));

  // A fresh state and manager track nothing, as after a restart.
  state_ = std::make_shared<orders::AccountState>();
  manager_ = std::make_shared<orders::OrderManager>(cfg_, 1001, "acct", client_, send_,
                                                    orders::BooksTable{{0, book_}}, state_);
  // Discards the events of the placements above.
  drain();
  auto reconcile = [&](const std::string& symbol, const std::string& topic) {
    routes::RouteConfig route;
    route.routeID = "r";
    route.accountID = "acct";
    route.symbol = symbol;
    route.venue = "lighter";
    route.topics.order = topic;
    // Runs one route's reconcile to completion and returns what it published.
    loop_.runOn(strand_, manager_->reconcileOpenOrders(stop_, route));
    return drain();
  };
  auto evs = reconcile("ETH-USDC", kTopic);
  // Three answers: r-filled was filled, r-gone is unknown, r-relaying is open; r-open still rests
  // as recorded and is followed silently.
  ASSERT_EQ(evs.size(), 3u);
  EXPECT_EQ(evs[0].topic, std::string(kTopic) + ".filled");
  auto f = payloadOf(evs[0]);
  EXPECT_EQ(f.orderID, "r-filled");
  // qty is the hub record's 0.02.
  EXPECT_EQ(f.qty, 0.02);
  EXPECT_EQ(f.price, 2500);
  EXPECT_EQ(metaOf(f, "source"), R"("reconcile")");
  EXPECT_EQ(evs[1].topic, std::string(kTopic) + ".exception");
  auto gone = payloadOf(evs[1]);
  EXPECT_EQ(gone.orderID, "r-gone");
  EXPECT_EQ(metaOf(gone, "action"), R"("reconcile")");
  EXPECT_EQ(metaOf(gone, "message"),
            R"("order not found on exchange — may have expired or service restarted")");
  EXPECT_EQ(evs[2].topic, std::string(kTopic) + ".open");
  auto opened = payloadOf(evs[2]);
  EXPECT_EQ(opened.orderID, "r-relaying");
  // 0.02 is the hub record's qty, not the 0.01 placed; the cloid comes from the relaying record.
  EXPECT_EQ(opened.qty, 0.02);
  EXPECT_EQ(metaOf(opened, "source"), R"("reconcile")");
  EXPECT_EQ(metaOf(opened, "cloid"), std::to_string(unanswered));
  EXPECT_TRUE(tracked("r-open"));
  EXPECT_TRUE(tracked("r-relaying"));
  EXPECT_FALSE(tracked("r-filled"));
  const std::string lines = log();
  // Five orders are open on the hub, r-open, r-filled, r-gone, r-nocloid and r-relaying; on the
  // exchange r-open and r-relaying are active and r-filled is inactive.
  EXPECT_NE(lines.find(fmt::format("lighter: reconcile {}: 5 Velmora-open order(s) against 2 "
                                   "active + 1 inactive venue order(s)",
                                   kTopic)),
            std::string::npos)
      << lines;
  EXPECT_NE(lines.find("lighter: reconcile order=r-nocloid: no cloid on record — cannot correlate "
                       "to a venue order, skipping"),
            std::string::npos)
      << lines;

  // A route without a configured market asks nobody; one the hub lists nothing under is silent.
  EXPECT_TRUE(reconcile("BTC-USDC", "order.lighter.acct.BTC-USDC").empty());
  EXPECT_NE(log().find("lighter: reconcile order.lighter.acct.BTC-USDC: no market configured for "
                       "symbol \"BTC-USDC\""),
            std::string::npos)
      << log();
  // A topic with no records publishes nothing and logs nothing.
  EXPECT_TRUE(reconcile("ETH-USDC", "order.lighter.quiet.ETH-USDC").empty());
  EXPECT_EQ(log().find("order.lighter.quiet"), std::string::npos) << log();
}

// The stream was down while the exchange filled one order and cancelled another: a fresh
// subscription looks the live orders up, answers those two and leaves the resting one alone.
TEST_F(ManagerTest, ResyncAnswersOrdersThatEndedWhileTheStreamWasDown) {
  const int64_t resting = placeLimit("s-open", 0.01, 2500);
  const int64_t filled = placeLimit("s-filled", 0.02, 2500);
  const int64_t cancelled = placeLimit("s-cancelled", 0.01, 2400);
  ASSERT_TRUE(resting && filled && cancelled);
  ASSERT_TRUE(simStateHas(fmt::format("\"client_order_index\":{}", cancelled)));
  ASSERT_EQ(simPost("/sim/fill",
                    fmt::format(R"({{"account_index":1001,"client_order_index":{}}})", filled)),
            R"({"ok":true})");
  ASSERT_EQ(simPost("/sim/cancel",
                    fmt::format(R"({{"account_index":1001,"client_order_index":{}}})", cancelled)),
            R"({"ok":true})");
  // Discards the placements' events.
  drain();
  // Looks every tracked order up on the exchange and runs to completion.
  loop_.runOn(strand_, manager_->resyncLiveOrders(stop_));
  auto evs = drain();
  // Only the two ended orders are answered; s-open still rests.
  ASSERT_EQ(evs.size(), 2u);
  std::map<std::string, std::string> told;
  for (const auto& e : evs) {
    auto p = payloadOf(e);
    told[p.orderID] = p.status + " " + metaOf(p, "source");
  }
  // Each answer marks its source as "resync".
  EXPECT_EQ(told, (std::map<std::string, std::string>{{"s-filled", R"(filled "resync")"},
                                                      {"s-cancelled", R"(cancelled "resync")"}}));
  EXPECT_TRUE(tracked("s-open"));
  EXPECT_FALSE(tracked("s-filled"));
  EXPECT_FALSE(tracked("s-cancelled"));
}

TEST(OrderRefusal, AnswersRequestsOnlyAndEchoesLittle) {
  struct Case {
    const char* name;
    std::string topic;
    std::string payload;
    bool answered;
    std::string wantTopic, wantAction;
  } cases[] = {
      {"new order", "order.v.a.ETH", R"({"order_id":"o","symbol":"ETH","status":"new"})", true,
       "order.v.a.ETH.exception", "place"},
      {"cancel", "order.v.a.ETH.cancel", R"({"order_id":"o"})", true, "order.v.a.ETH.exception",
       "cancel"},
      {"expiry", "expiry.v.a.ETH", R"({"order_id":"o"})", true, "order.v.a.ETH.exception",
       "expiry"},
      {"wrong-typed key, id readable", "order.v.a.ETH",
       R"({"order_id":"o","price":"2500","status":"new"})", true, "order.v.a.ETH.exception",
       "place"},
      {"an order's own event", "order.v.a.ETH", R"({"order_id":"o","status":"open"})", false, "",
       ""},
      {"no order id", "order.v.a.ETH", R"({"qty":"1","status":"new"})", false, "", ""},
      {"not an object", "order.v.a.ETH", R"("x")", false, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // New placements, cancels and expiries are answered, an expiry on the order topic with action
    // "expiry"; a status other than "new" is the order's own event and gets nothing.
    auto env = hub::newEnvelope("hub", "order", c.topic, c.payload);
    // An answer is built only for a request whose order_id can be read, even when another key has
    // the wrong type.
    auto got = orders::refusalFor("lighter", env, "why", "acct");
    ASSERT_EQ(got.has_value(), c.answered);
    if (!got) continue;
    EXPECT_EQ(got->topic, c.wantTopic);
    auto p = hub::decodeOrderPayload(got->payload);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->orderID, "o");
    EXPECT_EQ(p->accountID, "acct");
    EXPECT_EQ(p->status, "exception");
    // The answer's meta holds only action and message; nothing else from the request is echoed.
    EXPECT_EQ(p->meta,
              (hub::Meta{{"action", "\"" + c.wantAction + "\""}, {"message", R"("why")"}}));
  }
  // A huge request is answered without its bulk.
  std::string big =
      fmt::format(R"({{"order_id":"o","symbol":"{}","status":"new","meta":{{"x":"{}"}}}})",
                  std::string(1000, 's'), std::string(100000, 'm'));
  // A 1000-character symbol and 100000 characters of meta, answered in under 400 bytes.
  auto got = orders::refusalFor("lighter", hub::newEnvelope("hub", "order", "order.v.a.ETH", big),
                                "too big", "");
  ASSERT_TRUE(got);
  EXPECT_LT(got->payload.size(), 400u) << got->payload;
}

}  // namespace
