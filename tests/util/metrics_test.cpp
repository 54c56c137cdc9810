// The figures the admin listener reads and the text format it writes them in.
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "util/metrics.h"

using namespace util::metrics;

// Four observations land as follows: 0.0001 is under the first bound, 0.0005, so every bucket
// counts it. The two 0.003 values raise the count to 3 from le 0.005 on. 60 exceeds the last
// bound, 10, so it shows only in +Inf, which reaches 4. The sum line is 0.0001 + 0.003 + 0.003 +
// 60 = 60.0061.
TEST(Metrics, ExpositionWritesFamiliesSamplesAndEscapes) {
  Histogram h(kOrderPathBounds);
  h.observe(0.0001);  // first bucket
  h.observe(0.003);   // le 0.005
  h.observe(0.003);
  h.observe(60);  // beyond every bound: +Inf only

  Exposition x;
  // Help text escapes newline and backslash; the label value below also escapes the double quote,
  // as the expected text shows.
  x.family("lighter_things_total", "Things.\nWith a back\\slash.", Type::counter);
  x.sample({{"venue", "v"}, {"market", "A\"B\\C\nD"}}, uint64_t{7});
  // An empty label set writes the bare metric name with no braces.
  x.sample({}, 1.5);
  x.family("lighter_age_seconds", "Age.", Type::gauge);
  x.sample({{"venue", "v"}}, std::numeric_limits<double>::infinity());
  x.family("lighter_path_seconds", "Path.", Type::histogram);
  // Bucket lines carry the caller's labels with le appended last, then _sum and _count carry the
  // labels alone.
  x.histogram({{"venue", "v"}}, h.snapshot());
  const std::string text = x.take();

  const std::string want = R"(# HELP lighter_things_total Things.\nWith a back\\slash.
# TYPE lighter_things_total counter
lighter_things_total{venue="v",market="A\"B\\C\nD"} 7
lighter_things_total 1.5
# HELP lighter_age_seconds Age.
# TYPE lighter_age_seconds gauge
lighter_age_seconds{venue="v"} +Inf
# HELP lighter_path_seconds Path.
# TYPE lighter_path_seconds histogram
lighter_path_seconds_bucket{venue="v",le="0.0005"} 1
lighter_path_seconds_bucket{venue="v",le="0.001"} 1
lighter_path_seconds_bucket{venue="v",le="0.0025"} 1
lighter_path_seconds_bucket{venue="v",le="0.005"} 3
lighter_path_seconds_bucket{venue="v",le="0.01"} 3
lighter_path_seconds_bucket{venue="v",le="0.025"} 3
lighter_path_seconds_bucket{venue="v",le="0.05"} 3
lighter_path_seconds_bucket{venue="v",le="0.1"} 3
lighter_path_seconds_bucket{venue="v",le="0.25"} 3
lighter_path_seconds_bucket{venue="v",le="0.5"} 3
lighter_path_seconds_bucket{venue="v",le="1"} 3
lighter_path_seconds_bucket{venue="v",le="2.5"} 3
lighter_path_seconds_bucket{venue="v",le="5"} 3
lighter_path_seconds_bucket{venue="v",le="10"} 3
lighter_path_seconds_bucket{venue="v",le="+Inf"} 4
lighter_path_seconds_sum{venue="v"} 60.0061
lighter_path_seconds_count{venue="v"} 4
)";
  EXPECT_EQ(text, want);
}

// Whole numbers print with no decimal point, and small fractions are spelled out rather than put
// in exponent form, so 1e-05 becomes 0.00001. Infinities and NaN use the words the text format
// reads.
TEST(Metrics, ValuesAreWrittenAsTheFormatReadsThem) {
  struct Case {
    double v;
    const char* want;
  } cases[] = {
      {0, "0"},
      {3, "3"},
      {0.1, "0.1"},
      {1e-05, "0.00001"},
      {123456789012, "123456789012"},
      {-2.5, "-2.5"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatValue(c.v), c.want) << c.v;
}

// Writers on several threads at once: every count lands, each code holds one slot, and codes
// beyond the slots are counted together.
TEST(Metrics, CountsFromManyThreadsAreNeverLost) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 2000;
  CodeCounters codes;
  Counter counter;
  Sum sum;
  Histogram h(kSigningBounds);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        // 20 codes over 16 slots; every thread sees them in its own order.
        codes.add((i * (t + 1)) % 20);
        counter.add();
        sum.add(0.5);
        h.observe(i % 2 ? 0.00002 : 1.0);
      }
    });
  }
  for (auto& t : threads) t.join();

  // Every add lands either in a slot or in other(). So the slot counts plus other() must equal 4 ×
  // 2000 = 8000. Thread 0 steps through all 20 codes, which fills every slot and spills the rest
  // into other().
  uint64_t total = codes.other();
  std::set<int64_t> seen;
  for (const auto& e : codes.entries()) {
    EXPECT_TRUE(seen.insert(e.code).second) << "code " << e.code << " holds two slots";
    total += e.count;
  }
  EXPECT_EQ(seen.size(), CodeCounters::kSlots);
  EXPECT_GT(codes.other(), 0u);
  EXPECT_EQ(total, uint64_t{kThreads * kRounds});
  EXPECT_EQ(counter.value(), uint64_t{kThreads * kRounds});
  // 0.5 × 8000 = 4000 is exact in a double, so equality holds only if no add was lost.
  EXPECT_EQ(sum.value(), 0.5 * kThreads * kRounds);
  auto snap = h.snapshot();
  EXPECT_EQ(snap.count, uint64_t{kThreads * kRounds});
  // Odd rounds observe 0.00002, 1000 per thread, so 4000 of the 8000 fall at or below the second
  // bound.
  EXPECT_EQ(snap.cumulative[1], uint64_t{kThreads * kRounds / 2});  // le 0.000025
  EXPECT_EQ(snap.cumulative.back(), snap.count);
}
