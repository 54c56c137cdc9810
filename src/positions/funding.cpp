#include "positions/funding.h"

namespace positions {

void applyFunding(PositionPayload& p, const exchange::MarketStatsState& stats,
                  WallClock::time_point now) {
  if (p.side == kSideFlat || p.size == 0) return;
  auto f = stats.getFunding();
  if (!f.has) return;
  double price = f.indexPrice > 0 ? f.indexPrice : p.markPrice;
  p.fundingRate = f.rate;
  p.nextFundingTime = nextHourlyFunding(now);
  p.nextFundingAmount = fundingAmount(p.side, p.size, price, f.rate);
}

int64_t nextHourlyFunding(WallClock::time_point now) {
  // The epoch sits on a whole hour, so flooring from it lands on whole UTC hours, before 1970 too.
  auto next = std::chrono::floor<std::chrono::hours>(now) + std::chrono::hours(1);
  return std::chrono::duration_cast<std::chrono::milliseconds>(next.time_since_epoch()).count();
}

double fundingAmount(std::string_view side, double size, double price, double rate) {
  if (side == kSideLong) return -size * price * rate;
  if (side == kSideShort) return size * price * rate;
  return 0;
}

}  // namespace positions
