#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "hub/events.h"
#include "hub/wire.h"

namespace hub {

inline constexpr size_t kMarketLaneCapacity = 256;

// The hub link's lane for market data (snapshots and tickers). Publishers never wait on it: what
// finds it full is dropped and counted, and the count is logged now and then. A cheap handle:
// copies share the queue and the count.
class MarketLane {
 public:
  explicit MarketLane(size_t capacity);

  // Queues the envelope if there is room now; otherwise drops it. Never waits.
  bool offer(Envelope env);

  // Envelopes dropped since start.
  uint64_t dropped() const { return drops_->total.load(std::memory_order_relaxed); }

  // The queue the hub link's writer takes from.
  EnvelopeQueue& queue() { return queue_; }

 private:
  struct Drops {
    std::atomic<uint64_t> total{0};
    std::atomic<uint64_t> unreported{0};
    std::atomic<int64_t> lastReport{0};  // steady clock, ns; 0: never
  };
  void report();

  EnvelopeQueue queue_;
  std::shared_ptr<Drops> drops_;
};

}  // namespace hub
