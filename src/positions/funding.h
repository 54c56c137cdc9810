#pragma once

// The funding estimate shown on open positions: the market's current rate, the next hourly
// funding time and the payment expected then.

#include <chrono>
#include <cstdint>
#include <string_view>

#include "exchange/book.h"
#include "positions/positions.h"

namespace positions {

using WallClock = std::chrono::system_clock;

// Fills `funding_rate`, `next_funding_time` and `next_funding_amount` of an open position from
// the market's statistics; leaves a flat or empty position, or one whose market has sent no
// funding data yet, as it is.
void applyFunding(PositionPayload& p, const exchange::MarketStatsState& stats,
                  WallClock::time_point now);

// The next whole UTC hour after `now` (a time on the hour gives the following one), in
// milliseconds since the Unix epoch.
int64_t nextHourlyFunding(WallClock::time_point now);

// The payment expected at the next funding: a long pays a positive rate (negative amount), a
// short receives it; any other side 0.
double fundingAmount(std::string_view side, double size, double price, double rate);

}  // namespace positions
