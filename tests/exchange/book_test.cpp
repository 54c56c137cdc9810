/*
 * Checks how LocalBook merges snapshots and deltas, tracks offsets, nonces and its depth limit,
 * and ranks levels, plus the market-statistics rules, float parsing and payload decoding. Most
 * book cases turn compact "price:size" strings into BookUpdate values with L, snap and delta, feed
 * them to mergeBook on a fresh book, and compare snapshot, lastOffset, lastNonce, bestBidAsk or
 * top against expected text or a slow reference model. The decoding tests load JSON samples from
 * testdata and check the record decoder against the in-place view reader. Every test builds its
 * own book or state, so nothing is shared between them.
 */
#include <algorithm>
#include <charconv>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "exchange/book.h"
#include "exchange/lighter_ws.h"
#include "testdata.h"
#include "util/json_record.h"

using namespace exchange;

namespace {

using Levels = std::vector<PriceLevel>;

// "100:1 99:2" -> levels
Levels L(std::string_view spec) {
  // Splits on whitespace and cuts each token at its first colon, so "100:1 99:2" gives
  // {100,1},{99,2} and "11:x" keeps the text "x" as the size. A token without a colon gets the
  // whole token as both price and size, because npos plus one wraps to zero. An empty spec gives
  // no levels.
  Levels out;
  std::istringstream in{std::string(spec)};
  std::string tok;
  while (in >> tok) {
    auto colon = tok.find(':');
    out.push_back({tok.substr(0, colon), tok.substr(colon + 1)});
  }
  return out;
}

std::string show(const Levels& ls) {
  std::string s;
  // Joins levels as price:size with single spaces and no leading space, so an empty side shows as
  // "" and matches the empty expected strings directly.
  for (const auto& l : ls) s += (s.empty() ? "" : " ") + l.price + ":" + l.size;
  return s;
}

BookUpdate snap(int64_t offset, std::string_view asks, std::string_view bids) {
  // The fields are positional: the leading 0, the snapshot flag, the offset, asks, bids, then the
  // nonce and begin nonce (see chained below). Leaving both nonces empty makes the book follow the
  // offset rule alone.
  return {0, true, offset, L(asks), L(bids), std::nullopt, std::nullopt};
}
// Same as snap but with the snapshot flag false, so the levels are merged into the existing sides.
BookUpdate delta(int64_t offset, std::string_view asks, std::string_view bids) {
  return {0, false, offset, L(asks), L(bids), std::nullopt, std::nullopt};
}

}  // namespace

// Each case: a series of messages applied to a fresh book, then both sides in book order and
// the last offset.
TEST(LocalBook, MergeRules) {
  struct Case {
    const char* name;
    std::vector<BookUpdate> msgs;
    const char* asks;
    const char* bids;
    int64_t lastOffset;
  };
  // Prices match only on exact text, so "30.5" and "30.50" are two levels. A size that parses to
  // zero in any spelling removes a level, and a size that does not parse is stored unchanged.
  // Updates within one delta apply left to right.
  std::vector<Case> cases = {
      {"delta before any snapshot applies and sets the offset",
       {delta(7, "10:1", "9:1")},
       "10:1",
       "9:1",
       7},
      {"stale delta (equal offset) is ignored entirely",
       {snap(5, "10:1", "9:1"), delta(5, "11:1", "8:1")},
       "10:1",
       "9:1",
       5},
      {"stale delta (lower offset) is ignored entirely",
       {snap(5, "10:1", "9:1"), delta(4, "10:0", "")},
       "10:1",
       "9:1",
       5},
      {"delta with offset 0 always applies and keeps the offset",
       {snap(5, "10:1", ""), delta(0, "11:2", "")},
       "10:1 11:2",
       "",
       5},
      {"snapshot with a lower offset resets it; the next delta applies",
       {snap(1, "", ""), delta(90, "10:1", ""), snap(5, "20:1", ""), delta(6, "21:1", "")},
       "20:1 21:1",
       "",
       6},
      {"snapshot drops zero and unparsable sizes",
       {snap(1, "10:0 11:x 12:0.000 13:1", "9:abc 8:2")},
       "13:1",
       "8:2",
       1},
      {"zero for an absent price does nothing; 0.00 removes a present one",
       {snap(1, "10:1 11:1 12:1", ""), delta(2, "13:0 11:0.00", "")},
       "10:1 12:1",
       "",
       2},
      {"new price with an unparsable size is appended as it is",
       {snap(1, "10:1", ""), delta(2, "11:junk", "")},
       "10:1 11:junk",
       "",
       2},
      {"same price twice in one delta: the second wins (size)",
       {snap(1, "10:1", ""), delta(2, "10:5 10:6", "")},
       "10:6",
       "",
       2},
      {"same price twice in one delta: the second wins (removal)",
       {snap(1, "10:1", ""), delta(2, "10:5 10:0", "")},
       "",
       "",
       2},
      {"new prices are appended: sides keep snapshot order",
       {snap(1, "", "100:1 99:1"), delta(2, "", "101:1")},
       "",
       "100:1 99:1 101:1",
       2},
      {"a size change keeps the level's position and price text",
       {snap(1, "10:1 11:1 12:1", ""), delta(2, "11:7", "")},
       "10:1 11:7 12:1",
       "",
       2},
      {"price identity is the exact text",
       {snap(1, "30.5:1", ""), delta(2, "30.50:2", "")},
       "30.5:1 30.50:2",
       "",
       2},
      {"removal then re-adding appends at the end",
       {snap(1, "10:1 11:1", ""), delta(2, "10:0", ""), delta(3, "10:4", "")},
       "11:1 10:4",
       "",
       3},
      {"zero written in other ways removes; a lone dot is a size that does not parse",
       {snap(1, "10:1 11:1 12:1 13:1", ""), delta(2, "10:00 11:0. 12:.0 13:-0 14:.", "")},
       "14:.",
       "",
       2},
      {"long texts: prices equal in their first eight bytes, texts past the inline room",
       {snap(1, "12345678.1:1 12345678.2:1 1234567.5:0.00000000000000000001", ""),
        delta(2,
              "12345678.2:0 100000000000000000000000000.5:3 12345678.1:5.0000000000000000001 "
              "1234567.5:0.000000000000000000",
              "")},
       "12345678.1:5.0000000000000000001 100000000000000000000000000.5:3",
       "",
       2},
      {"twin prices in a snapshot: updates reach the first, then the second",
       {snap(1, "10:1 10:2", ""), delta(2, "10:0", ""), delta(3, "10:9", "")},
       "10:9",
       "",
       3},
  };
  // A new LocalBook per case keeps offsets and levels from leaking between cases. The merge
  // results are ignored here; only the final state is compared.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    LocalBook book;
    for (auto& m : c.msgs) mergeBook(book, m);
    auto [asks, bids] = book.snapshot();
    EXPECT_EQ(show(asks), c.asks);
    EXPECT_EQ(show(bids), c.bids);
    EXPECT_EQ(book.lastOffset(), c.lastOffset);
  }
}

// Many removals and insertions through the index must match a plain list merged the slow way.
TEST(LocalBook, IndexedMergeMatchesLinearMerge) {
  // The reference merge: a size that parses to zero removes the first level with the same price
  // text, or is dropped if there is none. Any other size, unparsable ones included, replaces the
  // size in place or appends a new level at the end.
  auto linear = [](Levels side, const Levels& ups) {
    for (const auto& u : ups) {
      double v;
      bool zero = parseFloat(u.size, v) && v == 0;
      auto it = std::find_if(side.begin(), side.end(),
                             [&](const PriceLevel& l) { return l.price == u.price; });
      if (it != side.end()) {
        if (zero) {
          side.erase(it);
        } else {
          it->size = u.size;
        }
      } else if (!zero) {
        side.push_back(u);
      }
    }
    return side;
  };
  LocalBook book;
  Levels model;
  Levels initial;
  // 300 bids priced 1000 to 1299, all of size 1, loaded as the offset-1 snapshot that both the
  // book and the model start from.
  for (int i = 0; i < 300; ++i) initial.push_back({std::to_string(1000 + i), "1"});
  mergeBook(book, {0, true, 1, {}, initial, std::nullopt, std::nullopt});
  model = initial;
  // A fixed seed keeps every run the same, so a failure always repeats.
  uint64_t x = 12345;
  int64_t offset = 2;
  auto merge = [&](const Levels& ups) {
    model = linear(model, ups);
    // The offset rises by one per delta, starting above the snapshot's 1, so no delta is ever
    // stale and all of them apply.
    mergeBook(book, {0, false, offset++, {}, ups, std::nullopt, std::nullopt});
  };
  auto churn = [&] {
    // 2000 deltas of 8 updates each, 16000 updates per churn.
    for (int m = 0; m < 2000; ++m) {
      Levels ups;
      for (int k = 0; k < 8; ++k) {
        // A 64-bit linear congruential step. Only the higher bits are used below, since the low
        // bits of such a generator cycle quickly.
        x = x * 6364136223846793005ULL + 1442695040888963407ULL;
        // Prices fall in 900 to 1399, overlapping the initial 1000 to 1299, so updates hit both
        // present and absent levels.
        int price = 900 + static_cast<int>((x >> 33) % 500);
        // About two in three updates are removals written as "0.0". The rest carry a size from 1
        // to 7.
        bool zero = ((x >> 20) % 3) != 0;
        ups.push_back({std::to_string(price), zero ? "0.0" : std::to_string(m % 7 + 1)});
      }
      merge(ups);
    }
  };
  churn();
  // Only bids are compared because no update touches the asks.
  EXPECT_EQ(show(book.snapshot().second), show(model));
  // Nearly every level removed, one by one (the side shrinks its index on the way), then
  // churned again.
  for (int price = 900; price < 1400; ++price) {
    // Keeps only the multiples of 97 in range (970, 1067, 1164, 1261, 1358), each removal as its
    // own delta. Zero for a price that is not present changes nothing.
    if (price % 97 != 0) merge({{std::to_string(price), "0"}});
  }
  EXPECT_EQ(show(book.snapshot().second), show(model));
  churn();
  EXPECT_EQ(show(book.snapshot().second), show(model));
}

TEST(LocalBook, BestBidAsk) {
  LocalBook book;
  // The pair is (best bid, best ask), as the last check shows, and an empty book gives zero for
  // both.
  EXPECT_EQ(book.bestBidAsk(), std::make_pair(0.0, 0.0));
  mergeBook(book, snap(1, "", "abc:1"));
  EXPECT_EQ(book.bestBidAsk(), std::make_pair(0.0, 0.0));  // only price is not a number
  // A snapshot with the same offset as the book is still applied. The ask "x" is skipped, so the
  // best ask is 11.5 rather than 0, unlike the ranking top uses.
  mergeBook(book, snap(1, "12:1 11.5:1 x:1", "100:1 99:1"));
  mergeBook(book, delta(2, "", "101:1"));
  // 101 arrives by delta and beats the snapshot's best bid of 100; 11.5 is the lowest numeric ask.
  EXPECT_EQ(book.bestBidAsk(), std::make_pair(101.0, 11.5));
}

// The best levels of each side, best first, as sorting a copy of the whole book would give them;
// a price that does not parse ranks as 0.
TEST(LocalBook, TopLevelsMatchSortedCopies) {
  Levels asks, bids;
  for (int i = 0; i < 300; ++i) {
    // 7919 shares no factor with 300, so p takes each value 0 to 299 exactly once; for example, i
    // = 1 gives p = 119. Asks span 1000.5 to 1299.5 and bids 999.25 down to 700.25.
    int p = (i * 7919) % 300;  // out of price order
    asks.push_back({std::to_string(1000 + p) + ".5", std::to_string(i % 7 + 1)});
    bids.push_back({std::to_string(999 - p) + ".25", std::to_string(i % 5 + 1)});
  }
  asks.push_back({"junk", "4"});
  // A negative bid ranks below the junk bid's 0, so it ends up last when bids are ranked highest
  // first.
  bids.push_back({"-3", "4"});
  bids.push_back({"junk", "2"});
  LocalBook book;
  mergeBook(book, {0, true, 1, asks, bids, std::nullopt, std::nullopt});
  // Removes asks 1000.5 and 1001.5 and adds ask 999 below all the others. Removes bids 999.25 and
  // 998.25 and adds bid 1200 above all the others. This gives the index both removals and new
  // extremes to handle.
  mergeBook(book, delta(2, "1000.5:0 999:9 1001.5:0", "999.25:0 1200:1 998.25:0"));
  auto sorted = [](std::vector<PricedLevel> side, bool highest, size_t depth) {
    // A stable sort keeps book order among equal prices, so ties are expected in insertion order.
    std::stable_sort(side.begin(), side.end(), [&](const PricedLevel& a, const PricedLevel& b) {
      return highest ? a.price > b.price : a.price < b.price;
    });
    // A depth beyond the side's size keeps every level rather than padding.
    side.resize(std::min(depth, side.size()));
    return side;
  };
  auto show = [](const std::vector<PricedLevel>& side) {
    std::string s;
    for (const auto& l : side) s += fmt::format("{} {} {}|", l.price, l.level.price, l.level.size);
    return s;
  };
  auto [allAsks, allBids] = book.pricedSnapshot();
  // The stale entry checks that top replaces the output vectors' contents instead of appending; at
  // depth 0 both must show as empty.
  std::vector<PricedLevel> topAsks{{7, {"stale", "1"}}}, topBids;
  // The side sizes after the delta are 300 asks and 301 bids, so 299 cuts both sides and 400
  // exceeds both.
  for (size_t depth : {0, 1, 25, 299, 400}) {
    SCOPED_TRACE(depth);
    book.top(depth, topAsks, topBids);
    EXPECT_EQ(show(topAsks), show(sorted(allAsks, false, depth)));
    EXPECT_EQ(show(topBids), show(sorted(allBids, true, depth)));
  }
  // After the loop the depth is 400, so these checks see every level of each side.
  EXPECT_EQ(topAsks.front().level.price, "junk");  // ranks as 0, below every ask
  EXPECT_EQ(topBids.front().level.price, "1200");
  EXPECT_EQ(topBids.back().level.price, "-3");
}

TEST(LocalBook, SnapshotCopiesAreTheCallers) {
  LocalBook book;
  mergeBook(book, snap(1, "10:1", "9:1"));
  auto [asks, bids] = book.snapshot();
  asks.clear();
  // Changing the returned vectors must not reach the book, since the snapshot returns the caller's
  // own copies.
  bids[0].size = "77";
  EXPECT_EQ(show(book.snapshot().first), "10:1");
  EXPECT_EQ(show(book.snapshot().second), "9:1");
}

// The nonce chain: a delta must begin where the previous frame ended; a break leaves the book
// as it is until the next snapshot.
TEST(LocalBook, NonceChain) {
  // The parameters take begin before nonce, but BookUpdate takes the nonce first, then the begin
  // nonce.
  auto chained = [](bool snapshot, int64_t offset, std::string_view asks, int64_t begin,
                    int64_t nonce) {
    return BookUpdate{0, snapshot, offset, L(asks), {}, nonce, begin};
  };
  LocalBook book;
  // The snapshot ends at nonce 100, and the next delta begins at 100 and ends at 105, so the chain
  // holds.
  EXPECT_EQ(mergeBook(book, chained(true, 10, "10:1", 0, 100)).kind, MergeResult::applied);
  EXPECT_EQ(mergeBook(book, chained(false, 13, "11:1", 100, 105)).kind, MergeResult::applied);
  // This delta begins at 106, not 105, so it breaks the chain; the result reports 105 as the nonce
  // the book last had.
  auto gap = mergeBook(book, chained(false, 15, "12:1", 106, 110));
  EXPECT_EQ(gap.kind, MergeResult::gap);
  EXPECT_EQ(gap.previousNonce, 105);
  // Later deltas chain to the one that was skipped; they wait for the snapshot quietly.
  EXPECT_EQ(mergeBook(book, chained(false, 16, "13:1", 110, 111)).kind,
            MergeResult::awaitingSnapshot);
  // Neither 12:1 nor 13:1 was applied, and the offset stays 13 from the last applied delta.
  EXPECT_EQ(show(book.snapshot().first), "10:1 11:1");
  EXPECT_EQ(book.lastOffset(), 13);
  // A new snapshot restarts the chain at nonce 500 regardless of the break.
  EXPECT_EQ(mergeBook(book, chained(true, 40, "20:1", 0, 500)).kind, MergeResult::applied);
  EXPECT_EQ(mergeBook(book, chained(false, 41, "21:1", 500, 501)).kind, MergeResult::applied);
  EXPECT_EQ(show(book.snapshot().first), "20:1 21:1");

  // Frames without nonces (the older format) follow the offset rule alone.
  LocalBook old;
  mergeBook(old, snap(1, "10:1", ""));
  EXPECT_EQ(mergeBook(old, delta(2, "11:1", "")).kind, MergeResult::applied);
  // lastNonce stays empty when no frame has carried a nonce.
  EXPECT_FALSE(old.lastNonce());
}

// No side passes kMaxBookLevels: a frame that would take one past it empties the book, which
// then ignores deltas until a fresh snapshot.
TEST(LocalBook, DepthLimit) {
  const size_t kMax = kMaxBookLevels;
  // Returns n levels priced 1000+from+i, all with the given size text.
  auto levels = [](size_t n, size_t from = 0, const char* size = "1") {
    Levels out;
    for (size_t i = 0; i < n; ++i) out.push_back({std::to_string(1000 + from + i), size});
    return out;
  };
  auto plus = [](Levels a, const Levels& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  auto snapOf = [](Levels asks, Levels bids) {
    // snapOf ends at nonce 100 and deltaOf begins at 100, so every delta chains onto the snapshot
    // before it.
    return BookUpdate{0, true, 10, std::move(asks), std::move(bids), 100, 0};
  };
  auto deltaOf = [](Levels asks, Levels bids) {
    return BookUpdate{0, false, 11, std::move(asks), std::move(bids), 101, 100};
  };
  struct Case {
    const char* name;
    std::vector<BookUpdate> msgs;
    MergeResult::Kind last;
    size_t asks, bids;  // kept; for a refusal: the level count reported and its side
    bool refusedBids = false;
  };
  std::vector<Case> cases = {
      {"a snapshot at the limit is kept",
       {snapOf(levels(kMax), levels(kMax))},
       MergeResult::applied,
       kMax,
       kMax},
      {"levels of size zero do not count",
       {snapOf(plus(levels(kMax), {{"1", "0"}}), {})},
       MergeResult::applied,
       kMax,
       0},
      {"a snapshot past the limit",
       {snapOf(levels(3), {}), snapOf(levels(1), levels(kMax + 1))},
       MergeResult::tooDeep,
       0,
       kMax + 1,
       true},
      {"a delta past the limit",
       {snapOf(levels(kMax), levels(1)), deltaOf(plus(levels(1, 7, "2"), levels(1, kMax)), {})},
       MergeResult::tooDeep,
       0,
       kMax + 1},
      {"a delta at the limit that removes before it adds",
       {snapOf(levels(kMax), {}), deltaOf(plus(levels(1, 0, "0"), levels(1, kMax)), {})},
       MergeResult::applied,
       kMax,
       0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    LocalBook book;
    MergeResult r;
    // Only the last merge's result is kept; the earlier frames just set up the book.
    for (auto& m : c.msgs) r = mergeBook(book, m);
    EXPECT_EQ(r.kind, c.last);
    auto [asks, bids] = book.snapshot();
    if (c.last != MergeResult::tooDeep) {
      EXPECT_EQ(asks.size(), c.asks);
      EXPECT_EQ(bids.size(), c.bids);
      continue;
    }
    // For refused frames the bids field holds the reported level count and asks is unused. In the
    // delta case the update to the existing price 1007 does not grow the side, while the new price
    // 1000+kMax takes it to kMax+1.
    EXPECT_EQ(r.levels, c.bids);
    EXPECT_EQ(r.bids, c.refusedBids);
    EXPECT_TRUE(asks.empty());
    EXPECT_TRUE(bids.empty());
    EXPECT_EQ(book.bestBidAsk(), std::make_pair(0.0, 0.0));
    // A refusal clears the offset and nonce as well as the levels.
    EXPECT_EQ(book.lastOffset(), 0);
    EXPECT_FALSE(book.lastNonce());
    // Even a delta that chains from the refused frame's nonce 101 waits for a snapshot.
    EXPECT_EQ(mergeBook(book, BookUpdate{0, false, 12, L("5:1"), {}, 102, 101}).kind,
              MergeResult::awaitingSnapshot);
    // A delta with offset 0 and no nonces, which a normal book always applies, is also held back.
    EXPECT_EQ(
        mergeBook(book, BookUpdate{0, false, 0, L("5:1"), {}, std::nullopt, std::nullopt}).kind,
        MergeResult::awaitingSnapshot);
    EXPECT_TRUE(book.snapshot().first.empty());
    // Only a snapshot brings the book back; its bid 6 and ask 7 become the best pair.
    EXPECT_EQ(mergeBook(book, snap(20, "7:1", "6:1")).kind, MergeResult::applied);
    EXPECT_EQ(book.bestBidAsk(), std::make_pair(6.0, 7.0));
  }
}

TEST(MarketStats, Rules) {
  struct Case {
    const char* name;
    // The payload fields are positional: mark price, index price, then funding rate, as the "all
    // three" case shows.
    MarketStatsPayload p;
    double mark;
    MarketStatsState::Funding funding;
  };
  // Every case starts from mark 1, funding (0.5, 2).
  std::vector<Case> cases = {
      {"all three", {"100.5", "99", "0.0012"}, 100.5, {0.0012, 99, true}},
      {"empty mark price changes nothing", {"", "99", "0.1"}, 1, {0.5, 2, true}},
      {"unparsable mark price changes nothing", {"abc", "99", "0.1"}, 1, {0.5, 2, true}},
      {"no funding rate: mark only", {"100", "99", ""}, 100, {0.5, 2, true}},
      {"funding without index price stores index 0", {"100", "", "-0.003"}, 100, {-0.003, 0, true}},
      {"unparsable index price stores index 0", {"100", "n/a", "0.2"}, 100, {0.2, 0, true}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    MarketStatsState s;
    // Funding starts as rate 0.5 and index 2, marked as present by setFunding.
    s.set(1);
    s.setFunding(0.5, 2);
    // A mark price that is empty or does not parse stops the update, leaving even a valid funding
    // rate unapplied. A missing or unparsable index price is stored as 0 as long as the rate is
    // present.
    applyMarketStats(c.p, &s);
    EXPECT_EQ(s.get(), c.mark);
    auto f = s.getFunding();
    EXPECT_EQ(f.rate, c.funding.rate);
    EXPECT_EQ(f.indexPrice, c.funding.indexPrice);
    EXPECT_EQ(f.has, c.funding.has);
  }
  // A state that never had funding reports zeros with has false, and setting a mark price alone
  // keeps it that way.
  MarketStatsState fresh;
  auto f = fresh.getFunding();
  EXPECT_EQ(f.rate, 0);
  EXPECT_EQ(f.indexPrice, 0);
  EXPECT_FALSE(f.has);
  applyMarketStats({"5", "", ""}, &fresh);
  EXPECT_EQ(fresh.get(), 5);
  EXPECT_FALSE(fresh.getFunding().has);
  // Passing a null state is accepted and changes nothing.
  applyMarketStats({"5", "1", "2"}, nullptr);  // no subscription: nothing to change, no crash
}

TEST(ParseFloat, Forms) {
  // Signs, exponents in either case, and a dot with digits on only one side are accepted.
  for (auto ok : {"0", "0.0", "-1.5", "+2", "1e3", "1E-3", ".5", "5."}) {
    EXPECT_TRUE(parseFloat(ok)) << ok;
  }
  // Empty text, surrounding spaces, commas, doubled signs, hex, inf and nan are all refused.
  for (auto bad : {"", " 1", "1 ", "abc", "1,5", "--1", "+-1", "0x10", "inf", "nan"}) {
    EXPECT_FALSE(parseFloat(bad)) << bad;
  }
  // The error message quotes the input and tells bad syntax apart from an out-of-range value.
  EXPECT_EQ(parseFloat("x").error().message(), R"(parsing "x": invalid syntax)");
  EXPECT_EQ(parseFloat("1e999").error().message(), R"(parsing "1e999": value out of range)");
}

// Decimals of every length up to 18 bytes with the dot anywhere (or twice, or nowhere), read word
// by word in the common case, give what from_chars gives.
TEST(ParseFloat, PlainDecimalsMatchFromChars) {
  uint64_t x = 99;
  for (size_t n = 1; n <= 18; ++n) {
    // A dot position of n puts no dot in the text, so every length also gets a dot-free case.
    for (size_t dot = 0; dot <= n; ++dot) {
      for (int round = 0; round < 20; ++round) {
        std::string text;
        for (size_t i = 0; i < n; ++i) {
          x = x * 6364136223846793005ULL + 1442695040888963407ULL;
          text += static_cast<char>('0' + (x >> 33) % 10);
        }
        if (dot < n) text[dot] = '.';
        // n/2 may land on the first dot, so this may still leave a single dot.
        if (round == 1 && n > 2) text[n / 2] = '.';  // perhaps a second dot
        // A trailing 'x' makes the text fail, and it overwrites a dot placed at n-1.
        if (round == 2 && n > 1) text[n - 1] = 'x';
        double want = 0;
        auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), want);
        // A parse counts as valid only if from_chars consumes the whole text; a partial read
        // counts as a failure.
        bool wantOk = ec == std::errc() && ptr == text.data() + text.size();
        double got = -1;
        SCOPED_TRACE(text);
        // ASSERT ends the test at the first disagreement, so the trace names the one text that
        // failed.
        ASSERT_EQ(parseFloat(text, got), wantOk);
        if (wantOk) {
          EXPECT_EQ(got, want);
        }
      }
    }
  }
}

// Every order-book and market-statistics sample decodes; numbers in place of the level texts
// fail the payload.
TEST(Payloads, SamplesDecode) {
  struct Sample {
    const char* file;
    size_t asks, bids;
    int64_t offset;
    bool nonces;
  };
  // Each sample lists its ask and bid counts, offset, and whether it carries nonce and begin
  // nonce; the 2025 update has none.
  for (auto s : {Sample{"stream-order_book-subscribed.json", 40, 39, 415803, true},
                 Sample{"stream-order_book-subscribed-empty.json", 0, 0, 1, true},
                 Sample{"stream-order_book-update-1.json", 2, 3, 415806, true},
                 Sample{"stream-order_book-update-4.json", 0, 1, 415809, true},
                 Sample{"stream-order_book-update-5.json", 1, 2, 415811, true},
                 Sample{"stream-order_book-update-2025.json", 3, 0, 995817, false}}) {
    SCOPED_TRACE(s.file);
    auto msg = util::json::decode<StreamMessage>(testdata::sample(s.file));
    ASSERT_TRUE(msg) << msg.error().message();
    auto p = util::json::decode<OrderBookPayload>(msg->orderBook);
    ASSERT_TRUE(p) << p.error().message();
    EXPECT_EQ(p->asks.size(), s.asks);
    EXPECT_EQ(p->bids.size(), s.bids);
    EXPECT_EQ(p->offset, s.offset);
    EXPECT_EQ(p->nonce.has_value(), s.nonces);
    EXPECT_EQ(p->beginNonce.has_value(), s.nonces);
  }
  // The live chain: snapshot -> update-1.
  auto snapMsg =
      util::json::decode<StreamMessage>(testdata::sample("stream-order_book-subscribed.json"));
  auto up1 = util::json::decode<StreamMessage>(testdata::sample("stream-order_book-update-1.json"));
  auto sp = util::json::decode<OrderBookPayload>(snapMsg->orderBook);
  auto u1 = util::json::decode<OrderBookPayload>(up1->orderBook);
  // The snapshot's end nonce equals update-1's begin nonce, so the two samples form an unbroken
  // chain.
  EXPECT_EQ(*u1->beginNonce, *sp->nonce);

  struct Stats {
    const char* file;
    const char* mark;
    const char* rate;
  };
  for (auto s : {Stats{"stream-market_stats-subscribed.json", "64356.3", "-0.0028"},
                 Stats{"stream-market_stats-update.json", "2064.47", "0.000001"},
                 // The `all` channel's map holds no top-level prices.
                 Stats{"stream-market_stats-update-all-2025.json", "", ""}}) {
    SCOPED_TRACE(s.file);
    auto msg = util::json::decode<StreamMessage>(testdata::sample(s.file));
    ASSERT_TRUE(msg);
    auto p = util::json::decode<MarketStatsPayload>(msg->marketStats);
    ASSERT_TRUE(p) << p.error().message();
    EXPECT_EQ(p->markPrice, s.mark);
    EXPECT_EQ(p->currentFundingRate, s.rate);
  }

  // Prices, sizes, mark prices and funding rates given as JSON numbers instead of strings make
  // decoding fail.
  EXPECT_FALSE(util::json::decode<OrderBookPayload>(R"({"asks":[{"price":1.5,"size":"1"}]})"));
  EXPECT_FALSE(util::json::decode<OrderBookPayload>(R"({"bids":[{"price":"1.5","size":2}]})"));
  EXPECT_FALSE(util::json::decode<MarketStatsPayload>(R"({"mark_price":100.5})"));
  EXPECT_FALSE(util::json::decode<MarketStatsPayload>(R"({"current_funding_rate":0.1})"));
  // A null payload decodes to a default one with offset 0 and empty sides.
  auto null = util::json::decode<OrderBookPayload>("null");
  ASSERT_TRUE(null);
  EXPECT_EQ(null->offset, 0);
  EXPECT_TRUE(null->asks.empty());
}

// The stream reads book payloads in place; it must accept and refuse exactly what the record
// decoder does, and read the same values.
TEST(Payloads, InPlaceReadMatchesRecordDecoder) {
  // The inputs cover null members and elements, repeated keys, unknown keys, wrong value types,
  // the largest unsigned 64-bit begin nonce, and roots that are not objects.
  for (
      const char* text : {
          R"(null)",
          R"({})",
          R"({"offset":5,"asks":[{"price":"1","size":"2"}],"bids":null,"nonce":9,"begin_nonce":8})",
          R"({"asks":[null,{"price":null,"size":"0"},{"size":"3","other":1}],"offset":null})",
          R"({"asks":[{"price":"1","size":"2"}],"asks":[]})",
          R"({"nonce":1,"nonce":null,"code":0,"last_updated_at":17})",
          R"({"asks":[{"price":1,"size":"2"}]})",
          R"({"bids":[{"price":"1","size":true}]})",
          R"({"bids":["1"]})",
          R"({"asks":{}})",
          R"({"offset":"5"})",
          R"({"offset":1.5})",
          R"({"nonce":"1"})",
          R"({"begin_nonce":18446744073709551615})",
          R"([])",
          R"("x")",
      }) {
    SCOPED_TRACE(text);
    auto root = util::json::parse(text);
    ASSERT_TRUE(root);
    OrderBookPayload want;
    auto wantSt = util::json::decode(*root, want);
    BookMessageView got;
    auto gotSt = decodeBookView(*root, got);
    // Both readers must agree on success. On failure their messages must match exactly.
    ASSERT_EQ(static_cast<bool>(gotSt), static_cast<bool>(wantSt));
    if (!wantSt) {
      EXPECT_EQ(gotSt.error().message(), wantSt.error().message());
      continue;
    }
    EXPECT_EQ(got.offset, want.offset);
    EXPECT_EQ(got.nonce, want.nonce);
    EXPECT_EQ(got.beginNonce, want.beginNonce);
    // Compares the views with the decoded levels pair by pair, in order.
    auto same = [](std::span<const LevelView> v, const Levels& l) {
      if (v.size() != l.size()) return false;
      for (size_t i = 0; i < v.size(); ++i) {
        if (v[i].price != l[i].price || v[i].size != l[i].size) return false;
      }
      return true;
    };
    EXPECT_TRUE(same(got.asks, want.asks));
    EXPECT_TRUE(same(got.bids, want.bids));
  }
}
