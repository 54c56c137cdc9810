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
  std::string Market;
  std::string Order;  // base order topic of the route
  bool operator==(const RouteTopics&) const = default;
};
constexpr auto jsonRecord(const RouteTopics*) {
  using namespace util::json;
  return record("route topics", field("market", &RouteTopics::Market),
                field("order", &RouteTopics::Order));
}

// A route as the hub serves it. Members the service does not use are carried along so the
// record stays a faithful copy of the hub's.
struct RouteConfig {
  std::string RouteID;
  std::string AccountID;
  std::string Symbol;
  std::string Venue;
  double TickSize = 0;
  int64_t BookDepth = 0;
  double MakerFeePercent = 0;
  double TakerFeePercent = 0;
  int64_t SizeDecimals = 0;
  double DefaultSize = 0;
  int64_t DefaultTTL = 0;
  std::string DefaultOrderType;
  bool DefaultPostOnly = false;
  bool DefaultReduceOnly = false;
  bool DefaultShowPnl = false;
  bool DefaultShowRaw = false;
  std::string DefaultOrderMode;
  double DefaultSizePercent = 0;
  double DefaultExitPercent = 0;
  double DefaultExitAmount = 0;
  std::string DefaultExitAmountUnit;
  RouteTopics Topics;
  std::map<std::string, std::string> ExplorerMeta;
  bool operator==(const RouteConfig&) const = default;
};
constexpr auto jsonRecord(const RouteConfig*) {
  using namespace util::json;
  using R = RouteConfig;
  return record("route", field("route_id", &R::RouteID),
                field("account_id", &R::AccountID, omitEmpty), field("symbol", &R::Symbol),
                field("venue", &R::Venue), field("tick_size", &R::TickSize),
                field("book_depth", &R::BookDepth),
                field("maker_fee_percent", &R::MakerFeePercent, omitEmpty),
                field("taker_fee_percent", &R::TakerFeePercent, omitEmpty),
                field("size_decimals", &R::SizeDecimals, omitEmpty),
                field("default_size", &R::DefaultSize, omitEmpty),
                field("default_ttl", &R::DefaultTTL, omitEmpty),
                field("default_order_type", &R::DefaultOrderType, omitEmpty),
                field("default_post_only", &R::DefaultPostOnly, omitEmpty),
                field("default_reduce_only", &R::DefaultReduceOnly, omitEmpty),
                field("default_show_pnl", &R::DefaultShowPnl, omitEmpty),
                field("default_show_raw", &R::DefaultShowRaw, omitEmpty),
                field("default_order_mode", &R::DefaultOrderMode, omitEmpty),
                field("default_size_percent", &R::DefaultSizePercent, omitEmpty),
                field("default_exit_percent", &R::DefaultExitPercent, omitEmpty),
                field("default_exit_amount", &R::DefaultExitAmount, omitEmpty),
                field("default_exit_amount_unit", &R::DefaultExitAmountUnit, omitEmpty),
                field("topics", &R::Topics), field("explorer_meta", &R::ExplorerMeta, omitEmpty));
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
