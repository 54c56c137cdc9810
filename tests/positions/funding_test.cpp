// The funding estimate on open positions: the next whole UTC hour and who pays.
#include <chrono>

#include <gtest/gtest.h>

#include "positions/funding.h"
#include "util/json.h"

using namespace positions;
using namespace std::chrono;

namespace {

// Builds a UTC time point from a civil date via sys_days plus hour, minute and millisecond
// offsets.
WallClock::time_point at(int y, unsigned mo, unsigned d, hours h, minutes mi = {},
                         milliseconds ms = {}) {
  return sys_days{year{y} / month{mo} / day{d}} + h + mi + ms;
}

// duration_cast truncates toward zero, which lands exactly on whole-hour and whole-millisecond
// points like the ones built here.
int64_t millis(WallClock::time_point t) {
  return duration_cast<milliseconds>(t.time_since_epoch()).count();
}

}  // namespace

// The result is epoch milliseconds of the first whole hour strictly after now, so a time exactly
// on the hour gives the following hour. The 1969 case checks rounding for negative epoch times,
// landing on 0.
TEST(Funding, NextWholeUtcHour) {
  struct Case {
    const char* name;
    WallClock::time_point now;
    WallClock::time_point want;
  } cases[] = {
      {"within the hour", at(2024, 3, 5, 10h, 15min, 30s), at(2024, 3, 5, 11h)},
      {"exactly on the hour gives the next", at(2024, 3, 5, 11h), at(2024, 3, 5, 12h)},
      {"just before the hour", at(2024, 3, 5, 10h, 59min, 59999ms), at(2024, 3, 5, 11h)},
      {"across midnight", at(2024, 12, 31, 23h, 0min, 1ms), at(2025, 1, 1, 0h)},
      {"before the epoch", at(1969, 12, 31, 23h, 30min), at(1970, 1, 1, 0h)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(nextHourlyFunding(c.now), millis(c.want));
  }
  // Sub-millisecond parts of the clock do not leak in.
  EXPECT_EQ(nextHourlyFunding(at(2024, 3, 5, 10h) + nanoseconds(1)), millis(at(2024, 3, 5, 11h)));
}

// Size 2 at price 3000 and rate 0.0001 gives 2 × 3000 × 0.0001 = 0.6. Long pays a positive rate
// (negative amount) and short receives it; a negative rate reverses both. The side match is
// case-sensitive, so "Long", "flat" and "" give 0.
TEST(Funding, AmountBySide) {
  struct Case {
    const char* side;
    double rate;
    double want;
  } cases[] = {
      {"long", 0.0001, -0.6},   {"short", 0.0001, 0.6}, {"long", -0.0001, 0.6},
      {"short", -0.0001, -0.6}, {"Long", 0.0001, 0},    {"flat", 0.0001, 0},
      {"", 0.0001, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.side) + " " + std::to_string(c.rate));
    EXPECT_DOUBLE_EQ(fundingAmount(c.side, 2, 3000, c.rate), c.want);
  }
}

TEST(Funding, AppliedToAPosition) {
  auto now = at(2024, 3, 5, 10h, 15min, 30s);
  int64_t next = millis(at(2024, 3, 5, 11h));
  struct Case {
    const char* name;
    PositionPayload p;
    // When the pair is present, it is passed to setFunding before applyFunding runs.
    std::optional<std::pair<double, double>> funding;  // rate, index price; none: no data yet
    double wantRate;
    int64_t wantTime;
    double wantAmount;
  } cases[] = {
      {"long pays a positive rate",
       {.symbol = "ETH-USDC", .side = "long", .size = 2, .markPrice = 2950},
       std::pair{0.0001, 3000.0},
       0.0001,
       next,
       -0.6},
      {"short receives it",
       {.symbol = "ETH-USDC", .side = "short", .size = 2, .markPrice = 2950},
       std::pair{0.0001, 3000.0},
       0.0001,
       next,
       0.6},
      {"no index price: the mark price",
       {.symbol = "ETH-USDC", .side = "long", .size = 2, .markPrice = 2950},
       std::pair{0.0001, 0.0},
       0.0001,
       next,
       -0.59},
      {"zero rate",
       {.symbol = "ETH-USDC", .side = "short", .size = 2},
       std::pair{0.0, 3000.0},
       0,
       next,
       0},
      {"no funding data yet",
       {.symbol = "ETH-USDC", .side = "long", .size = 2},
       std::nullopt,
       0,
       0,
       0},
      {"flat",
       {.symbol = "ETH-USDC", .side = "flat", .size = 2},
       std::pair{0.0001, 3000.0},
       0,
       0,
       0},
      {"empty",
       {.symbol = "ETH-USDC", .side = "long", .size = 0},
       std::pair{0.0001, 3000.0},
       0,
       0,
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    exchange::MarketStatsState stats;
    stats.set(2900);
    if (c.funding) stats.setFunding(c.funding->first, c.funding->second);
    PositionPayload p = c.p;
    applyFunding(p, stats, now);
    EXPECT_EQ(p.fundingRate, c.wantRate);
    EXPECT_EQ(p.nextFundingTime, c.wantTime);
    EXPECT_NEAR(p.nextFundingAmount, c.wantAmount, 1e-12);
  }

  // On the wire: a zero rate leaves out the rate and the amount but not the time; no data
  // leaves all three out.
  exchange::MarketStatsState zero;
  zero.setFunding(0, 3000);
  PositionPayload p{.symbol = "ETH-USDC", .side = "short", .size = 2};
  applyFunding(p, zero, now);
  EXPECT_EQ(util::json::encode(p), R"({"symbol":"ETH-USDC","side":"short","size":2,)"
                                   R"("next_funding_time":)" +
                                       std::to_string(next) + "}");
  exchange::MarketStatsState none;
  PositionPayload q{.symbol = "ETH-USDC", .side = "short", .size = 2};
  applyFunding(q, none, now);
  EXPECT_EQ(util::json::encode(q), R"({"symbol":"ETH-USDC","side":"short","size":2})");
}
