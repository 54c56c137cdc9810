#include "signing/scalar.h"

namespace signing::scalar {

namespace {

using u128 = unsigned __int128;

constexpr uint64_t kN0Inv = 0xd78bef72057b7bdfull;  // -n^-1 mod 2^64
// 2^640 mod n
constexpr Scalar kR2{{0xa01001dce33dc739ull, 0x6c3228d33f62accfull, 0xd1d796cc91cf8525ull,
                      0xaadfff5d1574c1d8ull, 0x4aca13b28ca251f5ull}};

inline uint64_t mask(uint64_t bit) {
  return -bit;
}

// r = a - b over the five words; returns the final borrow (0 or 1).
inline uint64_t subWords(std::array<uint64_t, 5>& r, const std::array<uint64_t, 5>& a,
                         const std::array<uint64_t, 5>& b) {
  uint64_t borrow = 0;
  for (int i = 0; i < 5; ++i) {
    u128 d = static_cast<u128>(a[i]) - b[i] - borrow;
    r[i] = static_cast<uint64_t>(d);
    borrow = static_cast<uint64_t>(d >> 64) & 1;
  }
  return borrow;
}

// r = a + (b & m); returns the carry.
inline uint64_t addMasked(std::array<uint64_t, 5>& r, const std::array<uint64_t, 5>& a,
                          const std::array<uint64_t, 5>& b, uint64_t m) {
  uint64_t carry = 0;
  for (int i = 0; i < 5; ++i) {
    u128 s = static_cast<u128>(a[i]) + (b[i] & m) + carry;
    r[i] = static_cast<uint64_t>(s);
    carry = static_cast<uint64_t>(s >> 64);
  }
  return carry;
}

// Subtracts n when the value (with an extra top bit) is at least n.
inline std::array<uint64_t, 5> condSubN(const std::array<uint64_t, 5>& a, uint64_t top) {
  std::array<uint64_t, 5> d;
  uint64_t borrow = subWords(d, a, kN.w);
  // Keep a - n unless it went negative without a top bit to absorb it.
  uint64_t keep = mask(borrow & (top ^ 1));
  std::array<uint64_t, 5> r;
  for (int i = 0; i < 5; ++i) r[i] = (a[i] & keep) | (d[i] & ~keep);
  return r;
}

}  // namespace

bool geN(const std::array<uint64_t, 5>& w) {
  std::array<uint64_t, 5> d;
  return subWords(d, w, kN.w) == 0;
}

Scalar fromWordsReduce(const std::array<uint64_t, 5>& w) {
  // 2^320 < 3n, so two conditional subtractions reach [0, n).
  return Scalar{condSubN(condSubN(w, 0), 0)};
}

std::array<uint64_t, 5> wordsFromBytes(std::span<const uint8_t, 40> bytes) {
  std::array<uint64_t, 5> w{};
  for (int i = 0; i < 5; ++i) {
    uint64_t v = 0;
    for (int j = 7; j >= 0; --j) v = (v << 8) | bytes[8 * i + j];
    w[i] = v;
  }
  return w;
}

Scalar fromBytesReduce(std::span<const uint8_t, 40> bytes) {
  return fromWordsReduce(wordsFromBytes(bytes));
}

std::optional<Scalar> fromBytesCanonical(std::span<const uint8_t, 40> bytes) {
  auto w = wordsFromBytes(bytes);
  if (geN(w)) return std::nullopt;
  return Scalar{w};
}

Scalar fromWideBytes(std::span<const uint8_t, 64> bytes) {
  // lo + 2^320 * hi = (lo mod n) + montMul(hi, 2^640) (mod n)
  Scalar lo = fromBytesReduce(bytes.first<40>());
  Scalar hi{};
  for (int i = 0; i < 3; ++i) {
    uint64_t v = 0;
    for (int j = 7; j >= 0; --j) v = (v << 8) | bytes[40 + 8 * i + j];
    hi.w[i] = v;
  }
  return add(lo, montMul(hi, kR2));
}

Bytes toBytes(const Scalar& a) {
  Bytes out;
  for (int i = 0; i < 5; ++i) {
    for (int j = 0; j < 8; ++j) out[8 * i + j] = static_cast<uint8_t>(a.w[i] >> (8 * j));
  }
  return out;
}

Scalar add(const Scalar& a, const Scalar& b) {
  // a + b < 2n < 2^320, so no carry leaves the fifth word.
  std::array<uint64_t, 5> s;
  addMasked(s, a.w, b.w, ~0ull);
  return Scalar{condSubN(s, 0)};
}

Scalar sub(const Scalar& a, const Scalar& b) {
  std::array<uint64_t, 5> d, r;
  uint64_t borrow = subWords(d, a.w, b.w);
  addMasked(r, d, kN.w, mask(borrow));
  return Scalar{r};
}

Scalar neg(const Scalar& a) {
  return sub(Scalar{}, a);
}

Scalar montMul(const Scalar& a, const Scalar& b) {
  // CIOS Montgomery multiplication; n < 2^319 leaves room for the running sum in six words.
  uint64_t t[7] = {};
  for (int i = 0; i < 5; ++i) {
    uint64_t carry = 0;
    for (int j = 0; j < 5; ++j) {
      u128 s = static_cast<u128>(a.w[j]) * b.w[i] + t[j] + carry;
      t[j] = static_cast<uint64_t>(s);
      carry = static_cast<uint64_t>(s >> 64);
    }
    u128 s5 = static_cast<u128>(t[5]) + carry;
    t[5] = static_cast<uint64_t>(s5);
    t[6] = static_cast<uint64_t>(s5 >> 64);

    uint64_t m = t[0] * kN0Inv;
    u128 s = static_cast<u128>(m) * kN.w[0] + t[0];
    carry = static_cast<uint64_t>(s >> 64);
    for (int j = 1; j < 5; ++j) {
      s = static_cast<u128>(m) * kN.w[j] + t[j] + carry;
      t[j - 1] = static_cast<uint64_t>(s);
      carry = static_cast<uint64_t>(s >> 64);
    }
    s = static_cast<u128>(t[5]) + carry;
    t[4] = static_cast<uint64_t>(s);
    t[5] = t[6] + static_cast<uint64_t>(s >> 64);
  }
  // The result is below 2n.
  return Scalar{condSubN({t[0], t[1], t[2], t[3], t[4]}, t[5])};
}

Scalar toMont(const Scalar& a) {
  return montMul(a, kR2);
}

Scalar mul(const Scalar& a, const Scalar& b) {
  return montMul(montMul(a, b), kR2);
}

bool isZero(const Scalar& a) {
  uint64_t acc = a.w[0] | a.w[1] | a.w[2] | a.w[3] | a.w[4];
  return ((acc | -acc) >> 63) == 0;
}

}  // namespace signing::scalar
