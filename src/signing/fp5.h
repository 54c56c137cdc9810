#pragma once

// The quintic extension GF(p^5) = GF(p)[z]/(z^5 - 3).
//
// Elements are five canonical coefficients, lowest degree first. Multiplication accumulates
// each output coefficient's five 128-bit products in a 192-bit accumulator and reduces once,
// so a product costs 25 word multiplications and five reductions (a square 15 and five).

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "signing/goldilocks.h"

namespace signing {

struct Fp5 {
  std::array<Fp, 5> c{};

  static constexpr Fp5 zero() { return Fp5{}; }
  static constexpr Fp5 one() { return Fp5{{Fp{1}, Fp{0}, Fp{0}, Fp{0}, Fp{0}}}; }
  static constexpr Fp5 fromFp(Fp a) { return Fp5{{a, Fp{0}, Fp{0}, Fp{0}, Fp{0}}}; }

  constexpr bool operator==(const Fp5&) const = default;
};

namespace fp5 {

// 40 bytes: five 8-byte little-endian coefficients, lowest degree first.
using Bytes = std::array<uint8_t, 40>;

inline Fp5 add(const Fp5& a, const Fp5& b) {
  Fp5 r;
  for (int i = 0; i < 5; ++i) r.c[i] = fp::add(a.c[i], b.c[i]);
  return r;
}

inline Fp5 sub(const Fp5& a, const Fp5& b) {
  Fp5 r;
  for (int i = 0; i < 5; ++i) r.c[i] = fp::sub(a.c[i], b.c[i]);
  return r;
}

inline Fp5 neg(const Fp5& a) {
  Fp5 r;
  for (int i = 0; i < 5; ++i) r.c[i] = fp::neg(a.c[i]);
  return r;
}

inline Fp5 dbl(const Fp5& a) {
  return add(a, a);
}

inline Fp5 mulSmall(const Fp5& a, uint32_t k) {
  Fp5 r;
  for (int i = 0; i < 5; ++i) r.c[i] = fp::mulSmall(a.c[i], k);
  return r;
}

// a * z: the coefficients shift up one place and z^5 wraps around as 3.
inline Fp5 mulZ(const Fp5& a) {
  return Fp5{{fp::mulSmall(a.c[4], 3), a.c[0], a.c[1], a.c[2], a.c[3]}};
}

namespace detail {

// A sum of a few products of lazy words: lo + 2^128 * top.
struct Acc {
  u128 lo = 0;
  uint64_t top = 0;

  void mac(uint64_t a, uint64_t b) {
    u128 p = static_cast<u128>(a) * b;
    lo += p;
    top += lo < p;
  }
  // With m the middle word, 2^64*m + 2^128*top = 2^64*(m mod 2^32) - (m >> 32) - 2^32*top
  // (mod p): the two negative parts are taken off together. top stays far below 2^32.
  Fp reduce() const {
    uint64_t l = static_cast<uint64_t>(lo), m = static_cast<uint64_t>(lo >> 64);
    uint64_t neg = (m >> 32) + (top << 32);
    uint64_t t0 = l - neg;
    t0 -= Fp::EPS & fp::mask(l < neg);
    uint64_t t1 = (m & Fp::EPS) * Fp::EPS;
    uint64_t t2 = t0 + t1;
    t2 += Fp::EPS & fp::mask(t2 < t1);
    return Fp::fromU64(t2);
  }
};

}  // namespace detail

// Each output coefficient is summed in full and reduced before the next one starts, which keeps
// the working set within the registers. The point additions inline this body (mulInline); other
// callers share one out-of-line copy.
[[gnu::always_inline]] inline Fp5 mulInline(const Fp5& a, const Fp5& b) {
  const uint64_t a0 = a.c[0].v, a1 = a.c[1].v, a2 = a.c[2].v, a3 = a.c[3].v, a4 = a.c[4].v;
  const uint64_t b0 = b.c[0].v, b1 = b.c[1].v, b2 = b.c[2].v, b3 = b.c[3].v, b4 = b.c[4].v;
  // Terms of degree 5 and above wrap around multiplied by 3.
  const uint64_t t1 = fp::mulSmallLazy(b1, 3), t2 = fp::mulSmallLazy(b2, 3),
                 t3 = fp::mulSmallLazy(b3, 3), t4 = fp::mulSmallLazy(b4, 3);
  Fp5 r;
  detail::Acc c0;
  c0.mac(a0, b0), c0.mac(a1, t4), c0.mac(a2, t3), c0.mac(a3, t2), c0.mac(a4, t1);
  r.c[0] = c0.reduce();
  detail::Acc c1;
  c1.mac(a0, b1), c1.mac(a1, b0), c1.mac(a2, t4), c1.mac(a3, t3), c1.mac(a4, t2);
  r.c[1] = c1.reduce();
  detail::Acc c2;
  c2.mac(a0, b2), c2.mac(a1, b1), c2.mac(a2, b0), c2.mac(a3, t4), c2.mac(a4, t3);
  r.c[2] = c2.reduce();
  detail::Acc c3;
  c3.mac(a0, b3), c3.mac(a1, b2), c3.mac(a2, b1), c3.mac(a3, b0), c3.mac(a4, t4);
  r.c[3] = c3.reduce();
  detail::Acc c4;
  c4.mac(a0, b4), c4.mac(a1, b3), c4.mac(a2, b2), c4.mac(a3, b1), c4.mac(a4, b0);
  r.c[4] = c4.reduce();
  return r;
}

inline Fp5 mul(const Fp5& a, const Fp5& b) {
  return mulInline(a, b);
}

inline Fp5 sqr(const Fp5& a) {
  const uint64_t a0 = a.c[0].v, a1 = a.c[1].v, a2 = a.c[2].v, a3 = a.c[3].v, a4 = a.c[4].v;
  // Cross terms appear twice, and those of degree 5 and above wrap around multiplied by 3.
  const uint64_t d0 = fp::mulSmallLazy(a0, 2), d1 = fp::mulSmallLazy(a1, 2);
  const uint64_t h3 = fp::mulSmallLazy(a3, 3), h4 = fp::mulSmallLazy(a4, 3);
  const uint64_t s1 = fp::mulSmallLazy(a1, 6), s2 = fp::mulSmallLazy(a2, 6),
                 s3 = fp::mulSmallLazy(a3, 6);
  Fp5 r;
  detail::Acc c0;
  c0.mac(a0, a0), c0.mac(s1, a4), c0.mac(s2, a3);
  r.c[0] = c0.reduce();
  detail::Acc c1;
  c1.mac(d0, a1), c1.mac(s2, a4), c1.mac(h3, a3);
  r.c[1] = c1.reduce();
  detail::Acc c2;
  c2.mac(d0, a2), c2.mac(a1, a1), c2.mac(s3, a4);
  r.c[2] = c2.reduce();
  detail::Acc c3;
  c3.mac(d0, a3), c3.mac(d1, a2), c3.mac(h4, a4);
  r.c[3] = c3.reduce();
  detail::Acc c4;
  c4.mac(d0, a4), c4.mac(d1, a3), c4.mac(a2, a2);
  r.c[4] = c4.reduce();
  return r;
}

inline Fp5 sqrN(Fp5 a, int n) {
  for (int i = 0; i < n; ++i) a = sqr(a);
  return a;
}

// a^p: coefficient i times w^i, w = 3^((p-1)/5).
Fp5 frob(const Fp5& a);
// a^(p^2).
Fp5 frob2(const Fp5& a);

// The norm a^(1 + p + p^2 + p^3 + p^4), an element of GF(p).
Fp norm(const Fp5& a);
// a^-1 with inv(0) = 0. Constant time.
Fp5 inv(const Fp5& a);
// a * b^-1.
inline Fp5 div(const Fp5& a, const Fp5& b) {
  return mul(a, inv(b));
}
// True for 0 and the non-zero squares.
bool isSquare(const Fp5& a);
// A square root, or nothing for a non-square. Variable time: used only on public data.
std::optional<Fp5> sqrt(const Fp5& a);
Fp5 pow(const Fp5& a, uint64_t e);

Bytes encode(const Fp5& a);
// Fails when a coefficient is not below p.
std::optional<Fp5> decode(std::span<const uint8_t, 40> bytes);

// Constant-time: a when the mask is all ones, b when it is zero.
inline Fp5 select(uint64_t mask, const Fp5& a, const Fp5& b) {
  Fp5 r;
  for (int i = 0; i < 5; ++i) r.c[i].v = (a.c[i].v & mask) | (b.c[i].v & ~mask);
  return r;
}

inline bool isZero(const Fp5& a) {
  return (a.c[0].v | a.c[1].v | a.c[2].v | a.c[3].v | a.c[4].v) == 0;
}

}  // namespace fp5
}  // namespace signing
