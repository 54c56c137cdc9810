// The exchange stream's busiest path: one real-size book snapshot (4,000 levels, in the live
// frame format with chained nonces) followed by deltas of 1 to 50 levels, fed through the stream
// client's dispatch (decode + mergeBook + change signal), against parsing the same bytes with
// simdjson alone. Prints the dispatch rate as a ratio of the bare parse rate.

#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <simdjson.h>

#include "config/config.h"
#include "exchange/book.h"
#include "exchange/lighter_ws.h"

namespace {

constexpr int kLevelsPerSide = 2000;
constexpr int kDeltas = 2000;

std::string level(double price, double size) {
  return fmt::format(R"({{"price":"{:.2f}","size":"{:.4f}"}})", price, size);
}

std::string frame(const char* type, int64_t offset, int64_t begin, int64_t nonce,
                  const std::vector<std::string>& asks, const std::vector<std::string>& bids) {
  return fmt::format(
      R"({{"channel":"order_book:0","last_updated_at":1785358812048570,"offset":{},)"
      R"("order_book":{{"code":0,"asks":[{}],"bids":[{}],"offset":{},"nonce":{},)"
      R"("last_updated_at":1785358812048570,"begin_nonce":{}}},"timestamp":1785358812058,)"
      R"("type":"{}"}})",
      offset, fmt::join(asks, ","), fmt::join(bids, ","), offset, nonce, begin, type);
}

// The snapshot, then the deltas: a third of the delta levels remove a price, the rest change a
// size or add a price near the top of the book.
std::vector<std::string> makeFrames() {
  std::mt19937_64 rng(7);
  std::vector<std::string> asks, bids;
  for (int i = 0; i < kLevelsPerSide; ++i) {
    asks.push_back(level(4333.14 + 0.01 * i, 1 + (i % 97) * 0.37));
    bids.push_back(level(4333.13 - 0.01 * i, 1 + (i % 89) * 0.41));
  }
  std::vector<std::string> frames;
  int64_t nonce = 18032383898, offset = 415803;
  frames.push_back(frame("subscribed/order_book", offset, 0, nonce, asks, bids));
  for (int d = 0; d < kDeltas; ++d) {
    int n = 1 + static_cast<int>(rng() % 50);
    std::vector<std::string> da, db;
    for (int k = 0; k < n; ++k) {
      bool ask = rng() % 2;
      int at = static_cast<int>(rng() % 200);
      double price = ask ? 4333.14 + 0.01 * at : 4333.13 - 0.01 * at;
      double size = rng() % 3 == 0 ? 0.0 : 0.5 + static_cast<double>(rng() % 1000) / 100;
      (ask ? da : db).push_back(level(price, size));
    }
    int64_t next = nonce + 1 + static_cast<int64_t>(rng() % 200);
    offset += 1 + static_cast<int64_t>(rng() % 3);
    frames.push_back(frame("update/order_book", offset, nonce, next, da, db));
    nonce = next;
  }
  return frames;
}

const std::vector<std::string>& frames() {
  static const std::vector<std::string> f = makeFrames();
  return f;
}

int64_t totalBytes() {
  int64_t n = 0;
  for (const auto& f : frames()) n += static_cast<int64_t>(f.size());
  return n;
}

std::map<std::string, double> rates;  // bytes per second

void BM_BareParse(benchmark::State& state) {
  simdjson::dom::parser parser;
  for (auto _ : state) {
    for (const auto& f : frames()) {
      auto doc = parser.parse(f);
      benchmark::DoNotOptimize(doc.error());
    }
  }
  state.SetBytesProcessed(state.iterations() * totalBytes());
}

void BM_Dispatch(benchmark::State& state) {
  config::Config cfg;
  auto ws = std::make_shared<exchange::StreamClient>(cfg);
  auto book = std::make_shared<exchange::LocalBook>();
  exchange::ChangeSignal signal(exchange::kChangeSignalCapacity);
  ws->subscribeOrderBook(0, book, signal);
  for (auto _ : state) {
    for (const auto& f : frames()) ws->handleMessage(f);
    (void)signal.try_take();
  }
  state.SetBytesProcessed(state.iterations() * totalBytes());
  if (book->lastNonce() == std::nullopt) state.SkipWithError("the nonce chain broke");
  // Every frame must have taken the stream's fast path, or this measures the fallback.
  if (ws->booksReadOnDemand() != state.iterations() * frames().size()) {
    state.SkipWithError("frames left to the document path");
  }
}

// Records the rate of each benchmark for the closing ratio.
class RateReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      auto it = r.counters.find("bytes_per_second");
      if (it != r.counters.end()) rates[r.benchmark_name()] = it->second;
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

BENCHMARK(BM_BareParse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Dispatch)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  std::printf("frames: 1 snapshot of %d levels + %d deltas, %.1f MB\n", 2 * kLevelsPerSide, kDeltas,
              static_cast<double>(totalBytes()) / 1e6);
  auto bare = rates.find("BM_BareParse");
  auto dispatch = rates.find("BM_Dispatch");
  if (bare != rates.end() && dispatch != rates.end()) {
    std::printf("ratio dispatch/bare parse: %.2f (target >= 0.5)\n",
                dispatch->second / bare->second);
  }
}
