// The road of an order through the real programs: a trader publishes to the stand-in hub, the
// service signs and submits, the stand-in exchange admits and executes, and the answers come
// back to the hub.
#include <signal.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "fixtures.h"
#include "hub/wire.h"
#include "net/http.h"
#include "net/testing.h"
#include "net/websocket.h"
#include "signing/signer.h"
#include "standin_process.h"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

const std::string kLighter = LIGHTER_BINARY_DIR "/src/app/lighter";

// Account 1001 signs with key A (the stand-in's public demo key), account 1002 with key B.
constexpr const char* kKeyA =
    "7721e89163810ef9969f27ba4fa4580322305285af0cbcbabca9fb1d85158b8d1c7a60f3cf089058";
constexpr const char* kKeyB =
    "1b2c3d4e5f60718293a4b5c6d7e8f90112233445566778899aabbccddeeff0011223344556677889";

std::string publicKey(const char* hex) {
  return signing::PrivateKey::parse(hex)->publicKeyHex();
}

// The cloid of the "open" event in an order's history: its meta holds only that.
std::string openCloid(const std::string& history) {
  const std::string key = R"("meta":{"cloid":)";
  auto at = history.find(key);
  if (at == std::string::npos) return "";
  at += key.size();
  return history.substr(at, history.find('}', at) - at);
}

// A trader's view of the hub: a connection subscribed to some topics.
class HubWatcher {
 public:
  HubWatcher(net::testing::EventLoop& loop, const std::string& url,
             const std::vector<std::string>& patterns)
      : loop_(loop) {
    ws_ = loop_.run([&]() -> asio::awaitable<std::shared_ptr<net::WebSocket>> {
      auto ctx = util::Context::background().withTimeout(10s);
      net::Headers headers;
      headers.emplace_back("X-Service-Name", "watcher");
      auto ws = co_await net::WebSocket::dial(ctx, url, std::move(headers));
      if (!ws) co_return nullptr;
      for (const auto& p : patterns) (void)co_await (*ws)->writeText(hub::encodeSubFrame(p));
      co_return *ws;
    }());
  }
  bool connected() const { return ws_ != nullptr; }
  // Whether any envelope read so far had this topic.
  bool saw(const std::string& topic) const { return seen_.contains(topic); }

  // The first envelope from now on whose topic is `topic` and whose payload holds every one of
  // `parts`; an empty envelope when none comes within the limit.
  hub::Envelope waitFor(const std::string& topic, const std::vector<std::string>& parts,
                        std::chrono::seconds limit = 20s) {
    return loop_.run([&]() -> asio::awaitable<hub::Envelope> {
      const auto until = util::Clock::now() + limit;
      while (util::Clock::now() < until) {
        std::optional<util::Clock::time_point> deadline = until;
        auto msg = co_await ws_->read(util::Context::background(), deadline);
        if (!msg) break;
        auto env = hub::decodeEnvelope(msg->data);
        if (!env) continue;
        seen_.insert(env->topic);
        if (env->topic != topic) continue;
        bool all = true;
        for (const auto& part : parts) all = all && env->payload.find(part) != std::string::npos;
        if (all) co_return *env;
      }
      co_return hub::Envelope{};
    }());
  }

 private:
  net::testing::EventLoop& loop_;
  std::shared_ptr<net::WebSocket> ws_;
  std::set<std::string> seen_;
};

class OrderRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string simCfg = fmt::format(R"(chain_id: 304
markets:
  - {{market_index: 0, symbol: ETH, size_decimals: 4, price_decimals: 2, mid_price: 3000}}
accounts:
  - account_index: 1001
    collateral: 100000
    user_tier: plus
    api_keys: [{{api_key_index: 3, public_key: "{}"}}]
  - account_index: 1002
    collateral: 100000
    api_keys: [{{api_key_index: 4, public_key: "{}"}}]
maker: {{levels: 10, delta_ms: 50, walk_pct: 0}}
speed_bump: {{taker_ms: 0, maker_ms: 0}}
seed: 11
)",
                                     publicKey(kKeyA), publicKey(kKeyB));
    exchange_ = std::make_unique<StandIn>("exchangesim", std::vector<std::string>{}, simCfg);
    // Positions are published per route: one route on ETH-USDC for each account.
    const std::string routes = dir_.write("routes.json", R"([
  {"route_id": "ra", "account_id": "a", "symbol": "ETH-USDC", "venue": "lighter",
   "taker_fee_percent": 0.05, "topics": {"order": "order.lighter.a.ETH-USDC"}},
  {"route_id": "rb", "account_id": "b", "symbol": "ETH-USDC", "venue": "lighter",
   "topics": {"order": "order.lighter.b.ETH-USDC"}},
  {"route_id": "rx", "account_id": "a", "symbol": "ETH-USDC", "venue": "elsewhere",
   "topics": {"order": "order.elsewhere.a.ETH-USDC"}}
])");
    hub_ = std::make_unique<StandIn>(
        "hubsim", std::vector<std::string>{"-data", dir_.path(), "-routes", routes});
    simPort_ = exchange_->port();
    hubPort_ = hub_->port();
    ASSERT_TRUE(simPort_ && hubPort_);

    cfgPath_ = dir_.write("lighter.yml", fmt::format(R"(name: lighter
venue: lighter
velmora_ws_url: ws://127.0.0.1:{}/ws
lighter_rest_url: http://127.0.0.1:{}
lighter_ws_url: ws://127.0.0.1:{}/stream
markets:
  - {{market_index: 0, symbol: ETH-USDC, base_scale: 10000, price_scale: 100}}
accounts:
  - {{account_id: a, account_index: 1001, api_key_index: 3, private_key_hex: "{}"}}
  - {{account_id: b, account_index: 1002, api_key_index: 4, private_key_hex: "{}"}}
)",
                                                     hubPort_, simPort_, simPort_, kKeyA, kKeyB));
    startService();
  }
  void startService() {
    service_ =
        std::make_unique<ChildProcess>(kLighter, std::vector<std::string>{"-config", cfgPath_});
    ASSERT_TRUE(service_->waitForStderr("velmora: connected")) << service_->stderrText();
    ASSERT_TRUE(service_->waitForStderr("lighter_ws: connected")) << service_->stderrText();
  }
  void TearDown() override {
    service_->signal(SIGTERM);
    EXPECT_EQ(service_->wait(), 0) << service_->stderrText();
  }

  std::string http(const std::string& method, const std::string& url,
                   const std::string& body = "") {
    return httpRequest(loop_, method, url, body).body;
  }
  void publish(const std::string& topic, const std::string& payload) {
    std::string body = fmt::format(
        R"({{"type":"order","version":"1.1","source":"trader","durable":true,"topic":"{}",)"
        R"("payload":{}}})",
        topic, payload);
    ASSERT_EQ(http("POST", hub_->url("/publish"), body), "accepted\n");
  }
  // Waits until the order's stored history holds `part`; returns the history.
  std::string waitForHistory(const std::string& orderID, const std::string& part) {
    std::string h;
    for (int i = 0; i < 500; ++i) {
      h = http("POST", hub_->url("/orders/replay"), R"({"order_id":")" + orderID + R"("})");
      if (h.find(part) != std::string::npos) break;
      std::this_thread::sleep_for(20ms);
    }
    return h;
  }
  std::string simState() { return http("GET", exchange_->url("/sim/state")); }
  // The exchange executes an admitted order on its sequencer, a moment after the "open".
  bool restsOnExchange(const std::string& cloid) {
    for (int i = 0; i < 500; ++i) {
      if (simState().find(R"("client_order_index":)" + cloid) != std::string::npos) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  TempDir dir_;
  net::testing::EventLoop loop_;
  std::unique_ptr<StandIn> exchange_, hub_;
  std::unique_ptr<ChildProcess> service_;
  std::string cfgPath_;
  int simPort_ = 0, hubPort_ = 0;
};

TEST_F(OrderRoad, OrdersOfTwoAccountsReachTheirOwnExchangeAccounts) {
  EXPECT_TRUE(service_->waitForStderr("lighter: account=1001 fee tier=\"plus\" rate=0.005000%"))
      << service_->stderrText();

  publish("order.lighter.a.ETH-USDC",
          R"({"order_id":"a-1","account_id":"a","symbol":"ETH-USDC","side":"buy","qty":0.01,)"
          R"("price":2500,"status":"new"})");
  std::string h = waitForHistory("a-1", R"("status":"open")");
  ASSERT_NE(h.find(R"("topic":"order.lighter.a.ETH-USDC.relaying")"), std::string::npos) << h;
  ASSERT_NE(h.find(R"("topic":"order.lighter.a.ETH-USDC.open")"), std::string::npos) << h;
  std::string cloidA = openCloid(h);
  ASSERT_FALSE(cloidA.empty()) << h;

  publish("order.lighter.b.ETH-USDC",
          R"({"order_id":"b-1","account_id":"b","symbol":"ETH-USDC","side":"sell","qty":0.02,)"
          R"("price":3500,"status":"new"})");
  h = waitForHistory("b-1", R"("status":"open")");
  std::string cloidB = openCloid(h);
  ASSERT_FALSE(cloidB.empty()) << h;

  // Each order rests in its own account on the exchange, once its sequencer has executed both
  // (a moment after admission).
  std::string state;
  for (int i = 0; i < 200; ++i) {
    state = simState();
    if (state.find(R"("client_order_index":)" + cloidA) != std::string::npos &&
        state.find(R"("client_order_index":)" + cloidB) != std::string::npos)
      break;
    std::this_thread::sleep_for(10ms);
  }
  auto acct1002 = state.find(R"("account_index":1002)");
  ASSERT_NE(acct1002, std::string::npos) << state;
  auto posA = state.find(R"("client_order_index":)" + cloidA);
  auto posB = state.find(R"("client_order_index":)" + cloidB);
  EXPECT_LT(posA, acct1002) << state;
  EXPECT_NE(posB, std::string::npos) << state;
  EXPECT_GT(posB, acct1002) << state;

  publish("order.lighter.a.ETH-USDC.cancel",
          R"({"order_id":"a-1","account_id":"a","symbol":"ETH-USDC"})");
  h = waitForHistory("a-1", R"("status":"cancelled")");
  EXPECT_NE(h.find(R"("topic":"order.lighter.a.ETH-USDC.cancelled")"), std::string::npos) << h;
  // The line may follow the event the hub already holds.
  EXPECT_TRUE(service_->waitForStderr("lighter: cancel sent order=a-1 cloid=" + cloidA))
      << service_->stderrText();
}

TEST_F(OrderRoad, MarketOrderUsesTheStreamedBookAndRefusalsReachTheHub) {
  // The book arrives over the stream just after the service connects; until then a market order
  // is refused for want of liquidity, so the trader tries again.
  std::string h, id;
  for (int i = 1; i <= 50; ++i) {
    id = fmt::format("m-{}", i);
    publish(
        "order.lighter.a.ETH-USDC",
        R"({"order_id":")" + id +
            R"(","account_id":"a","symbol":"ETH-USDC","side":"buy","qty":0.01,"status":"new"})");
    h = waitForHistory(id, R"("source":"lighter")");
    if (h.find(R"("status":"relaying")") != std::string::npos) break;
    EXPECT_NE(h.find("no liquidity in book for market order (bid=0 ask=0)"), std::string::npos)
        << h;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_NE(h.find(R"("action":"place")"), std::string::npos) << h;
  ASSERT_TRUE(service_->waitForStderr("lighter: placed order=" + id)) << service_->stderrText();
  EXPECT_NE(service_->stderrText().find("market=true"), std::string::npos);

  // A refusal by the exchange reaches the hub as an exception, and the next order goes through.
  EXPECT_NE(http("POST", exchange_->url("/sim/sendtx-faults"), R"({"kind":"html503","count":1})")
                .find("ok"),
            std::string::npos);
  publish("order.lighter.a.ETH-USDC",
          R"({"order_id":"x-1","account_id":"a","symbol":"ETH-USDC","side":"buy","qty":0.01,)"
          R"("price":2500,"status":"new"})");
  h = waitForHistory("x-1", R"("status":"exception")");
  EXPECT_NE(h.find(R"("topic":"order.lighter.a.ETH-USDC.exception")"), std::string::npos) << h;
  publish("order.lighter.a.ETH-USDC",
          R"({"order_id":"x-2","account_id":"a","symbol":"ETH-USDC","side":"buy","qty":0.01,)"
          R"("price":2500,"status":"new"})");
  h = waitForHistory("x-2", R"("status":"open")");
  EXPECT_NE(h.find(R"("status":"open")"), std::string::npos) << h;
}

// A burst larger than the account's queue while the exchange holds one answer: every request
// is answered exactly once, placed or refused, and none is lost.
TEST_F(OrderRoad, EveryRequestOfABurstGetsExactlyOneAnswer) {
  ASSERT_NE(http("POST", exchange_->url("/sim/sendtx-faults"),
                 R"({"kind":"delay","count":1,"delay_ms":3000})")
                .find("ok"),
            std::string::npos);
  constexpr int kBurst = 320;  // the account's queue holds 256
  for (int i = 0; i < kBurst; ++i) {
    publish("order.lighter.a.ETH-USDC",
            fmt::format(R"({{"order_id":"burst-{}","account_id":"a","symbol":"ETH-USDC",)"
                        R"("side":"buy","qty":0.01,"price":2500,"status":"new"}})",
                        i));
  }
  int open = 0, refusedFull = 0;
  for (int i = 0; i < kBurst; ++i) {
    const std::string id = fmt::format("burst-{}", i);
    std::string h;
    for (int tries = 0; tries < 1000; ++tries) {
      h = http("POST", hub_->url("/orders/replay"), R"({"order_id":")" + id + R"("})");
      if (count(h, R"("status":"open")") + count(h, R"("status":"exception")") > 0) break;
      std::this_thread::sleep_for(20ms);
    }
    const size_t answers = count(h, R"("status":"open")") + count(h, R"("status":"exception")");
    ASSERT_EQ(answers, 1u) << id << ": " << h;
    open += count(h, R"("status":"open")");
    refusedFull += count(h, "order queue full for account");
  }
  EXPECT_GT(refusedFull, 0);
  EXPECT_EQ(open + refusedFull, kBurst);
  EXPECT_TRUE(service_->waitForStderr("velmora: order queue full for account \"a\""))
      << service_->stderrText();
}

}  // namespace

namespace {

// A resting order of account a filled by the exchange in two parts: "partial" then "filled"
// with the fee of both trades; the account's route shows the position (the other venue's route
// shows nothing), a closing market order shows it flat, and the account envelope carries the
// exchange's figures.
TEST_F(OrderRoad, FillsReachTheHubAsOrderEventsPositionsAndAccounts) {
  HubWatcher watch(loop_, hub_->wsUrl("/ws"), {"position.>", "account.>"});
  ASSERT_TRUE(watch.connected());
  publish("order.lighter.a.ETH-USDC",
          R"({"order_id":"a-1","account_id":"a","symbol":"ETH-USDC","side":"buy","qty":0.02,)"
          R"("price":2500,"status":"new"})");
  const std::string cloid = openCloid(waitForHistory("a-1", R"("status":"open")"));
  ASSERT_FALSE(cloid.empty());
  ASSERT_TRUE(restsOnExchange(cloid));
  const std::string fill = R"({"account_index":1001,"market_index":0,"client_order_index":)" +
                           cloid + R"(,"size":"0.01"})";
  ASSERT_NE(http("POST", exchange_->url("/sim/fill"), fill).find("ok"), std::string::npos);
  std::string a = waitForHistory("a-1", R"("status":"partial")");
  EXPECT_NE(a.find(R"("status":"partial")"), std::string::npos) << a;
  ASSERT_NE(http("POST", exchange_->url("/sim/fill"), fill).find("ok"), std::string::npos);
  a = waitForHistory("a-1", R"("status":"filled")");
  // Each fill is told once, though its trade and the order's update both report it.
  EXPECT_EQ(count(a, R"("status":"partial")"), 1u) << a;
  EXPECT_EQ(count(a, R"("status":"filled")"), 1u) << a;
  // Two trades of 0.01 at 2500 at the plus tier's 0.005 %.
  EXPECT_NE(a.find(R"("fee":0.0025,"status":"filled")"), std::string::npos) << a;

  hub::Envelope longA =
      watch.waitFor("position.lighter.ra.ETH-USDC", {R"("side":"long")", R"("size":0.02)"});
  EXPECT_NE(longA.payload.find(R"("fee_percent":0.05)"), std::string::npos) << longA.payload;
  // The exchange's balances while the position is open: equity and the margin it holds.
  hub::Envelope account = watch.waitFor(
      "account.lighter.a", {R"("account_id":"a")", R"("equity":)", R"("margin_used":)"});
  EXPECT_NE(account.payload.find(R"("symbol":"ETH-USDC")"), std::string::npos) << account.payload;

  publish("order.lighter.a.ETH-USDC",
          R"({"order_id":"a-2","account_id":"a","symbol":"ETH-USDC","side":"sell","qty":0.02,)"
          R"("price":0,"status":"new"})");
  EXPECT_NE(waitForHistory("a-2", R"("status":"filled")").find(R"("status":"filled")"),
            std::string::npos);
  hub::Envelope flatA = watch.waitFor("position.lighter.ra.ETH-USDC", {R"("side":"flat")"});
  EXPECT_FALSE(flatA.topic.empty());

  EXPECT_FALSE(watch.saw("position.lighter.rx.ETH-USDC"));
  const std::string log = service_->stderrText();
  EXPECT_NE(log.find("positions: seeded route ra → account a"), std::string::npos) << log;
  EXPECT_EQ(log.find("seeded route rx"), std::string::npos) << log;
}

}  // namespace

namespace {

// The number after `key` in a JSON text ("fee":0.00125), or NaN without one.
double numberAt(const std::string& json, const std::string& key) {
  auto at = json.find("\"" + key + "\":");
  if (at == std::string::npos) return std::nan("");
  return std::strtod(json.c_str() + at + key.size() + 3, nullptr);
}

// A route the hub adds while the link is down is never announced to the service; it is listed
// again once the link is back.
TEST_F(OrderRoad, ARouteAddedWhileTheLinkIsDownArrivesWithTheReconnection) {
  ASSERT_NE(http("POST", hub_->url("/sim/drop-links")).find(R"("dropped":1)"), std::string::npos);
  ASSERT_EQ(http("POST", hub_->url("/routes"),
                 R"({"route_id":"late","account_id":"a","symbol":"ETH-USDC","venue":"lighter",)"
                 R"("topics":{"order":"order.lighter.a.late"}})")
                .substr(0, 18),
            R"({"route_id":"late")");
  ASSERT_TRUE(service_->waitForStderr("positions: routes re-seeded after hub reconnection"))
      << service_->stderrText();
  // Should the link come back before the route was added, the change itself tells it.
  const std::string log = service_->stderrText();
  EXPECT_TRUE(log.find("positions: seeded route late → account a") != std::string::npos ||
              log.find("positions: route late added/updated (account a)") != std::string::npos)
      << log;
}

// Killed without warning while three orders rest, one of them partly filled: while the service
// is down the exchange fills the first and cancels the second. After the restart the hub hears
// of both, nothing of the third, which is followed again, and the position keeps its fee.
TEST_F(OrderRoad, ARestartAnswersWhatHappenedWhileDownAndFollowsWhatStillRests) {
  HubWatcher watch(loop_, hub_->wsUrl("/ws"), {"position.lighter.ra.>"});
  ASSERT_TRUE(watch.connected());
  auto place = [&](const std::string& id, double qty, double price) {
    publish("order.lighter.a.ETH-USDC",
            fmt::format(R"({{"order_id":"{}","account_id":"a","symbol":"ETH-USDC","side":"buy",)"
                        R"("qty":{},"price":{},"status":"new"}})",
                        id, qty, price));
    return openCloid(waitForHistory(id, R"("status":"open")"));
  };
  auto sim = [&](const std::string& what, const std::string& cloid, const std::string& more) {
    return http(
        "POST", exchange_->url("/sim/" + what),
        R"({"account_index":1001,"market_index":0,"client_order_index":)" + cloid + more + "}");
  };
  const std::string c1 = place("k-1", 0.02, 2500), c2 = place("k-2", 0.01, 2400),
                    c3 = place("k-3", 0.01, 2300);
  ASSERT_TRUE(!c1.empty() && !c2.empty() && !c3.empty());
  ASSERT_TRUE(restsOnExchange(c1) && restsOnExchange(c2) && restsOnExchange(c3));
  ASSERT_EQ(sim("fill", c1, R"(,"size":"0.01")"), R"({"ok":true})");
  ASSERT_NE(waitForHistory("k-1", R"("status":"partial")").find("partial"), std::string::npos);
  // 0.01 at 2500 at the plus tier's 0.005 %.
  hub::Envelope before = watch.waitFor("position.lighter.ra.ETH-USDC", {R"("size":0.01)"});
  const double feeBefore = numberAt(before.payload, "fee");
  EXPECT_NEAR(feeBefore, 0.00125, 1e-12) << before.payload;

  service_->signal(SIGKILL);
  service_->wait();
  ASSERT_EQ(sim("fill", c1, ""), R"({"ok":true})");
  ASSERT_EQ(sim("cancel", c2, R"(,"status":"canceled-expired")"), R"({"ok":true})");
  const std::string k3Before = http("POST", hub_->url("/orders/replay"), R"({"order_id":"k-3"})");
  // A request the hub takes while the service is down is answered, not placed late.
  publish("order.lighter.a.ETH-USDC",
          R"({"order_id":"k-4","account_id":"a","symbol":"ETH-USDC","side":"buy","qty":0.01,)"
          R"("price":2000,"status":"new"})");

  startService();
  std::string h1 = waitForHistory("k-1", R"("status":"filled")");
  EXPECT_NE(h1.find(R"("meta":{"source":"reconcile"})"), std::string::npos) << h1;
  EXPECT_NE(h1.find(R"("filled_qty":0.02)"), std::string::npos) << h1;
  std::string h2 = waitForHistory("k-2", R"("status":"cancelled")");
  EXPECT_NE(h2.find(R"("cancel_reason":"canceled-expired")"), std::string::npos) << h2;
  EXPECT_EQ(http("POST", hub_->url("/orders/replay"), R"({"order_id":"k-3"})"), k3Before);
  std::string h4 = waitForHistory("k-4", R"("status":"exception")");
  EXPECT_NE(h4.find("while the service was disconnected from the hub — not placed"),
            std::string::npos)
      << h4;
  const std::string log = service_->stderrText();
  EXPECT_NE(log.find("lighter: reconcile order.lighter.a.ETH-USDC: 4 Velmora-open order(s) "
                     "against 1 active + 2 inactive venue order(s)"),
            std::string::npos)
      << log;

  // The fill made while nobody watched shows in the hub's history without a fee of its own.
  hub::Envelope after = watch.waitFor("position.lighter.ra.ETH-USDC", {R"("size":0.02)"});
  EXPECT_NEAR(numberAt(after.payload, "fee"), feeBefore, 1e-12) << after.payload;

  // The third is followed again: its fill reaches the hub, and its fee the position.
  ASSERT_EQ(sim("fill", c3, ""), R"({"ok":true})");
  std::string h3 = waitForHistory("k-3", R"("status":"filled")");
  EXPECT_NEAR(numberAt(h3.substr(h3.find(R"("status":"filled")") - 200), "fee"), 0.00115, 1e-12)
      << h3;
  hub::Envelope later = watch.waitFor("position.lighter.ra.ETH-USDC", {R"("size":0.03)"});
  EXPECT_NEAR(numberAt(later.payload, "fee"), feeBefore + 0.00115, 1e-12) << later.payload;
}

}  // namespace
