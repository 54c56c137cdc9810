#include "signing/poseidon2.h"

#include <algorithm>

#if defined(__x86_64__)
#define LIGHTER_SIGNING_X86 1
#include <immintrin.h>
#else
#define LIGHTER_SIGNING_X86 0
#endif

namespace signing::poseidon2 {

namespace {

constexpr uint64_t kExternal[8][12] = {
    {0xd70193d17ab3b7d6ull, 0xa2c3662a78a9162bull, 0x7a9fda827556ad44ull, 0xe8d5501818c99643ull,
     0x4c7a8fced4d5fd38ull, 0x55ab38985c0c513dull, 0x28a17bd016210b0bull, 0x8f8277679ec32fa8ull,
     0x768b3c3d68a460e9ull, 0x872a022eb559d941ull, 0xd1316dd4b3b97973ull, 0xa7b608e578321000ull},
    {0x3fa02c87b0bee026ull, 0x7a38f0022e13c31eull, 0x00c054f3c5e8d20dull, 0x439f50f4bca7242full,
     0x4d0938aa57cd517full, 0xb2e03ac5fb6b9a7dull, 0xe29d1f4237bedca8ull, 0x05b7c844bc99b848ull,
     0x91cc0b73f34e17edull, 0x876e4427694bd755ull, 0x67002ae0725c612dull, 0x05351f20e0b6315full},
    {0x2e3b9ef5457eb60bull, 0xd9ac17618c3783ddull, 0x0807528ad8874bcfull, 0xc78d546a455d2a0eull,
     0xf8b930c81e2481f0ull, 0x712707d8dff3b041ull, 0xdcb8c0aa0b9d34c3ull, 0x9baddbdf2ee3a468ull,
     0x2dd16d50c5176c78ull, 0x89eac5cfbc075cd3ull, 0x2a741dea181587f3ull, 0x1a4d6aa85a113d84ull},
    {0x4d736286a2387e34ull, 0x8bad5dfc4fcb3ee3ull, 0x84fbd03adb77c56aull, 0x8d5cdd1a23ec53a2ull,
     0x036f08f08fff28ecull, 0xb717a3f4dbdfb443ull, 0x58a074b5509d645cull, 0xf92bf834e4b87718ull,
     0x1541c3a0baa5ac4bull, 0x22149e6783e67692ull, 0x9be8b5d9e112476full, 0x41e0969f62babb76ull},
    {0xbc585ad3b9443dbbull, 0xf28dd3206975cbb1ull, 0xdd8815e53ca045e0ull, 0xde82c416b9e701baull,
     0xc5cb875233afa025ull, 0x7212697cd897ffa9ull, 0x67844790aa63cfd7ull, 0xdc0b9cfa97fe65c3ull,
     0xe8fe091869a82070ull, 0x62902bb2e413c6d1ull, 0x29f9f5001fb84f57ull, 0xbe1014796ef5f8beull},
    {0x71feb53e9bdba19cull, 0x251054f592ebb71cull, 0xe1a57643a4bb284bull, 0xa4ba6f87a45b739bull,
     0x2c1fcade0b958c49ull, 0xbbb424cda9a3e360ull, 0x2ca647354c5f3f54ull, 0xc9277b64d152e084ull,
     0xdbc9ac97445eff17ull, 0x6f6cdf3198969f70ull, 0x1de29d14fa76d8f1ull, 0x73337458a8cc1d19ull},
    {0xb87e775e2fb3ab23ull, 0xf166a1c7a565c80bull, 0xb24be06f426c747full, 0xc281e8c49482ce00ull,
     0x51974c3b3b726c2dull, 0x87444cf8caf7d619ull, 0x7c362f827a580cedull, 0x9567af14667647a0ull,
     0xcbf0473cbec54e37ull, 0xe3209dedeff4f620ull, 0xd43ad94e45a4c4eeull, 0x976981ee73f41768ull},
    {0xef707a224e207258ull, 0x2fc779e10e6362eeull, 0x29b5ee60ad8c891full, 0x96b37b39d8bfd667ull,
     0x877df68a8b22e733ull, 0x5c41746f562c8d9full, 0x0c9d76751052b71aull, 0xfb3465341bf1c087ull,
     0xa0d14dc614d15eb1ull, 0xdc27d17136906fa6ull, 0x482e163b05ec397full, 0x0273a462992366efull},
};
constexpr uint64_t kInternal[22] = {
    0xa571418d95897b60ull, 0x8f32676574fcf6d3ull, 0x731102d4e3fb1bbeull, 0x0330f08328a82d2bull,
    0x7f0449b6557f785dull, 0x62f06210658dcbcbull, 0xd5a98af9f89c458bull, 0x77ec69083a346385ull,
    0xef7ca48bbc27f890ull, 0x53e9652f61eac532ull, 0xa71c634abff4f0ccull, 0xb16f5f0d7e28ea29ull,
    0xc9dde31d0a003ab2ull, 0x2ddadf9775902533ull, 0xe4fa73fb16408b47ull, 0x90242ebc00d2ee59ull,
    0xbb02dffd9f381982ull, 0xdea328364c50907cull, 0x1395d3b924857cf8ull, 0x7d3ead0d5aec04e6ull,
    0xc2f12be3fed74668ull, 0x0ba3c338f8c3d285ull};
constexpr uint64_t kDiagonal[12] = {
    0xc3b6c08e23ba9300ull, 0xd84b5de94a324fb6ull, 0x0d0c371c5b35b84full, 0x7964f570e7188037ull,
    0x5daf18bbd996604bull, 0x6743bc47b9595257ull, 0x5528b9362c59bb70ull, 0xac45e25b7127b68bull,
    0xa2077d7dfbb606b5ull, 0xf3faac6faee378aeull, 0x0c6388b51545e883ull, 0xd27dbb6944917b60ull};

// The rounds work on lazy words (goldilocks.h): every lane is below 2^64 and congruent to its
// value, and the state is made canonical once, at the end.
using Lanes = std::array<uint64_t, kWidth>;

// x + c for a lazy x and a canonical constant c: after a wrap the sum is below c, so one more
// 2^32 - 1 cannot wrap again.
inline uint64_t addConst(uint64_t x, uint64_t c) {
  uint64_t s = x + c;
  return s + (Fp::EPS & fp::mask(s < c));
}

inline uint64_t sbox(uint64_t x) {
  uint64_t x2 = fp::mulLazy(x, x);
  uint64_t x3 = fp::mulLazy(x2, x);
  uint64_t x4 = fp::mulLazy(x2, x2);
  return fp::mulLazy(x3, x4);
}

// A sum of a few lazy words (below 2^69) folded back into one lazy word.
inline uint64_t fold(u128 x) {
  uint64_t lo = static_cast<uint64_t>(x);
  uint64_t r = lo + static_cast<uint64_t>(x >> 64) * Fp::EPS;
  return r + (Fp::EPS & fp::mask(r < lo));
}

// The circulant block circ(2, 3, 1, 1) on four wide words: each output is below 7 times the
// largest input.
struct Block {
  u128 v[4];
};
inline Block m4(u128 x0, u128 x1, u128 x2, u128 x3) {
  u128 t0 = x0 + x1;
  u128 t1 = x2 + x3;
  u128 t2 = t0 + t1;
  u128 t3 = t2 + x1;
  u128 t4 = t2 + x3;
  return Block{{t3 + t0, t3 + 2 * x2, t1 + t4, t4 + 2 * x0}};
}

// [[2M4, M4, M4], [M4, 2M4, M4], [M4, M4, 2M4]] = diag(M4, M4, M4) plus M4 of the column sums
// added to every block. Outputs are below (7 + 21) * 2^64 before the fold.
inline void externalLayer(Lanes& s) {
  Block sum = m4(u128{s[0]} + s[4] + s[8], u128{s[1]} + s[5] + s[9], u128{s[2]} + s[6] + s[10],
                 u128{s[3]} + s[7] + s[11]);
  for (int b = 0; b < kWidth; b += 4) {
    Block y = m4(s[b], s[b + 1], s[b + 2], s[b + 3]);
    for (int i = 0; i < 4; ++i) s[b + i] = fold(y.v[i] + sum.v[i]);
  }
}

inline void fullRound(Lanes& s, const uint64_t* rc) {
  for (int i = 0; i < kWidth; ++i) s[i] = sbox(addConst(s[i], rc[i]));
  externalLayer(s);
}

// diag(D) + all-ones. The products of the other lanes do not wait for lane 0's S-box; only the
// sum does. Each product is below 2^128 - 2^96 and the sum of the twelve lanes below 2^68, so
// nothing overflows before the one reduction per lane.
inline void partialRound(Lanes& s, uint64_t rc) {
  uint64_t s0 = sbox(addConst(s[0], rc));
  uint64_t sumLo = s0, sumHi = 0;
  for (int i = 1; i < kWidth; ++i) {
    sumLo += s[i];
    sumHi += sumLo < s[i];
  }
  const u128 sum = (u128{sumHi} << 64) | sumLo;
  for (int i = 0; i < kWidth; ++i) {
    u128 v = static_cast<u128>(kDiagonal[i]) * (i == 0 ? s0 : s[i]) + sum;
    s[i] = fp::reduce128Lazy(static_cast<uint64_t>(v), static_cast<uint64_t>(v >> 64));
  }
}

#if LIGHTER_SIGNING_X86
// The full rounds on 256-bit vectors: the twelve lanes as three vectors of four (one M4 block
// each). The partial rounds stay on words: only lane 0 goes through the S-box there, and its
// chain of products is what they wait on.
namespace wide {

#define LIGHTER_AVX2 __attribute__((target("avx2")))

// Unsigned a < b per lane, as all ones or zero.
LIGHTER_AVX2 inline __m256i lessThan(__m256i a, __m256i b) {
  const __m256i sign = _mm256_set1_epi64x(INT64_MIN);
  return _mm256_cmpgt_epi64(_mm256_xor_si256(b, sign), _mm256_xor_si256(a, sign));
}

// All ones shifted down by 32 is 2^32 - 1 = 2^64 mod p.
LIGHTER_AVX2 inline __m256i epsWhere(__m256i mask) {
  return _mm256_srli_epi64(mask, 32);
}

// reduce128Lazy per lane.
LIGHTER_AVX2 inline __m256i reduce(__m256i lo, __m256i hi) {
  const __m256i eps = _mm256_set1_epi64x(Fp::EPS);
  __m256i hh = _mm256_srli_epi64(hi, 32);
  __m256i t0 = _mm256_sub_epi64(_mm256_sub_epi64(lo, hh), epsWhere(lessThan(lo, hh)));
  __m256i t1 = _mm256_mul_epu32(hi, eps);  // (hi mod 2^32) * (2^32 - 1)
  __m256i t2 = _mm256_add_epi64(t0, t1);
  return _mm256_add_epi64(t2, epsWhere(lessThan(t2, t1)));
}

// A 128-bit product per lane.
struct Wide {
  __m256i lo, hi;
};

// The 128-bit product from the four 32 x 32 partial products: with t = lh + (ll >> 32) and
// u = hl + (t mod 2^32), neither of which can wrap, lo = (ll mod 2^32) + 2^32 * u and
// hi = hh + (t >> 32) + (u >> 32).
LIGHTER_AVX2 inline Wide combine(__m256i ll, __m256i lh, __m256i hl, __m256i hh) {
  const __m256i low32 = _mm256_set1_epi64x(0xFFFFFFFF);
  __m256i t = _mm256_add_epi64(lh, _mm256_srli_epi64(ll, 32));
  __m256i u = _mm256_add_epi64(hl, _mm256_and_si256(t, low32));
  __m256i lo = _mm256_blend_epi32(ll, _mm256_slli_epi64(u, 32), 0xAA);
  __m256i hi =
      _mm256_add_epi64(hh, _mm256_add_epi64(_mm256_srli_epi64(t, 32), _mm256_srli_epi64(u, 32)));
  return Wide{lo, hi};
}

LIGHTER_AVX2 inline Wide product(__m256i a, __m256i b) {
  __m256i ah = _mm256_srli_epi64(a, 32), bh = _mm256_srli_epi64(b, 32);
  return combine(_mm256_mul_epu32(a, b), _mm256_mul_epu32(a, bh), _mm256_mul_epu32(ah, b),
                 _mm256_mul_epu32(ah, bh));
}

LIGHTER_AVX2 inline __m256i mul(__m256i a, __m256i b) {
  Wide w = product(a, b);
  return reduce(w.lo, w.hi);
}

LIGHTER_AVX2 inline __m256i sqr(__m256i a) {
  __m256i ah = _mm256_srli_epi64(a, 32);
  __m256i cross = _mm256_mul_epu32(a, ah);
  Wide w = combine(_mm256_mul_epu32(a, a), cross, cross, _mm256_mul_epu32(ah, ah));
  return reduce(w.lo, w.hi);
}

LIGHTER_AVX2 inline __m256i sbox(__m256i x) {
  __m256i x2 = sqr(x);
  __m256i x3 = mul(x2, x);
  __m256i x4 = sqr(x2);
  return mul(x3, x4);
}

// addConst per lane.
LIGHTER_AVX2 inline __m256i addConst(__m256i x, const uint64_t* c) {
  __m256i k = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(c));
  __m256i s = _mm256_add_epi64(x, k);
  return _mm256_add_epi64(s, epsWhere(lessThan(s, k)));
}

// M4 = circ(2, 3, 1, 1) on the four lanes of a vector: y[i] = x[i] + 2 x[i+1] + (sum of all).
LIGHTER_AVX2 inline __m256i m4(__m256i x) {
  __m256i next = _mm256_permute4x64_epi64(x, 0x39);  // lane i holds x[i+1]
  __m256i pairs = _mm256_add_epi64(x, _mm256_permute4x64_epi64(x, 0x4E));
  __m256i all = _mm256_add_epi64(pairs, _mm256_permute4x64_epi64(pairs, 0x39));
  return _mm256_add_epi64(_mm256_add_epi64(x, all), _mm256_add_epi64(next, next));
}

// lo + 2^32 * hi for lo, hi below 2^37, as lazy lanes: 2^32 * hi is (hi mod 2^32) * 2^32 plus
// (hi >> 32) * (2^32 - 1), and each of the two additions can wrap once at most.
LIGHTER_AVX2 inline __m256i joinHalves(__m256i lo, __m256i hi) {
  __m256i a = _mm256_add_epi64(_mm256_slli_epi64(hi, 32), lo);
  a = _mm256_add_epi64(a, epsWhere(lessThan(a, lo)));
  __m256i top = _mm256_srli_epi64(hi, 32);
  __m256i b = _mm256_sub_epi64(_mm256_slli_epi64(top, 32), top);
  __m256i r = _mm256_add_epi64(a, b);
  return _mm256_add_epi64(r, epsWhere(lessThan(r, b)));
}

// The external layer: M4 on each block plus M4 of the column sums, computed on the 32-bit halves
// of the lanes so that no sum can wrap (every half-sum stays below 28 * 2^32).
LIGHTER_AVX2 inline void externalLayer(__m256i v[3]) {
  const __m256i low32 = _mm256_set1_epi64x(0xFFFFFFFF);
  __m256i lo[3], hi[3];
  for (int b = 0; b < 3; ++b) {
    lo[b] = _mm256_and_si256(v[b], low32);
    hi[b] = _mm256_srli_epi64(v[b], 32);
  }
  __m256i sumLo = m4(_mm256_add_epi64(_mm256_add_epi64(lo[0], lo[1]), lo[2]));
  __m256i sumHi = m4(_mm256_add_epi64(_mm256_add_epi64(hi[0], hi[1]), hi[2]));
  for (int b = 0; b < 3; ++b) {
    v[b] = joinHalves(_mm256_add_epi64(m4(lo[b]), sumLo), _mm256_add_epi64(m4(hi[b]), sumHi));
  }
}

LIGHTER_AVX2 inline void fullRound(__m256i v[3], const uint64_t* rc) {
  for (int b = 0; b < 3; ++b) v[b] = sbox(addConst(v[b], rc + 4 * b));
  externalLayer(v);
}

// The sum of lanes 1..11 (lane 0 of the first vector is masked off) as a 128-bit value: the
// 32-bit halves are summed separately, so no lane sum can wrap.
LIGHTER_AVX2 inline u128 sumOfOthers(const __m256i v[3]) {
  const __m256i low32 = _mm256_set1_epi64x(0xFFFFFFFF);
  const __m256i notFirst = _mm256_set_epi64x(-1, -1, -1, 0);
  __m256i first = _mm256_and_si256(v[0], notFirst);
  __m256i lo = _mm256_add_epi64(
      _mm256_add_epi64(_mm256_and_si256(first, low32), _mm256_and_si256(v[1], low32)),
      _mm256_and_si256(v[2], low32));
  __m256i hi =
      _mm256_add_epi64(_mm256_add_epi64(_mm256_srli_epi64(first, 32), _mm256_srli_epi64(v[1], 32)),
                       _mm256_srli_epi64(v[2], 32));
  // Fold the four lanes: lo and hi side by side, each total below 12 * 2^32.
  __m256i pair = _mm256_add_epi64(_mm256_unpacklo_epi64(lo, hi), _mm256_unpackhi_epi64(lo, hi));
  __m128i both = _mm_add_epi64(_mm256_castsi256_si128(pair), _mm256_extracti128_si256(pair, 1));
  uint64_t sumLo = static_cast<uint64_t>(_mm_cvtsi128_si64(both));
  uint64_t sumHi = static_cast<uint64_t>(_mm_extract_epi64(both, 1));
  return u128{sumLo} + (u128{sumHi} << 32);
}

// The partial rounds with lane 0 on words and lanes 1..11 in the vectors (lane 0 of the first
// vector is carried along but ignored). Lane 0's chain of products is the critical path; the
// vector lanes only need the round's sum, which they get as soon as lane 0 leaves the S-box.
LIGHTER_AVX2 inline void partialRounds(__m256i v[3]) {
  __m256i diag[3], diagHigh[3];
  for (int b = 0; b < 3; ++b) {
    diag[b] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(&kDiagonal[4 * b]));
    diagHigh[b] = _mm256_srli_epi64(diag[b], 32);
  }
  uint64_t s0 = static_cast<uint64_t>(_mm256_extract_epi64(v[0], 0));
  for (int r = 0; r < 22; ++r) {
    const u128 rest = sumOfOthers(v);
    const uint64_t a = poseidon2::sbox(poseidon2::addConst(s0, kInternal[r]));
    const u128 sum = rest + a;  // below 12 * 2^64
    const u128 out0 = static_cast<u128>(kDiagonal[0]) * a + sum;
    s0 = fp::reduce128Lazy(static_cast<uint64_t>(out0), static_cast<uint64_t>(out0 >> 64));
    const __m256i sumLo = _mm256_set1_epi64x(static_cast<int64_t>(static_cast<uint64_t>(sum)));
    const __m256i sumHi =
        _mm256_set1_epi64x(static_cast<int64_t>(static_cast<uint64_t>(sum >> 64)));
    for (int b = 0; b < 3; ++b) {
      // D[i] * s[i] + sum, below 2^128 as on words.
      __m256i vh = _mm256_srli_epi64(v[b], 32);
      Wide w = combine(_mm256_mul_epu32(v[b], diag[b]), _mm256_mul_epu32(v[b], diagHigh[b]),
                       _mm256_mul_epu32(vh, diag[b]), _mm256_mul_epu32(vh, diagHigh[b]));
      __m256i lo = _mm256_add_epi64(w.lo, sumLo);
      __m256i hi = _mm256_sub_epi64(_mm256_add_epi64(w.hi, sumHi), lessThan(lo, sumLo));
      v[b] = reduce(lo, hi);
    }
  }
  v[0] = _mm256_blend_epi32(v[0], _mm256_set1_epi64x(static_cast<int64_t>(s0)), 0x03);
}

LIGHTER_AVX2 void permute(Lanes& s) {
  __m256i v[3];
  for (int b = 0; b < 3; ++b)
    v[b] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(&s[4 * b]));
  externalLayer(v);
  for (int r = 0; r < 4; ++r) fullRound(v, kExternal[r]);
  partialRounds(v);
  for (int r = 4; r < 8; ++r) fullRound(v, kExternal[r]);
  for (int b = 0; b < 3; ++b) _mm256_storeu_si256(reinterpret_cast<__m256i*>(&s[4 * b]), v[b]);
}

#undef LIGHTER_AVX2

bool available() {
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
}

}  // namespace wide
#else
namespace wide {
void permute(Lanes&) {}
bool available() {
  return false;
}
}  // namespace wide
#endif

void permuteWords(Lanes& s) {
  externalLayer(s);
  for (int r = 0; r < 4; ++r) fullRound(s, kExternal[r]);
  for (int r = 0; r < 22; ++r) partialRound(s, kInternal[r]);
  for (int r = 4; r < 8; ++r) fullRound(s, kExternal[r]);
}

void permuteWith(State& state, bool vectors) {
  Lanes s;
  for (int i = 0; i < kWidth; ++i) s[i] = state[i].v;
  if (vectors) {
    wide::permute(s);
  } else {
    permuteWords(s);
  }
  for (int i = 0; i < kWidth; ++i) state[i] = Fp::fromU64(s[i]);
}

}  // namespace

void permute(State& state) {
  permuteWith(state, wide::available());
}

namespace detail {

void permuteNarrow(State& state) {
  permuteWith(state, false);
}

bool wideRounds() {
  return wide::available();
}

}  // namespace detail

void hash(std::span<const Fp> in, std::span<Fp> out) {
  State s{};
  for (size_t i = 0; i < in.size(); i += kRate) {
    size_t n = std::min<size_t>(kRate, in.size() - i);
    std::copy_n(in.begin() + i, n, s.begin());
    permute(s);
  }
  for (size_t i = 0; i < out.size(); i += kRate) {
    if (i > 0) permute(s);
    size_t n = std::min<size_t>(kRate, out.size() - i);
    std::copy_n(s.begin(), n, out.begin() + i);
  }
}

Fp5 hashToQuintic(std::span<const Fp> in) {
  Fp5 r;
  hash(in, r.c);
  return r;
}

}  // namespace signing::poseidon2
