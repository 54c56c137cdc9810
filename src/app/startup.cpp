#include "app/startup.h"

#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "positions/fee_ledger.h"
#include "util/log.h"
#include "util/task.h"

namespace app {

namespace asio = boost::asio;

namespace {

// A hub that does not list its routes in time leaves the sets empty; start-up goes on.
constexpr auto kRouteSeedLimit = std::chrono::seconds(3);
constexpr auto kReconcileRouteLimit = std::chrono::seconds(10);
constexpr auto kFeeSeedLimit = std::chrono::seconds(5);

// One symbol's seed under its own limit. Empty when it could not be made; the failure is logged
// with `logPrefix`.
asio::awaitable<std::optional<double>> seedSymbol(util::Context stop, const config::Config& cfg,
                                                  std::shared_ptr<AccountSession> session,
                                                  routes::RouteConfig route,
                                                  std::string_view logPrefix) {
  auto fail = [&](const util::Error& e) {
    util::logf("{}: fee ledger seed for account={} symbol={}: {}", logPrefix, session->accountId(),
               route.symbol, e);
  };
  auto market = config::marketBySymbol(cfg, route.symbol);
  if (!market) {
    fail(market.error());
    co_return std::nullopt;
  }
  auto limited = stop.withTimeout(kFeeSeedLimit);
  auto delta = co_await positions::seedFeeLedgerForSymbol(
      limited, cfg, *session->exchange(), session->accountIndex(), (*market)->marketIndex, route);
  limited.cancel();
  if (!delta) {
    fail(delta.error());
    co_return std::nullopt;
  }
  co_return *delta;
}

// Hands a seed to the account's fill listener, waiting for room until the stop signal.
asio::awaitable<void> handOver(util::Context stop, std::shared_ptr<AccountSession> session,
                               std::string symbol, double delta) {
  orders::FeeDelta fd{std::move(symbol), delta};
  co_await session->feeSeeds().put(stop, std::move(fd));
}

asio::awaitable<void> reconcilePass(util::Context stop, const AccountSessions& sessions) {
  for (const auto& [accountID, session] : sessions) {
    auto routes = session->routes()->snapshot();
    // Two routes of one order topic would answer each of its orders twice: the first answers
    // are still queued for the hub, which lists the orders as open again.
    std::set<std::string> reconciled;
    for (auto& route : routes) {
      if (stop.done()) co_return;
      if (!reconciled.insert(route.topics.order).second) continue;
      auto limited = stop.withTimeout(kReconcileRouteLimit);
      // The account's order state belongs to its strand, where the intake already runs.
      auto task = session->orders().reconcileOpenOrders(limited, std::move(route));
      co_await asio::co_spawn(session->strand(), std::move(task), asio::use_awaitable);
      limited.cancel();
    }
  }
}

asio::awaitable<SeededSymbols> feeSeedPass(util::Context stop, const config::Config& cfg,
                                           const AccountSessions& sessions) {
  SeededSymbols seeded;
  for (const auto& [accountID, session] : sessions) {
    auto& symbols = seeded[accountID];
    auto routes = session->routes()->snapshot();
    for (auto& route : routes) {
      if (stop.done()) co_return seeded;
      if (!symbols.insert(route.symbol).second) continue;
      std::string symbol = route.symbol;
      auto delta = co_await seedSymbol(stop, cfg, session, std::move(route), "lighter");
      if (delta) co_await handOver(stop, session, std::move(symbol), *delta);
    }
  }
  co_return seeded;
}

asio::awaitable<void> seedNewSymbol(util::Context stop, const config::Config& cfg,
                                    std::shared_ptr<AccountSession> session,
                                    routes::RouteConfig route) {
  std::string symbol = route.symbol;
  auto delta = co_await seedSymbol(stop, cfg, session, std::move(route), "positions");
  if (delta) co_await handOver(stop, session, std::move(symbol), *delta);
}

}  // namespace

asio::awaitable<SeededSymbols> runStartupPasses(util::Context stop, const config::Config& cfg,
                                                const AccountSessions& sessions) {
  {
    auto limited = stop.withTimeout(kRouteSeedLimit);
    auto seeded = co_await routes::seedRoutes(limited, cfg, routeSetsOf(sessions));
    limited.cancel();
    if (!seeded) util::logf("lighter: initial route seed: {}", seeded.error());
  }
  co_await reconcilePass(stop, sessions);
  auto seeded = co_await feeSeedPass(stop, cfg, sessions);
  co_return seeded;
}

routes::RouteStored seedFeesOfNewSymbols(util::Context stop, const config::Config& cfg,
                                         AccountSessions sessions,
                                         std::shared_ptr<SeededSymbols> seeded) {
  return [stop, &cfg, sessions = std::move(sessions),
          seeded = std::move(seeded)](const routes::RouteConfig& route) {
    if (!(*seeded)[route.accountID].insert(route.symbol).second) return;
    auto session = sessions.find(route.accountID);
    if (session == sessions.end()) return;
    util::spawn(session->second->strand(), seedNewSymbol(stop, cfg, session->second, route),
                "fee seed");
  };
}

}  // namespace app
