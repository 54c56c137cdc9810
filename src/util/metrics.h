#pragma once

// Figures for the admin listener's /metrics page. Each component owns the figures it counts and
// writes them with relaxed atomics; the page only reads them, so rendering it never waits on, or
// makes wait, the code that counts. The writer below renders them in the Prometheus text
// exposition format (version 0.0.4).

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace util::metrics {

// A count that only grows.
class Counter {
 public:
  void add(uint64_t n = 1) { v_.fetch_add(n, std::memory_order_relaxed); }
  uint64_t value() const { return v_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> v_{0};
};

// A total of amounts (fees). Only non-negative amounts should be added: a counter never goes
// down.
class Sum {
 public:
  void add(double v) { v_.fetch_add(v, std::memory_order_relaxed); }
  double value() const { return v_.load(std::memory_order_relaxed); }

 private:
  std::atomic<double> v_{0};
};

// Upper bounds of histogram buckets, in seconds, ascending.
inline constexpr std::array<double, 14> kOrderPathBounds = {
    0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};
inline constexpr std::array<double, 10> kSigningBounds = {
    0.00001, 0.000025, 0.00005, 0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01};

// Observations counted into fixed buckets, with their sum.
class Histogram {
 public:
  static constexpr size_t kMaxBounds = 16;

  // `bounds` must outlive the histogram (the constants above); at most kMaxBounds of them.
  explicit Histogram(std::span<const double> bounds);

  void observe(double seconds);

  struct Snapshot {
    std::vector<double> bounds;
    std::vector<uint64_t> cumulative;  // one per bound, then +Inf (which equals count)
    uint64_t count = 0;
    double sum = 0;
  };
  // Read bucket by bucket while observations may go on: the counts are each exact, and the
  // cumulative counts never decrease.
  Snapshot snapshot() const;

 private:
  std::span<const double> bounds_;
  std::array<std::atomic<uint64_t>, kMaxBounds + 1> buckets_{};
  std::atomic<double> sum_{0};
};

// Counts by a code that becomes a label (the exchange's refusal codes, HTTP statuses), with no
// lock: a fixed number of slots, each claimed once by the first code that needs it. Codes that
// arrive when every slot is taken are counted together as "other".
class CodeCounters {
 public:
  static constexpr size_t kSlots = 16;

  void add(int64_t code);

  struct Entry {
    int64_t code = 0;
    uint64_t count = 0;
  };
  // The codes seen so far with their counts, in the order they were first seen.
  std::vector<Entry> entries() const;
  uint64_t other() const { return other_.value(); }

 private:
  struct Slot {
    std::atomic<int64_t> code{0};
    std::atomic<int> state{0};  // 0 free, 1 being claimed, 2 holds `code`
    Counter count;
  };
  std::array<Slot, kSlots> slots_;
  Counter other_;
};

enum class Type { counter, gauge, histogram };

using Labels = std::initializer_list<std::pair<std::string_view, std::string_view>>;

// Writes the text exposition format. Every sample of a family follows that family's HELP and
// TYPE lines, as the format requires: call family() once, then its samples.
class Exposition {
 public:
  void family(std::string_view name, std::string_view help, Type type);
  // A sample of the current family (a counter or a gauge).
  void sample(Labels labels, double value);
  void sample(Labels labels, uint64_t value);
  // The _bucket, _sum and _count samples of the current histogram family.
  void histogram(Labels labels, const Histogram::Snapshot& h);

  const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void line(std::string_view suffix, Labels labels, std::string_view extraKey,
            std::string_view extraValue, std::string_view value);

  std::string out_;
  std::string name_;
};

// A sample value as the format writes it: shortest round-trip digits, +Inf, -Inf, NaN.
std::string formatValue(double v);

}  // namespace util::metrics
