/*
 * Implements the figures declared in metrics.h and renders them as exposition text.
 * Histogram::observe counts each value into one bucket, and snapshot() turns those counts into
 * running totals. CodeCounters gives each code a slot without a lock: a slot moves from free (0)
 * to being claimed (1) to holding a code (2), and only one writer can make the first move.
 * Exposition appends to one string: family() records the name, and each later sample line starts
 * with that name.
 */
#include "util/metrics.h"

#include <algorithm>
#include <cmath>
#include <thread>

#include "util/json.h"

namespace util::metrics {

Histogram::Histogram(std::span<const double> bounds)
    : bounds_(bounds.first(std::min(bounds.size(), kMaxBounds))) {}

void Histogram::observe(double seconds) {
  // A handful of bounds: a linear walk is as quick as a search.
  size_t i = 0;
  while (i < bounds_.size() && seconds > bounds_[i]) ++i;
  // i is the first bound at or above seconds, or bounds_.size() when the value is above all of
  // them. With bounds {0.001, 0.01}: 0.001 goes to bucket 0, 0.005 to bucket 1 and 0.5 to bucket
  // 2.
  buckets_[i].fetch_add(1, std::memory_order_relaxed);
  sum_.fetch_add(seconds, std::memory_order_relaxed);
}

Histogram::Snapshot Histogram::snapshot() const {
  Snapshot s;
  s.bounds.assign(bounds_.begin(), bounds_.end());
  s.cumulative.reserve(bounds_.size() + 1);
  uint64_t total = 0;
  // The extra pass takes the overflow bucket, so the last running total is the count.
  for (size_t i = 0; i <= bounds_.size(); ++i) {
    total += buckets_[i].load(std::memory_order_relaxed);
    s.cumulative.push_back(total);
  }
  s.count = total;
  s.sum = sum_.load(std::memory_order_relaxed);
  return s;
}

void CodeCounters::add(int64_t code) {
  for (Slot& slot : slots_) {
    int state = slot.state.load(std::memory_order_acquire);
    if (state == 0) {
      int expected = 0;
      // Only one writer wins the move from 0 to 1. The code is stored before the release store of
      // 2, so a reader that sees 2 also sees the code.
      if (slot.state.compare_exchange_strong(expected, 1, std::memory_order_acq_rel)) {
        slot.code.store(code, std::memory_order_relaxed);
        slot.state.store(2, std::memory_order_release);
        slot.count.add();
        return;
      }
      // A failed exchange puts the current state into expected.
      state = expected;
    }
    // Another writer is claiming this slot: its code is known a few instructions later.
    while (state == 1) {
      std::this_thread::yield();
      state = slot.state.load(std::memory_order_acquire);
    }
    // Waiting out state 1 lets two writers adding the same new code share one slot.
    if (slot.code.load(std::memory_order_relaxed) == code) {
      slot.count.add();
      return;
    }
  }
  other_.add();
}

std::vector<CodeCounters::Entry> CodeCounters::entries() const {
  std::vector<Entry> out;
  for (const Slot& slot : slots_) {
    // Slots are claimed in order, so a slot still being claimed hides the slots after it until its
    // claim ends.
    if (slot.state.load(std::memory_order_acquire) != 2) break;
    out.push_back(Entry{slot.code.load(std::memory_order_relaxed), slot.count.value()});
  }
  return out;
}

std::string formatValue(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  std::string out;
  util::json::appendDouble(out, v);
  return out;
}

namespace {

// Label values escape backslash, double quote and line feed; HELP text backslash and line feed.
void appendEscaped(std::string& out, std::string_view s, bool quotes) {
  for (char c : s) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '"' && quotes) {
      out += "\\\"";
    } else {
      out += c;
    }
  }
}

}  // namespace

void Exposition::family(std::string_view name, std::string_view help, Type type) {
  name_ = name;
  out_ += "# HELP ";
  out_ += name;
  out_ += ' ';
  appendEscaped(out_, help, false);
  out_ += "\n# TYPE ";
  out_ += name;
  out_ += type == Type::counter ? " counter\n" : type == Type::gauge ? " gauge\n" : " histogram\n";
}

void Exposition::line(std::string_view suffix, Labels labels, std::string_view extraKey,
                      std::string_view extraValue, std::string_view value) {
  out_ += name_;
  out_ += suffix;
  if (labels.size() > 0 || !extraKey.empty()) {
    out_ += '{';
    bool first = true;
    auto label = [&](std::string_view k, std::string_view v) {
      // Puts a comma before every label except the first.
      if (!std::exchange(first, false)) out_ += ',';
      out_ += k;
      out_ += "=\"";
      appendEscaped(out_, v, true);
      out_ += '"';
    };
    for (const auto& [k, v] : labels) label(k, v);
    if (!extraKey.empty()) label(extraKey, extraValue);
    out_ += '}';
  }
  out_ += ' ';
  out_ += value;
  out_ += '\n';
}

void Exposition::sample(Labels labels, double value) {
  line("", labels, {}, {}, formatValue(value));
}

void Exposition::sample(Labels labels, uint64_t value) {
  line("", labels, {}, {}, std::to_string(value));
}

void Exposition::histogram(Labels labels, const Histogram::Snapshot& h) {
  for (size_t i = 0; i < h.bounds.size(); ++i) {
    line("_bucket", labels, "le", formatValue(h.bounds[i]), std::to_string(h.cumulative[i]));
  }
  // The +Inf bucket holds every observation, so it equals count.
  line("_bucket", labels, "le", "+Inf", std::to_string(h.count));
  line("_sum", labels, {}, {}, formatValue(h.sum));
  line("_count", labels, {}, {}, std::to_string(h.count));
}

}  // namespace util::metrics
