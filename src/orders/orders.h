#pragma once

// One account's order manager: takes the order envelopes the hub routes to the account, places
// new orders and carries out commands on live ones, and keeps the account's view of its live
// orders, shared with the account's fill listener and sync tasks.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "config/config.h"
#include "exchange/book.h"
#include "exchange/lighter_exchange.h"
#include "hub/events.h"
#include "positions/routes.h"
#include "util/channel.h"
#include "util/concurrent_map.h"
#include "util/context.h"

namespace orders {

namespace asio = boost::asio;

inline constexpr size_t kOrderQueueCapacity = 256;
inline constexpr size_t kFeeSeedCapacity = 16;

using BooksTable = std::map<int16_t, std::shared_ptr<exchange::localBook>>;
using StatsTable = std::map<int16_t, std::shared_ptr<exchange::marketStatsState>>;

// A fee amount to add to a symbol's ledger.
struct feeDelta {
  std::string Symbol;
  double Delta = 0;
};
using FeeSeedQueue = util::Channel<feeDelta>;

// The client order index: one counter for the whole process, started at the Unix time in
// milliseconds, so indices never repeat within a run and stay apart across restarts.
int64_t nextCLOID();

// A live order shared between the intake, the fill listener and sync tasks. Readers take a
// copy; writers change it under its lock.
class liveOrder {
 public:
  explicit liveOrder(hub::activeOrder rec) : rec_(std::move(rec)) {}
  hub::activeOrder get() const {
    std::lock_guard lk(mu_);
    return rec_;
  }
  template <class F>
  void update(F&& change) {
    std::lock_guard lk(mu_);
    change(rec_);
  }

 private:
  mutable std::mutex mu_;
  hub::activeOrder rec_;
};

// The kinds of inbound order envelope, by topic.
enum class Command { sync, cancel, expiry, reprice, resize, place };
struct Classified {
  Command command = Command::place;
  std::string baseTopic;
};
Classified classifyTopic(std::string_view topic);

// The reason a reduce-only order may not go ahead, or empty when it may.
std::string checkReduceOnly(const hub::OrderPayload& p,
                            const util::ConcurrentMap<std::string, double>& positions);

class orderManager : public std::enable_shared_from_this<orderManager> {
 public:
  orderManager(const config::Config& cfg, int64_t accountIndex, std::string accountID,
               std::string accountAddress, std::shared_ptr<positions::routeSet> routes,
               std::shared_ptr<exchange::exchangeClient> exchange, hub::EnvelopeQueue send,
               BooksTable books, StatsTable marketStats, double feeRate);

  // The intake task: one envelope at a time, in arrival order, until the stop signal or the
  // queue closes.
  asio::awaitable<void> run(util::Context ctx, hub::EnvelopeQueue orders);
  // Processes one inbound envelope to completion, exchange calls included.
  asio::awaitable<void> handle(const util::Context& ctx, const hub::Envelope& env);

  // The scaled worst price of a market order, from the local book and the configured slippage.
  util::Result<uint32_t> marketOrderPrice(const config::MarketConfig& market, bool isAsk) const;
  std::string checkReduceOnly(const hub::OrderPayload& p) const;

  // Venue order resolution: asks the exchange for the order named by the payload's cloid and
  // publishes what it finds.
  asio::awaitable<void> syncOrder(util::Context ctx, std::string baseTopic,
                                  hub::OrderPayload payload);
  asio::awaitable<void> resolveVenueOrder(const util::Context& ctx, const std::string& baseTopic,
                                          int64_t cloid,
                                          const std::optional<exchange::restOrder>& rec,
                                          std::string_view source,
                                          const hub::OrderPayload& hubPayload);

  const config::Config& cfg;
  const int64_t accountIndex;
  const std::string accountID;
  const std::string accountAddress;
  const std::shared_ptr<positions::routeSet> routes;
  const std::shared_ptr<exchange::exchangeClient> exchange;
  hub::EnvelopeQueue send;
  const BooksTable books;
  const StatsTable marketStats;
  const double feeRate;
  // Cumulative fees per symbol; only the fill listener touches it.
  std::map<std::string, double> ledger;
  FeeSeedQueue feeSeedCh{kFeeSeedCapacity};
  util::ConcurrentMap<std::string, int64_t> cloidMap;
  util::ConcurrentMap<int64_t, std::shared_ptr<liveOrder>> orderMap;
  util::ConcurrentMap<std::string, double> positions;

 private:
  asio::awaitable<void> placeNew(const util::Context& ctx, const std::string& baseTopic,
                                 const hub::OrderPayload& p);
  asio::awaitable<void> cancel(const util::Context& ctx, const Classified& c,
                               const hub::OrderPayload& cmd);
  asio::awaitable<void> amend(const util::Context& ctx, const Classified& c,
                              const hub::OrderPayload& cmd);

  // Publishing through the one outbound queue.
  asio::awaitable<void> publish(const util::Context& ctx, hub::Envelope env);
  asio::awaitable<void> exception(const util::Context& ctx, std::string_view baseTopic,
                                  const hub::OrderPayload& p, hub::Meta meta);
  hub::Envelope exceptionEnv(std::string_view baseTopic, const hub::OrderPayload& p,
                             const hub::Meta& meta) const;
  // Enters an order in both tracking tables.
  void track(const std::string& orderID, hub::activeOrder rec);
  // Drops an order from both tracking tables.
  void untrack(const std::string& orderID, int64_t cloid);
};

std::shared_ptr<orderManager> newOrderManager(const config::Config& cfg, int64_t accountIndex,
                                              std::string accountID, std::string accountAddress,
                                              std::shared_ptr<positions::routeSet> routes,
                                              std::shared_ptr<exchange::exchangeClient> exchange,
                                              hub::EnvelopeQueue send, BooksTable books,
                                              StatsTable marketStats, double feeRate);

// The latest payload of an order's hub history and the cloid found on record (0 if none); false
// when the history is empty or its newest payload does not decode.
struct LatestOrderState {
  hub::OrderPayload payload;
  int64_t cloid = 0;
  bool ok = false;
};
LatestOrderState latestOrderState(const std::vector<hub::Envelope>& history);

}  // namespace orders
