#pragma once

#include <map>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "config/config.h"
#include "hub/events.h"
#include "hub/wire.h"
#include "util/context.h"

namespace hub {

inline constexpr size_t kOutboundCapacity = 256;
inline constexpr size_t kChangesCapacity = 64;

// The one WebSocket link to the hub, kept up for the life of the service.
class lighterConn {
 public:
  lighterConn();

  // Enters one account's order queue; called for every account before the loop starts, and the
  // table does not change afterwards (so it needs no lock).
  void addAccountRoute(const std::string& accountID, EnvelopeQueue ch);

  // Runs connection after connection until the stop signal; returns only then.
  boost::asio::awaitable<void> reconnectLoop(util::Context ctx, const config::Config& cfg);

  // One connection from dial to end; no error only when it ended because of the stop signal.
  boost::asio::awaitable<util::Status> connect(util::Context ctx, const config::Config& cfg);

  // Delivers one inbound order envelope to the queue of the account it names.
  void routeOrder(const Envelope& env);

  // The outbound queue: every publisher of the service puts complete envelopes here. It
  // survives reconnects.
  EnvelopeQueue send{kOutboundCapacity};
  // Inbound "changes" envelopes for the routes manager.
  EnvelopeQueue changesCh{kChangesCapacity};

  // The connection id of the hub's last handshake reply; read and written by the main task only.
  const std::string& currentCid() const { return currentCid_; }

 private:
  std::map<std::string, EnvelopeQueue> accountRoutes_;
  std::string currentCid_;
};

std::shared_ptr<lighterConn> newLighterConn();

}  // namespace hub
