#pragma once

// One account's fill listener: the single reader of what the exchange reports about the account
// as a whole (order updates, trades, positions, balances) and of fee amounts found at start-up.
// It runs on the account's strand beside the order intake, keeps the position state, and decides
// when positions and account snapshots go to the hub.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "config/config.h"
#include "exchange/lighter_ws.h"
#include "orders/orders.h"
#include "positions/account.h"
#include "positions/positions.h"
#include "routes/routes.h"
#include "util/channel.h"

namespace orders {

// A fee amount to add to a symbol's ledger.
struct FeeDelta {
  std::string symbol;
  double delta = 0;
};
using FeeSeedQueue = util::Channel<FeeDelta>;
inline constexpr size_t kFeeSeedCapacity = 16;

inline constexpr auto kLiveRefreshEvery = std::chrono::seconds(1);
inline constexpr auto kDurableTickEvery = std::chrono::seconds(60);
// Without open positions, a durable account snapshot at most this often.
inline constexpr auto kDurableQuietEvery = std::chrono::seconds(900);

// The signed size of a position side: 0 flat, minus the size short, the size otherwise.
double signedQty(std::string_view side, double size);

struct FillListenerSetup {
  const config::Config* cfg = nullptr;
  std::string accountID;
  int64_t accountIndex = 0;
  std::string accountAddress;
  std::shared_ptr<routes::RouteSet> routes;
  positions::MarketStatsTable marketStats;
  // The wall clock, replaceable in tests.
  std::function<std::chrono::system_clock::time_point()> now = [] {
    return std::chrono::system_clock::now();
  };
};

class FillListener {
 public:
  FillListener(FillListenerSetup setup, hub::EnvelopeQueue send,
               std::shared_ptr<OrderManager> orders, std::shared_ptr<AccountState> state);

  // Runs until the stop signal or until one of its queues closes.
  asio::awaitable<void> run(util::Context ctx, exchange::RawMessageQueue accountCh,
                            exchange::RawMessageQueue statsCh, FeeSeedQueue feeSeeds);

  // One event each; run() calls them, tests may too.
  asio::awaitable<void> start(const util::Context& ctx);
  asio::awaitable<void> onAccountMessage(const util::Context& ctx, const std::string& raw);
  asio::awaitable<void> onFeeDelta(const util::Context& ctx, const FeeDelta& fee);
  asio::awaitable<void> onUserStats(const util::Context& ctx, const std::string& raw);
  asio::awaitable<void> onLiveTick(const util::Context& ctx);
  asio::awaitable<void> onDurableTick(const util::Context& ctx);

  const positions::PositionState& positionState() const { return state_; }

 private:
  asio::awaitable<void> publishAccount(const util::Context& ctx, bool durable);

  FillListenerSetup setup_;
  hub::EnvelopeQueue send_;
  std::shared_ptr<OrderManager> orders_;
  std::shared_ptr<AccountState> account_;
  std::map<int16_t, std::string> byMarket_;
  std::map<std::string, int16_t> symbolToMarket_;
  std::optional<positions::AccountPositions> lastPositions_;
  std::set<std::string> openSymbols_;
  positions::PositionState state_;
  positions::UserStats lastStats_;
  std::optional<std::chrono::system_clock::time_point> lastDurableWrite_;
};

}  // namespace orders
