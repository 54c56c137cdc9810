#pragma once

// The routes manager: after start-up, the hub's change notifications keep each account's route
// set current, and a full listing is applied again whenever a change may have been missed.

#include <string>

#include <boost/asio/awaitable.hpp>

#include "config/config.h"
#include "hub/events.h"
#include "routes/seed.h"
#include "util/channel.h"
#include "util/context.h"

namespace routes {

// Why the routes must be listed again ("hub reconnection", "a dropped change").
using ReseedQueue = util::Channel<std::string>;
inline constexpr size_t kReseedCapacity = 4;

struct RoutesManagerSetup {
  const config::Config* cfg = nullptr;
  RouteSets sets;
  hub::EnvelopeQueue changes{1};  // the hub link's "changes" envelopes (its queue is given)
  ReseedQueue reseeds{kReseedCapacity};
  RouteStored added;  // each route a change or a later listing adds or replaces
};

// Applies one "changes" envelope. One that does not decode, of another venue or of an account
// this service does not run changes nothing and is not logged.
void applyChange(const hub::Envelope& change, const std::string& venue, const RouteSets& sets,
                 const RouteStored& added);

// Lists the routes once, then follows the changes until the stop signal; a reason on the
// reseed queue lists them again (adding and replacing, as the first listing does).
boost::asio::awaitable<void> runRoutesManager(util::Context stop, RoutesManagerSetup setup);

}  // namespace routes
