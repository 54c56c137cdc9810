// One market publication: a snapshot (depth 25) and a ticker built from a 4,000-level book.
// Ten markets publishing every 200 ms stay under 5 % of one core while one pair costs at most
// 1 ms.

#include <cstdio>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "config/config.h"
#include "exchange/book.h"
#include "market/market.h"

namespace {

void BM_PublishPair(benchmark::State& state) {
  config::Config cfg;
  cfg.name = "lighter";
  cfg.venue = "lighter";
  cfg.bookDepth = 25;
  config::MarketConfig market{0, "ETH-USDC", 1e4, 1e2};
  exchange::LocalBook book;
  exchange::BookUpdate snap;
  snap.isSnapshot = true;
  snap.offset = 1;
  // Deltas append new prices at the end, so a side is not in price order: the levels come
  // permuted.
  for (int i = 0; i < 2000; ++i) {
    snap.asks.push_back({fmt::format("{:.2f}", 4333.14 + 0.01 * ((i * 7919) % 2000)),
                         fmt::format("{:.4f}", 1 + (i % 97) * 0.37)});
    snap.bids.push_back({fmt::format("{:.2f}", 4333.13 - 0.01 * ((i * 7919) % 2000)),
                         fmt::format("{:.4f}", 1 + (i % 89) * 0.41)});
  }
  exchange::mergeBook(book, snap);
  for (auto _ : state) {
    auto s = market::buildLighterSnapshot(cfg, market, book);
    auto t = market::buildLighterTicker(cfg, market, book);
    benchmark::DoNotOptimize(s.payload.data());
    benchmark::DoNotOptimize(t.payload.data());
  }
}

BENCHMARK(BM_PublishPair)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
