/*
 * Fetches the hub's route listing and decodes every record, and only after all of them decode
 * stores the matching ones into the account sets, so one bad record leaves every set unchanged.
 */
#include "routes/seed.h"

#include "hub/query.h"
#include "util/log.h"

namespace routes {

void applyRouteListing(const std::vector<RouteConfig>& listing, const std::string& venue,
                       const RouteSets& sets, const RouteStored& stored) {
  for (const RouteConfig& route : listing) {
    // Routes of another venue, or of an account with no set, are skipped without logging or
    // notifying.
    if (route.venue != venue) continue;
    auto set = sets.find(route.accountID);
    if (set == sets.end()) continue;
    set->second->set(route);
    util::logf("positions: seeded route {} → account {}", route.routeID, route.accountID);
    // The callback runs after the route is already in its set; an empty function is not called.
    if (stored) stored(route);
  }
}

boost::asio::awaitable<util::Status> seedRoutes(const util::Context& ctx, const config::Config& cfg,
                                                const RouteSets& sets, const RouteStored& stored) {
  auto records = co_await hub::fetchRoutes(ctx, cfg.velmoraWSURL, cfg.velmoraAPIKey);
  if (!records) co_return util::fail(records.error());
  std::vector<RouteConfig> listing;
  listing.reserve(records->size());
  for (const std::string& text : *records) {
    auto route = decodeRouteConfig(text);
    if (!route) co_return util::fail(util::Error::wrap("routes", std::move(route.error())));
    listing.push_back(std::move(*route));
  }
  applyRouteListing(listing, cfg.venue, sets, stored);
  co_return util::Status{};
}

}  // namespace routes
