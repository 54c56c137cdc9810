// The fill listener's once-a-second refresh at scale: 20 accounts with 10 open positions each,
// every position on one route. One iteration is one refresh of every account (mark prices
// refreshed, positions and the account snapshot published and encoded as hub frames); the
// counter core_pct is the share of one core that refreshing every second costs.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <boost/asio/strand.hpp>

#include "hub/wire.h"
#include "net/testing.h"
#include "orders/fill_listener.h"

namespace {

namespace asio = boost::asio;

constexpr int kAccounts = 20;
constexpr int kPositions = 10;

// An account message of the exchange's shape with a long position in each market.
std::string positionsMessage(int64_t account) {
  std::string positions;
  for (int m = 0; m < kPositions; ++m) {
    if (m > 0) positions += ',';
    positions += fmt::format(
        R"("{0}":{{"market_id":{0},"symbol":"M{0}","initial_margin_fraction":"10.00",)"
        R"("sign":1,"position":"{1}.25","avg_entry_price":"{2}.5","position_value":"{3}.0",)"
        R"("unrealized_pnl":"1.250000","realized_pnl":"0.000000","liquidation_price":"{4}.1",)"
        R"("margin_mode":0,"allocated_margin":"0.000000"}})",
        m, m + 1, 1000 + m * 10, (m + 1) * 1000, 500 + m);
  }
  return fmt::format(
      R"({{"account":{0},"channel":"account_all:{0}","positions":{{{1}}},"trades":{{}},)"
      R"("type":"update/account_all"}})",
      account, positions);
}

struct Account {
  std::shared_ptr<routes::RouteSet> routes = std::make_shared<routes::RouteSet>();
  std::shared_ptr<orders::AccountState> state = std::make_shared<orders::AccountState>();
  hub::EnvelopeQueue send{4096};
  std::shared_ptr<orders::OrderManager> manager;
  std::unique_ptr<orders::FillListener> listener;
};

void BM_LiveRefresh(benchmark::State& state) {
  config::Config cfg;
  cfg.name = "lighter";
  cfg.venue = "lighter";
  positions::MarketStatsTable stats;
  for (int m = 0; m < kPositions; ++m) {
    cfg.markets.push_back({static_cast<int16_t>(m), fmt::format("M{}", m), 1e4, 1e2});
    auto s = std::make_shared<exchange::MarketStatsState>();
    stats[static_cast<int16_t>(m)] = s;
  }
  net::testing::EventLoop loop(1);
  auto strand = asio::make_strand(loop.executor());
  auto ctx = util::Context::background();
  std::vector<Account> accounts(kAccounts);
  for (int a = 0; a < kAccounts; ++a) {
    Account& acct = accounts[a];
    const std::string id = fmt::format("a{}", a);
    for (int m = 0; m < kPositions; ++m) {
      routes::RouteConfig r;
      r.routeID = fmt::format("r{}-{}", a, m);
      r.accountID = id;
      r.symbol = fmt::format("M{}", m);
      r.venue = "lighter";
      r.takerFeePercent = 0.05;
      acct.routes->set(r);
    }
    acct.manager = std::make_shared<orders::OrderManager>(cfg, 1001 + a, id, nullptr, acct.send,
                                                          orders::BooksTable{}, acct.state);
    orders::FillListenerSetup setup;
    setup.cfg = &cfg;
    setup.accountID = id;
    setup.accountIndex = 1001 + a;
    setup.routes = acct.routes;
    setup.marketStats = stats;
    acct.listener =
        std::make_unique<orders::FillListener>(setup, acct.send, acct.manager, acct.state);
    const std::string msg = positionsMessage(1001 + a);
    loop.runOn(strand, acct.listener->onAccountMessage(ctx, msg));
    while (acct.send.try_take()) {
    }
  }
  size_t frames = 0, bytes = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    loop.runOn(strand,
               [](std::vector<Account>& accounts, util::Context ctx, size_t& frames,
                  size_t& bytes) -> asio::awaitable<void> {
                 for (Account& acct : accounts) {
                   co_await acct.listener->onLiveTick(ctx);
                   // What the hub writer does with each: one frame.
                   while (auto env = acct.send.try_take()) {
                     bytes += hub::encodePubFrame(*env).size();
                     ++frames;
                   }
                 }
               }(accounts, ctx, frames, bytes));
  }
  state.counters["frames_per_refresh"] =
      benchmark::Counter(static_cast<double>(frames) / static_cast<double>(state.iterations()));
  state.counters["bytes_per_refresh"] =
      benchmark::Counter(static_cast<double>(bytes) / static_cast<double>(state.iterations()));
  // Seconds per refresh, once a second, as a percentage of one core.
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  state.counters["core_pct"] =
      benchmark::Counter(elapsed.count() / static_cast<double>(state.iterations()) * 100.0);
}

BENCHMARK(BM_LiveRefresh)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
