#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "hub/events.h"
#include "hub/market_lane.h"
#include "hub/wire.h"
#include "util/context.h"

namespace net {
class WebSocket;
}

namespace hub {

inline constexpr size_t kOutboundCapacity = 256;
inline constexpr size_t kChangesCapacity = 64;

// What the hub link needs of the configuration.
struct ConnSettings {
  std::string wsURL;
  std::string apiKey;
  std::string name;
  std::string venue;
  int64_t reconnectBaseMs = 0;
  int64_t reconnectMaxMs = 0;
};

// The one WebSocket link to the hub, kept up for the life of the service.
class Link {
 public:
  Link();

  // Enters one account's order queue; called for every account before the loop starts, and the
  // table does not change afterwards (so it needs no lock).
  void addAccountRoute(const std::string& accountID, EnvelopeQueue ch);

  // Runs connection after connection until the stop signal; returns only then.
  boost::asio::awaitable<void> reconnectLoop(util::Context ctx, const ConnSettings& cfg);

  // One connection from dial to end; no error only when it ended because of the stop signal.
  boost::asio::awaitable<util::Status> connect(util::Context ctx, const ConnSettings& cfg);

  // Delivers one inbound order envelope to the queue of the account it names.
  void routeOrder(const Envelope& env);
  // Acts on one message read from the hub: orders are routed, "changes" queued.
  void dispatch(std::string_view message);

  // The order lane: order events, positions, account and venue status envelopes. Publishers
  // wait for room here; the writer always drains it before market data. It survives reconnects.
  EnvelopeQueue send{kOutboundCapacity};
  // The market lane: snapshots and tickers, dropped (and counted) when it is full. It survives
  // reconnects too.
  MarketLane marketLane{kMarketLaneCapacity};
  // Inbound "changes" envelopes for the routes manager.
  EnvelopeQueue changesCh{kChangesCapacity};

  // The connection id of the hub's last handshake reply; read and written by the main task only.
  const std::string& currentCid() const { return currentCid_; }

 private:
  // Runs one connection's writer until the connection ends or a write fails.
  boost::asio::awaitable<void> writeLoop(util::Context connCtx, std::shared_ptr<net::WebSocket> ws);
  // The next envelope to write: an order lane envelope whenever one waits, market data only
  // otherwise. Empty once the connection has ended.
  boost::asio::awaitable<std::optional<Envelope>> nextEnvelope(const util::Context& connCtx);

  std::map<std::string, EnvelopeQueue> accountRoutes_;
  std::string currentCid_;
  // An envelope whose write failed; the next connection writes it first. Touched by one
  // connection's writer at a time (a connection ends only after its writer has).
  std::optional<Envelope> unsent_;
};

}  // namespace hub
