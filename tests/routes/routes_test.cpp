/*
 * Checks the route record layer. decodeRouteConfig is run on a full hub record, on an empty object
 * and on bad input. RouteSet replaces records by route id, ignores unknown erases, and hands out
 * snapshots that later changes leave untouched. applyRouteListing merges a listing into existing
 * per-account sets, keeping only this venue's routes for accounts that have a set.
 */
#include <gtest/gtest.h>

#include "routes/routes.h"
#include "routes/seed.h"
#include "util/log.h"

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

  // An empty object decodes to a default record. A field of the wrong type, or malformed JSON,
  // makes decoding fail.
  auto empty = routes::decodeRouteConfig("{}");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, RouteConfig{});
  EXPECT_FALSE(routes::decodeRouteConfig(R"({"route_id": 7})"));
  EXPECT_FALSE(routes::decodeRouteConfig("["));
}

// Sets only id and symbol. The listing tests add account and venue on top of it through listed.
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
  // Taken after r1 was replaced and the erase of an unknown id, so it holds r1 and r2.
  auto snap = set->snapshot();
  ASSERT_EQ(snap.size(), 2u);

  set->erase("r2");
  set->set(route("r3", "SOL"));
  EXPECT_EQ(snap.size(), 2u);  // taken before the changes
  EXPECT_EQ(set->snapshot().size(), 2u);

  // The symbol must match exactly, case included, and an empty list gives no route.
  auto eth = routes::firstRouteForSymbol(snap, "ETH");
  ASSERT_TRUE(eth);
  EXPECT_EQ(eth->routeID, "r2");  // r1 became BTC when it was replaced
  EXPECT_FALSE(routes::firstRouteForSymbol(snap, "eth"));
  EXPECT_FALSE(routes::firstRouteForSymbol({}, "ETH"));
}

}  // namespace

namespace seeding {

RouteConfig listed(std::string id, std::string account, std::string venue, std::string symbol) {
  RouteConfig r = route(std::move(id), std::move(symbol));
  r.accountID = std::move(account);
  r.venue = std::move(venue);
  return r;
}

TEST(RouteSeed, KeepsThisVenuesRoutesOfKnownAccountsAndTheLaterOfTwoRecords) {
  // The set under the empty account id is the one that receives routes carrying no account id.
  routes::RouteSets sets{{"a", std::make_shared<routes::RouteSet>()},
                         {"", std::make_shared<routes::RouteSet>()}};
  sets["a"]->set(listed("old", "a", "lighter", "SOL"));  // not listed: stays
  std::vector<std::string> lines;
  util::setLogObserver([&](std::string_view l) { lines.emplace_back(l); });
  // The venue comparison is exact, so "Lighter" is dropped. r1 is seeded twice and logged each
  // time, with the second record replacing the first. "old" is absent from the listing and is
  // kept, because a listing only adds and replaces.
  routes::applyRouteListing(
      {listed("r1", "a", "lighter", "ETH"), listed("r2", "a", "Lighter", "ETH"),  // another venue
       listed("r3", "zz", "lighter", "ETH"),  // an account not run here
       listed("r4", "", "lighter", "BTC"),    // no account id
       listed("r1", "a", "lighter", "BTC")},  // replaces the first r1
      "lighter", sets);
  util::setLogObserver({});

  auto a = sets["a"]->snapshot();
  ASSERT_EQ(a.size(), 2u);
  // "old" keeps its first place, and the r1 record that follows now holds BTC.
  EXPECT_EQ(a[0].routeID, "old");
  EXPECT_EQ(a[1].symbol, "BTC");
  auto blank = sets[""]->snapshot();
  ASSERT_EQ(blank.size(), 1u);
  EXPECT_EQ(blank[0].routeID, "r4");
  EXPECT_EQ(lines, (std::vector<std::string>{"positions: seeded route r1 → account a",
                                             "positions: seeded route r4 → account ",
                                             "positions: seeded route r1 → account a"}));
}

}  // namespace seeding
