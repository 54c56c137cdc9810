#pragma once

// The ECgFp5 group (Pornin, eprint 2022/274): the points of y^2 = x(x^2 + 2x + 263z) over
// GF(p^5) that are not of n-torsion, with N = (0, 0) as neutral and P (+) Q = P + Q + N. It has
// prime order n.
//
// Points are kept in fractional (x, u) coordinates, u = x/y, stored as (X:Z:U:T) with
// x = X/Z and u = U/T; the formulas are complete, so there are no special cases to branch on.

#include <array>
#include <optional>
#include <span>

#include "signing/fp5.h"
#include "signing/scalar.h"

namespace signing::ecgfp5 {

struct Point {
  Fp5 X, Z, U, T;

  static Point neutral() { return Point{Fp5::zero(), Fp5::one(), Fp5::zero(), Fp5::one()}; }
  static Point generator();
};

// A point with Z = T = 1; the neutral is (0, 0).
struct Affine {
  Fp5 x, u;
};

using Bytes = std::array<uint8_t, 40>;

Point add(const Point& a, const Point& b);
Point addAffine(const Point& a, const Affine& b);
Point dbl(const Point& a);
Point negate(const Point& a);
bool equal(const Point& a, const Point& b);
bool isNeutral(const Point& a);

// w = y/x = T/U; the neutral encodes as zero. Constant time.
Fp5 encode(const Point& a);
Bytes encodeBytes(const Point& a);
// Fails for encodings that are not of a group element.
std::optional<Point> decode(const Fp5& w);
std::optional<Point> decodeBytes(std::span<const uint8_t, 40> bytes);

// k * G for a secret k: fixed signed windows over precomputed multiples of G, every table
// entry read through a mask, no branch on scalar bits.
Point mulGen(const Scalar& k);
// k * P for public k and P (variable time).
Point mulVartime(const Point& p, const Scalar& k);
// a * G + b * P for public a, b and P (variable time): the verification equation.
Point mulAddGenVartime(const Scalar& a, const Point& p, const Scalar& b);

namespace detail {
// mulGen with its row scans on 128-bit word pairs even where mulGen itself uses 256-bit vectors,
// so that tests cover both forms on one machine.
Point mulGenNarrow(const Scalar& k);
// Whether mulGen scans with 256-bit vectors on this machine.
bool wideScans();
}  // namespace detail

}  // namespace signing::ecgfp5
