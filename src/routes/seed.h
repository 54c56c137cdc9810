#pragma once

// Filling the accounts' route sets from the hub's full route listing.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "config/config.h"
#include "routes/routes.h"
#include "util/context.h"
#include "util/error.h"

namespace routes {

// Keyed by account id.
using RouteSets = std::map<std::string, std::shared_ptr<RouteSet>>;

// Told of each route stored into a set (fee seeding of new symbols hangs off it).
using RouteStored = std::function<void(const RouteConfig&)>;

// Stores the routes of `venue` whose account has a set, in the listing's order (a later record
// with the same id replaces an earlier one), logging each. Routes missing from the listing stay.
void applyRouteListing(const std::vector<RouteConfig>& listing, const std::string& venue,
                       const RouteSets& sets, const RouteStored& stored = {});

// Lists the hub's routes and applies them. A failed request, a status other than 200 or a
// record that does not decode is returned as the error, and no set is changed.
boost::asio::awaitable<util::Status> seedRoutes(const util::Context& ctx, const config::Config& cfg,
                                                const RouteSets& sets,
                                                const RouteStored& stored = {});

}  // namespace routes
