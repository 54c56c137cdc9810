#include "signing/ecgfp5.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <tuple>
#include <vector>

#if defined(__x86_64__)
#define LIGHTER_SIGNING_X86 1
#else
#define LIGHTER_SIGNING_X86 0
#endif

namespace signing::ecgfp5 {

namespace {

using fp5::add;
using fp5::dbl;
using fp5::mul;
using fp5::sqr;
using fp5::sub;

// b * a with b = 263z: shift up one coefficient (z^5 = 3) and scale by 263.
inline Fp5 mulB(const Fp5& a) {
  return Fp5{{fp::mulSmall(a.c[4], 3 * 263), fp::mulSmall(a.c[0], 263), fp::mulSmall(a.c[1], 263),
              fp::mulSmall(a.c[2], 263), fp::mulSmall(a.c[3], 263)}};
}

// The common tail of the complete addition, once t1..t6 are known.
inline Point addTail(const Fp5& t1, const Fp5& t2, const Fp5& t3, const Fp5& t4, const Fp5& t5,
                     const Fp5& t6) {
  Fp5 t7 = add(t1, mulB(t2));
  Fp5 t8 = fp5::mulInline(t4, t7);
  Fp5 t9 = fp5::mulInline(t3, dbl(add(mulB(t5), t7)));
  Fp5 t10 = fp5::mulInline(add(t4, dbl(t3)), add(t5, t7));
  return Point{mulB(sub(t10, t8)), sub(t8, t9), fp5::mulInline(t6, sub(mulB(t2), t1)), add(t8, t9)};
}

// k * G reads one row per window of the scalar's signed digits: kWindows mixed additions
// and no doubling. Wider windows mean fewer additions but longer masked row scans.
constexpr int kWindowBits = 7;
constexpr int kRowSize = 1 << (kWindowBits - 1);  // |digit| from 1 to kRowSize
// Scalars are below n < 2^319; the top window takes the last carry without producing another.
constexpr int kWindows = (319 + kWindowBits) / kWindowBits;
// An affine point as ten words, x then u.
constexpr int kEntryWords = 10;

struct alignas(64) Table {
  uint64_t rows[kWindows][kRowSize * kEntryWords];
};

// The points with Z = T = 1, at the price of one inversion for all (Montgomery's trick).
std::vector<Affine> normalise(const std::vector<Point>& pts) {
  std::vector<Fp5> dens;
  dens.reserve(2 * pts.size());
  for (const Point& p : pts) dens.push_back(p.Z), dens.push_back(p.T);
  std::vector<Fp5> prefix(dens.size());
  Fp5 acc = Fp5::one();
  for (size_t i = 0; i < dens.size(); ++i) {
    prefix[i] = acc;
    acc = mul(acc, dens[i]);
  }
  Fp5 inv = fp5::inv(acc);
  for (size_t i = dens.size(); i-- > 0;) {
    Fp5 d = dens[i];
    dens[i] = mul(inv, prefix[i]);
    inv = mul(inv, d);
  }
  std::vector<Affine> out(pts.size());
  for (size_t k = 0; k < pts.size(); ++k) {
    out[k] = Affine{mul(pts[k].X, dens[2 * k]), mul(pts[k].U, dens[2 * k + 1])};
  }
  return out;
}

// Row i holds j * 2^(kWindowBits * i) * G for j = 1..kRowSize.
std::unique_ptr<Table> buildGeneratorTable() {
  std::vector<Point> pts;
  pts.reserve(kWindows * kRowSize);
  Point base = Point::generator();
  for (int i = 0; i < kWindows; ++i) {
    Point acc = base;
    pts.push_back(acc);
    for (int j = 1; j < kRowSize; ++j) {
      acc = ecgfp5::add(acc, base);
      pts.push_back(acc);
    }
    base = ecgfp5::dbl(acc);  // 2 * kRowSize * base
  }
  std::vector<Affine> aff = normalise(pts);
  auto table = std::make_unique<Table>();
  for (size_t k = 0; k < aff.size(); ++k) {
    uint64_t* e = &table->rows[k / kRowSize][(k % kRowSize) * kEntryWords];
    for (int c = 0; c < 5; ++c) e[c] = aff[k].x.c[c].v, e[5 + c] = aff[k].u.c[c].v;
  }
  return table;
}

// Odd multiples G, 3G, ..., 511G for width-10 NAF digits in verification (20 KB).
constexpr int kGenWnafWidth = 10;
using OddTable = std::array<Affine, 1 << (kGenWnafWidth - 2)>;

std::unique_ptr<OddTable> buildGeneratorOddTable() {
  std::vector<Point> pts;
  Point g = Point::generator(), g2 = ecgfp5::dbl(g);
  pts.push_back(g);
  while (pts.size() < std::tuple_size_v<OddTable>) pts.push_back(ecgfp5::add(pts.back(), g2));
  std::vector<Affine> aff = normalise(pts);
  auto table = std::make_unique<OddTable>();
  std::copy(aff.begin(), aff.end(), table->begin());
  return table;
}

const OddTable& generatorOddTable() {
  static const std::unique_ptr<OddTable> table = buildGeneratorOddTable();
  return *table;
}

const Table& generatorTable() {
  static const std::unique_ptr<Table> table = buildGeneratorTable();
  return *table;
}

// Signed digits d[i] in [-kRowSize, kRowSize] with k = sum d[i] * 2^(kWindowBits * i);
// branch-free on the scalar.
std::array<int64_t, kWindows> recodeSigned(const Scalar& k) {
  constexpr uint64_t kMask = (uint64_t{1} << kWindowBits) - 1;
  std::array<int64_t, kWindows> digits;
  uint64_t carry = 0;
  for (int i = 0; i < kWindows; ++i) {
    int bit = i * kWindowBits;
    int word = bit / 64, shift = bit % 64;
    uint64_t v = word < 5 ? k.w[word] >> shift : 0;
    if (shift > 64 - kWindowBits && word + 1 < 5) v |= k.w[word + 1] << (64 - shift);
    v = (v & kMask) + carry;                    // 0 .. 2 * kRowSize
    carry = (v + kRowSize - 1) >> kWindowBits;  // 1 when v > kRowSize
    digits[i] = static_cast<int64_t>(v) - static_cast<int64_t>(carry << kWindowBits);
  }
  return digits;
}

using EntryWords = std::array<uint64_t, kEntryWords>;

// The row scans: the words of entry |digit| (1..kRowSize), or zeros (the neutral, (0, 0)) for
// 0. Every entry is read and masked, so the memory touched does not depend on the digit. This
// one works on pairs of words, which every target has as a vector or as two registers.
EntryWords scanRow(const uint64_t* row, uint64_t index) {
  using Pair = uint64_t __attribute__((vector_size(16)));
  const Pair wanted = {index, index}, step = {1, 1};
  Pair number = step;  // the entry number j + 1 in both words
  Pair acc[kEntryWords / 2] = {};
  for (int j = 0; j < kRowSize; ++j, number += step) {
    Pair mask = reinterpret_cast<Pair>(wanted == number);
    for (int c = 0; c < kEntryWords / 2; ++c) {
      Pair w;
      std::memcpy(&w, row + j * kEntryWords + 2 * c, sizeof w);
      acc[c] |= w & mask;
    }
  }
  EntryWords out;
  std::memcpy(out.data(), acc, sizeof out);
  return out;
}

#if LIGHTER_SIGNING_X86
// The same scan over 256-bit vectors, two entries (20 words, five vectors) at a time.
__attribute__((target("avx2"))) EntryWords scanRowWide(const uint64_t* row, uint64_t index) {
  using Quad = uint64_t __attribute__((vector_size(32)));
  static_assert(kRowSize % 2 == 0);
  // Words 0..9 of a pair belong to entry j, words 10..19 to entry j + 1: the five vectors of a
  // pair are selected by the entry numbers below (plus j).
  const Quad wanted = {index, index, index, index}, step = {2, 2, 2, 2};
  Quad first = {1, 1, 1, 1}, straddle = {1, 1, 2, 2}, second = {2, 2, 2, 2};
  Quad acc[5] = {};
  for (int j = 0; j < kRowSize; j += 2, first += step, straddle += step, second += step) {
    const Quad m0 = reinterpret_cast<Quad>(wanted == first);
    const Quad m1 = reinterpret_cast<Quad>(wanted == straddle);
    const Quad m2 = reinterpret_cast<Quad>(wanted == second);
    const Quad mask[5] = {m0, m0, m1, m2, m2};
    for (int c = 0; c < 5; ++c) {
      Quad w;
      std::memcpy(&w, row + j * kEntryWords + 4 * c, sizeof w);
      acc[c] |= w & mask[c];
    }
  }
  uint64_t words[2 * kEntryWords];
  std::memcpy(words, acc, sizeof words);
  // At most one of the two halves holds a selected entry; the other is zero.
  EntryWords out;
  for (int c = 0; c < kEntryWords; ++c) out[c] = words[c] | words[kEntryWords + c];
  return out;
}

bool haveWideScans() {
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
}
#else
EntryWords scanRowWide(const uint64_t* row, uint64_t index) {
  return scanRow(row, index);
}
bool haveWideScans() {
  return false;
}
#endif

// Width-w non-adjacent form of a public scalar: odd digits below 2^(w-1) in absolute value,
// at most one non-zero digit in any w consecutive ones; at most 320 + 1 digits.
using Naf = std::array<int16_t, 321>;

int recodeWnaf(const Scalar& k, int width, Naf& digits) {
  uint64_t w[6] = {k.w[0], k.w[1], k.w[2], k.w[3], k.w[4], 0};
  const int full = 1 << width, half = full >> 1;
  int len = 0;
  auto isZero = [&] { return (w[0] | w[1] | w[2] | w[3] | w[4] | w[5]) == 0; };
  while (!isZero()) {
    int d = 0;
    if (w[0] & 1) {
      d = static_cast<int>(w[0] & (full - 1));
      if (d >= half) d -= full;
      if (d > 0) {  // w -= d
        uint64_t borrow = static_cast<uint64_t>(d);
        for (int i = 0; i < 6 && borrow; ++i) {
          uint64_t old = w[i];
          w[i] -= borrow;
          borrow = old < borrow;
        }
      } else {  // w += -d
        uint64_t carry = static_cast<uint64_t>(-d);
        for (int i = 0; i < 6 && carry; ++i) {
          w[i] += carry;
          carry = w[i] < carry;
        }
      }
    }
    digits[len++] = static_cast<int16_t>(d);
    for (int i = 0; i < 5; ++i) w[i] = (w[i] >> 1) | (w[i + 1] << 63);
    w[5] >>= 1;
  }
  return len;
}

// Odd multiples P, 3P, ..., 15P for width-5 NAF digits.
std::array<Point, 8> oddMultiples(const Point& p) {
  std::array<Point, 8> odd;
  odd[0] = p;
  Point p2 = dbl(p);
  for (int i = 1; i < 8; ++i) odd[i] = add(odd[i - 1], p2);
  return odd;
}

}  // namespace

Point Point::generator() {
  Fp5 x{{Fp{12883135586176881569ull}, Fp{4356519642755055268ull}, Fp{5248930565894896907ull},
         Fp{2165973894480315022ull}, Fp{2448410071095648785ull}}};
  return Point{x, Fp5::one(), Fp5::one(), Fp5::fromFp(Fp{4})};
}

Point add(const Point& a, const Point& b) {
  Fp5 t1 = mul(a.X, b.X);
  Fp5 t2 = mul(a.Z, b.Z);
  Fp5 t3 = mul(a.U, b.U);
  Fp5 t4 = mul(a.T, b.T);
  Fp5 t5 = sub(sub(mul(add(a.X, a.Z), add(b.X, b.Z)), t1), t2);
  Fp5 t6 = sub(sub(mul(add(a.U, a.T), add(b.U, b.T)), t3), t4);
  return addTail(t1, t2, t3, t4, t5, t6);
}

Point addAffine(const Point& a, const Affine& b) {
  Fp5 t1 = fp5::mulInline(a.X, b.x);
  Fp5 t3 = fp5::mulInline(a.U, b.u);
  Fp5 t5 = add(a.X, fp5::mulInline(b.x, a.Z));
  Fp5 t6 = add(a.U, fp5::mulInline(b.u, a.T));
  return addTail(t1, a.Z, t3, a.T, t5, t6);
}

Point dbl(const Point& a) {
  Fp5 t1 = mul(a.Z, a.T);
  Fp5 t2 = mul(t1, a.T);
  Fp5 x1 = sqr(t2);
  Fp5 z1 = mul(t1, a.U);
  Fp5 t3 = sqr(a.U);
  Fp5 w1 = sub(t2, mul(dbl(add(a.X, a.Z)), t3));
  Fp5 t4 = sqr(z1);
  Fp5 z = sqr(w1);
  return Point{fp5::mulSmall(mulB(t4), 4), z, sub(sub(sqr(add(w1, z1)), t4), z),
               sub(sub(dbl(x1), fp5::mulSmall(t4, 4)), z)};
}

Point negate(const Point& a) {
  return Point{a.X, a.Z, fp5::neg(a.U), a.T};
}

bool equal(const Point& a, const Point& b) {
  return mul(a.U, b.T) == mul(b.U, a.T);
}

bool isNeutral(const Point& a) {
  return fp5::isZero(a.U);
}

Fp5 encode(const Point& a) {
  return mul(a.T, fp5::inv(a.U));
}

Bytes encodeBytes(const Point& a) {
  return fp5::encode(encode(a));
}

std::optional<Point> decode(const Fp5& w) {
  // e = w^2 - a, delta = e^2 - 4b; x is the root of x^2 - e*x + b that is not a square.
  Fp5 e = sqr(w);
  e.c[0] = fp::sub(e.c[0], Fp{2});
  Fp5 delta = sqr(e);
  delta.c[1] = fp::sub(delta.c[1], Fp{4 * 263});
  std::optional<Fp5> r = fp5::sqrt(delta);
  if (!r) {
    // a^2 - 4b is not a square, which is exactly the case w = 0: the neutral.
    if (fp5::isZero(w)) return Point::neutral();
    return std::nullopt;
  }
  const Fp half{(Fp::P + 1) / 2};
  Fp5 x1 = add(e, *r);
  Fp5 x2 = sub(e, *r);
  for (auto& c : x1.c) c = fp::mul(c, half);
  for (auto& c : x2.c) c = fp::mul(c, half);
  Fp5 x = fp5::isSquare(x1) ? x2 : x1;
  return Point{x, Fp5::one(), Fp5::one(), w};
}

std::optional<Point> decodeBytes(std::span<const uint8_t, 40> bytes) {
  std::optional<Fp5> w = fp5::decode(bytes);
  if (!w) return std::nullopt;
  return decode(*w);
}

namespace {

Point mulGenWith(const Scalar& k, bool wide) {
  const Table& table = generatorTable();
  std::array<int64_t, kWindows> digits = recodeSigned(k);
  auto entry = [&](int i) {
    uint64_t d = static_cast<uint64_t>(digits[i]);
    uint64_t sign = d >> 63;  // 1 for a negative digit
    uint64_t m = -sign;
    uint64_t abs = (d ^ m) + sign;
    // The choice of scan depends on the machine only.
    EntryWords e = wide ? scanRowWide(table.rows[i], abs) : scanRow(table.rows[i], abs);
    Affine a;
    for (int c = 0; c < 5; ++c) a.x.c[c].v = e[c], a.u.c[c].v = e[5 + c];
    a.u = fp5::select(m, fp5::neg(a.u), a.u);
    return a;
  };
  // The first entry is the sum so far: (x : 1 : u : 1), which for a zero digit is the neutral.
  Affine first = entry(0);
  Point acc{first.x, Fp5::one(), first.u, Fp5::one()};
  for (int i = 1; i < kWindows; ++i) acc = addAffine(acc, entry(i));
  return acc;
}

}  // namespace

Point mulGen(const Scalar& k) {
  return mulGenWith(k, haveWideScans());
}

namespace detail {

Point mulGenNarrow(const Scalar& k) {
  return mulGenWith(k, false);
}

bool wideScans() {
  return haveWideScans();
}

}  // namespace detail

Point mulVartime(const Point& p, const Scalar& k) {
  std::array<Point, 8> odd = oddMultiples(p);
  Naf digits;
  int len = recodeWnaf(k, 5, digits);
  Point acc = Point::neutral();
  for (int i = len - 1; i >= 0; --i) {
    acc = dbl(acc);
    int d = digits[i];
    if (d > 0) acc = add(acc, odd[d / 2]);
    if (d < 0) acc = add(acc, negate(odd[-d / 2]));
  }
  return acc;
}

Point mulAddGenVartime(const Scalar& a, const Point& p, const Scalar& b) {
  // One doubling chain for both terms (Straus); G's digits use a wider window over a fixed table.
  const OddTable& gen = generatorOddTable();
  std::array<Point, 8> odd = oddMultiples(p);
  Naf da{}, db{};
  int la = recodeWnaf(a, kGenWnafWidth, da);
  int lb = recodeWnaf(b, 5, db);
  Point acc = Point::neutral();
  for (int i = std::max(la, lb) - 1; i >= 0; --i) {
    acc = dbl(acc);
    if (int d = i < la ? da[i] : 0; d != 0) {
      Affine e = gen[(d > 0 ? d : -d) / 2];
      if (d < 0) e.u = fp5::neg(e.u);
      acc = addAffine(acc, e);
    }
    if (int d = i < lb ? db[i] : 0; d != 0)
      acc = add(acc, d > 0 ? odd[d / 2] : negate(odd[-d / 2]));
  }
  return acc;
}

}  // namespace signing::ecgfp5
