/*
 * Plain structs mirror the JSON shapes the exchange uses for orders, positions, trades, account
 * and market statistics, and the signed tx_info of create, cancel and modify. Each struct is
 * paired with a constexpr jsonRecord overload that lists its wire keys against member pointers.
 * The pointer parameter is never read; it exists only so util::json can pick the mapping for a
 * type by overload resolution. Member defaults are the values a record carries when whoever fills
 * it leaves them untouched, and in the tx_info structs they serve as sentinels for missing keys.
 */
#pragma once

// The exchange's records as its 2026 frames and answers carry them.

#include <cstdint>
#include <string>

#include "util/json_record.h"

namespace exchangesim {

// An order in its wire form: indices, flags and times are integers, amounts and prices are decimal
// text, and each index has a text id beside it. The parent, trigger and cancel links default to
// "0" and triggerStatus to "na", so an order without such links still serialises with those
// values.
struct OrderRec {
  int64_t orderIndex = 0;
  int64_t clientOrderIndex = 0;
  std::string orderID, clientOrderID;
  int64_t marketIndex = 0;
  int64_t ownerAccountIndex = 0;
  std::string initialBaseAmount, price;
  int64_t nonce = 0;
  std::string remainingBaseAmount;
  bool isAsk = false;
  // The integer size and price sit alongside the decimal-text amounts; both forms go out under
  // separate keys.
  int64_t baseSize = 0, basePrice = 0;
  std::string filledBaseAmount, filledQuoteAmount;
  std::string side, type, timeInForce;
  bool reduceOnly = false;
  std::string triggerPrice;
  int64_t orderExpiry = 0;
  std::string status, triggerStatus = "na";
  int64_t triggerTime = 0, parentOrderIndex = 0;
  std::string parentOrderID = "0", toTriggerOrderID0 = "0", toTriggerOrderID1 = "0",
              toCancelOrderID0 = "0";
  std::string integratorFeeCollectorIndex, integratorTakerFee, integratorMakerFee;
  int64_t orderFlags = 0, blockHeight = 0, timestamp = 0, createdAt = 0, updatedAt = 0,
          transactionTime = 0;
};
// Keys are the snake_case wire names. The record name "order" and this list are the only places
// that decide how an OrderRec appears in frames and answers, so renaming a key here changes the
// output.
constexpr auto jsonRecord(const OrderRec*) {
  using namespace util::json;
  using O = OrderRec;
  return record("order", field("order_index", &O::orderIndex),
                field("client_order_index", &O::clientOrderIndex), field("order_id", &O::orderID),
                field("client_order_id", &O::clientOrderID), field("market_index", &O::marketIndex),
                field("owner_account_index", &O::ownerAccountIndex),
                field("initial_base_amount", &O::initialBaseAmount), field("price", &O::price),
                field("nonce", &O::nonce), field("remaining_base_amount", &O::remainingBaseAmount),
                field("is_ask", &O::isAsk), field("base_size", &O::baseSize),
                field("base_price", &O::basePrice),
                field("filled_base_amount", &O::filledBaseAmount),
                field("filled_quote_amount", &O::filledQuoteAmount), field("side", &O::side),
                field("type", &O::type), field("time_in_force", &O::timeInForce),
                field("reduce_only", &O::reduceOnly), field("trigger_price", &O::triggerPrice),
                field("order_expiry", &O::orderExpiry), field("status", &O::status),
                field("trigger_status", &O::triggerStatus), field("trigger_time", &O::triggerTime),
                field("parent_order_index", &O::parentOrderIndex),
                field("parent_order_id", &O::parentOrderID),
                field("to_trigger_order_id_0", &O::toTriggerOrderID0),
                field("to_trigger_order_id_1", &O::toTriggerOrderID1),
                field("to_cancel_order_id_0", &O::toCancelOrderID0),
                field("integrator_fee_collector_index", &O::integratorFeeCollectorIndex),
                field("integrator_taker_fee", &O::integratorTakerFee),
                field("integrator_maker_fee", &O::integratorMakerFee),
                field("order_flags", &O::orderFlags), field("block_height", &O::blockHeight),
                field("timestamp", &O::timestamp), field("created_at", &O::createdAt),
                field("updated_at", &O::updatedAt), field("transaction_time", &O::transactionTime));
}

// A position in its wire form. sign defaults to 1, liquidationPrice to "0" and allocatedMargin to
// "0.000000"; those are the texts sent when nothing sets them.
struct PositionRec {
  int64_t marketID = 0;
  std::string symbol, initialMarginFraction;
  int64_t openOrderCount = 0, pendingOrderCount = 0, positionTiedOrderCount = 0;
  int64_t sign = 1;
  std::string position, avgEntryPrice, positionValue, unrealizedPnl, realizedPnl,
      liquidationPrice = "0";
  int64_t marginMode = 0;
  std::string allocatedMargin = "0.000000";
};
// Maps every PositionRec member to its key under the record name "position".
constexpr auto jsonRecord(const PositionRec*) {
  using namespace util::json;
  using P = PositionRec;
  return record(
      "position", field("market_id", &P::marketID), field("symbol", &P::symbol),
      field("initial_margin_fraction", &P::initialMarginFraction),
      field("open_order_count", &P::openOrderCount),
      field("pending_order_count", &P::pendingOrderCount),
      field("position_tied_order_count", &P::positionTiedOrderCount), field("sign", &P::sign),
      field("position", &P::position), field("avg_entry_price", &P::avgEntryPrice),
      field("position_value", &P::positionValue), field("unrealized_pnl", &P::unrealizedPnl),
      field("realized_pnl", &P::realizedPnl), field("liquidation_price", &P::liquidationPrice),
      field("margin_mode", &P::marginMode), field("allocated_margin", &P::allocatedMargin));
}

// A trade in its wire form. The trade, ask, bid and client ids each appear twice, as an integer
// and as text, and both forms are serialised. type defaults to "trade".
struct TradeRec {
  int64_t tradeID = 0;
  std::string tradeIDStr, txHash, type = "trade";
  int64_t marketID = 0;
  std::string size, price, usdAmount;
  int64_t askID = 0;
  std::string askIDStr;
  int64_t bidID = 0;
  std::string bidIDStr;
  int64_t askClientID = 0;
  std::string askClientIDStr;
  int64_t bidClientID = 0;
  std::string bidClientIDStr;
  int64_t askAccountID = 0, bidAccountID = 0;
  bool isMakerAsk = false;
  int64_t blockHeight = 0, timestamp = 0;
  int64_t takerFee = 0;
  std::string takerPositionSizeBefore, takerEntryQuoteBefore;
  int64_t takerInitialMarginFractionBefore = 0;
  bool takerPositionSignChanged = false;
  int64_t makerFee = 0;
  std::string makerPositionSizeBefore, makerEntryQuoteBefore;
  int64_t makerInitialMarginFractionBefore = 0;
  bool makerPositionSignChanged = false;
  int64_t transactionTime = 0;
};
// Only the two fee fields and the two sign-changed flags carry omitEmpty; every other trade field
// is listed without it.
constexpr auto jsonRecord(const TradeRec*) {
  using namespace util::json;
  using T = TradeRec;
  return record(
      "trade", field("trade_id", &T::tradeID), field("trade_id_str", &T::tradeIDStr),
      field("tx_hash", &T::txHash), field("type", &T::type), field("market_id", &T::marketID),
      field("size", &T::size), field("price", &T::price), field("usd_amount", &T::usdAmount),
      field("ask_id", &T::askID), field("ask_id_str", &T::askIDStr), field("bid_id", &T::bidID),
      field("bid_id_str", &T::bidIDStr), field("ask_client_id", &T::askClientID),
      field("ask_client_id_str", &T::askClientIDStr), field("bid_client_id", &T::bidClientID),
      field("bid_client_id_str", &T::bidClientIDStr), field("ask_account_id", &T::askAccountID),
      field("bid_account_id", &T::bidAccountID), field("is_maker_ask", &T::isMakerAsk),
      field("block_height", &T::blockHeight), field("timestamp", &T::timestamp),
      field("taker_fee", &T::takerFee, omitEmpty),
      field("taker_position_size_before", &T::takerPositionSizeBefore),
      field("taker_entry_quote_before", &T::takerEntryQuoteBefore),
      field("taker_initial_margin_fraction_before", &T::takerInitialMarginFractionBefore),
      field("taker_position_sign_changed", &T::takerPositionSignChanged, omitEmpty),
      field("maker_fee", &T::makerFee, omitEmpty),
      field("maker_position_size_before", &T::makerPositionSizeBefore),
      field("maker_entry_quote_before", &T::makerEntryQuoteBefore),
      field("maker_initial_margin_fraction_before", &T::makerInitialMarginFractionBefore),
      field("maker_position_sign_changed", &T::makerPositionSignChanged, omitEmpty),
      field("transaction_time", &T::transactionTime));
}

// Six account figures as decimal text. Only buyingPower has a default, "0"; the others are empty
// until set.
struct StatsSet {
  std::string collateral, portfolioValue, leverage, availableBalance, marginUsage,
      buyingPower = "0";
};
// Serialised under the record name "stats"; UserStatsRec nests two of these.
constexpr auto jsonRecord(const StatsSet*) {
  using namespace util::json;
  using S = StatsSet;
  return record("stats", field("collateral", &S::collateral),
                field("portfolio_value", &S::portfolioValue), field("leverage", &S::leverage),
                field("available_balance", &S::availableBalance),
                field("margin_usage", &S::marginUsage), field("buying_power", &S::buyingPower));
}

// Repeats StatsSet's six figures at the top level and adds a cross and a total StatsSet, plus the
// integer trading mode.
struct UserStatsRec {
  int64_t accountTradingMode = 0;
  std::string collateral, portfolioValue, leverage, availableBalance, marginUsage,
      buyingPower = "0";
  StatsSet crossStats, totalStats;
};
// The top-level keys are listed alphabetically rather than in declaration order, followed by the
// two nested sets.
constexpr auto jsonRecord(const UserStatsRec*) {
  using namespace util::json;
  using S = UserStatsRec;
  return record("user_stats", field("account_trading_mode", &S::accountTradingMode),
                field("available_balance", &S::availableBalance),
                field("buying_power", &S::buyingPower), field("collateral", &S::collateral),
                field("leverage", &S::leverage), field("margin_usage", &S::marginUsage),
                field("portfolio_value", &S::portfolioValue), field("cross_stats", &S::crossStats),
                field("total_stats", &S::totalStats));
}

// Market statistics: daily volumes and price moves are doubles, while prices, rates and open
// interest are decimal text. The funding clamps and openInterestLimit carry fixed text defaults.
struct MarketStatsRec {
  std::string baseInterestRate, currentFundingRate;
  double dailyBaseTokenVolume = 0, dailyPriceChange = 0, dailyPriceHigh = 0, dailyPriceLow = 0,
         dailyQuoteTokenVolume = 0;
  std::string fundingClampBig = "4.0000", fundingClampSmall = "0.0500", fundingRate;
  int64_t fundingTimestamp = 0;
  std::string indexPrice, lastTradePrice, markPrice;
  int64_t marketID = 0;
  std::string midPrice, openInterest, openInterestLimit = "72057594037927936.000000", symbol;
};
// Maps the market statistics to their keys under the record name "market_stats", in alphabetical
// key order.
constexpr auto jsonRecord(const MarketStatsRec*) {
  using namespace util::json;
  using M = MarketStatsRec;
  return record(
      "market_stats", field("base_interest_rate", &M::baseInterestRate),
      field("current_funding_rate", &M::currentFundingRate),
      field("daily_base_token_volume", &M::dailyBaseTokenVolume),
      field("daily_price_change", &M::dailyPriceChange),
      field("daily_price_high", &M::dailyPriceHigh), field("daily_price_low", &M::dailyPriceLow),
      field("daily_quote_token_volume", &M::dailyQuoteTokenVolume),
      field("funding_clamp_big", &M::fundingClampBig),
      field("funding_clamp_small", &M::fundingClampSmall), field("funding_rate", &M::fundingRate),
      field("funding_timestamp", &M::fundingTimestamp), field("index_price", &M::indexPrice),
      field("last_trade_price", &M::lastTradePrice), field("mark_price", &M::markPrice),
      field("market_id", &M::marketID), field("mid_price", &M::midPrice),
      field("open_interest", &M::openInterest), field("open_interest_limit", &M::openInterestLimit),
      field("symbol", &M::symbol));
}

// The signed transactions as `tx_info` carries them. Keys that are missing keep the sentinel,
// which the checks then refuse.
struct CreateOrderInfo {
  // Every index and amount starts at a sentinel (-2 for the account, -1 for the rest), so an
  // absent key stays visibly absent. triggerPrice alone defaults to 0, so leaving it out is not
  // marked by a sentinel.
  int64_t accountIndex = -2, apiKeyIndex = -1, marketIndex = -1, clientOrderIndex = -1,
          baseAmount = -1, price = -1, isAsk = -1, type = -1, timeInForce = -1, reduceOnly = -1,
          triggerPrice = 0, orderExpiry = -1, expiredAt = -1, nonce = -1;
  std::string sig;
};
// Keys use the capitalised names of tx_info. Sig is read as text, and every other member as an
// integer.
constexpr auto jsonRecord(const CreateOrderInfo*) {
  using namespace util::json;
  using C = CreateOrderInfo;
  return record(
      "tx_info", field("AccountIndex", &C::accountIndex), field("ApiKeyIndex", &C::apiKeyIndex),
      field("MarketIndex", &C::marketIndex), field("ClientOrderIndex", &C::clientOrderIndex),
      field("BaseAmount", &C::baseAmount), field("Price", &C::price), field("IsAsk", &C::isAsk),
      field("Type", &C::type), field("TimeInForce", &C::timeInForce),
      field("ReduceOnly", &C::reduceOnly), field("TriggerPrice", &C::triggerPrice),
      field("OrderExpiry", &C::orderExpiry), field("ExpiredAt", &C::expiredAt),
      field("Nonce", &C::nonce), field("Sig", &C::sig));
}

// Cancel and modify share one shape; cancel leaves the size and price fields out.
struct IndexTxInfo {
  // Uses the same sentinels as CreateOrderInfo. Since a cancel leaves out BaseAmount and Price,
  // both stay at -1 for a cancel.
  int64_t accountIndex = -2, apiKeyIndex = -1, marketIndex = -1, index = -1, baseAmount = -1,
          price = -1, triggerPrice = 0, expiredAt = -1, nonce = -1;
  std::string sig;
};
// Shared by cancel and modify; every key is optional at the parse level and is judged by the
// checks that read the struct.
constexpr auto jsonRecord(const IndexTxInfo*) {
  using namespace util::json;
  using C = IndexTxInfo;
  return record("tx_info", field("AccountIndex", &C::accountIndex),
                field("ApiKeyIndex", &C::apiKeyIndex), field("MarketIndex", &C::marketIndex),
                field("Index", &C::index), field("BaseAmount", &C::baseAmount),
                field("Price", &C::price), field("TriggerPrice", &C::triggerPrice),
                field("ExpiredAt", &C::expiredAt), field("Nonce", &C::nonce),
                field("Sig", &C::sig));
}

}  // namespace exchangesim
