// Start-up reconciliation: the orders the hub still holds as open under a route, each looked up
// on the exchange by its client order index, so that what happened to them while the service
// was down reaches the hub and the ones still working are followed again.

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "exchange/lighter_exchange.h"
#include "hub/query.h"
#include "orders/orders.h"
#include "orders/resolve.h"
#include "util/log.h"

namespace orders {

// Both lists are taken by value so each record can be moved into the map instead of copied; two
// empty lists give an empty map.
std::map<int64_t, exchange::RestOrder> ordersByClientIndex(
    std::vector<exchange::RestOrder> inactive, std::vector<exchange::RestOrder> active) {
  std::map<int64_t, exchange::RestOrder> out;
  for (auto* list : {&inactive, &active}) {
    // Records are moved out, so both vectors hold moved-from elements afterwards; a repeated index
    // replaces the earlier entry, which is what lets the active list, walked second, decide.
    for (auto& o : *list) out.insert_or_assign(o.clientOrderIndex, std::move(o));
  }
  return out;
}

// A failure before the loop ends the whole route's reconciliation with a log line, while a failure
// inside the loop skips only that order. The exchange's two lists are fetched once per route and
// shared by every order in it.
asio::awaitable<void> OrderManager::reconcileOpenOrders(util::Context ctx,
                                                        routes::RouteConfig route) {
  const std::string& topic = route.topics.order;
  auto market = config::marketBySymbol(cfg_, route.symbol);
  if (!market) {
    util::logf("lighter: reconcile {}: {}", topic, market.error());
    co_return;
  }
  auto ids = co_await hub::fetchOpenOrderIDs(ctx, cfg_.velmoraWSURL, cfg_.velmoraAPIKey, topic);
  if (!ids) {
    util::logf("lighter: reconcile {}: fetch open orders: {}", topic, ids.error());
    co_return;
  }
  // With nothing open on the hub, neither an auth token nor the exchange lists are requested.
  if (ids->empty()) co_return;
  auto token = exchange_->signer().authToken();
  if (!token) {
    util::logf("lighter: reconcile {}: auth token: {}", topic, token.error());
    co_return;
  }
  const int16_t marketIndex = (*market)->marketIndex;
  std::string activePath(exchange::kActiveOrdersPath);
  auto active = co_await exchange_->getOrders(ctx, activePath, accountIndex_, marketIndex, *token);
  if (!active) {
    util::logf("lighter: reconcile {}: active orders: {}", topic, active.error());
    co_return;
  }
  std::string inactivePath(exchange::kInactiveOrdersPath);
  auto inactive =
      co_await exchange_->getOrders(ctx, inactivePath, accountIndex_, marketIndex, *token);
  if (!inactive) {
    util::logf("lighter: reconcile {}: inactive orders: {}", topic, inactive.error());
    co_return;
  }
  // The sizes are logged here because the next line moves both lists away.
  util::logf(
      "lighter: reconcile {}: {} Velmora-open order(s) against {} active + {} inactive venue "
      "order(s)",
      topic, ids->size(), active->size(), inactive->size());
  const auto venueOrders = ordersByClientIndex(std::move(*inactive), std::move(*active));

  for (const std::string& orderID : *ids) {
    auto history =
        co_await hub::fetchOrderHistory(ctx, cfg_.velmoraWSURL, cfg_.velmoraAPIKey, orderID);
    if (history.error) {
      util::logf("lighter: reconcile order={}: fetch history: {}", orderID, *history.error);
      continue;
    }
    // The newest state skips traders' commands and their refusals; the cloid comes from the oldest
    // envelope that carries one, so a history whose state payloads lack it can still be matched.
    auto latest = latestOrderState(history.envelopes);
    if (!latest.ok) {
      util::logf("lighter: reconcile order={}: no history found", orderID);
      continue;
    }
    // Zero is latestOrderState's marker for no cloid on record, since cloidFromMeta never yields
    // zero.
    if (latest.cloid == 0) {
      util::logf(
          "lighter: reconcile order={}: no cloid on record — cannot correlate to a venue order, "
          "skipping",
          orderID);
      continue;
    }
    // An index on neither list leaves rec empty, and resolveVenueOrder then raises a "not found on
    // exchange" exception for the order.
    std::optional<exchange::RestOrder> rec;
    if (auto it = venueOrders.find(latest.cloid); it != venueOrders.end()) rec = it->second;
    // The hub's own payload goes along: its status decides whether an order still open on the
    // exchange gets an "open" update (only when it was "relaying" or "new").
    co_await resolveVenueOrder(ctx, topic, latest.cloid, rec, "reconcile", latest.payload);
  }
}

// Live orders whose symbol has no market configuration are left out. Unlike reconciliation, only
// orders the exchange reports filled or cancelled are resolved; open or missing ones stay tracked
// as they are.
asio::awaitable<void> OrderManager::resyncLiveOrders(util::Context ctx) {
  std::map<int16_t, std::vector<int64_t>> byMarket;
  for (int64_t cloid : state_->live.cloids()) {
    // The find cannot return null here: the index came from cloids() and nothing has been awaited
    // since.
    auto market = config::marketBySymbol(cfg_, state_->live.find(cloid)->orig.symbol);
    if (market) byMarket[(*market)->marketIndex].push_back(cloid);
  }
  if (byMarket.empty()) co_return;
  auto token = exchange_->signer().authToken();
  if (!token) {
    util::logf("lighter: resync: auth token: {}", token.error());
    co_return;
  }
  for (const auto& [marketIndex, cloids] : byMarket) {
    // One timeout covers both requests for a market and is cancelled on every path before the next
    // market.
    auto limited = ctx.withTimeout(requestTimeout_);
    std::string activePath(exchange::kActiveOrdersPath),
        inactivePath(exchange::kInactiveOrdersPath);
    auto active =
        co_await exchange_->getOrders(limited, activePath, accountIndex_, marketIndex, *token);
    if (!active) {
      limited.cancel();
      util::logf("lighter: resync market={}: active orders: {}", marketIndex, active.error());
      continue;
    }
    auto inactive =
        co_await exchange_->getOrders(limited, inactivePath, accountIndex_, marketIndex, *token);
    limited.cancel();
    if (!inactive) {
      util::logf("lighter: resync market={}: inactive orders: {}", marketIndex, inactive.error());
      continue;
    }
    const auto venueOrders = ordersByClientIndex(std::move(*inactive), std::move(*active));
    for (int64_t cloid : cloids) {
      auto rec = venueOrders.find(cloid);
      if (rec == venueOrders.end()) continue;
      const std::string& status = rec->second.status;
      // The prefix test covers every status beginning with "canceled".
      if (status != "filled" && !status.starts_with("canceled")) continue;
      // Answered by the stream while the lists were on their way.
      const ActiveOrder* live = state_->live.find(cloid);
      if (!live) continue;
      // Copied because resolveVenueOrder untracks the order, which would leave references into the
      // live record dangling.
      const std::string baseTopic = live->baseTopic;
      const hub::OrderPayload orig = live->orig;
      std::optional<exchange::RestOrder> found = rec->second;
      co_await resolveVenueOrder(ctx, baseTopic, cloid, found, "resync", orig);
    }
  }
}

}  // namespace orders
