#pragma once

// The account as the hub sees it: balances from the exchange's user_stats stream, the open
// positions with their unrealized profit and loss, and the fees paid on them. Runs on the
// account's fill-listener task, which owns the position state and the last statistics.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "config/config.h"
#include "exchange/book.h"
#include "hub/events.h"
#include "positions/funding.h"
#include "positions/positions.h"
#include "util/context.h"
#include "util/json_record.h"

namespace positions {

// The figures of a user_stats message, as the exchange writes them (decimal text).
struct UserStats {
  std::string collateral;
  std::string portfolioValue;  // kept, not used in any figure
  std::string availableBalance;

  bool operator==(const UserStats&) const = default;
};
constexpr auto jsonRecord(const UserStats*) {
  using namespace util::json;
  return record("user stats", field("collateral", &UserStats::collateral),
                field("portfolio_value", &UserStats::portfolioValue),
                field("available_balance", &UserStats::availableBalance));
}

// One message of the exchange's user_stats channel.
struct UserStatsMessage {
  std::string type;
  std::string channel;
  UserStats stats;
};
constexpr auto jsonRecord(const UserStatsMessage*) {
  using namespace util::json;
  return record("user stats message", field("type", &UserStatsMessage::type),
                field("channel", &UserStatsMessage::channel),
                field("stats", &UserStatsMessage::stats));
}

// The body of an account message.
struct AccountPayload {
  std::string accountID;
  std::string venue;
  std::string wallet;
  double slippagePct = 0;
  int64_t bookDepth = 0;
  double equity = 0;
  double balance = 0;
  double marginUsed = 0;
  double availableBalance = 0;
  double unrealizedPnL = 0;
  std::vector<PositionPayload> positions;
  double totalFee = 0;
};
constexpr auto jsonRecord(const AccountPayload*) {
  using namespace util::json;
  using A = AccountPayload;
  return record(
      "account payload", field("account_id", &A::accountID), field("venue", &A::venue),
      field("wallet", &A::wallet, omitEmpty), field("slippage_pct", &A::slippagePct, omitEmpty),
      field("book_depth", &A::bookDepth, omitEmpty), field("equity", &A::equity, omitEmpty),
      field("balance", &A::balance, omitEmpty), field("margin_used", &A::marginUsed, omitEmpty),
      field("available_balance", &A::availableBalance, omitEmpty),
      field("unrealized_pnl", &A::unrealizedPnL, omitEmpty),
      field("positions", &A::positions, omitEmpty), field("total_fee", &A::totalFee, omitEmpty));
}

// The account's id on the hub: "account-1" for an account configured without one.
std::string resolvedAccountID(std::string_view accountID);
// The configured address, or the exchange account index in decimal when there is none.
std::string resolvedWallet(std::string_view accountAddress, int64_t accountIndex);

// The statistics of a raw user_stats message; empty (and logged) when it does not decode.
std::optional<UserStats> parseUserStats(std::string_view raw);

AccountPayload buildAccountPayload(const config::Config& cfg, std::string_view accountID,
                                   int64_t accountIndex, std::string_view accountAddress,
                                   const UserStats& stats, double unrealizedPnL,
                                   std::vector<PositionPayload> open);

// Publishes one account message; a durable one carries the configured time to live.
asio::awaitable<void> publishAccount(const util::Context& ctx, const config::Config& cfg,
                                     std::string_view accountID, int64_t accountIndex,
                                     std::string_view accountAddress, const UserStats& stats,
                                     double unrealizedPnL, std::vector<PositionPayload> open,
                                     bool durable, hub::EnvelopeQueue& send);

// A market's statistics by market index, as the account reads them.
using MarketStatsTable = std::map<int16_t, std::shared_ptr<exchange::MarketStatsState>>;

// Brings every open position of the state up to its market's mark price and funding. Positions
// whose symbol has no configured market or no statistics are left alone; a mark price of 0 or
// less leaves the mark and the profit as they were.
void refreshMarkPrices(PositionState& state, const std::map<std::string, int16_t>& symbolToMarket,
                       const MarketStatsTable& marketStats,
                       WallClock::time_point now = WallClock::now());

// The positions of the state that are not flat, by symbol in ascending byte order.
std::vector<PositionPayload> openPositions(const PositionState& state);

// The unrealized profit and loss of every entry, flat ones included.
double sumUnrealizedPnLFromState(const PositionState& state);

}  // namespace positions
