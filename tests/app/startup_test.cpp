// The start-up passes against the real stand-in hub and exchange, and the fee seeding of symbols
// whose first route arrives later: each symbol is seeded once per account, whatever the outcome.
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/startup.h"
#include "exchange/lighter_client.h"
#include "signing/signer.h"
#include "standin_process.h"
#include "util/log.h"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// The stand-in exchange's public demo key, registered for accounts 1001 and 1002 / key 3.
constexpr const char* kDemoKey =
    "7721e89163810ef9969f27ba4fa4580322305285af0cbcbabca9fb1d85158b8d1c7a60f3cf089058";

// Brings up exchangesim with one market and accounts 1001 and 1002, and hubsim with four routes:
// account a has two ETH-USDC routes on one topic and a BTC-USDC route, and b has one ETH-USDC
// route. Each account gets a session with a signing REST client, both publishing into sent_, and
// every log line is captured for the checks.
class StartupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The public key is derived from the demo private key, so the simulator accepts what the
    // sessions sign.
    const std::string pub = signing::PrivateKey::parse(kDemoKey)->publicKeyHex();
    sim_ = std::make_unique<StandIn>("exchangesim", std::vector<std::string>{},
                                     fmt::format(R"(chain_id: 304
markets:
  - {{market_index: 0, symbol: ETH, size_decimals: 4, price_decimals: 2, mid_price: 3000}}
accounts:
  - {{account_index: 1001, collateral: 1000, api_keys: [{{api_key_index: 3, public_key: "{0}"}}]}}
  - {{account_index: 1002, collateral: 1000, api_keys: [{{api_key_index: 3, public_key: "{0}"}}]}}
)",
                                                 pub));
    const std::string routes = data_.write("routes.json", R"([
  {"route_id": "a1", "account_id": "a", "symbol": "ETH-USDC", "venue": "lighter",
   "topics": {"order": "order.lighter.a.ETH-USDC"}},
  {"route_id": "a2", "account_id": "a", "symbol": "ETH-USDC", "venue": "lighter",
   "topics": {"order": "order.lighter.a.ETH-USDC"}},
  {"route_id": "a3", "account_id": "a", "symbol": "BTC-USDC", "venue": "lighter",
   "topics": {"order": "order.lighter.a.BTC-USDC"}},
  {"route_id": "b1", "account_id": "b", "symbol": "ETH-USDC", "venue": "lighter",
   "topics": {"order": "order.lighter.b.ETH-USDC"}}
])");
    hub_ = std::make_unique<StandIn>(
        "hubsim", std::vector<std::string>{"-data", data_.path(), "-routes", routes});
    ASSERT_TRUE(sim_->started() && hub_->started());
    cfg_.name = "lighter";
    cfg_.venue = "lighter";
    cfg_.velmoraWSURL = hub_->wsUrl("/ws");
    cfg_.lighterRestURL = sim_->url();
    // Only ETH-USDC gets a market here, so anything on a BTC-USDC route fails with "no market
    // configured", which the log checks below expect.
    cfg_.markets = {{0, "ETH-USDC", 10000, 100}};
    for (auto [id, index] : {std::pair{"a", 1001}, std::pair{"b", 1002}}) {
      config::AccountConfig acct{id, index, "", 3, kDemoKey};
      auto signer = exchange::createSigner(cfg_, acct);
      ASSERT_TRUE(signer) << signer.error().message();
      auto client = std::make_shared<exchange::RestClient>(*signer, cfg_.lighterRestURL);
      sessions_[id] = std::make_shared<app::AccountSession>(loop_.executor(), cfg_, acct, client, 0,
                                                            sent_, orders::BooksTable{});
    }
    // Lines are appended under logMu_, the same lock log() takes to read them.
    util::setLogObserver([this](std::string_view line) {
      std::lock_guard lk(logMu_);
      log_ += std::string(line) + "\n";
    });
  }
  // The observer's lambda captures this, so it must be removed before the fixture is destroyed.
  void TearDown() override { util::setLogObserver({}); }

  // The symbols handed to the account's fill listener so far.
  std::string seedsOf(const std::string& account) {
    std::string out;
    // Drains the queue, so each call reports only the seeds handed over since the previous call,
    // and an empty result means nothing new arrived.
    while (auto d = sessions_[account]->feeSeeds().try_take()) {
      out += fmt::format("{}={} ", d->symbol, d->delta);
    }
    return out;
  }
  std::string log() {
    std::lock_guard lk(logMu_);
    return log_;
  }

  TempDir data_;
  std::unique_ptr<StandIn> sim_, hub_;
  config::Config cfg_;
  net::testing::EventLoop loop_;
  app::AccountSessions sessions_;
  hub::EnvelopeQueue sent_{64};
  std::mutex logMu_;
  std::string log_;
};

TEST_F(StartupTest, PassesSeedEachSymbolOnceAndTheRoutesManagerOnlyNewOnes) {
  // An order the hub holds as open under the topic that two of a's routes share.
  for (const char* payload : {R"({"order_id":"gone","status":"new"})",
                              R"({"order_id":"gone","status":"open","meta":{"cloid":42}})"}) {
    // Publishes a new state and then an open state for order gone, with cloid 42, and the hub
    // accepts each with 202. Start-up reconciliation later answers this open order with a single
    // exception envelope.
    ASSERT_EQ(httpRequest(loop_, "POST", hub_->url("/publish"),
                          fmt::format(R"({{"type":"order","version":"1.1","source":"lighter",)"
                                      R"("durable":true,"topic":"order.lighter.a.ETH-USDC",)"
                                      R"("payload":{}}})",
                                      payload))
                  .status,
              202);
  }
  auto stop = util::Context::background().withCancel();
  // The result lists, for each account, every symbol whose seeding was attempted; BTC-USDC is
  // included for a although its seed failed for lack of a market.
  auto seeded = loop_.run(app::runStartupPasses(stop, cfg_, sessions_));
  EXPECT_EQ(seeded, (app::SeededSymbols{{"a", {"BTC-USDC", "ETH-USDC"}}, {"b", {"ETH-USDC"}}}));
  // Without a position the seed is 0 and is handed over all the same.
  // Reconciled once, though two routes name its topic.
  ASSERT_EQ(sent_.size(), 1u);
  EXPECT_EQ(sent_.try_take()->topic, "order.lighter.a.ETH-USDC.exception");
  // BTC-USDC is missing here because its failed seed handed nothing to a's fill listener.
  EXPECT_EQ(seedsOf("a"), "ETH-USDC=0 ");
  EXPECT_EQ(seedsOf("b"), "ETH-USDC=0 ");
  EXPECT_NE(log().find("lighter: fee ledger seed for account=a symbol=BTC-USDC: no market "
                       "configured for symbol \"BTC-USDC\""),
            std::string::npos)
      << log();
  EXPECT_NE(log().find("lighter: reconcile order.lighter.a.BTC-USDC: no market configured"),
            std::string::npos)
      << log();

  // After start-up: a symbol already seeded (even on another route) is not seeded again; a new
  // account's first route is.
  cfg_.markets.push_back({1, "SOL-USDC", 1000, 1000});
  // Returns a callback for routes added later. It starts from a copy of the start-up result, so
  // symbols seeded then count as already done.
  auto added = app::seedFeesOfNewSymbols(stop, cfg_, sessions_,
                                         std::make_shared<app::SeededSymbols>(seeded));
  routes::RouteConfig route;
  route.venue = "lighter";
  // a4 and b2 name symbols their accounts have already seeded; b3 and b4 both name SOL-USDC, which
  // now has a market and must be seeded exactly once.
  const std::vector<std::tuple<std::string, std::string, std::string>> later{
      {"a4", "a", "ETH-USDC"},
      {"b2", "b", "ETH-USDC"},
      {"b3", "b", "SOL-USDC"},
      {"b4", "b", "SOL-USDC"}};
  for (const auto& [id, account, symbol] : later) {
    route.routeID = id;
    route.accountID = account;
    route.symbol = symbol;
    route.topics.order = fmt::format("order.lighter.{}.{}", account, symbol);
    added(route);
  }
  std::string b;
  // Seeding happens asynchronously, so b is polled every 10 ms for up to about 2 s.
  for (int i = 0; i < 200 && b.empty(); ++i) {
    loop_.run(stop.sleep(10ms));
    b = seedsOf("b");
  }
  EXPECT_EQ(b, "SOL-USDC=0 ");
  // A further 100 ms lets any second seed arrive before asserting that none did.
  loop_.run(stop.sleep(100ms));
  EXPECT_EQ(seedsOf("a") + seedsOf("b"), "");
}

}  // namespace
