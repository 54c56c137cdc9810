#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include <boost/asio/awaitable.hpp>

#include "hub/events.h"
#include "hub/market_lane.h"
#include "hub/wire.h"
#include "util/context.h"
#include "util/metrics.h"

namespace net {
class WebSocket;
}

namespace hub {

inline constexpr size_t kOutboundCapacity = 256;
inline constexpr size_t kChangesCapacity = 64;
// Answers to requests refused on arrival wait here; a flood beyond it is logged, not answered.
inline constexpr size_t kRefusalCapacity = 1024;

// Builds the "exception" answering an order request that will not be handled (why says what
// was wrong), for the account it was meant for (empty when unknown); empty when the envelope is
// not a request or names no order that could be answered.
using Refusal = std::function<std::optional<Envelope>(const Envelope& request, std::string_view why,
                                                      std::string_view accountID)>;

// What the hub link needs of the configuration.
struct ConnSettings {
  std::string wsURL;
  std::string apiKey;
  std::string name;
  std::string venue;
  int64_t reconnectBaseMs = 0;
  int64_t reconnectMaxMs = 0;
};

// The order ids of the latest requests the link has read, so that a check after a reconnection
// can tell a request that never arrived from one still on its way through the service. Read and
// written from the link's reader and from that check, hence the lock.
class RecentOrderIds {
 public:
  explicit RecentOrderIds(size_t capacity) : capacity_(capacity) {}
  void add(const std::string& id);
  bool contains(const std::string& id) const;

 private:
  mutable std::mutex mu_;
  const size_t capacity_;
  std::deque<std::string> arrival_;
  std::unordered_map<std::string, int> counts_;
};

// Comfortably more than every request the service can hold unanswered (the account queues, the
// outbound lanes).
inline constexpr size_t kRecentOrderIds = 16384;

// Order events written on a connection that then dies may never have been read by the hub: it
// may have stopped reading some time before the link notices. Those written within this window
// before a connection ended are looked up in the hub's store on the next connection, and those
// it lacks go out again. Kept to at most this many.
inline constexpr auto kUnconfirmedWindow = std::chrono::seconds(5);
inline constexpr size_t kUnconfirmedCapacity = 1024;

// The one WebSocket link to the hub, kept up for the life of the service.
class Link {
 public:
  Link();

  // Enters one account's order queue; called for every account before the loop starts, and the
  // table does not change afterwards (so it needs no lock).
  void addAccountRoute(const std::string& accountID, OrderRequestQueue ch);
  // Set before the loop starts, like the routes.
  void setRefusal(Refusal refusal) { refusal_ = std::move(refusal); }
  // Called after every connection, once subscribed (`first` for the process's first): requests
  // the hub took and changes it announced while the link was down (or the process was not
  // running) never reach it by themselves.
  void setOnConnected(std::function<void(bool first)> fn) { onConnected_ = std::move(fn); }
  // Called on the reader when a "changes" envelope finds its queue full and is dropped.
  void setOnChangesDropped(std::function<void()> fn) { onChangesDropped_ = std::move(fn); }
  // Called by the writer with each envelope once it is written, whatever its lane. Set before
  // the loop starts. It must be quick: the next envelope waits for it.
  void setOnWritten(std::function<void(Envelope&&)> fn) { onWritten_ = std::move(fn); }

  // What the link counts; read from any thread.
  struct Stats {
    util::metrics::Counter reconnects;
    util::metrics::Counter changesDropped;
    util::metrics::Counter refusalsDropped;
  };
  const Stats& stats() const { return stats_; }
  // Order requests dropped because the account's queue was full; 0 for an unknown account.
  uint64_t orderQueueDrops(const std::string& accountID) const;
  // Whether a connection is up (subscribed), and since when it has been up or down (Unix ns).
  struct State {
    bool connected = false;
    int64_t since = 0;
  };
  State state() const {
    return {connected_.load(std::memory_order_relaxed), since_.load(std::memory_order_relaxed)};
  }

  // Whether the request envelope with this id was read lately (a request and the commands that
  // follow it share an order id, so each is known by its own envelope id).
  bool receivedLately(const std::string& envelopeID) const { return recent_.contains(envelopeID); }
  void noteReceived(const std::string& envelopeID) { recent_.add(envelopeID); }

  // Runs connection after connection until the stop signal; returns only then.
  boost::asio::awaitable<void> reconnectLoop(util::Context ctx, const ConnSettings& cfg);

  // One connection from dial to end; no error only when it ended because of the stop signal.
  boost::asio::awaitable<util::Status> connect(util::Context ctx, const ConnSettings& cfg);

  // Delivers one inbound order envelope to the queue of the account it names.
  void routeOrder(Envelope env);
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
  // Answers to refused requests, written with the order lane's priority.
  EnvelopeQueue refusals{kRefusalCapacity};

  // The connection id of the hub's last handshake reply; read and written by the main task only.
  const std::string& currentCid() const { return currentCid_; }

 private:
  // Runs one connection's writer until the connection ends or a write fails.
  boost::asio::awaitable<void> writeLoop(util::Context connCtx, std::shared_ptr<net::WebSocket> ws);
  // Keeps an order event just written among those the hub may not have read yet.
  void noteWritten(const Envelope& env);
  // Forgets the order events written longer than the window before `now`.
  void pruneWritten(util::Clock::time_point now);
  // Before a new connection writes anything: the order events the last one wrote shortly before
  // it ended that the hub does not hold are put first in line, ids unchanged.
  boost::asio::awaitable<void> sendAgainWhatTheHubLacks(const util::Context& ctx,
                                                        const ConnSettings& cfg);
  // The next envelope to write: an order lane envelope whenever one waits, market data only
  // otherwise. Empty once the connection has ended.
  boost::asio::awaitable<std::optional<Envelope>> nextEnvelope(const util::Context& connCtx);

  // Answers a request that will not reach its account, with a log line unless the caller has
  // written one already.
  void refuse(const Envelope& request, std::string_view why, std::string_view accountID,
              bool logged = false);

  // Marks the link up or down from now on.
  void setConnected(bool up);

  struct AccountRoute {
    OrderRequestQueue queue;
    std::shared_ptr<util::metrics::Counter> dropped = std::make_shared<util::metrics::Counter>();
  };
  std::map<std::string, AccountRoute> accountRoutes_;
  Refusal refusal_;
  std::function<void(bool first)> onConnected_;
  std::function<void()> onChangesDropped_;
  std::function<void(Envelope&&)> onWritten_;
  Stats stats_;
  std::atomic<bool> connected_{false};
  std::atomic<int64_t> since_;
  RecentOrderIds recent_{kRecentOrderIds};
  int64_t connections_ = 0;
  std::string currentCid_;
  // Envelopes the next write takes before the lanes: one whose write failed, and order events
  // the hub turned out not to hold. Touched by one connection's writer at a time (a connection
  // ends only after its writer has) and before the next connection's writer starts.
  std::deque<Envelope> unsent_;
  // Order events written lately, oldest first, with when; same owners as unsent_. Once a
  // connection has ended, those its last moments wrote.
  struct WrittenEvent {
    Envelope env;
    util::Clock::time_point at;
  };
  std::deque<WrittenEvent> written_;
  // The writer's view of its three lanes, in the order it drains them.
  util::QueueSet<Envelope, Envelope, Envelope> lanes_{send, refusals, marketLane.queue()};
};

}  // namespace hub
