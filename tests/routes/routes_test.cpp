#include <gtest/gtest.h>

#include "routes/routes.h"

namespace {

using routes::RouteConfig;

TEST(Routes, DecodesTheHubsRecordKeepingWhatTheServiceDoesNotUse) {
  auto r = routes::decodeRouteConfig(R"({
    "route_id": "r1", "account_id": "acct", "symbol": "ETH-USDC", "venue": "lighter",
    "tick_size": 0.01, "book_depth": 25, "taker_fee_percent": 0.05, "default_ttl": 30,
    "default_post_only": true, "topics": {"market": "market.lighter.ETH-USDC",
    "order": "order.lighter.acct.ETH-USDC"}, "explorer_meta": {"k": "v"}, "unknown": [1, 2]})");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->routeID, "r1");
  EXPECT_EQ(r->takerFeePercent, 0.05);
  EXPECT_EQ(r->defaultTTL, 30);
  EXPECT_TRUE(r->defaultPostOnly);
  EXPECT_EQ(r->topics.order, "order.lighter.acct.ETH-USDC");
  EXPECT_EQ(r->explorerMeta.at("k"), "v");

  auto empty = routes::decodeRouteConfig("{}");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, RouteConfig{});
  EXPECT_FALSE(routes::decodeRouteConfig(R"({"route_id": 7})"));
  EXPECT_FALSE(routes::decodeRouteConfig("["));
}

RouteConfig route(std::string id, std::string symbol) {
  RouteConfig r;
  r.routeID = std::move(id);
  r.symbol = std::move(symbol);
  return r;
}

TEST(Routes, SetReplacesWholeRecordsAndSnapshotsAreCopies) {
  auto set = std::make_shared<routes::RouteSet>();
  set->set(route("r1", "ETH"));
  set->set(route("r1", "BTC"));
  set->set(route("r2", "ETH"));
  set->erase("absent");
  auto snap = set->snapshot();
  ASSERT_EQ(snap.size(), 2u);

  set->erase("r2");
  set->set(route("r3", "SOL"));
  EXPECT_EQ(snap.size(), 2u);  // taken before the changes
  EXPECT_EQ(set->snapshot().size(), 2u);

  auto eth = routes::firstRouteForSymbol(snap, "ETH");
  ASSERT_TRUE(eth);
  EXPECT_EQ(eth->routeID, "r2");  // r1 became BTC when it was replaced
  EXPECT_FALSE(routes::firstRouteForSymbol(snap, "eth"));
  EXPECT_FALSE(routes::firstRouteForSymbol({}, "ETH"));
}

}  // namespace
