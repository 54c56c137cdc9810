/*
 * Turns the exchange's user_stats figures, the open positions and their summed unrealized profit
 * into one account message for the hub, and keeps the position state's marks current.
 * refreshMarkPrices updates marks, funding and profit in place. openPositions and
 * sumUnrealizedPnLFromState then read that state to give buildAccountPayload its inputs, so the
 * refresh has to run first for the message to show the new marks. publishAccount wraps the payload
 * in an envelope on the topic account.<venue>.<account id>.
 */
#include "positions/account.h"

#include <fmt/format.h>

#include "util/log.h"

namespace positions {

std::string resolvedAccountID(std::string_view accountID) {
  return accountID.empty() ? std::string("account-1") : std::string(accountID);
}

std::string resolvedWallet(std::string_view accountAddress, int64_t accountIndex) {
  return accountAddress.empty() ? std::to_string(accountIndex) : std::string(accountAddress);
}

std::optional<UserStats> parseUserStats(std::string_view raw) {
  auto msg = util::json::decode<UserStatsMessage>(raw);
  if (!msg) {
    util::logf("lighter: user_stats parse: {}", msg.error());
    return std::nullopt;
  }
  return std::move(msg->stats);
}

AccountPayload buildAccountPayload(const config::Config& cfg, std::string_view accountID,
                                   int64_t accountIndex, std::string_view accountAddress,
                                   const UserStats& stats, double unrealizedPnL,
                                   std::vector<PositionPayload> open) {
  AccountPayload a;
  a.accountID = resolvedAccountID(accountID);
  a.venue = cfg.venue;
  a.wallet = resolvedWallet(accountAddress, accountIndex);
  // Configured as a fraction and published as a percentage: 0.005 becomes 0.5.
  a.slippagePct = 100 * cfg.marketOrderSlippage;
  a.bookDepth = cfg.bookDepth;
  a.unrealizedPnL = unrealizedPnL;
  double collateral = exchange::parseFloatOrZero(stats.collateral);
  double available = exchange::parseFloatOrZero(stats.availableBalance);
  a.equity = unrealizedPnL + collateral;
  a.balance = collateral;
  a.availableBalance = available;
  // Collateral that is not available counts as margin in use: collateral 1000 and available 750
  // give 250. A zero result is left out of the JSON, as with every omitEmpty field.
  a.marginUsed = collateral - available;
  // Summed before the move below empties `open`.
  for (const auto& p : open) a.totalFee += p.fee;
  a.positions = std::move(open);
  return a;
}

asio::awaitable<void> publishAccount(const util::Context& ctx, const config::Config& cfg,
                                     std::string_view accountID, int64_t accountIndex,
                                     std::string_view accountAddress, const UserStats& stats,
                                     double unrealizedPnL, std::vector<PositionPayload> open,
                                     bool durable, hub::EnvelopeQueue& send) {
  auto payload = buildAccountPayload(cfg, accountID, accountIndex, accountAddress, stats,
                                     unrealizedPnL, std::move(open));
  auto env = hub::newEnvelope(cfg.name, "account",
                              fmt::format("account.{}.{}", cfg.venue, payload.accountID),
                              util::json::encode(payload));
  // Only durable messages get a time to live.
  if (durable) {
    env.durable = true;
    env.ttl = cfg.accountTTLSeconds;
  }
  co_await hub::sendOrderEnv(ctx, send, std::move(env));
}

void refreshMarkPrices(PositionState& state, const std::map<std::string, int16_t>& symbolToMarket,
                       const MarketStatsTable& marketStats, WallClock::time_point now) {
  for (auto& [symbol, p] : state) {
    if (p.side == kSideFlat) continue;
    auto index = symbolToMarket.find(symbol);
    if (index == symbolToMarket.end()) continue;
    auto stats = marketStats.find(index->second);
    if (stats == marketStats.end() || !stats->second) continue;
    // Funding is refreshed before the mark check, so a position whose mark is not positive still
    // gets its funding estimate.
    applyFunding(p, *stats->second, now);
    double mark = stats->second->get();
    // The comparison is negated so that a NaN mark is skipped as well as 0 and below.
    if (!(mark > 0)) continue;
    p.markPrice = mark;
    if (p.side == kSideLong) {
      p.unrealizedPnL = (mark - p.entryPrice) * p.size;
    } else if (p.side == kSideShort) {
      // A short gains as the mark falls: entry 100, mark 95 and size 2 give (100 - 95) * 2 = 10.
      p.unrealizedPnL = (p.entryPrice - mark) * p.size;
    }
  }
}

std::vector<PositionPayload> openPositions(const PositionState& state) {
  // The state is ordered by symbol already, byte by byte.
  std::vector<PositionPayload> out;
  for (const auto& [symbol, p] : state) {
    if (p.side != kSideFlat) out.push_back(p);
  }
  return out;
}

double sumUnrealizedPnLFromState(const PositionState& state) {
  double sum = 0;
  for (const auto& [symbol, p] : state) sum += p.unrealizedPnL;
  return sum;
}

}  // namespace positions
