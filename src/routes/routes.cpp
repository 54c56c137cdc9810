/*
 * Stores and reads one account's routes under a reader-writer lock: set and erase take it
 * exclusively, snapshot takes it shared and copies every route out, and firstRouteForSymbol
 * searches such a copy.
 */
#include "routes/routes.h"

#include <mutex>

namespace routes {

util::Result<RouteConfig> decodeRouteConfig(std::string_view json) {
  return util::json::decode<RouteConfig>(json);
}

void RouteSet::set(const RouteConfig& route) {
  std::unique_lock lk(mu_);
  // A route id already present is replaced rather than kept.
  routes_.insert_or_assign(route.routeID, route);
}

void RouteSet::erase(const std::string& routeID) {
  std::unique_lock lk(mu_);
  routes_.erase(routeID);
}

std::vector<RouteConfig> RouteSet::snapshot() const {
  std::shared_lock lk(mu_);
  std::vector<RouteConfig> out;
  out.reserve(routes_.size());
  for (const auto& [id, r] : routes_) out.push_back(r);
  return out;
}

std::optional<RouteConfig> firstRouteForSymbol(const std::vector<RouteConfig>& routes,
                                               std::string_view symbol) {
  for (const auto& r : routes) {
    if (r.symbol == symbol) return r;
  }
  return std::nullopt;
}

}  // namespace routes
