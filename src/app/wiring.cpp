#include "app/wiring.h"

#include <boost/asio/this_coro.hpp>

#include "util/format.h"
#include "util/log.h"
#include "util/task.h"

namespace app {

namespace asio = boost::asio;

namespace {

constexpr auto kFeeTierTimeout = std::chrono::seconds(5);

}  // namespace

asio::awaitable<double> accountFeeRate(const util::Context& stop,
                                       exchange::exchangeClient& client) {
  const int64_t index = client.signer().accountIndex();
  auto token = client.signer().authToken();
  if (!token) {
    util::logf(
        "lighter: account={} fee tier: auth token: {} (fee tracking disabled for this account)",
        index, token.error());
    co_return 0.0;
  }
  auto limited = stop.withTimeout(kFeeTierTimeout);
  auto fee = co_await client.fetchAccountFeeRate(limited, index, *token);
  limited.cancel();
  if (!fee) {
    util::logf("lighter: account={} fee tier: {} (fee tracking disabled for this account)", index,
               fee.error());
    co_return 0.0;
  }
  if (!fee->known) {
    util::logf(
        "lighter: account={} fee tier={} has no verified rate (e.g. Premium's rate varies by "
        "staked LIT) — fee tracking disabled for this account",
        index, util::quote(fee->tier));
    co_return 0.0;
  }
  util::logf("lighter: account={} fee tier={} rate={:.6f}%", index, util::quote(fee->tier),
             fee->rate * 100);
  co_return fee->rate;
}

asio::awaitable<util::Result<AccountTables>> wireAccounts(
    util::Context stop, const config::Config& cfg, hub::lighterConn& hubConn,
    exchange::lighterWS& stream, const orders::BooksTable& books, const orders::StatsTable& stats) {
  auto ex = co_await asio::this_coro::executor;
  AccountTables t;
  for (const auto& acct : config::resolvedAccounts(cfg)) {
    auto signer = exchange::newLighterClient(cfg, acct);
    if (!signer) co_return util::fail(signer.error());
    if (auto ok = co_await (*signer)->checkApiKey(stop); !ok) {
      util::logf("lighter: account {} WARNING — API key check failed: {} (continuing anyway)",
                 acct.AccountIndex, ok.error());
    }
    auto client = std::make_shared<exchange::exchangeClient>(*signer, cfg.LighterRestURL);
    const double feeRate = co_await accountFeeRate(stop, *client);

    AccountStreams streams;
    stream.subscribeAccount(acct.AccountIndex, streams.accountAll);
    stream.subscribeUserStats(acct.AccountIndex, streams.userStats);
    t.accountStreams.insert_or_assign(acct.AccountID, streams);

    hub::EnvelopeQueue orderQueue{orders::kOrderQueueCapacity};
    hubConn.addAccountRoute(acct.AccountID, orderQueue);
    util::logf("lighter: account={} account_id={}", acct.AccountIndex, util::quote(acct.AccountID));

    auto routes = positions::newRouteSet();
    t.accountRouteSets.insert_or_assign(acct.AccountID, routes);
    auto manager =
        orders::newOrderManager(cfg, acct.AccountIndex, acct.AccountID, acct.AccountAddress, routes,
                                client, hubConn.send, books, stats, feeRate);
    t.accountFeeSeedChs.insert_or_assign(acct.AccountID, manager->feeSeedCh);
    t.accountExchanges.insert_or_assign(acct.AccountID, client);
    t.accountIndices.insert_or_assign(acct.AccountID, acct.AccountIndex);
    t.orderManagers.insert_or_assign(acct.AccountID, manager);

    util::spawn(
        ex,
        [](std::shared_ptr<orders::orderManager> m, util::Context stop, hub::EnvelopeQueue q)
            -> asio::awaitable<void> { co_await m->run(stop, q); }(manager, stop, orderQueue),
        fmt::format("order intake {}", acct.AccountIndex));
  }
  co_return t;
}

}  // namespace app
