#include "app/wiring.h"

#include <boost/asio/this_coro.hpp>

#include "hub/query.h"
#include "orders/resolve.h"
#include "util/format.h"
#include "util/log.h"
#include "util/task.h"

namespace app {

namespace asio = boost::asio;

namespace {

constexpr auto kFeeTierTimeout = std::chrono::seconds(5);
// Requests the hub sent on the new connection are read by the time the check starts.
constexpr auto kMissedSettle = std::chrono::seconds(1);
constexpr auto kMissedRouteLimit = std::chrono::seconds(10);
constexpr std::string_view kMissedText =
    "order request arrived while the service was disconnected from the hub — not placed";
constexpr std::string_view kMissedCommandText =
    "order command arrived while the service was disconnected from the hub — not carried out";

// Whether this service has answered the request at `history[at]`. A placement is answered by
// anything it published later but a refusal of a later command (a cancel of an order that was
// never placed is refused, and says nothing of the placement). A command is answered by an event
// that names its action (its relaying or its refusal) or by the order's end: the "open" that a
// restart's reconciliation publishes for a placement says nothing of a cancel sent before it.
bool answeredLater(const std::vector<hub::Envelope>& history, size_t at, std::string_view self,
                   orders::Command command) {
  for (size_t i = at + 1; i < history.size(); ++i) {
    const hub::Envelope& e = history[i];
    if (e.source != self) continue;
    auto p = hub::decodeOrderPayload(e.payload);
    if (!p) return true;
    std::string action;
    const bool hasAction = hub::metaGetText(p->meta, "action", action);
    if (command == orders::Command::place) {
      if (p->status != hub::kStatusException || !hasAction || action == "place" ||
          action == "reconcile")
        return true;
      continue;
    }
    if (p->status == hub::kStatusFilled || p->status == hub::kStatusCancelled) return true;
    if (hasAction && action == orders::actionOf(command)) return true;
  }
  return false;
}

}  // namespace

routes::RouteSets routeSetsOf(const AccountSessions& sessions) {
  routes::RouteSets sets;
  for (const auto& [accountID, session] : sessions) sets[accountID] = session->routes();
  return sets;
}

asio::awaitable<double> accountFeeRate(const util::Context& stop, exchange::RestClient& client) {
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

asio::awaitable<util::Result<AccountSessions>> wireAccounts(
    util::Context stop, const config::Config& cfg, hub::Link& hubConn,
    exchange::StreamClient& stream, const orders::BooksTable& books,
    const positions::MarketStatsTable& marketStats) {
  auto ex = co_await asio::this_coro::executor;
  AccountSessions sessions;
  for (const auto& acct : config::resolvedAccounts(cfg)) {
    auto signer = exchange::createSigner(cfg, acct);
    if (!signer) co_return util::fail(signer.error());
    if (auto ok = co_await (*signer)->checkApiKey(stop); !ok) {
      util::logf("lighter: account {} WARNING — API key check failed: {} (continuing anyway)",
                 acct.accountIndex, ok.error());
    }
    auto client = std::make_shared<exchange::RestClient>(*signer, cfg.lighterRestURL);
    const double feeRate = co_await accountFeeRate(stop, *client);

    auto session =
        std::make_shared<AccountSession>(ex, cfg, acct, client, feeRate, hubConn.send, books);
    stream.subscribeAccount(acct.accountIndex, session->streams().accountAll);
    // Order state comes only on this channel, on the same queue as account_all so the account
    // reads both in arrival order.
    stream.subscribeAccountOrders(acct.accountIndex, session->streams().accountAll,
                                  [client] { return client->signer().authToken(); });
    stream.subscribeUserStats(acct.accountIndex, session->streams().userStats);

    hub::OrderRequestQueue orderQueue{orders::kOrderQueueCapacity};
    hubConn.addAccountRoute(acct.accountID, orderQueue);
    util::logf("lighter: account={} account_id={}", acct.accountIndex, util::quote(acct.accountID));

    sessions.insert_or_assign(acct.accountID, session);
    session->start(stop, orderQueue, marketStats);
  }
  co_return sessions;
}

asio::awaitable<void> answerMissedRequests(util::Context stop, const config::Config& cfg,
                                           std::shared_ptr<hub::Link> link,
                                           AccountSessions sessions) {
  if (!co_await stop.sleep(kMissedSettle)) co_return;
  for (const auto& [accountID, session] : sessions) {
    for (const auto& route : session->routes()->snapshot()) {
      const std::string& topic = route.topics.order;
      auto limited = stop.withTimeout(kMissedRouteLimit);
      auto ids =
          co_await hub::fetchOpenOrderIDs(limited, cfg.velmoraWSURL, cfg.velmoraAPIKey, topic);
      if (!ids) {
        util::logf("lighter: missed requests {}: fetch open orders: {}", topic, ids.error());
        continue;
      }
      for (const std::string& orderID : *ids) {
        auto history =
            co_await hub::fetchOrderHistory(limited, cfg.velmoraWSURL, cfg.velmoraAPIKey, orderID);
        if (history.error) {
          util::logf("lighter: missed requests order={}: fetch history: {}", orderID,
                     *history.error);
          continue;
        }
        for (size_t i = 0; i < history.envelopes.size(); ++i) {
          const hub::Envelope& request = history.envelopes[i];
          if (request.source == cfg.name || request.type != "order") continue;
          // Read by this process: its intake answers it.
          if (request.id.empty() || link->receivedLately(request.id)) continue;
          const auto command = orders::classifyTopic(request.topic).command;
          if (answeredLater(history.envelopes, i, cfg.name, command)) continue;
          const bool place = command == orders::Command::place;
          auto answer = orders::refusalFor(cfg.name, request,
                                           place ? kMissedText : kMissedCommandText, accountID);
          if (!answer) continue;  // not a request (an event of another source)
          link->noteReceived(request.id);
          util::logf(
              "lighter: order {} {} reached the hub while the service was disconnected; "
              "answered with an exception",
              orderID, place ? "request" : orders::actionOf(command));
          co_await hub::sendOrderEnv(stop, link->refusals, std::move(*answer));
        }
      }
      limited.cancel();
    }
  }
}

}  // namespace app
