#pragma once

// Decimal prices and quantities to the exchange's integers.

#include <cstdint>
#include <optional>
#include <string>

namespace orders {

// The exchange's bounds on scaled values: prices travel as 32-bit unsigned integers, base
// amounts as 48-bit ones.
inline constexpr int64_t kMaxScaledPrice = 4294967295;
inline constexpr int64_t kMaxBaseAmount = (int64_t{1} << 48) - 1;

// f × scale in double precision, rounded half away from zero. The product is taken exactly as
// the multiplication gives it: 1.005 × 100 is 100.49999999999999 and becomes 100. A product
// that is not a number or does not fit in 64 bits saturates at the nearer bound, so range
// checks downstream still see it as out of range.
int64_t scaleBase(double f, double scale);
int64_t scalePrice(double f, double scale);

// Range checks that keep a value the exchange cannot take from being signed. Each returns the
// reason for the trader, or nothing when the value is fine.
std::optional<std::string> checkScaledPrice(double price, double scale, int64_t scaled);
std::optional<std::string> checkScaledQty(double qty, double scale, int64_t scaled,
                                          bool reduceOnly);

}  // namespace orders
