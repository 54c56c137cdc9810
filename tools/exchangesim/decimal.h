#pragma once

// Prices, sizes and balances as scaled integers: a market's price in units of 10^-price_decimals,
// a size in units of 10^-size_decimals, money in micro-USDC (six decimals). Products are taken in
// 128 bits and scaled down by truncation toward zero, so no binary floating point is involved.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace exchangesim {

inline constexpr int kMoneyDecimals = 6;

inline __int128 pow10(int n) {
  __int128 r = 1;
  for (int i = 0; i < n; ++i) r *= 10;
  return r;
}

// "-12.3400" for (-123400, 4); no point when decimals is 0.
inline std::string formatScaled(__int128 v, int decimals) {
  bool neg = v < 0;
  unsigned __int128 a =
      neg ? static_cast<unsigned __int128>(-v) : static_cast<unsigned __int128>(v);
  std::string digits;
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(a % 10)));
    a /= 10;
  } while (a != 0);
  if (decimals > 0) {
    if (digits.size() <= static_cast<size_t>(decimals))
      digits.insert(0, static_cast<size_t>(decimals) + 1 - digits.size(), '0');
    digits.insert(digits.size() - static_cast<size_t>(decimals), 1, '.');
  }
  return neg ? "-" + digits : digits;
}

// Reads "123", "-1.5", "0.25" into units of 10^-decimals; refuses more fraction digits than
// `decimals`, anything but digits and one point, and values beyond 64 bits.
inline std::optional<int64_t> parseScaled(std::string_view text, int decimals) {
  bool neg = false;
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
    neg = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  __int128 v = 0;
  int fraction = -1;
  bool digit = false;
  for (char c : text) {
    if (c == '.') {
      if (fraction >= 0) return std::nullopt;
      fraction = 0;
      continue;
    }
    if (c < '0' || c > '9') return std::nullopt;
    digit = true;
    if (fraction >= 0 && ++fraction > decimals) {
      if (c != '0') return std::nullopt;  // trailing zeros beyond the scale are harmless
      continue;
    }
    v = v * 10 + (c - '0');
    if (v > INT64_MAX) return std::nullopt;
  }
  if (!digit) return std::nullopt;
  for (int i = fraction < 0 ? 0 : fraction; i < decimals; ++i) {
    v *= 10;
    if (v > INT64_MAX) return std::nullopt;
  }
  return static_cast<int64_t>(neg ? -v : v);
}

// A value at `from` decimals rescaled to `to` decimals, truncated toward zero.
inline __int128 rescale(__int128 v, int from, int to) {
  if (to >= from) return v * pow10(to - from);
  return v / pow10(from - to);
}

}  // namespace exchangesim
