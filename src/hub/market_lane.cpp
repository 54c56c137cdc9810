#include "hub/market_lane.h"

#include <chrono>

#include "util/log.h"

namespace hub {

namespace {

// A slow hub drops market data by the thousand: one line per this long, with the count since the
// previous line, tells of it without flooding the log.
constexpr std::chrono::seconds kReportEvery{10};

int64_t steadyNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

MarketLane::MarketLane(size_t capacity) : queue_(capacity), drops_(std::make_shared<Drops>()) {}

bool MarketLane::offer(Envelope env) {
  bool queued = queue_.try_put(std::move(env));
  if (!queued) {
    drops_->total.fetch_add(1, std::memory_order_relaxed);
    drops_->unreported.fetch_add(1, std::memory_order_relaxed);
  }
  // Drops left over from the last line go out with the next offer once the interval has passed.
  if (drops_->unreported.load(std::memory_order_relaxed) > 0) report();
  return queued;
}

void MarketLane::report() {
  int64_t now = steadyNanos();
  int64_t last = drops_->lastReport.load(std::memory_order_relaxed);
  if (last != 0 && now - last < std::chrono::nanoseconds(kReportEvery).count()) return;
  // One publisher wins the line; the others' drops are counted in it or in the next one.
  if (!drops_->lastReport.compare_exchange_strong(last, now)) return;
  uint64_t n = drops_->unreported.exchange(0);
  if (n > 0) util::logf("hub: dropped {} market envelopes", n);
}

}  // namespace hub
