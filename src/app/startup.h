#pragma once

// What start-up does between wiring the accounts and connecting to the hub, and the fee seeding
// of symbols whose first route arrives later: the service's view of routes, open orders and
// fees is brought up to date with what happened while it was not running.

#include <map>
#include <memory>
#include <set>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "app/wiring.h"
#include "config/config.h"
#include "routes/seed.h"
#include "util/context.h"

namespace app {

// Per account id, the symbols whose fee ledger has been seeded or tried: each at most once per
// account and process, whatever the outcome.
using SeededSymbols = std::map<std::string, std::set<std::string>>;

// The start-up passes, one after another: the route seed, the reconciliation of every route's
// hub-open orders (on each account's strand) and the fee seeding of every distinct symbol. Each
// call has its own limit; the stop signal ends them all at once.
boost::asio::awaitable<SeededSymbols> runStartupPasses(util::Context stop,
                                                       const config::Config& cfg,
                                                       const AccountSessions& sessions);

// The routes manager's hook for a route it stores: a symbol new to the account gets its fee
// ledger seeded on a short-lived task. Called only on the routes manager's task, which alone
// owns `seeded` from then on.
routes::RouteStored seedFeesOfNewSymbols(util::Context stop, const config::Config& cfg,
                                         AccountSessions sessions,
                                         std::shared_ptr<SeededSymbols> seeded);

}  // namespace app
