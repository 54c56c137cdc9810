#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/channel.h"
#include "util/error.h"
#include "util/json_record.h"

namespace exchange {

// A decimal as the exchange writes it, parsed as a 64-bit float: an optional sign, digits with
// an optional fraction and exponent, nothing else (inf and nan are refused). Fails with
// `parsing "<text>": invalid syntax` or `... value out of range`.
util::Result<double> parseFloat(std::string_view text);
// The same without an error text, for the hot paths.
bool parseFloat(std::string_view text, double& out);
// For amounts the exchange reports where text that does not read counts as nothing: 0.
double parseFloatOrZero(std::string_view text);

// One price level exactly as the exchange sends it; the price text is the level's identity.
struct PriceLevel {
  std::string price;
  std::string size;

  bool operator==(const PriceLevel&) const = default;
};
constexpr auto jsonRecord(const PriceLevel*) {
  using namespace util::json;
  return record("level", field("price", &PriceLevel::price), field("size", &PriceLevel::size));
}

// The `order_book` object of a stream message. The nonce fields come with the newer format
// only: each delta's begin_nonce names the nonce of the frame before it.
struct OrderBookPayload {
  int64_t offset = 0;
  std::vector<PriceLevel> asks;
  std::vector<PriceLevel> bids;
  std::optional<int64_t> nonce;
  std::optional<int64_t> beginNonce;
};
constexpr auto jsonRecord(const OrderBookPayload*) {
  using namespace util::json;
  return record("order book", field("offset", &OrderBookPayload::offset),
                field("asks", &OrderBookPayload::asks), field("bids", &OrderBookPayload::bids),
                field("nonce", &OrderBookPayload::nonce),
                field("begin_nonce", &OrderBookPayload::beginNonce));
}

// One book message ready to apply.
struct BookUpdate {
  int marketIndex = 0;
  bool isSnapshot = false;
  int64_t offset = 0;
  std::vector<PriceLevel> asks;
  std::vector<PriceLevel> bids;
  std::optional<int64_t> nonce;
  std::optional<int64_t> beginNonce;
};

// A level with its price parsed once (0 when the text is not a number).
struct PricedLevel {
  double price = 0;
  PriceLevel level;
};

// A level's texts where they were read (a parsed stream message), valid while that lives.
struct LevelView {
  std::string_view price;
  std::string_view size;
};

// One book message as views into the parsed stream message: what the stream applies without
// copying the levels first.
struct BookMessageView {
  bool isSnapshot = false;
  int64_t offset = 0;
  std::span<const LevelView> asks;
  std::span<const LevelView> bids;
  std::optional<int64_t> nonce;
  std::optional<int64_t> beginNonce;
};

// The most levels a book keeps on one side. The exchange's deepest books hold a few thousand
// levels a side; a frame that would take a side past this is not a book but a fault or an
// attack, and the book is dropped instead of growing with it.
inline constexpr size_t kMaxBookLevels = 20000;

// Scratch lists of levels keep their room from frame to frame up to this many levels (real
// frames stay well below); a list an outsized frame grew past it lets its room go.
inline constexpr size_t kKeptScratchLevels = 8192;
inline void trimScratch(std::vector<LevelView>& levels) {
  if (levels.capacity() > kKeptScratchLevels) std::vector<LevelView>().swap(levels);
}

// Reads an `order_book` payload (JSON null: an empty one) into views, by the rules of the
// OrderBookPayload record; the spans point into thread-local scratch space that the next call on
// the same thread reuses. On failure the error is the record decoder's.
util::Status decodeBookView(util::json::Element payload, BookMessageView& out);
// Gives back the room that outsized frames left in this thread's scratch lists (views from
// decodeBookView die with it).
void releaseBookScratch();

// A decimal text as the exchange wrote it: held in place when short, as prices and sizes are,
// on the heap otherwise, so that a level's texts move by copying.
class DecimalText {
 public:
  DecimalText() = default;
  DecimalText(const DecimalText& o) { assign(o.view()); }
  DecimalText(DecimalText&& o) noexcept : bytes_(o.bytes_) { o.bytes_[kLen] = 0; }
  DecimalText& operator=(const DecimalText& o) {
    if (this != &o) assign(o.view());
    return *this;
  }
  DecimalText& operator=(DecimalText&& o) noexcept {
    if (this != &o) {
      release();
      bytes_ = o.bytes_;
      o.bytes_[kLen] = 0;
    }
    return *this;
  }
  ~DecimalText() { release(); }

  std::string_view view() const {
    uint8_t n = static_cast<uint8_t>(bytes_[kLen]);
    if (n != kHeap) return {bytes_.data(), n};
    Heap h;
    std::memcpy(&h, bytes_.data(), sizeof h);
    return {h.data, h.size};
  }
  // Short texts are copied in two overlapping fixed-size moves instead of a call to memcpy: a
  // snapshot copies thousands of them.
  void assign(std::string_view s) {
    size_t n = s.size();
    if (n > kInline) return assignLong(s);
    release();
    char* d = bytes_.data();
    const char* p = s.data();
    if (n >= 8) {
      if (n > 16) {
        std::memcpy(d, p, 16);
      } else {
        std::memcpy(d, p, 8);
      }
      std::memcpy(d + n - 8, p + n - 8, 8);
    } else if (n >= 4) {
      std::memcpy(d, p, 4);
      std::memcpy(d + n - 4, p + n - 4, 4);
    } else {
      for (size_t i = 0; i < n; ++i) d[i] = p[i];
    }
    bytes_[kLen] = static_cast<char>(n);
  }
  void clear() {
    release();
    bytes_[kLen] = 0;
  }

 private:
  struct Heap {
    char* data;
    size_t size;
  };
  static constexpr size_t kLen = 23;  // the last byte: the length, or kHeap
  static constexpr uint8_t kHeap = 0xFF;
  static constexpr size_t kInline = kLen;

  void assignLong(std::string_view s);
  void release() {
    if (static_cast<uint8_t>(bytes_[kLen]) != kHeap) return;
    Heap h;
    std::memcpy(&h, bytes_.data(), sizeof h);
    delete[] h.data;
    bytes_[kLen] = 0;
  }

  alignas(8) std::array<char, 24> bytes_{};
};

// One side of a local book: the levels in snapshot order with new prices appended, and an
// index by exact price text beside them, so that applying a delta costs in proportion to the
// delta, not to the side. Removed levels leave a hole that is squeezed out once holes outnumber
// the levels. A side holds at most kMaxBookLevels levels.
class BookSide {
 public:
  // Replaces the side with these levels, in order (the caller has filtered them and kept them
  // within kMaxBookLevels).
  void assign(std::span<const LevelView> levels);
  // Applies one delta level: zero size removes, otherwise the size is replaced or the level
  // appended. False, with nothing done, when appending would pass kMaxBookLevels.
  bool apply(std::string_view price, std::string_view size);
  // Applies delta levels in order, as apply does one by one; false at the first level that
  // would pass kMaxBookLevels (the levels before it are applied).
  bool applyAll(std::span<const LevelView> levels);
  // Empties the side and gives back all its room.
  void reset();

  size_t size() const { return live_; }
  std::vector<PriceLevel> levels() const;
  std::vector<PricedLevel> priced() const;
  // The best `depth` levels (highest prices first, or lowest), into `out`, reusing its room; a
  // price that does not parse ranks as 0. The order among equal prices is not defined.
  void top(size_t depth, bool highest, std::vector<PricedLevel>& out) const;
  // In the side's order into `out`, reusing its room.
  void priced(std::vector<PricedLevel>& out) const;
  // The highest (or lowest) price among levels whose price parses; 0 when there is none.
  double best(bool highest) const;

 private:
  // What the index knows of a price text without looking at its level: a hash, the first eight
  // bytes and the length. Prices of up to eight bytes (most of them) compare in the index alone.
  struct Key {
    uint64_t head;
    uint32_t tag;  // hash bits above the low byte (the home position), length in the low byte
    std::string_view text;
  };
  static Key key(std::string_view price);

  struct Slot {
    DecimalText priceText;
    DecimalText sizeText;
  };
  struct Entry {
    uint64_t head;
    uint32_t slot;
    uint32_t tag;
  };
  static constexpr uint32_t kEmpty = UINT32_MAX;

  bool apply(const Key& k, std::string_view size);
  void push(std::string_view price, std::string_view size);
  // Where the price sits in the table, or where it would go.
  size_t probe(const Key& k, bool& found) const;
  void erase(size_t at);
  // Squeezes out the holes and renumbers the index in place.
  void compact();
  // Squeezes out the holes and indexes the levels afresh.
  void rebuild();

  static constexpr double kNoPrice = std::numeric_limits<double>::quiet_NaN();
  bool live(size_t slot) const { return !std::isnan(ranks_[slot]); }
  // Moves a level to an earlier slot (compaction); then the lists are cut to `n` levels.
  void moveLevel(size_t from, size_t to);
  void resizeLevels(size_t n);

  std::vector<Slot> slots_;
  // What readers scan of a level, beside its slot, as plain prices so that a pass compares
  // several levels at once: the price a level ranks by (0 when its text does not parse), and the
  // price only when it parses. A hole is NaN in both, which no comparison picks.
  std::vector<double> ranks_;       // one per slot
  std::vector<double> parsed_;      // one per slot
  std::vector<Entry> table_;        // open addressing over slot numbers
  std::vector<uint32_t> renumber_;  // compact's scratch
  size_t live_ = 0;
  size_t tableUsed_ = 0;
  bool duplicates_ = false;  // a price text that appears twice (only a snapshot can do that)
};

// How mergeBook dealt with a message.
struct MergeResult {
  enum Kind {
    applied,
    stale,  // delta at or below the last offset: ignored
    gap,    // delta whose begin_nonce does not follow the last nonce: ignored, and the book
            // keeps its contents until a fresh snapshot
    awaitingSnapshot,  // delta after a gap or a refusal, before the fresh snapshot: ignored
    tooDeep,           // frame that would take a side past kMaxBookLevels: the book is emptied and
                       // waits for a fresh snapshot
  };
  Kind kind = applied;
  int64_t previousNonce = 0;  // for a gap: the nonce the delta should have begun with
  size_t levels = 0;          // for tooDeep: the levels the side would have held, at least
  bool bids = false;          // for tooDeep: the side, bids or asks
};

// A market's order book as the exchange last described it. The stream task is the only writer;
// readers get copies.
class LocalBook {
 public:
  // Under the book's lock: the highest bid and the lowest ask whose price parses, 0 when none.
  std::pair<double, double> bestBidAsk() const;
  // Copies of the asks, then the bids, in the book's order.
  std::pair<std::vector<PriceLevel>, std::vector<PriceLevel>> snapshot() const;
  // The same with each level's parsed price (0 when it does not parse).
  std::pair<std::vector<PricedLevel>, std::vector<PricedLevel>> pricedSnapshot() const;
  // The best `depth` asks (lowest first) and bids (highest first) with their parsed prices (0
  // when a price does not parse, which ranks it as 0), into the caller's lists, reusing their
  // room: what a publisher needs, five times a second, without copying the rest of the book.
  void top(size_t depth, std::vector<PricedLevel>& asks, std::vector<PricedLevel>& bids) const;
  int64_t lastOffset() const;
  // The nonce of the last applied frame that carried one, when the chain is intact.
  std::optional<int64_t> lastNonce() const;

 private:
  friend MergeResult mergeBook(LocalBook& book, const BookMessageView& m);
  MergeResult refuse(size_t levels, bool bids);

  mutable std::mutex mu_;
  BookSide asks_;
  BookSide bids_;
  int64_t lastOffset_ = 0;
  std::optional<int64_t> lastNonce_;
  bool awaitingSnapshot_ = false;
};

// Applies one book message: a snapshot replaces both sides, a delta newer than the last offset
// is merged in; a delta that breaks the nonce chain is not applied.
MergeResult mergeBook(LocalBook& book, const BookUpdate& update);
MergeResult mergeBook(LocalBook& book, const BookMessageView& m);
// The levels whose size parses and is not zero, in order.
std::vector<PriceLevel> filterNonZero(std::vector<PriceLevel> levels);
// Merges delta levels into a side, in order; false when that would take the side past
// kMaxBookLevels.
bool mergeSide(BookSide& side, std::span<const LevelView> updates);

// Posted after every book message; the publisher wakes on it. Signals coalesce in a queue of
// capacity 1.
struct BookChanged {};
using ChangeSignal = util::Channel<BookChanged>;
inline constexpr size_t kChangeSignalCapacity = 1;

// The `market_stats` object of a stream message.
struct MarketStatsPayload {
  std::string markPrice;
  std::string indexPrice;
  std::string currentFundingRate;
};
constexpr auto jsonRecord(const MarketStatsPayload*) {
  using namespace util::json;
  return record("market stats", field("mark_price", &MarketStatsPayload::markPrice),
                field("index_price", &MarketStatsPayload::indexPrice),
                field("current_funding_rate", &MarketStatsPayload::currentFundingRate));
}

// A market's mark price, index price and current funding rate.
class MarketStatsState {
 public:
  void set(double markPrice);
  double get() const;
  void setFunding(double rate, double indexPrice);
  struct Funding {
    double rate = 0;
    double indexPrice = 0;
    bool has = false;
  };
  Funding getFunding() const;

 private:
  mutable std::mutex mu_;
  double markPrice_ = 0;
  double fundingRate_ = 0;
  double indexPrice_ = 0;
  bool hasFunding_ = false;
};

// Applies a decoded statistics message: nothing changes unless the mark price parses; the
// funding fields change only when the rate parses. `stats` may be null (no subscription).
void applyMarketStats(const MarketStatsPayload& p, MarketStatsState* stats);

}  // namespace exchange
