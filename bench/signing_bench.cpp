// Signing costs, with OpenSSL's Ed25519 as the yardstick measured in the same run.

#include <map>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <openssl/evp.h>

#include "signing/ecgfp5.h"
#include "signing/schnorr.h"
#include "signing/signer.h"
#include "signing/tx.h"

namespace {

using namespace signing;

// The key is parsed once by key() below; the create-order signing, verify and auth-token
// benchmarks all sign with it, so their costs are comparable.
constexpr const char* kKeyHex =
    "0b8e0f63c24d8baacd9d29ad4e9a4b73c4a8d2bb8b16dc4fa9d7c2e1d3a8b1f0e8d3a4c5b6e7f001";

const PrivateKey& key() {
  // A function-local static is built on the first call only, so later callers get the parsed key
  // without paying for the parse again; value() assumes the hex parses.
  static const PrivateKey k = PrivateKey::parse(kKeyHex).value();
  return k;
}

// Fixed header and order bodies make every run hash and sign the same elements, so results repeat
// from run to run.
const TxHeader kHeader{kChainIdTestnet, 12345, 5, 42, 1777809907005};
const CreateOrder kCreate{0, 123, 1000, 405000, 1, kOrderTypeLimit, 1, 0, 0, 1735689600000};
const CancelOrder kCancel{0, 123};

// The bytes 1, 2, …, 40 always give the same scalar, which serves as the nonce in BM_SignHash, the
// secret in BM_PublicKey and the scalar that warms the tables in main.
Scalar fixedK() {
  std::array<uint8_t, 40> b;
  for (int i = 0; i < 40; ++i) b[i] = static_cast<uint8_t>(i + 1);
  return fixed_nonce::parse(b).value();
}

// The same hash that BM_CreateOrderHash times, computed here once so that BM_SignHash times
// schnorr::sign alone.
Fp5 createHash() {
  return txHash(elements(kHeader, kCreate).span());
}

void BM_SignHash(benchmark::State& state) {
  // The array is {7, 1, 2} followed by zeros, reduced into a scalar; the key, message and nonce
  // are all built before the loop.
  auto sk =
      schnorr::SecretKey::fromScalar(scalar::fromBytesReduce(std::array<uint8_t, 40>{7, 1, 2}));
  Fp5 m = createHash();
  Scalar k = fixedK();
  for (auto _ : state) benchmark::DoNotOptimize(schnorr::sign(sk, m, k));
}

void BM_Verify(benchmark::State& state) {
  // Signed once before the loop, so each iteration times verification only.
  SignedTx tx = signTx(key(), kHeader, kCreate).value();
  for (auto _ : state) {
    benchmark::DoNotOptimize(verify(key().publicKey(), tx.txHash, tx.signature));
  }
}

void BM_PublicKey(benchmark::State& state) {
  Scalar sk = fixedK();
  for (auto _ : state) benchmark::DoNotOptimize(schnorr::publicKey(sk));
}

void BM_CreateOrderHash(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(txHash(elements(kHeader, kCreate).span()));
}

void BM_CancelOrderHash(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(txHash(elements(kHeader, kCancel).span()));
}

void BM_SignCreateOrder(benchmark::State& state) {
  // Each iteration builds the elements, hashes them and signs, so this is the full per-transaction
  // cost compared with Ed25519 signing in main.
  for (auto _ : state) benchmark::DoNotOptimize(signTx(key(), kHeader, kCreate));
}

void BM_AuthToken(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(authToken(key(), 1700000000, 12345, 5));
}

// Holds an OpenSSL Ed25519 key pair from a fixed seed and a 40-byte message ({1, 2, 3} then
// zeros), the same length as the 40-byte scalars above.
struct Ed25519 {
  EVP_PKEY* pkey = nullptr;
  EVP_PKEY* pub = nullptr;
  unsigned char sig[64];
  size_t sigLen = sizeof(sig);
  unsigned char msg[40] = {1, 2, 3};

  Ed25519() {
    unsigned char seed[32] = {9, 8, 7};
    pkey = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed, sizeof(seed));
    unsigned char raw[32];
    size_t raw_len = sizeof(raw);
    // The public half is extracted as raw bytes and loaded as a separate public-only key, so
    // verify() never touches the private key.
    EVP_PKEY_get_raw_public_key(pkey, raw, &raw_len);
    pub = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, raw, raw_len);
    // Signing here fills sig, so BM_Ed25519Verify checks a real signature without signing inside
    // its own loop.
    sign();
  }
  ~Ed25519() {
    EVP_PKEY_free(pkey);
    EVP_PKEY_free(pub);
  }
  bool sign() {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // EVP_DigestSign reads sigLen as the buffer's capacity and writes the signature length back,
    // so it is reset before every call.
    sigLen = sizeof(sig);
    // Ed25519 is one-shot, so no digest is named; a fresh context per call means the timed cost
    // includes context setup.
    bool ok = EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, pkey) == 1 &&
              EVP_DigestSign(ctx, sig, &sigLen, msg, sizeof(msg)) == 1;
    EVP_MD_CTX_free(ctx);
    return ok;
  }
  bool verify() {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    bool ok = EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, pub) == 1 &&
              EVP_DigestVerify(ctx, sig, sigLen, msg, sizeof(msg)) == 1;
    EVP_MD_CTX_free(ctx);
    return ok;
  }
};

void BM_Ed25519Sign(benchmark::State& state) {
  Ed25519 ed;
  for (auto _ : state) {
    if (!ed.sign()) state.SkipWithError("Ed25519 sign failed");
  }
}

void BM_Ed25519Verify(benchmark::State& state) {
  Ed25519 ed;
  for (auto _ : state) {
    if (!ed.verify()) state.SkipWithError("Ed25519 verify failed");
  }
}

// Every benchmark reports in microseconds, so the adjusted times the reporter stores are in the
// same unit and their ratios are unitless.
BENCHMARK(BM_SignHash)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Verify)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PublicKey)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CreateOrderHash)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CancelOrderHash)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SignCreateOrder)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AuthToken)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Ed25519Sign)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Ed25519Verify)->Unit(benchmark::kMicrosecond);

// Keeps each benchmark's time so the ratios to Ed25519 can be printed after the table.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      // Only per-iteration runs that did not fail are kept; aggregate rows are not stored.
      if (r.run_type == Run::RT_Iteration && !r.error_occurred) {
        real[r.benchmark_name()] = r.GetAdjustedRealTime();
        cpu[r.benchmark_name()] = r.GetAdjustedCPUTime();
      }
    }
    // The console table is still printed as usual.
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> real, cpu;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // Build the generator tables before anything is timed.
  benchmark::DoNotOptimize(signing::ecgfp5::mulGen(fixedK()));
  // This warms the path used by verification; both results are discarded and DoNotOptimize only
  // keeps the calls from being dropped.
  benchmark::DoNotOptimize(
      signing::ecgfp5::mulAddGenVartime(fixedK(), signing::ecgfp5::Point::generator(), fixedK()));
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  // CPU time is the fairer measure on a shared machine; wall time is shown beside it.
  auto ratio = [&](const char* ours, const char* theirs, double target) {
    auto r = [&](const std::map<std::string, double>& t) {
      auto a = t.find(ours), b = t.find(theirs);
      // Gives 0.0 when either benchmark is missing (filtered out or failed) or the baseline is
      // zero; otherwise, for example, 30 µs over 50 µs gives 0.60.
      return a == t.end() || b == t.end() || b->second == 0 ? 0.0 : a->second / b->second;
    };
    // A target of 0 prints no goal, as for the bare hash-signing ratio.
    std::string goal = target > 0 ? fmt::format(" (target at most {:.1f})", target) : "";
    fmt::print("ratio {} / {} = {:.2f} cpu, {:.2f} wall{}\n", ours, theirs, r(reporter.cpu),
               r(reporter.real), goal);
  };
  ratio("BM_SignCreateOrder", "BM_Ed25519Sign", 0.6);
  ratio("BM_SignHash", "BM_Ed25519Sign", 0);
  ratio("BM_Verify", "BM_Ed25519Verify", 1.5);
  return 0;
}
