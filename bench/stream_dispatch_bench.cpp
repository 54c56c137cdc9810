// The exchange stream's busiest path, in its two shapes: (a) one real-size book snapshot (4,000
// levels, in the live frame format with chained nonces) and (b) a stream of deltas of 5 to 40
// levels each, as the exchange sends them. Each is fed through the stream client's dispatch
// (decode + mergeBook + change signal) and, as its yardstick, through simdjson's DOM parser alone.
// Prints each dispatch rate as a ratio of its bare parse rate (medians when repeated).

#include <algorithm>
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
constexpr int kMinDeltaLevels = 5;
constexpr int kMaxDeltaLevels = 40;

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

constexpr int64_t kSnapshotNonce = 18032383898;
constexpr int64_t kSnapshotOffset = 415803;

std::string makeSnapshot() {
  std::vector<std::string> asks, bids;
  for (int i = 0; i < kLevelsPerSide; ++i) {
    asks.push_back(level(4333.14 + 0.01 * i, 1 + (i % 97) * 0.37));
    bids.push_back(level(4333.13 - 0.01 * i, 1 + (i % 89) * 0.41));
  }
  return frame("subscribed/order_book", kSnapshotOffset, 0, kSnapshotNonce, asks, bids);
}

// The deltas that follow the snapshot, chained to it. As the exchange sends them, a delta names
// a price at most once and lists each side best first. A third of the levels remove a price, the
// rest change a size or add a price near the top of the book.
std::vector<std::string> makeDeltas() {
  std::mt19937_64 rng(7);
  std::vector<std::string> frames;
  int64_t nonce = kSnapshotNonce, offset = kSnapshotOffset;
  for (int d = 0; d < kDeltas; ++d) {
    int n = kMinDeltaLevels + static_cast<int>(rng() % (kMaxDeltaLevels - kMinDeltaLevels + 1));
    std::map<int, double> asks, bids;  // ticks from the top to the size
    while (static_cast<int>(asks.size() + bids.size()) < n) {
      bool ask = rng() % 2;
      int at = static_cast<int>(rng() % 200);
      double size = rng() % 3 == 0 ? 0.0 : 0.5 + static_cast<double>(rng() % 1000) / 100;
      (ask ? asks : bids)[at] = size;
    }
    std::vector<std::string> da, db;
    for (auto [at, size] : asks) da.push_back(level(4333.14 + 0.01 * at, size));
    for (auto [at, size] : bids) db.push_back(level(4333.13 - 0.01 * at, size));
    int64_t next = nonce + 1 + static_cast<int64_t>(rng() % 200);
    offset += 1 + static_cast<int64_t>(rng() % 3);
    frames.push_back(frame("update/order_book", offset, nonce, next, da, db));
    nonce = next;
  }
  return frames;
}

const std::string& snapshot() {
  static const std::string s = makeSnapshot();
  return s;
}

const std::vector<std::string>& deltas() {
  static const std::vector<std::string> d = makeDeltas();
  return d;
}

int64_t deltaBytes() {
  int64_t n = 0;
  for (const auto& f : deltas()) n += static_cast<int64_t>(f.size());
  return n;
}

// A stream client with market 0's book subscribed.
struct Dispatcher {
  config::Config cfg;
  std::shared_ptr<exchange::StreamClient> ws = std::make_shared<exchange::StreamClient>(cfg);
  std::shared_ptr<exchange::LocalBook> book = std::make_shared<exchange::LocalBook>();
  exchange::ChangeSignal signal{exchange::kChangeSignalCapacity};

  Dispatcher() { ws->subscribeOrderBook(0, book, signal); }

  // Every frame must have been applied on the stream's fast path, or this measures the
  // fallback (or nothing).
  void check(benchmark::State& state, uint64_t frames) {
    if (book->lastNonce() == std::nullopt) state.SkipWithError("the nonce chain broke");
    if (ws->booksReadInOnePass() != frames) state.SkipWithError("frames left to the document path");
    auto stats = ws->bookStats(0);
    if (stats->frames.value() != frames) state.SkipWithError("frames not applied");
  }
};

void BM_SnapshotBareParse(benchmark::State& state) {
  simdjson::dom::parser parser;
  for (auto _ : state) {
    auto doc = parser.parse(snapshot());
    benchmark::DoNotOptimize(doc.error());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(snapshot().size()));
}

void BM_SnapshotDispatch(benchmark::State& state) {
  Dispatcher d;
  for (auto _ : state) {
    d.ws->handleMessage(snapshot());
    (void)d.signal.try_take();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(snapshot().size()));
  d.check(state, state.iterations());
  if (d.book->snapshot().first.size() != kLevelsPerSide) state.SkipWithError("levels lost");
}

void BM_DeltasBareParse(benchmark::State& state) {
  simdjson::dom::parser parser;
  for (auto _ : state) {
    for (const auto& f : deltas()) {
      auto doc = parser.parse(f);
      benchmark::DoNotOptimize(doc.error());
    }
  }
  state.SetBytesProcessed(state.iterations() * deltaBytes());
}

// The deltas chain to the snapshot, which puts the book back (untimed) before each pass.
void BM_DeltasDispatch(benchmark::State& state) {
  Dispatcher d;
  for (auto _ : state) {
    state.PauseTiming();
    d.ws->handleMessage(snapshot());
    state.ResumeTiming();
    for (const auto& f : deltas()) d.ws->handleMessage(f);
    (void)d.signal.try_take();
  }
  state.SetBytesProcessed(state.iterations() * deltaBytes());
  d.check(state, state.iterations() * (1 + deltas().size()));
}

// Every run's rate by benchmark, for the closing ratios; with aggregates only, their median and
// standard deviation.
struct Rates {
  std::vector<double> runs;  // bytes per second
  double median = 0, stddev = 0;
};
std::map<std::string, Rates> rates;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

class RateReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      auto it = r.counters.find("bytes_per_second");
      if (r.error_occurred || it == r.counters.end()) continue;
      Rates& rs = rates[r.run_name.function_name];
      if (r.run_type == Run::RT_Iteration) {
        rs.runs.push_back(it->second);
        rs.median = median(rs.runs);
      } else if (r.aggregate_name == "median") {
        rs.median = it->second;
      } else if (r.aggregate_name == "stddev") {
        rs.stddev = it->second;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

std::string spread(const Rates& r) {
  if (r.runs.size() > 1) {
    auto [lo, hi] = std::minmax_element(r.runs.begin(), r.runs.end());
    return fmt::format("[{:.0f}..{:.0f}]", *lo / 1e6, *hi / 1e6);
  }
  return r.stddev > 0 ? fmt::format("(sd {:.0f})", r.stddev / 1e6) : std::string();
}

void printRatio(const char* what, const char* bareName, const char* dispatchName) {
  auto bare = rates.find(bareName);
  auto dispatch = rates.find(dispatchName);
  if (bare == rates.end() || dispatch == rates.end() || bare->second.median == 0) return;
  std::printf(
      "%s: dispatch/bare parse %.2f (target >= 0.8); MB/s median bare %.0f %s, dispatch "
      "%.0f %s\n",
      what, dispatch->second.median / bare->second.median, bare->second.median / 1e6,
      spread(bare->second).c_str(), dispatch->second.median / 1e6,
      spread(dispatch->second).c_str());
}

BENCHMARK(BM_SnapshotBareParse)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SnapshotDispatch)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DeltasBareParse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DeltasDispatch)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  std::printf("snapshot: %d levels, %.1f kB; deltas: %d of %d to %d levels, %.1f kB\n",
              2 * kLevelsPerSide, static_cast<double>(snapshot().size()) / 1e3, kDeltas,
              kMinDeltaLevels, kMaxDeltaLevels, static_cast<double>(deltaBytes()) / 1e3);
  printRatio("(a) snapshot", "BM_SnapshotBareParse", "BM_SnapshotDispatch");
  printRatio("(b) deltas", "BM_DeltasBareParse", "BM_DeltasDispatch");
}
