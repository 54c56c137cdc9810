#pragma once

// Arithmetic in the Goldilocks field GF(p), p = 2^64 - 2^32 + 1.
//
// Every Fp value is kept canonical (below p), so equality is word equality and encodings need
// no final reduction. The operations are branch-free: masks instead of conditional jumps, so
// they are safe on secret values.

#include <cstdint>
#include <optional>

namespace signing {

using u128 = unsigned __int128;

struct Fp {
  static constexpr uint64_t P = 0xFFFFFFFF00000001ull;
  // 2^64 mod p.
  static constexpr uint64_t EPS = 0xFFFFFFFFull;

  uint64_t v = 0;

  static constexpr Fp zero() { return Fp{0}; }
  static constexpr Fp one() { return Fp{1}; }
  // Reduces any 64-bit word.
  static constexpr Fp fromU64(uint64_t x) { return Fp{x - (P & -static_cast<uint64_t>(x >= P))}; }

  constexpr bool operator==(const Fp&) const = default;
};

namespace fp {

// All-ones when the flag is set.
constexpr uint64_t mask(bool flag) {
  return -static_cast<uint64_t>(flag);
}

constexpr Fp sub(Fp a, Fp b) {
  uint64_t d = a.v - b.v;
  return Fp{d + (Fp::P & mask(a.v < b.v))};
}

constexpr Fp add(Fp a, Fp b) {
  // a + b - p computed as a - (p - b); a borrow means the sum was already below p.
  uint64_t nb = Fp::P - b.v;
  uint64_t d = a.v - nb;
  return Fp{d + (Fp::P & mask(a.v < nb))};
}

constexpr Fp neg(Fp a) {
  return sub(Fp{0}, a);
}
constexpr Fp dbl(Fp a) {
  return add(a, a);
}

// Inside the hot loops a value may be held as any word congruent to it modulo p ("lazy": below
// 2^64 but not necessarily below p). Such words only feed products and further lazy steps;
// whatever is stored in an Fp is canonical again.

// lo + 2^64*hi, for any hi, as a lazy word; uses 2^64 = 2^32 - 1 and 2^96 = -1 (mod p).
constexpr uint64_t reduce128Lazy(uint64_t lo, uint64_t hi) {
  uint64_t hh = hi >> 32;
  uint64_t hl = hi & Fp::EPS;
  uint64_t t0 = lo - hh;
  // A borrow leaves t0 at least 2^64 - 2^32, so taking 2^32 - 1 off cannot wrap again.
  t0 -= Fp::EPS & mask(lo < hh);
  uint64_t t1 = hl * Fp::EPS;
  uint64_t t2 = t0 + t1;
  // After a carry t2 is below t1 <= (2^32 - 1)^2, so adding 2^32 - 1 cannot wrap again.
  return t2 + (Fp::EPS & mask(t2 < t1));
}

// Reduces lo + 2^64*hi; the result is canonical.
constexpr Fp reduce128(uint64_t lo, uint64_t hi) {
  return Fp::fromU64(reduce128Lazy(lo, hi));
}

constexpr Fp reduce128(u128 x) {
  return reduce128(static_cast<uint64_t>(x), static_cast<uint64_t>(x >> 64));
}

// a * b for lazy words, as a lazy word.
constexpr uint64_t mulLazy(uint64_t a, uint64_t b) {
  u128 x = static_cast<u128>(a) * b;
  return reduce128Lazy(static_cast<uint64_t>(x), static_cast<uint64_t>(x >> 64));
}

// a * c for a lazy word and a constant below 2^32, as a lazy word.
constexpr uint64_t mulSmallLazy(uint64_t a, uint32_t c) {
  u128 x = static_cast<u128>(a) * c;
  uint64_t lo = static_cast<uint64_t>(x);
  // The high word is below 2^32, so this sum wraps at most once, and after a wrap it is below
  // the product's high part times 2^32 - 1, leaving room for one more 2^32 - 1.
  uint64_t r = lo + static_cast<uint64_t>(x >> 64) * Fp::EPS;
  return r + (Fp::EPS & mask(r < lo));
}

constexpr Fp mul(Fp a, Fp b) {
  return Fp::fromU64(mulLazy(a.v, b.v));
}
constexpr Fp sqr(Fp a) {
  return mul(a, a);
}

// a * c for a small constant c (below 2^32).
constexpr Fp mulSmall(Fp a, uint32_t c) {
  return Fp::fromU64(mulSmallLazy(a.v, c));
}

constexpr Fp sqrN(Fp a, int n) {
  for (int i = 0; i < n; ++i) a = sqr(a);
  return a;
}

// a^(2^32 - 1) and a^(2^31 - 1), the building blocks of the fixed exponents below.
struct PowChain {
  Fp x31, x32;
};
constexpr PowChain powChain(Fp a) {
  Fp x2 = mul(sqr(a), a);
  Fp x4 = mul(sqrN(x2, 2), x2);
  Fp x8 = mul(sqrN(x4, 4), x4);
  Fp x16 = mul(sqrN(x8, 8), x8);
  Fp x24 = mul(sqrN(x16, 8), x8);
  Fp x28 = mul(sqrN(x24, 4), x4);
  Fp x30 = mul(sqrN(x28, 2), x2);
  Fp x31 = mul(sqr(x30), a);
  Fp x32 = mul(sqr(x31), a);
  return {x31, x32};
}

// a^(p-2) = a^-1, with inv(0) = 0. Fixed exponent, so constant time.
constexpr Fp inv(Fp a) {
  // p - 2 = (2^31 - 1) * 2^33 + (2^32 - 1)
  PowChain c = powChain(a);
  return mul(sqrN(c.x31, 33), c.x32);
}

// a^((p-1)/2): 1 for a non-zero square, p-1 for a non-square, 0 for 0.
constexpr Fp legendre(Fp a) {
  // (p - 1)/2 = (2^32 - 1) * 2^31
  return sqrN(powChain(a).x32, 31);
}

constexpr bool isSquare(Fp a) {
  return legendre(a) != Fp{Fp::P - 1};
}

constexpr Fp pow(Fp a, uint64_t e) {
  Fp r = Fp::one();
  for (int i = 63; i >= 0; --i) {
    r = sqr(r);
    if ((e >> i) & 1) r = mul(r, a);
  }
  return r;
}

// A square root, or nothing for a non-square. Variable time: used only on public data.
std::optional<Fp> sqrt(Fp a);

}  // namespace fp
}  // namespace signing
