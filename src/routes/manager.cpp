/*
 * Keeps each account's route set in line with the hub's route changes. It does one full listing at
 * start, then loops: it applies single changes as they arrive and answers reseed requests with a
 * fresh listing. The `added` callback is called only by the listings after a reseed request and by
 * changes that add or update a route.
 */
#include "routes/manager.h"

#include "hub/wire.h"
#include "util/log.h"

namespace routes {

void applyChange(const hub::Envelope& change, const std::string& venue, const RouteSets& sets,
                 const RouteStored& added) {
  auto payload = hub::decodeChangesPayload(change.payload);
  // Payloads or routes that do not decode, belong to another venue, or name an account with no
  // route set are dropped without a log.
  if (!payload) return;
  auto route = decodeRouteConfig(payload->data);
  if (!route || route->venue != venue) return;
  auto set = sets.find(route->accountID);
  if (set == sets.end()) return;
  if (payload->deleted) {
    // Positions already published stay, and the symbol stays marked as seeded.
    set->second->erase(route->routeID);
    util::logf("positions: route {} removed (account {})", route->routeID, route->accountID);
    return;
  }
  set->second->set(*route);
  util::logf("positions: route {} added/updated (account {})", route->routeID, route->accountID);
  if (added) added(*route);
}

boost::asio::awaitable<void> runRoutesManager(util::Context stop, RoutesManagerSetup setup) {
  const config::Config& cfg = *setup.cfg;
  if (auto seeded = co_await seedRoutes(stop, cfg, setup.sets); !seeded) {
    util::logf("positions: seed failed: {}", seeded.error());
  }
  util::QueueSet<hub::Envelope, std::string> inbox(setup.changes, setup.reseeds);
  for (;;) {
    auto next = co_await inbox.take(stop);
    if (stop.done()) co_return;
    if (auto* change = std::get_if<0>(&next); change && *change) {
      applyChange(**change, cfg.venue, setup.sets, setup.added);
      continue;
    }
    auto* reason = std::get_if<1>(&next);
    // Also reached when an empty value comes from the change queue, since then neither alternative
    // holds a value.
    if (!reason || !*reason) co_return;  // a queue closed: the service is stopping
    // Reasons that piled up while listing are answered by the same listing.
    while (setup.reseeds.try_take()) {
    }
    auto seeded = co_await seedRoutes(stop, cfg, setup.sets, setup.added);
    if (!seeded) {
      util::logf("positions: seed failed: {}", seeded.error());
      continue;
    }
    util::logf("positions: routes re-seeded after {}", **reason);
  }
}

}  // namespace routes
