// The fast arithmetic against plain forms of the same computation, on the values where carries
// and lazy reductions go wrong: coefficients next to 0, 2^32, 2^63 and p. Random vectors almost
// never reach them.

#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "signing/fp5.h"
#include "signing/goldilocks.h"
#include "signing/poseidon2.h"

using namespace signing;

namespace {

constexpr uint64_t kP = Fp::P;

const uint64_t kEdges[] = {0,
                           1,
                           2,
                           3,
                           0xFFFFFFFFull,
                           1ull << 32,
                           (1ull << 32) + 1,
                           1ull << 63,
                           (1ull << 63) - 1,
                           kP - 1,
                           kP - 2,
                           kP - 3,
                           kP - (1ull << 32)};

// c_k = sum over i + j = k of a_i b_j, plus 3 times the sum over i + j = k + 5, with one field
// operation at a time.
Fp5 schoolbook(const Fp5& a, const Fp5& b) {
  Fp5 r;
  for (int i = 0; i < 5; ++i) {
    for (int j = 0; j < 5; ++j) {
      Fp t = fp::mul(a.c[i], b.c[j]);
      if (i + j >= 5) t = fp::mul(t, Fp{3});
      r.c[(i + j) % 5] = fp::add(r.c[(i + j) % 5], t);
    }
  }
  return r;
}

std::vector<Fp5> edgeElements() {
  std::vector<Fp5> out;
  // Every coefficient at one extreme value, then mixtures of them.
  for (uint64_t v : kEdges) out.push_back(Fp5{{Fp{v}, Fp{v}, Fp{v}, Fp{v}, Fp{v}}});
  std::mt19937_64 rng(7);
  for (int n = 0; n < 40; ++n) {
    Fp5 e;
    for (Fp& c : e.c) c = Fp{kEdges[rng() % std::size(kEdges)]};
    out.push_back(e);
  }
  return out;
}

}  // namespace

TEST(Arithmetic, QuinticProductsMatchTheSchoolbookForm) {
  std::vector<Fp5> xs = edgeElements();
  for (const Fp5& a : xs) {
    EXPECT_EQ(fp5::sqr(a), schoolbook(a, a));
    for (const Fp5& b : xs) ASSERT_EQ(fp5::mul(a, b), schoolbook(a, b));
  }
}

TEST(Arithmetic, SmallMultiplesAndReductionOfExtremeWords) {
  for (uint64_t a : kEdges) {
    for (uint32_t c : {2u, 3u, 6u, 263u, 0xFFFFFFFFu}) {
      EXPECT_EQ(fp::mulSmall(Fp{a}, c), fp::mul(Fp{a}, Fp{c})) << a << " * " << c;
    }
    // Any 64-bit word, also the ones at or above p, reduces to the same value as its residue.
    for (uint64_t hi : {uint64_t{0}, uint64_t{1}, ~uint64_t{0}, uint64_t{1} << 32, kP - 1}) {
      const u128 x = (u128{hi} << 64) | a;
      EXPECT_EQ(fp::reduce128(x).v, static_cast<uint64_t>(x % kP)) << hi << ":" << a;
    }
  }
}

// The permutation with 256-bit full rounds and the one on words agree, including on states that
// push every lane's sums to their bounds (the vectors pin both to the published outputs).
TEST(Arithmetic, Poseidon2RoundsAgreeOnExtremeStates) {
  if (!poseidon2::detail::wideRounds()) GTEST_SKIP() << "no 256-bit vectors on this machine";
  std::vector<poseidon2::State> states;
  for (uint64_t v : kEdges) {
    poseidon2::State s;
    s.fill(Fp{v});
    states.push_back(s);
  }
  std::mt19937_64 rng(11);
  for (int n = 0; n < 200; ++n) {
    poseidon2::State s;
    for (Fp& x : s) x = Fp{n % 2 ? kEdges[rng() % std::size(kEdges)] : rng() % kP};
    states.push_back(s);
  }
  for (const poseidon2::State& in : states) {
    poseidon2::State a = in, b = in;
    poseidon2::permute(a);
    poseidon2::detail::permuteNarrow(b);
    ASSERT_EQ(a, b);
  }
}
