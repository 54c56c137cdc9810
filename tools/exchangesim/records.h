#pragma once

// The exchange's records as its 2026 frames and answers carry them.

#include <cstdint>
#include <string>

#include "util/json_record.h"

namespace exchangesim {

struct OrderRec {
  int64_t order_index = 0;
  int64_t client_order_index = 0;
  std::string order_id, client_order_id;
  int64_t market_index = 0;
  int64_t owner_account_index = 0;
  std::string initial_base_amount, price;
  int64_t nonce = 0;
  std::string remaining_base_amount;
  bool is_ask = false;
  int64_t base_size = 0, base_price = 0;
  std::string filled_base_amount, filled_quote_amount;
  std::string side, type, time_in_force;
  bool reduce_only = false;
  std::string trigger_price;
  int64_t order_expiry = 0;
  std::string status, trigger_status = "na";
  int64_t trigger_time = 0, parent_order_index = 0;
  std::string parent_order_id = "0", to_trigger_order_id_0 = "0", to_trigger_order_id_1 = "0",
              to_cancel_order_id_0 = "0";
  std::string integrator_fee_collector_index, integrator_taker_fee, integrator_maker_fee;
  int64_t order_flags = 0, block_height = 0, timestamp = 0, created_at = 0, updated_at = 0,
          transaction_time = 0;
};
constexpr auto jsonRecord(const OrderRec*) {
  using namespace util::json;
  using O = OrderRec;
  return record(
      "order", field("order_index", &O::order_index),
      field("client_order_index", &O::client_order_index), field("order_id", &O::order_id),
      field("client_order_id", &O::client_order_id), field("market_index", &O::market_index),
      field("owner_account_index", &O::owner_account_index),
      field("initial_base_amount", &O::initial_base_amount), field("price", &O::price),
      field("nonce", &O::nonce), field("remaining_base_amount", &O::remaining_base_amount),
      field("is_ask", &O::is_ask), field("base_size", &O::base_size),
      field("base_price", &O::base_price), field("filled_base_amount", &O::filled_base_amount),
      field("filled_quote_amount", &O::filled_quote_amount), field("side", &O::side),
      field("type", &O::type), field("time_in_force", &O::time_in_force),
      field("reduce_only", &O::reduce_only), field("trigger_price", &O::trigger_price),
      field("order_expiry", &O::order_expiry), field("status", &O::status),
      field("trigger_status", &O::trigger_status), field("trigger_time", &O::trigger_time),
      field("parent_order_index", &O::parent_order_index),
      field("parent_order_id", &O::parent_order_id),
      field("to_trigger_order_id_0", &O::to_trigger_order_id_0),
      field("to_trigger_order_id_1", &O::to_trigger_order_id_1),
      field("to_cancel_order_id_0", &O::to_cancel_order_id_0),
      field("integrator_fee_collector_index", &O::integrator_fee_collector_index),
      field("integrator_taker_fee", &O::integrator_taker_fee),
      field("integrator_maker_fee", &O::integrator_maker_fee),
      field("order_flags", &O::order_flags), field("block_height", &O::block_height),
      field("timestamp", &O::timestamp), field("created_at", &O::created_at),
      field("updated_at", &O::updated_at), field("transaction_time", &O::transaction_time));
}

struct PositionRec {
  int64_t market_id = 0;
  std::string symbol, initial_margin_fraction;
  int64_t open_order_count = 0, pending_order_count = 0, position_tied_order_count = 0;
  int64_t sign = 1;
  std::string position, avg_entry_price, position_value, unrealized_pnl, realized_pnl,
      liquidation_price = "0";
  int64_t margin_mode = 0;
  std::string allocated_margin = "0.000000";
};
constexpr auto jsonRecord(const PositionRec*) {
  using namespace util::json;
  using P = PositionRec;
  return record(
      "position", field("market_id", &P::market_id), field("symbol", &P::symbol),
      field("initial_margin_fraction", &P::initial_margin_fraction),
      field("open_order_count", &P::open_order_count),
      field("pending_order_count", &P::pending_order_count),
      field("position_tied_order_count", &P::position_tied_order_count), field("sign", &P::sign),
      field("position", &P::position), field("avg_entry_price", &P::avg_entry_price),
      field("position_value", &P::position_value), field("unrealized_pnl", &P::unrealized_pnl),
      field("realized_pnl", &P::realized_pnl), field("liquidation_price", &P::liquidation_price),
      field("margin_mode", &P::margin_mode), field("allocated_margin", &P::allocated_margin));
}

struct TradeRec {
  int64_t trade_id = 0;
  std::string trade_id_str, tx_hash, type = "trade";
  int64_t market_id = 0;
  std::string size, price, usd_amount;
  int64_t ask_id = 0;
  std::string ask_id_str;
  int64_t bid_id = 0;
  std::string bid_id_str;
  int64_t ask_client_id = 0;
  std::string ask_client_id_str;
  int64_t bid_client_id = 0;
  std::string bid_client_id_str;
  int64_t ask_account_id = 0, bid_account_id = 0;
  bool is_maker_ask = false;
  int64_t block_height = 0, timestamp = 0;
  int64_t taker_fee = 0;
  std::string taker_position_size_before, taker_entry_quote_before;
  int64_t taker_initial_margin_fraction_before = 0;
  bool taker_position_sign_changed = false;
  int64_t maker_fee = 0;
  std::string maker_position_size_before, maker_entry_quote_before;
  int64_t maker_initial_margin_fraction_before = 0;
  bool maker_position_sign_changed = false;
  int64_t transaction_time = 0;
};
constexpr auto jsonRecord(const TradeRec*) {
  using namespace util::json;
  using T = TradeRec;
  return record(
      "trade", field("trade_id", &T::trade_id), field("trade_id_str", &T::trade_id_str),
      field("tx_hash", &T::tx_hash), field("type", &T::type), field("market_id", &T::market_id),
      field("size", &T::size), field("price", &T::price), field("usd_amount", &T::usd_amount),
      field("ask_id", &T::ask_id), field("ask_id_str", &T::ask_id_str), field("bid_id", &T::bid_id),
      field("bid_id_str", &T::bid_id_str), field("ask_client_id", &T::ask_client_id),
      field("ask_client_id_str", &T::ask_client_id_str), field("bid_client_id", &T::bid_client_id),
      field("bid_client_id_str", &T::bid_client_id_str),
      field("ask_account_id", &T::ask_account_id), field("bid_account_id", &T::bid_account_id),
      field("is_maker_ask", &T::is_maker_ask), field("block_height", &T::block_height),
      field("timestamp", &T::timestamp), field("taker_fee", &T::taker_fee, omitEmpty),
      field("taker_position_size_before", &T::taker_position_size_before),
      field("taker_entry_quote_before", &T::taker_entry_quote_before),
      field("taker_initial_margin_fraction_before", &T::taker_initial_margin_fraction_before),
      field("taker_position_sign_changed", &T::taker_position_sign_changed, omitEmpty),
      field("maker_fee", &T::maker_fee, omitEmpty),
      field("maker_position_size_before", &T::maker_position_size_before),
      field("maker_entry_quote_before", &T::maker_entry_quote_before),
      field("maker_initial_margin_fraction_before", &T::maker_initial_margin_fraction_before),
      field("maker_position_sign_changed", &T::maker_position_sign_changed, omitEmpty),
      field("transaction_time", &T::transaction_time));
}

struct StatsSet {
  std::string collateral, portfolio_value, leverage, available_balance, margin_usage,
      buying_power = "0";
};
constexpr auto jsonRecord(const StatsSet*) {
  using namespace util::json;
  using S = StatsSet;
  return record("stats", field("collateral", &S::collateral),
                field("portfolio_value", &S::portfolio_value), field("leverage", &S::leverage),
                field("available_balance", &S::available_balance),
                field("margin_usage", &S::margin_usage), field("buying_power", &S::buying_power));
}

struct UserStatsRec {
  int64_t account_trading_mode = 0;
  std::string collateral, portfolio_value, leverage, available_balance, margin_usage,
      buying_power = "0";
  StatsSet cross_stats, total_stats;
};
constexpr auto jsonRecord(const UserStatsRec*) {
  using namespace util::json;
  using S = UserStatsRec;
  return record("user_stats", field("account_trading_mode", &S::account_trading_mode),
                field("available_balance", &S::available_balance),
                field("buying_power", &S::buying_power), field("collateral", &S::collateral),
                field("leverage", &S::leverage), field("margin_usage", &S::margin_usage),
                field("portfolio_value", &S::portfolio_value),
                field("cross_stats", &S::cross_stats), field("total_stats", &S::total_stats));
}

struct MarketStatsRec {
  std::string base_interest_rate, current_funding_rate;
  double daily_base_token_volume = 0, daily_price_change = 0, daily_price_high = 0,
         daily_price_low = 0, daily_quote_token_volume = 0;
  std::string funding_clamp_big = "4.0000", funding_clamp_small = "0.0500", funding_rate;
  int64_t funding_timestamp = 0;
  std::string index_price, last_trade_price, mark_price;
  int64_t market_id = 0;
  std::string mid_price, open_interest, open_interest_limit = "72057594037927936.000000", symbol;
};
constexpr auto jsonRecord(const MarketStatsRec*) {
  using namespace util::json;
  using M = MarketStatsRec;
  return record(
      "market_stats", field("base_interest_rate", &M::base_interest_rate),
      field("current_funding_rate", &M::current_funding_rate),
      field("daily_base_token_volume", &M::daily_base_token_volume),
      field("daily_price_change", &M::daily_price_change),
      field("daily_price_high", &M::daily_price_high),
      field("daily_price_low", &M::daily_price_low),
      field("daily_quote_token_volume", &M::daily_quote_token_volume),
      field("funding_clamp_big", &M::funding_clamp_big),
      field("funding_clamp_small", &M::funding_clamp_small),
      field("funding_rate", &M::funding_rate), field("funding_timestamp", &M::funding_timestamp),
      field("index_price", &M::index_price), field("last_trade_price", &M::last_trade_price),
      field("mark_price", &M::mark_price), field("market_id", &M::market_id),
      field("mid_price", &M::mid_price), field("open_interest", &M::open_interest),
      field("open_interest_limit", &M::open_interest_limit), field("symbol", &M::symbol));
}

// The signed transactions as `tx_info` carries them. Keys that are missing keep the sentinel,
// which the checks then refuse.
struct CreateOrderInfo {
  int64_t AccountIndex = -2, ApiKeyIndex = -1, MarketIndex = -1, ClientOrderIndex = -1,
          BaseAmount = -1, Price = -1, IsAsk = -1, Type = -1, TimeInForce = -1, ReduceOnly = -1,
          TriggerPrice = 0, OrderExpiry = -1, ExpiredAt = -1, Nonce = -1;
  std::string Sig;
};
constexpr auto jsonRecord(const CreateOrderInfo*) {
  using namespace util::json;
  using C = CreateOrderInfo;
  return record(
      "tx_info", field("AccountIndex", &C::AccountIndex), field("ApiKeyIndex", &C::ApiKeyIndex),
      field("MarketIndex", &C::MarketIndex), field("ClientOrderIndex", &C::ClientOrderIndex),
      field("BaseAmount", &C::BaseAmount), field("Price", &C::Price), field("IsAsk", &C::IsAsk),
      field("Type", &C::Type), field("TimeInForce", &C::TimeInForce),
      field("ReduceOnly", &C::ReduceOnly), field("TriggerPrice", &C::TriggerPrice),
      field("OrderExpiry", &C::OrderExpiry), field("ExpiredAt", &C::ExpiredAt),
      field("Nonce", &C::Nonce), field("Sig", &C::Sig));
}

// Cancel and modify share one shape; cancel leaves the size and price fields out.
struct IndexTxInfo {
  int64_t AccountIndex = -2, ApiKeyIndex = -1, MarketIndex = -1, Index = -1, BaseAmount = -1,
          Price = -1, TriggerPrice = 0, ExpiredAt = -1, Nonce = -1;
  std::string Sig;
};
constexpr auto jsonRecord(const IndexTxInfo*) {
  using namespace util::json;
  using C = IndexTxInfo;
  return record("tx_info", field("AccountIndex", &C::AccountIndex),
                field("ApiKeyIndex", &C::ApiKeyIndex), field("MarketIndex", &C::MarketIndex),
                field("Index", &C::Index), field("BaseAmount", &C::BaseAmount),
                field("Price", &C::Price), field("TriggerPrice", &C::TriggerPrice),
                field("ExpiredAt", &C::ExpiredAt), field("Nonce", &C::Nonce),
                field("Sig", &C::Sig));
}

}  // namespace exchangesim
