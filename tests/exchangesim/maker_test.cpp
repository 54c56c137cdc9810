// The stand-in exchange's maker, in process: what its deltas say against the book it publishes.
#include <cstdint>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "config.h"
#include "exchange.h"
#include "util/json.h"

namespace {

using Side = std::map<std::string, std::string>;  // price text -> size text

// Applies a side's levels as a client does: a zero size removes the price.
void applyLevels(Side& side, const std::string& levels) {
  auto doc = util::json::parse(levels);
  ASSERT_TRUE(doc);
  simdjson::dom::array arr;
  ASSERT_FALSE(doc->get_array().get(arr));
  for (util::json::Element level : arr) {
    std::string_view price, size;
    ASSERT_FALSE(level["price"].get_string().get(price));
    ASSERT_FALSE(level["size"].get_string().get(size));
    if (std::stod(std::string(size)) == 0) {
      side.erase(std::string(price));
    } else {
      side[std::string(price)] = size;
    }
  }
}

}  // namespace

// Step after step, with the mid walking and now and then jumping far, the first snapshot plus
// every delta is the book the exchange would now send as a snapshot, and the maker keeps its
// number of levels a side.
TEST(ExchangeSimMaker, DeltasKeepAClientOnThePublishedBook) {
  exchangesim::SimConfig cfg;
  cfg.markets.push_back({0, "ETH", 4, 2, 300000, 2000});
  cfg.makerLevels = 40;
  cfg.walkPct = 60;
  cfg.seed = 11;
  exchangesim::Exchange ex(cfg, [](const std::string&, const std::string&) {});
  int64_t now = 1'785'000'000'000'000;
  Side asks, bids;
  auto first = ex.bookSnapshot(0, now);
  applyLevels(asks, first.asks);
  applyLevels(bids, first.bids);
  int frames = 0;
  for (int step = 0; step < 400; ++step) {
    SCOPED_TRACE(step);
    now += 50'000;
    if (step % 100 == 50) {
      ASSERT_TRUE(ex.moveMid(0, step % 200 == 50 ? 301234 : 299000));
    }
    for (const auto& d : ex.makerStep(now)) {
      applyLevels(asks, d.asks);
      applyLevels(bids, d.bids);
      ++frames;
    }
    auto snap = ex.bookSnapshot(0, now);
    Side wantAsks, wantBids;
    applyLevels(wantAsks, snap.asks);
    applyLevels(wantBids, snap.bids);
    ASSERT_EQ(asks, wantAsks);
    ASSERT_EQ(bids, wantBids);
    ASSERT_EQ(asks.size(), 40u);
    ASSERT_EQ(bids.size(), 40u);
  }
  EXPECT_GT(frames, 300);  // sizes change every step
}
