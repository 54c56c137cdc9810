#pragma once

// The exchange's account messages as the fill listener reads them: account_all (trades,
// positions) and account_all_orders (order state). Amounts and prices are decimal texts.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "util/json_record.h"

namespace orders {

// One order's state as the exchange reports it.
struct AccountOrder {
  int64_t clientOrderIndex = 0;
  int16_t marketIndex = 0;
  bool isAsk = false;
  std::string side;
  std::string initialBaseAmount;
  std::string remainingBaseAmount;
  std::string filledBaseAmount;
  std::string filledQuoteAmount;
  std::string price;
  std::string status;
};
constexpr auto jsonRecord(const AccountOrder*) {
  using namespace util::json;
  using O = AccountOrder;
  return record("account order", field("client_order_index", &O::clientOrderIndex),
                field("market_index", &O::marketIndex), field("is_ask", &O::isAsk),
                field("side", &O::side), field("initial_base_amount", &O::initialBaseAmount),
                field("remaining_base_amount", &O::remainingBaseAmount),
                field("filled_base_amount", &O::filledBaseAmount),
                field("filled_quote_amount", &O::filledQuoteAmount), field("price", &O::price),
                field("status", &O::status));
}

// One execution of the account.
struct AccountTrade {
  int16_t marketID = 0;
  std::string size;
  std::string price;
  int64_t askClientID = 0;
  int64_t bidClientID = 0;
  int64_t askAccountID = 0;
  int64_t bidAccountID = 0;
  bool isMakerAsk = false;
  int64_t makerFee = 0;
  int64_t takerFee = 0;
};
constexpr auto jsonRecord(const AccountTrade*) {
  using namespace util::json;
  using T = AccountTrade;
  return record("account trade", field("market_id", &T::marketID), field("size", &T::size),
                field("price", &T::price), field("ask_client_id", &T::askClientID),
                field("bid_client_id", &T::bidClientID), field("ask_account_id", &T::askAccountID),
                field("bid_account_id", &T::bidAccountID), field("is_maker_ask", &T::isMakerAsk),
                field("maker_fee", &T::makerFee), field("taker_fee", &T::takerFee));
}

// `orders` comes as a list (account_all, as documented) or as an object from market id to a
// list (account_all_orders, as the live exchange sends it); either way one list in the order to
// apply, market after market.
struct OrderEntries {
  static bool read(util::json::Element e, std::vector<AccountOrder>& out);
  static void write(util::json::Writer& w, const std::vector<AccountOrder>& orders);
};

struct AccountMsg {
  std::string type;
  std::string channel;
  int64_t account = 0;
  std::vector<AccountOrder> orders;
  std::map<std::string, std::vector<AccountTrade>> trades;
  // Market id to the raw position entry; empty when the message carries no positions object.
  std::optional<std::map<std::string, std::string>> positions;
};
constexpr auto jsonRecord(const AccountMsg*) {
  using namespace util::json;
  using M = AccountMsg;
  return record("account message", field("type", &M::type), field("channel", &M::channel),
                field("account", &M::account), field<OrderEntries>("orders", &M::orders),
                field("trades", &M::trades), field("positions", &M::positions, raw));
}

}  // namespace orders
