#pragma once

// Routes: the hub's binding of one account to one symbol on one venue, with the hub topics that
// belong to it. The service learns them from the hub and keeps, per account, the ones that
// concern it.

#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"
#include "util/json_record.h"

namespace routes {

struct RouteTopics {
  std::string market;
  std::string order;  // base order topic of the route
  bool operator==(const RouteTopics&) const = default;
};
constexpr auto jsonRecord(const RouteTopics*) {
  using namespace util::json;
  return record("route topics", field("market", &RouteTopics::market),
                field("order", &RouteTopics::order));
}

// A route as the hub serves it. Members the service does not use are carried along so the
// record stays a faithful copy of the hub's.
struct RouteConfig {
  std::string routeID;
  std::string accountID;
  std::string symbol;
  std::string venue;
  double tickSize = 0;
  int64_t bookDepth = 0;
  double makerFeePercent = 0;
  double takerFeePercent = 0;
  int64_t sizeDecimals = 0;
  double defaultSize = 0;
  int64_t defaultTTL = 0;
  std::string defaultOrderType;
  bool defaultPostOnly = false;
  bool defaultReduceOnly = false;
  bool defaultShowPnl = false;
  bool defaultShowRaw = false;
  std::string defaultOrderMode;
  double defaultSizePercent = 0;
  double defaultExitPercent = 0;
  double defaultExitAmount = 0;
  std::string defaultExitAmountUnit;
  RouteTopics topics;
  std::map<std::string, std::string> explorerMeta;
  bool operator==(const RouteConfig&) const = default;
};
constexpr auto jsonRecord(const RouteConfig*) {
  using namespace util::json;
  using R = RouteConfig;
  return record("route", field("route_id", &R::routeID),
                field("account_id", &R::accountID, omitEmpty), field("symbol", &R::symbol),
                field("venue", &R::venue), field("tick_size", &R::tickSize),
                field("book_depth", &R::bookDepth),
                field("maker_fee_percent", &R::makerFeePercent, omitEmpty),
                field("taker_fee_percent", &R::takerFeePercent, omitEmpty),
                field("size_decimals", &R::sizeDecimals, omitEmpty),
                field("default_size", &R::defaultSize, omitEmpty),
                field("default_ttl", &R::defaultTTL, omitEmpty),
                field("default_order_type", &R::defaultOrderType, omitEmpty),
                field("default_post_only", &R::defaultPostOnly, omitEmpty),
                field("default_reduce_only", &R::defaultReduceOnly, omitEmpty),
                field("default_show_pnl", &R::defaultShowPnl, omitEmpty),
                field("default_show_raw", &R::defaultShowRaw, omitEmpty),
                field("default_order_mode", &R::defaultOrderMode, omitEmpty),
                field("default_size_percent", &R::defaultSizePercent, omitEmpty),
                field("default_exit_percent", &R::defaultExitPercent, omitEmpty),
                field("default_exit_amount", &R::defaultExitAmount, omitEmpty),
                field("default_exit_amount_unit", &R::defaultExitAmountUnit, omitEmpty),
                field("topics", &R::topics), field("explorer_meta", &R::explorerMeta, omitEmpty));
}

// One raw route record from the hub's route listing.
util::Result<RouteConfig> decodeRouteConfig(std::string_view json);

// One account's routes, keyed by route id. Readers copy the routes out and work on the copy.
class RouteSet {
 public:
  void set(const RouteConfig& route);
  void erase(const std::string& routeID);  // `delete`
  // Copies of every route, in no fixed order.
  std::vector<RouteConfig> snapshot() const;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, RouteConfig> routes_;
};

// The first route of the list whose symbol equals `symbol` exactly.
std::optional<RouteConfig> firstRouteForSymbol(const std::vector<RouteConfig>& routes,
                                               std::string_view symbol);

}  // namespace routes
