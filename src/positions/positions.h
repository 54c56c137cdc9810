#pragma once

// Positions as the hub sees them: the exchange's position records turned into position messages,
// one per route of the account that carries the symbol. Everything here runs on the account's
// fill-listener task, which owns the position state and the fee ledger; the route set is read
// only through its snapshot.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "config/config.h"
#include "hub/events.h"
#include "routes/routes.h"
#include "util/context.h"
#include "util/json_record.h"

namespace positions {

namespace asio = boost::asio;

inline constexpr std::string_view kSideLong = "long";
inline constexpr std::string_view kSideShort = "short";
inline constexpr std::string_view kSideFlat = "flat";

// One entry of the `positions` object of the exchange's account message. Numbers are decimal
// text; text that does not read as a number counts as 0 wherever it is used.
struct AccountPosition {
  int16_t marketID = 0;  // the object's key names the market; this is not used
  int64_t sign = 0;      // negative short, positive long, 0 flat
  std::string position;  // absolute size; zero means flat
  std::string avgEntryPrice;
  std::string positionValue;
  std::string unrealizedPnl;
  std::string liquidationPrice;
  std::optional<std::string> totalFundingPaidOut;  // may be null
  std::string allocatedMargin;
};
constexpr auto jsonRecord(const AccountPosition*) {
  using namespace util::json;
  using P = AccountPosition;
  return record("account position", field("market_id", &P::marketID), field("sign", &P::sign),
                field("position", &P::position), field("avg_entry_price", &P::avgEntryPrice),
                field("position_value", &P::positionValue),
                field("unrealized_pnl", &P::unrealizedPnl),
                field("liquidation_price", &P::liquidationPrice),
                field("total_funding_paid_out", &P::totalFundingPaidOut),
                field("allocated_margin", &P::allocatedMargin));
}

// The account message's positions, keyed by market id as decimal text.
using AccountPositions = std::map<std::string, AccountPosition>;

util::Result<AccountPosition> decodeAccountPosition(std::string_view json);

// The body of a position message.
struct PositionPayload {
  std::string symbol;
  std::string side;  // kSideLong, kSideShort or kSideFlat
  double size = 0;   // absolute, in base units
  double entryPrice = 0;
  double markPrice = 0;
  double liqPrice = 0;
  double unrealizedPnL = 0;
  double margin = 0;
  double funding = 0;  // paid out on the position so far
  double fee = 0;      // the fee ledger's amount for the symbol
  double feePercent = 0;
  double fundingRate = 0;
  int64_t nextFundingTime = 0;   // milliseconds since the Unix epoch
  double nextFundingAmount = 0;  // negative: the account pays

  bool operator==(const PositionPayload&) const = default;
};
constexpr auto jsonRecord(const PositionPayload*) {
  using namespace util::json;
  using P = PositionPayload;
  return record("position payload", field("symbol", &P::symbol), field("side", &P::side),
                field("size", &P::size), field("entry_price", &P::entryPrice, omitEmpty),
                field("mark_price", &P::markPrice, omitEmpty),
                field("liq_price", &P::liqPrice, omitEmpty),
                field("unrealized_pnl", &P::unrealizedPnL, omitEmpty),
                field("margin", &P::margin, omitEmpty), field("funding", &P::funding, omitEmpty),
                field("fee", &P::fee, omitEmpty), field("fee_percent", &P::feePercent, omitEmpty),
                field("funding_rate", &P::fundingRate, omitEmpty),
                field("next_funding_time", &P::nextFundingTime, omitEmpty),
                field("next_funding_amount", &P::nextFundingAmount, omitEmpty));
}

// The fill listener's last published position of every symbol, flat ones included.
using PositionState = std::map<std::string, PositionPayload>;
// Fees paid per symbol since its position was last flat (quote units); absent counts as 0.
using FeeLedger = std::map<std::string, double>;

// A market id as the exchange keys it: base-10 text that fits a signed 16-bit integer.
std::optional<int16_t> parseMarketKey(std::string_view key);

// Publishes every non-zero record of `records` on each route of the account that carries its
// symbol, and returns the payloads published, by symbol. Records naming no configured market, or
// whose size is zero or unreadable, are skipped.
asio::awaitable<std::map<std::string, PositionPayload>> publishPositions(
    const util::Context& ctx, const config::Config& cfg, const routes::RouteSet& routeSet,
    const AccountPositions& records, const FeeLedger& ledger, hub::EnvelopeQueue& send);

// Publishes a "flat" position for the symbol and returns it for the caller's state.
asio::awaitable<PositionPayload> publishFlatPosition(const util::Context& ctx,
                                                     const config::Config& cfg,
                                                     const routes::RouteSet& routeSet,
                                                     const std::string& symbol,
                                                     hub::EnvelopeQueue& send);

// Publishes the payload once per route of the list that carries the symbol, each with that
// route's taker fee as `fee_percent`.
asio::awaitable<void> publishOnePosition(const util::Context& ctx, const config::Config& cfg,
                                         const std::vector<routes::RouteConfig>& routes,
                                         const std::string& symbol, const PositionPayload& payload,
                                         hub::EnvelopeQueue& send);

// Publishes every entry of the state again, flat ones included.
asio::awaitable<void> republishPositionState(const util::Context& ctx, const config::Config& cfg,
                                             const routes::RouteSet& routeSet,
                                             const PositionState& state, hub::EnvelopeQueue& send);

}  // namespace positions
