#include "signing/fp5.h"

namespace signing {

namespace fp {

std::optional<Fp> sqrt(Fp a) {
  // Tonelli-Shanks with p - 1 = 2^32 * q, q = 2^32 - 1; 7 is a non-residue.
  if (a.v == 0) return Fp{0};
  if (!isSquare(a)) return std::nullopt;
  // 7^q, a generator of the 2^32-torsion.
  constexpr Fp kRootOfUnity = powChain(Fp{7}).x32;
  Fp c = kRootOfUnity;
  Fp t = powChain(a).x32;  // a^q
  Fp r = sqrN(a, 31);      // a^((q + 1)/2)
  int m = 32;
  while (t != Fp::one()) {
    int i = 0;
    for (Fp s = t; s != Fp::one(); s = sqr(s)) ++i;
    Fp b = sqrN(c, m - i - 1);
    m = i;
    c = sqr(b);
    t = mul(t, c);
    r = mul(r, b);
  }
  return r;
}

}  // namespace fp

namespace fp5 {

namespace {

// w^i, w = 3^((p-1)/5): the Frobenius map multiplies coefficient i by w^i.
constexpr Fp kOmega[5] = {Fp{1}, Fp{1041288259238279555ull}, Fp{15820824984080659046ull},
                          Fp{211587555138949697ull}, Fp{1373043270956696022ull}};

Fp5 scale(const Fp5& a, Fp k) {
  Fp5 r;
  for (int i = 0; i < 5; ++i) r.c[i] = fp::mul(a.c[i], k);
  return r;
}

// a^(p + p^2 + p^3 + p^4): the norm divided by a.
Fp5 normCofactor(const Fp5& a) {
  Fp5 t1 = frob(a);
  Fp5 t2 = mul(t1, frob(t1));
  return mul(t2, frob2(t2));
}

// Constant coefficient of a * b.
Fp mulConstant(const Fp5& a, const Fp5& b) {
  detail::Acc acc;
  acc.mac(a.c[0].v, b.c[0].v);
  acc.mac(a.c[1].v, fp::mulSmall(b.c[4], 3).v);
  acc.mac(a.c[2].v, fp::mulSmall(b.c[3], 3).v);
  acc.mac(a.c[3].v, fp::mulSmall(b.c[2], 3).v);
  acc.mac(a.c[4].v, fp::mulSmall(b.c[1], 3).v);
  return acc.reduce();
}

}  // namespace

Fp5 frob(const Fp5& a) {
  return Fp5{{a.c[0], fp::mul(a.c[1], kOmega[1]), fp::mul(a.c[2], kOmega[2]),
              fp::mul(a.c[3], kOmega[3]), fp::mul(a.c[4], kOmega[4])}};
}

Fp5 frob2(const Fp5& a) {
  // w^(2i) with w^5 = 1.
  return Fp5{{a.c[0], fp::mul(a.c[1], kOmega[2]), fp::mul(a.c[2], kOmega[4]),
              fp::mul(a.c[3], kOmega[1]), fp::mul(a.c[4], kOmega[3])}};
}

Fp norm(const Fp5& a) {
  return mulConstant(a, normCofactor(a));
}

Fp5 inv(const Fp5& a) {
  Fp5 t = normCofactor(a);
  return scale(t, fp::inv(mulConstant(a, t)));
}

bool isSquare(const Fp5& a) {
  return fp::isSquare(norm(a));
}

std::optional<Fp5> sqrt(const Fp5& a) {
  if (isZero(a)) return Fp5::zero();
  // With r = 1 + p + p^2 + p^3 + p^4 (odd), y = a^((r+1)/2) satisfies y^2 = a * N(a), so
  // sqrt(a) = y / sqrt(N(a)). (r+1)/2 = 1 + p * (1 + p^2) * (p+1)/2.
  std::optional<Fp> sn = fp::sqrt(norm(a));
  if (!sn) return std::nullopt;
  // a^((p+1)/2) = (a^(2^32-1))^(2^31) * a
  Fp5 x2 = mul(sqr(a), a);
  Fp5 x4 = mul(sqrN(x2, 2), x2);
  Fp5 x8 = mul(sqrN(x4, 4), x4);
  Fp5 x16 = mul(sqrN(x8, 8), x8);
  Fp5 x32 = mul(sqrN(x16, 16), x16);
  Fp5 t = mul(sqrN(x32, 31), a);
  Fp5 y = mul(a, frob(mul(t, frob2(t))));
  return scale(y, fp::inv(*sn));
}

Fp5 pow(const Fp5& a, uint64_t e) {
  Fp5 r = Fp5::one();
  for (int i = 63; i >= 0; --i) {
    r = sqr(r);
    if ((e >> i) & 1) r = mul(r, a);
  }
  return r;
}

Bytes encode(const Fp5& a) {
  Bytes out;
  for (int i = 0; i < 5; ++i) {
    for (int j = 0; j < 8; ++j) out[8 * i + j] = static_cast<uint8_t>(a.c[i].v >> (8 * j));
  }
  return out;
}

std::optional<Fp5> decode(std::span<const uint8_t, 40> bytes) {
  Fp5 r;
  for (int i = 0; i < 5; ++i) {
    uint64_t v = 0;
    for (int j = 7; j >= 0; --j) v = (v << 8) | bytes[8 * i + j];
    if (v >= Fp::P) return std::nullopt;
    r.c[i] = Fp{v};
  }
  return r;
}

}  // namespace fp5
}  // namespace signing
