/*
 * Turns decimal prices and quantities into the exchange's integers by one shared
 * multiply-and-round that saturates at the int64 bounds, then checks the result against the
 * exchange's limits and words a refusal for the trader.
 */
#include "orders/scale.h"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "util/format.h"

namespace orders {

namespace {

int64_t scale(double f, double s) {
  const double product = f * s;
  // NaN becomes 0.
  if (std::isnan(product)) return 0;
  const double r = std::round(product);  // halves away from zero
  // 2^63 is the first double above the int64 range.
  if (r >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
  // -2^63 itself is exactly representable and fits, hence < rather than <=.
  if (r < -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(r);
}

}  // namespace

int64_t scaleBase(double f, double s) {
  return scale(f, s);
}
int64_t scalePrice(double f, double s) {
  return scale(f, s);
}

std::optional<std::string> checkScaledPrice(double price, double s, int64_t scaled) {
  // Zero passes.
  if (scaled >= 0 && scaled <= kMaxScaledPrice) return std::nullopt;
  return fmt::format("price {} is out of range: scaled by price_scale {} it is {}, beyond {}",
                     util::formatG(price), util::formatG(s), scaled, kMaxScaledPrice);
}

std::optional<std::string> checkScaledQty(double qty, double s, int64_t scaled, bool reduceOnly) {
  // Only a reduce-only order may scale to zero: qty 0.0004 at base_scale 1000 rounds 0.4 to 0 and
  // is refused otherwise.
  const int64_t least = reduceOnly ? 0 : 1;
  if (scaled >= least && scaled <= kMaxBaseAmount) return std::nullopt;
  return fmt::format("qty {} is out of range: scaled by base_scale {} it is {}, outside {} to {}",
                     util::formatG(qty), util::formatG(s), scaled, least, kMaxBaseAmount);
}

}  // namespace orders
