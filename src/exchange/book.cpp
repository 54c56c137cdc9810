#include "exchange/book.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>

#include <fmt/format.h>

#include "util/format.h"

namespace exchange {

namespace {

enum class ParseFault { none, syntax, range };

uint64_t load64(const char* p) {
  uint64_t w;
  std::memcpy(&w, p, 8);
  return w;
}

// The last n % 8 bytes of a text of n bytes as a little-endian word, the bytes above zero: what
// a copy into a zeroed word gives, but in whole loads, which a later read of the word can take
// straight from the store buffer.
uint64_t tailWord(const char* p, size_t n) {
  size_t r = n % 8;
  if (r == 0) return 0;
  if (n >= 8) return load64(p + n - 8) >> (8 * (8 - r));
  if (r >= 4) {
    uint32_t lo, hi;
    std::memcpy(&lo, p, 4);
    std::memcpy(&hi, p + r - 4, 4);
    return lo | (uint64_t{hi} << (8 * (r - 4)));
  }
  uint64_t w = static_cast<uint8_t>(p[0]);
  if (r >= 2) w |= uint64_t{static_cast<uint8_t>(p[1])} << 8;
  if (r == 3) w |= uint64_t{static_cast<uint8_t>(p[2])} << 16;
  return w;
}

constexpr uint64_t kOnes = 0x0101010101010101ULL;
constexpr uint64_t kHigh = 0x8080808080808080ULL;

// For a word of bytes below 0x80: the high bit of each byte that lies in [lo, hi].
uint64_t inRange(uint64_t w, uint8_t lo, uint8_t hi) {
  uint64_t atLeastLo = w + kOnes * (0x80 - lo);
  uint64_t aboveHi = w + kOnes * (0x80 - hi - 1);
  return atLeastLo & ~aboveHi & kHigh;
}

constexpr double kPow10[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                             1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};

// A plain decimal (digits with at most one dot) of at most 15 digits: the digits as an integer
// and a power of ten are both exact doubles, so one division rounds correctly, exactly as
// from_chars does.
bool parsePlainDecimalSlow(std::string_view text, double& out) {
  if (text.empty() || text.size() > 16) return false;
  uint64_t m = 0;
  size_t digits = 0, dot = text.size();
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= '0' && c <= '9') {
      m = m * 10 + static_cast<uint64_t>(c - '0');
      ++digits;
    } else if (c == '.' && dot == text.size()) {
      dot = i;
    } else {
      return false;
    }
  }
  if (digits == 0 || digits > 15) return false;
  size_t fraction = dot == text.size() ? 0 : text.size() - dot - 1;
  out = static_cast<double>(m) / kPow10[fraction];
  return true;
}

// Up to eight digits as one word, first digit in the low byte, padded in front with '0'.
uint64_t digitWord(const char* p, size_t k) {
  if (k == 0) return kOnes * '0';
  if (k == 8) return load64(p);
  return (tailWord(p, k) << (8 * (8 - k))) | ((kOnes * '0') >> (8 * k));
}

bool allDigits(uint64_t w) {
  return !(w & kHigh) && inRange(w, '0', '9') == kHigh;
}

// The value of a word of eight digits, eight at a time.
uint64_t eightDigits(uint64_t w) {
  constexpr uint64_t kMask = 0x000000FF000000FFULL;
  constexpr uint64_t kMul1 = 0x000F424000000064ULL;  // 100 + (1000000 << 32)
  constexpr uint64_t kMul2 = 0x0000271000000001ULL;  // 1 + (10000 << 32)
  w -= kOnes * '0';
  w = w * 10 + (w >> 8);
  return (((w & kMask) * kMul1) + (((w >> 16) & kMask) * kMul2)) >> 32;
}

// The plain decimal above with both parts of at most eight digits (prices and sizes nearly all)
// read a word at a time.
[[gnu::always_inline]] inline bool parsePlainDecimal(std::string_view text, double& out) {
  const char* p = text.data();
  size_t n = text.size();
  if (n == 0 || n > 16) return false;
  uint64_t head = n >= 8 ? load64(p) : tailWord(p, n);
  size_t dot = n;
  if (uint64_t d = inRange(head & ~kHigh, '.', '.') & ~(head & kHigh)) {
    dot = static_cast<size_t>(std::countr_zero(d)) / 8;
  } else if (n > 8) {
    uint64_t rest = n == 16 ? load64(p + 8) : tailWord(p + 8, n - 8);
    if (uint64_t d2 = inRange(rest & ~kHigh, '.', '.') & ~(rest & kHigh)) {
      dot = 8 + static_cast<size_t>(std::countr_zero(d2)) / 8;
    }
  }
  size_t whole = dot, fraction = dot == n ? 0 : n - dot - 1;
  if (whole > 8 || fraction > 8 || whole + fraction > 15) return parsePlainDecimalSlow(text, out);
  if (whole + fraction == 0) return false;
  uint64_t w = digitWord(p, whole), f = digitWord(p + dot + 1, fraction);
  if (!allDigits(w) || !allDigits(f)) return false;
  uint64_t m = eightDigits(w) * static_cast<uint64_t>(kPow10[fraction]) + eightDigits(f);
  out = static_cast<double>(m) / kPow10[fraction];
  return true;
}

ParseFault parseFloatFault(std::string_view text, double& out) {
  if (parsePlainDecimal(text, out)) return ParseFault::none;
  const char* first = text.data();
  const char* last = first + text.size();
  // from_chars takes no plus sign; a sign of either kind may lead, but only one.
  if (first != last && *first == '+') {
    ++first;
    if (first != last && (*first == '-' || *first == '+')) return ParseFault::syntax;
  }
  if (first == last) return ParseFault::syntax;
  auto [ptr, ec] = std::from_chars(first, last, out, std::chars_format::general);
  if (ec == std::errc::result_out_of_range) return ParseFault::range;
  if (ec != std::errc() || ptr != last) return ParseFault::syntax;
  // inf and nan are not prices or sizes, and would poison every comparison downstream.
  if (!std::isfinite(out)) return ParseFault::syntax;
  return ParseFault::none;
}

// For a word of bytes below 0x80 that hold at most one dot: whether every byte is a digit or the
// dot, and whether one of the digits is not 0. Empty when a byte is something else.
std::optional<bool> plainWordIsZero(uint64_t w, uint64_t& dots) {
  if (w & kHigh) return std::nullopt;
  uint64_t dot = inRange(w, '.', '.');
  if ((inRange(w, '0', '9') | dot) != kHigh) return std::nullopt;
  if ((dots & dot) || (dot & (dot - 1))) return std::nullopt;  // a second dot
  dots |= dot != 0 ? kHigh : 0;
  return inRange(w, '1', '9') == 0;
}

// plainIsZero for texts of up to 16 bytes, eight at a time; the bytes past the end read as '0',
// which changes neither the form nor the value.
[[gnu::always_inline]] inline std::optional<bool> plainIsZeroShort(std::string_view size) {
  const char* p = size.data();
  size_t n = size.size();
  if (n == 0 || (n == 1 && p[0] == '.')) return std::nullopt;  // no digit at all
  constexpr uint64_t pad = kOnes * '0';
  uint64_t dots = 0;
  if (n < 8) return plainWordIsZero(tailWord(p, n) | (pad << (8 * n)), dots);
  auto first = plainWordIsZero(load64(p), dots);
  if (!first || n == 8) return first;
  size_t r = n - 8;  // 1..8
  uint64_t rest = load64(p + n - 8) >> (8 * (8 - r));
  auto second = plainWordIsZero(r == 8 ? rest : rest | (pad << (8 * r)), dots);
  if (!second) return second;
  return *first && *second;
}

// Sizes are decimals; a plain one (digits and at most one dot) is zero when it has no digit
// other than 0, which settles the common case without a float parse. Empty for other forms.
[[gnu::always_inline]] inline std::optional<bool> plainIsZero(std::string_view size) {
  if (size.size() <= 16) return plainIsZeroShort(size);
  bool digit = false, dot = false, nonZero = false;
  for (char c : size) {
    if (c >= '0' && c <= '9') {
      digit = true;
      nonZero |= c != '0';
    } else if (c == '.' && !dot) {
      dot = true;
    } else {
      return std::nullopt;
    }
  }
  if (!digit) return std::nullopt;
  return !nonZero;
}

// Inlined down to the word tests: it runs once per delta level, where a call cost more than the
// test itself.
[[gnu::always_inline]] inline bool isZeroSize(std::string_view size) {
  if (auto zero = plainIsZero(size)) return *zero;
  double v;
  return parseFloat(size, v) && v == 0;
}

bool nonZeroSize(std::string_view size) {
  if (auto zero = plainIsZero(size)) return !*zero;
  double v;
  return parseFloat(size, v) && v != 0;
}

}  // namespace

bool parseFloat(std::string_view text, double& out) {
  return parseFloatFault(text, out) == ParseFault::none;
}

double parseFloatOrZero(std::string_view text) {
  double v = 0;
  return parseFloat(text, v) ? v : 0;
}

util::Result<double> parseFloat(std::string_view text) {
  double v = 0;
  switch (parseFloatFault(text, v)) {
    case ParseFault::none:
      return v;
    case ParseFault::range:
      return util::failf("parsing {}: value out of range", util::quote(text));
    case ParseFault::syntax:
      break;
  }
  return util::failf("parsing {}: invalid syntax", util::quote(text));
}

// ---- BookSide ------------------------------------------------------------------------------

void DecimalText::assignLong(std::string_view s) {
  Heap h{new char[s.size()], s.size()};
  std::memcpy(h.data, s.data(), s.size());
  release();
  std::memcpy(bytes_.data(), &h, sizeof h);
  bytes_[kLen] = static_cast<char>(kHeap);
}

// Price texts are short: eight bytes at a time through a multiply-and-shift mix.
inline BookSide::Key BookSide::key(std::string_view s) {
  const char* p = s.data();
  size_t n = s.size();
  uint64_t h = 0x9E3779B97F4A7C15ULL ^ n;
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    h = (h ^ load64(p + i)) * 0xBF58476D1CE4E5B9ULL;
    h ^= h >> 31;
  }
  uint64_t tail = tailWord(p, n);
  uint64_t head = n >= 8 ? load64(p) : tail;
  h = (h ^ tail) * 0x94D049BB133111EBULL;
  h ^= h >> 29;
  h *= 0xBF58476D1CE4E5B9ULL;
  h ^= h >> 32;
  uint32_t len = static_cast<uint32_t>(std::min<size_t>(n, 0xFF));
  return {head, (static_cast<uint32_t>(h) & ~uint32_t{0xFF}) | len, s};
}

namespace {

size_t home(uint32_t tag, size_t mask) {
  return (tag >> 8) & mask;
}

// Whether a list holds far more room than `need` calls for: after an outsized book or frame,
// the room goes back instead of staying with the process for good. Ordinary churn (holes up to
// twice the levels, doubling growth) stays below it, so a side does not shrink and regrow.
template <class T>
bool oversized(const std::vector<T>& v, size_t need) {
  return v.capacity() > 4 * need + 256;
}

}  // namespace

inline size_t BookSide::probe(const Key& k, bool& found) const {
  size_t mask = table_.size() - 1;
  for (size_t i = home(k.tag, mask);; i = (i + 1) & mask) {
    const Entry& e = table_[i];
    if (e.slot == kEmpty) {
      found = false;
      return i;
    }
    // Equal tags mean equal lengths; up to eight bytes the head is the whole text.
    if (e.tag == k.tag && e.head == k.head &&
        (k.text.size() <= 8 || slots_[e.slot].priceText.view() == k.text)) {
      found = true;
      return i;
    }
  }
}

// Linear probing without tombstones: the entries after the freed one that would no longer be
// reachable from their home position move back into the gap.
void BookSide::erase(size_t i) {
  size_t mask = table_.size() - 1;
  size_t j = i;
  for (;;) {
    j = (j + 1) & mask;
    if (table_[j].slot == kEmpty) break;
    size_t h = home(table_[j].tag, mask);
    // The entry may move to i when its home is not cyclically within (i, j].
    bool reachable = i <= j ? (i < h && h <= j) : (i < h || h <= j);
    if (reachable) continue;
    table_[i] = table_[j];
    i = j;
  }
  table_[i].slot = kEmpty;
  --tableUsed_;
}

void BookSide::moveLevel(size_t from, size_t to) {
  if (from == to) return;
  slots_[to] = std::move(slots_[from]);
  ranks_[to] = ranks_[from];
  parsed_[to] = parsed_[from];
}

void BookSide::resizeLevels(size_t n) {
  slots_.resize(n);
  ranks_.resize(n);
  parsed_.resize(n);
  if (oversized(slots_, n)) {
    slots_.shrink_to_fit();
    ranks_.shrink_to_fit();
    parsed_.shrink_to_fit();
  }
}

// Holes in the slots cost only memory and scanning; they are squeezed out once they outnumber
// the levels. The index keeps its entries; only their slot numbers change, unless the side has
// shrunk so far below the size its index was built for that a smaller one is due.
void BookSide::compact() {
  if (table_.size() > 16 * (live_ + 1)) return rebuild();
  renumber_.resize(slots_.size());
  size_t out = 0;
  for (size_t i = 0; i < slots_.size(); ++i) {
    if (!live(i)) continue;
    renumber_[i] = static_cast<uint32_t>(out);
    moveLevel(i, out++);
  }
  resizeLevels(out);
  for (auto& e : table_) {
    if (e.slot != kEmpty) e.slot = renumber_[e.slot];
  }
  if (renumber_.capacity() > kKeptScratchLevels) std::vector<uint32_t>().swap(renumber_);
}

// Indexes the levels afresh in a table at most a quarter full, so that the next rebuild (at
// half full) is as many insertions away as there are levels.
void BookSide::rebuild() {
  if (live_ != slots_.size()) {
    size_t out = 0;
    for (size_t i = 0; i < slots_.size(); ++i) {
      if (live(i)) moveLevel(i, out++);
    }
    resizeLevels(out);
  } else {
    resizeLevels(slots_.size());
  }
  size_t cap = 16;
  while (cap < 4 * (slots_.size() + 1)) cap *= 2;
  if (table_.capacity() > 2 * cap) std::vector<Entry>().swap(table_);
  table_.assign(cap, Entry{0, kEmpty, 0});
  tableUsed_ = 0;
  duplicates_ = false;
  for (size_t s = 0; s < slots_.size(); ++s) {
    Key k = key(slots_[s].priceText.view());
    bool found;
    size_t at = probe(k, found);
    // Two equal price texts in one snapshot: the first keeps the index, as a lookup by price
    // meets the first level that has it.
    if (found) {
      duplicates_ = true;
      continue;
    }
    table_[at] = Entry{k.head, static_cast<uint32_t>(s), k.tag};
    ++tableUsed_;
  }
}

namespace {

// parseFloat with its common case inlined: a book parses the price of every level it takes in.
[[gnu::always_inline]] inline bool parsePrice(std::string_view text, double& out) {
  return parsePlainDecimal(text, out) || parseFloat(text, out);
}

}  // namespace

void BookSide::push(std::string_view price, std::string_view size) {
  Slot& s = slots_.emplace_back();
  double p;
  bool ok = parsePrice(price, p);
  ranks_.push_back(ok ? p : 0);
  parsed_.push_back(ok ? p : kNoPrice);
  s.priceText.assign(price);
  s.sizeText.assign(size);
  ++live_;
}

void BookSide::assign(std::span<const LevelView> levels) {
  slots_.clear();
  ranks_.clear();
  parsed_.clear();
  live_ = 0;
  if (oversized(slots_, levels.size())) {
    std::vector<Slot>().swap(slots_);
    std::vector<double>().swap(ranks_);
    std::vector<double>().swap(parsed_);
  }
  size_t n = levels.size();
  slots_.resize(n);
  ranks_.resize(n);
  parsed_.resize(n);
  for (size_t i = 0; i < n; ++i) {
    slots_[i].priceText.assign(levels[i].price);
    slots_[i].sizeText.assign(levels[i].size);
  }
  // Parsed in a loop of their own, where one price's division overlaps the next ones.
  for (size_t i = 0; i < n; ++i) {
    double p;
    bool ok = parsePrice(levels[i].price, p);
    ranks_[i] = ok ? p : 0;
    parsed_[i] = ok ? p : kNoPrice;
  }
  live_ = n;
  rebuild();
}

void BookSide::reset() {
  std::vector<Slot>().swap(slots_);
  std::vector<double>().swap(ranks_);
  std::vector<double>().swap(parsed_);
  std::vector<Entry>().swap(table_);
  std::vector<uint32_t>().swap(renumber_);
  live_ = 0;
  tableUsed_ = 0;
  duplicates_ = false;
}

bool BookSide::applyAll(std::span<const LevelView> levels) {
  if (table_.empty()) rebuild();
  // A delta's prices land all over the index: each level's home is fetched a few levels ahead,
  // so that the misses overlap instead of being waited out one after another.
  constexpr size_t kAhead = 4;
  std::array<Key, kAhead> keys;
  size_t n = levels.size();
  auto fetch = [&](size_t i) {
    Key& k = keys[i % kAhead];
    k = key(levels[i].price);
    __builtin_prefetch(&table_[home(k.tag, table_.size() - 1)]);
  };
  for (size_t i = 0; i < std::min(n, kAhead); ++i) fetch(i);
  for (size_t i = 0; i < n; ++i) {
    Key k = keys[i % kAhead];
    if (i + kAhead < n) fetch(i + kAhead);
    if (!apply(k, levels[i].size)) return false;
  }
  return true;
}

bool BookSide::apply(std::string_view price, std::string_view size) {
  return apply(key(price), size);
}

bool BookSide::apply(const Key& k, std::string_view size) {
  if (table_.empty()) rebuild();
  bool zero = isZeroSize(size);
  bool found;
  size_t at = probe(k, found);
  if (found) {
    Slot& s = slots_[table_[at].slot];
    if (zero) {
      ranks_[table_[at].slot] = kNoPrice;
      parsed_[table_[at].slot] = kNoPrice;
      s.priceText.clear();
      s.sizeText.clear();
      erase(at);
      --live_;
      // With a twin of the removed price further on, the twin must now be the one found.
      if (duplicates_) {
        rebuild();
      } else if (slots_.size() > 2 * live_ + 16) {
        compact();
      }
    } else {
      s.sizeText.assign(size);
    }
    return true;
  }
  if (zero) return true;
  if (live_ >= kMaxBookLevels) return false;
  ++tableUsed_;
  table_[at] = Entry{k.head, static_cast<uint32_t>(slots_.size()), k.tag};
  push(k.text, size);
  if (2 * tableUsed_ > table_.size()) rebuild();
  return true;
}

std::vector<PriceLevel> BookSide::levels() const {
  std::vector<PriceLevel> out;
  out.reserve(live_);
  for (size_t i = 0; i < slots_.size(); ++i) {
    if (!live(i)) continue;
    out.push_back(
        {std::string(slots_[i].priceText.view()), std::string(slots_[i].sizeText.view())});
  }
  return out;
}

std::vector<PricedLevel> BookSide::priced() const {
  std::vector<PricedLevel> out;
  priced(out);
  return out;
}

void BookSide::priced(std::vector<PricedLevel>& out) const {
  if (oversized(out, live_)) std::vector<PricedLevel>().swap(out);
  out.resize(live_);
  size_t n = 0;
  for (size_t i = 0; i < slots_.size(); ++i) {
    if (!live(i)) continue;
    out[n].price = ranks_[i];
    out[n].level.price.assign(slots_[i].priceText.view());
    out[n].level.size.assign(slots_[i].sizeText.view());
    ++n;
  }
}

namespace {

// Whether price x ranks before y on a side whose best is its highest (bids) or lowest (asks).
// NaN (a hole) ranks before nothing, and nothing ranks before it.
template <bool kHighest>
[[gnu::always_inline]] inline bool ranksBefore(double x, double y) {
  return kHighest ? x > y : x < y;
}

// Whether any of the eight prices from p on ranks before `bar`, with no branch per price: a side
// is mostly levels that do not, and the compiler turns this into a few vector compares.
template <bool kHighest>
[[gnu::always_inline]] inline bool anyBefore(const double* p, double bar) {
  bool any = false;
  for (size_t k = 0; k < 8; ++k) any |= ranksBefore<kHighest>(p[k], bar);
  return any;
}

// The positions of the best `depth` prices of p[0, n), best first, into `best` (holes skipped).
// A heap keeps the best found so far with the worst of them at its root; the scan compares eight
// prices at a time with that root and looks at them one by one only when one of them beats it,
// which in a side mostly in price order (a snapshot's best first, the deltas' additions after
// it) is rare.
template <bool kHighest>
void topPositions(const double* p, size_t n, size_t depth,
                  std::vector<std::pair<double, uint32_t>>& best) {
  using Ranked = std::pair<double, uint32_t>;
  auto worse = [](const Ranked& a, const Ranked& b) {
    return ranksBefore<kHighest>(a.first, b.first);
  };
  size_t i = 0;
  for (; i < n && best.size() < depth; ++i) {
    if (std::isnan(p[i])) continue;
    best.emplace_back(p[i], static_cast<uint32_t>(i));
    std::push_heap(best.begin(), best.end(), worse);
  }
  if (best.size() < depth || depth == 0) return std::sort_heap(best.begin(), best.end(), worse);
  double bar = best.front().first;
  auto take = [&](size_t at) {
    if (!ranksBefore<kHighest>(p[at], bar)) return;
    std::pop_heap(best.begin(), best.end(), worse);
    best.back() = {p[at], static_cast<uint32_t>(at)};
    std::push_heap(best.begin(), best.end(), worse);
    bar = best.front().first;
  };
  for (; i + 8 <= n; i += 8) {
    if (!anyBefore<kHighest>(p + i, bar)) continue;
    for (size_t k = 0; k < 8; ++k) take(i + k);
  }
  for (; i < n; ++i) take(i);
  std::sort_heap(best.begin(), best.end(), worse);
}

// The best of p[0, n), NaN skipped; NaN when there is none. Eight running bests, so that the
// compares of one step do not wait on each other.
template <bool kHighest>
double bestOf(const double* p, size_t n) {
  constexpr double kWorst =
      kHighest ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  double lane[8];
  for (double& l : lane) l = kWorst;
  bool any = false;
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    for (size_t k = 0; k < 8; ++k) {
      double x = p[i + k];
      lane[k] = ranksBefore<kHighest>(x, lane[k]) ? x : lane[k];
      any |= x == x;
    }
  }
  for (; i < n; ++i) {
    lane[0] = ranksBefore<kHighest>(p[i], lane[0]) ? p[i] : lane[0];
    any |= p[i] == p[i];
  }
  double b = lane[0];
  for (double l : lane) b = ranksBefore<kHighest>(l, b) ? l : b;
  return any ? b : std::numeric_limits<double>::quiet_NaN();
}

}  // namespace

void BookSide::top(size_t depth, bool highest, std::vector<PricedLevel>& out) const {
  using Ranked = std::pair<double, uint32_t>;
  thread_local std::vector<Ranked> best;
  best.clear();
  if (best.capacity() > kKeptScratchLevels) std::vector<Ranked>().swap(best);
  if (highest) {
    topPositions<true>(ranks_.data(), ranks_.size(), depth, best);
  } else {
    topPositions<false>(ranks_.data(), ranks_.size(), depth, best);
  }
  if (oversized(out, best.size())) std::vector<PricedLevel>().swap(out);
  out.resize(best.size());
  for (size_t i = 0; i < best.size(); ++i) {
    const Slot& s = slots_[best[i].second];
    out[i].price = best[i].first;
    out[i].level.price.assign(s.priceText.view());
    out[i].level.size.assign(s.sizeText.view());
  }
}

double BookSide::best(bool highest) const {
  double b = highest ? bestOf<true>(parsed_.data(), parsed_.size())
                     : bestOf<false>(parsed_.data(), parsed_.size());
  return std::isnan(b) ? 0 : b;
}

// ---- LocalBook -----------------------------------------------------------------------------

std::vector<PriceLevel> filterNonZero(std::vector<PriceLevel> levels) {
  size_t out = 0;
  for (size_t i = 0; i < levels.size(); ++i) {
    if (!nonZeroSize(levels[i].size)) continue;
    if (out != i) levels[out] = std::move(levels[i]);
    ++out;
  }
  levels.resize(out);
  return levels;
}

bool mergeSide(BookSide& side, std::span<const LevelView> updates) {
  return side.applyAll(updates);
}

namespace {

// This thread's lists for reading payloads into views and for filtering snapshots, reused from
// frame to frame.
struct Scratch {
  std::vector<LevelView> asks, bids;          // decodeBookView's
  std::vector<LevelView> liveAsks, liveBids;  // a snapshot's levels that are kept
};
thread_local Scratch scratch;

// The snapshot's levels with a size that parses and is not zero, in order.
std::span<const LevelView> nonZeroViews(std::span<const LevelView> levels,
                                        std::vector<LevelView>& out) {
  trimScratch(out);
  out.clear();
  for (const auto& l : levels) {
    if (nonZeroSize(l.size)) out.push_back(l);
  }
  return out;
}

std::vector<LevelView> viewsOf(const std::vector<PriceLevel>& levels) {
  std::vector<LevelView> out;
  out.reserve(levels.size());
  for (const auto& l : levels) out.push_back({l.price, l.size});
  return out;
}

}  // namespace

MergeResult mergeBook(LocalBook& book, const BookUpdate& u) {
  auto asks = viewsOf(u.asks);
  auto bids = viewsOf(u.bids);
  return mergeBook(book,
                   BookMessageView{u.isSnapshot, u.offset, asks, bids, u.nonce, u.beginNonce});
}

// A book refused for its depth holds nothing and takes no delta until a fresh snapshot: readers
// must not price from what was left of it. Called under the book's lock.
MergeResult LocalBook::refuse(size_t levels, bool bids) {
  asks_.reset();
  bids_.reset();
  lastOffset_ = 0;
  lastNonce_.reset();
  awaitingSnapshot_ = true;
  MergeResult r{MergeResult::tooDeep};
  r.levels = levels;
  r.bids = bids;
  return r;
}

MergeResult mergeBook(LocalBook& book, const BookMessageView& m) {
  if (m.isSnapshot) {
    // Filtered before the lock: readers wait only for the copy into the book.
    auto asks = nonZeroViews(m.asks, scratch.liveAsks);
    auto bids = nonZeroViews(m.bids, scratch.liveBids);
    std::lock_guard lk(book.mu_);
    if (asks.size() > kMaxBookLevels) return book.refuse(asks.size(), false);
    if (bids.size() > kMaxBookLevels) return book.refuse(bids.size(), true);
    book.asks_.assign(asks);
    book.bids_.assign(bids);
    book.lastOffset_ = m.offset;
    book.lastNonce_ = m.nonce;
    book.awaitingSnapshot_ = false;
    return {};
  }
  std::lock_guard lk(book.mu_);
  if (book.awaitingSnapshot_) return {MergeResult::awaitingSnapshot};
  if (m.offset != 0 && book.lastOffset_ != 0 && book.lastOffset_ >= m.offset) {
    return {MergeResult::stale};
  }
  if (m.nonce && m.beginNonce && book.lastNonce_ && *m.beginNonce != *book.lastNonce_) {
    book.awaitingSnapshot_ = true;
    return {MergeResult::gap, *book.lastNonce_};
  }
  if (m.offset != 0) book.lastOffset_ = m.offset;
  // A frame without a nonce leaves nothing to chain the next one to.
  book.lastNonce_ = m.nonce;
  if (!mergeSide(book.asks_, m.asks)) return book.refuse(kMaxBookLevels + 1, false);
  if (!mergeSide(book.bids_, m.bids)) return book.refuse(kMaxBookLevels + 1, true);
  return {};
}

// ---- Reading the payload -------------------------------------------------------------------

namespace {

// The levels of one side, by the rules of the record decoder: null clears the list, a null
// level is an empty one, null texts stay empty, other keys are ignored.
bool readLevels(util::json::Element e, std::vector<LevelView>& out) {
  out.clear();
  if (e.is_null()) return true;
  simdjson::dom::array arr;
  if (e.get_array().get(arr)) return false;
  for (util::json::Element item : arr) {
    LevelView& v = out.emplace_back();
    if (item.is_null()) continue;
    simdjson::dom::object obj;
    if (item.get_object().get(obj)) return false;
    for (auto [k, val] : obj) {
      std::string_view* text = k == "price" ? &v.price : k == "size" ? &v.size : nullptr;
      if (!text || val.is_null()) continue;
      if (val.get_string().get(*text)) return false;
    }
  }
  return true;
}

bool readOptionalInt(util::json::Element e, std::optional<int64_t>& out) {
  if (e.is_null()) {
    out.reset();
    return true;
  }
  int64_t v;
  if (util::json::readInteger(e, v) != util::json::Fault::none) return false;
  out = v;
  return true;
}

}  // namespace

util::Status decodeBookView(util::json::Element payload, BookMessageView& out) {
  auto& asks = scratch.asks;
  auto& bids = scratch.bids;
  trimScratch(asks);
  trimScratch(bids);
  asks.clear();
  bids.clear();
  out.offset = 0;
  out.nonce.reset();
  out.beginNonce.reset();
  bool ok = true;
  if (!payload.is_null()) {
    simdjson::dom::object obj;
    ok = !payload.get_object().get(obj);
    if (ok) {
      for (auto [k, v] : obj) {
        if (k == "asks") {
          ok = readLevels(v, asks);
        } else if (k == "bids") {
          ok = readLevels(v, bids);
        } else if (k == "offset") {
          ok = v.is_null() || util::json::readInteger(v, out.offset) == util::json::Fault::none;
        } else if (k == "nonce") {
          ok = readOptionalInt(v, out.nonce);
        } else if (k == "begin_nonce") {
          ok = readOptionalInt(v, out.beginNonce);
        }
        if (!ok) break;
      }
    }
  }
  if (!ok) {
    // The rare failure takes the record decoder's way, for its error text.
    OrderBookPayload p;
    auto st = util::json::decode(payload, p);
    if (!st) return st;
    return util::fail("order book: unreadable");
  }
  out.asks = asks;
  out.bids = bids;
  return {};
}

void releaseBookScratch() {
  trimScratch(scratch.asks);
  trimScratch(scratch.bids);
  trimScratch(scratch.liveAsks);
  trimScratch(scratch.liveBids);
}

std::pair<double, double> LocalBook::bestBidAsk() const {
  std::lock_guard lk(mu_);
  return {bids_.best(true), asks_.best(false)};
}

std::pair<std::vector<PriceLevel>, std::vector<PriceLevel>> LocalBook::snapshot() const {
  std::lock_guard lk(mu_);
  return {asks_.levels(), bids_.levels()};
}

std::pair<std::vector<PricedLevel>, std::vector<PricedLevel>> LocalBook::pricedSnapshot() const {
  std::lock_guard lk(mu_);
  return {asks_.priced(), bids_.priced()};
}

void LocalBook::top(size_t depth, std::vector<PricedLevel>& asks,
                    std::vector<PricedLevel>& bids) const {
  std::lock_guard lk(mu_);
  asks_.top(depth, /*highest=*/false, asks);
  bids_.top(depth, /*highest=*/true, bids);
}

int64_t LocalBook::lastOffset() const {
  std::lock_guard lk(mu_);
  return lastOffset_;
}

std::optional<int64_t> LocalBook::lastNonce() const {
  std::lock_guard lk(mu_);
  return lastNonce_;
}

// ---- MarketStatsState ----------------------------------------------------------------------

void MarketStatsState::set(double markPrice) {
  std::lock_guard lk(mu_);
  markPrice_ = markPrice;
}

double MarketStatsState::get() const {
  std::lock_guard lk(mu_);
  return markPrice_;
}

void MarketStatsState::setFunding(double rate, double indexPrice) {
  std::lock_guard lk(mu_);
  fundingRate_ = rate;
  indexPrice_ = indexPrice;
  hasFunding_ = true;
}

MarketStatsState::Funding MarketStatsState::getFunding() const {
  std::lock_guard lk(mu_);
  return {fundingRate_, indexPrice_, hasFunding_};
}

void applyMarketStats(const MarketStatsPayload& p, MarketStatsState* stats) {
  double mark;
  if (!parseFloat(p.markPrice, mark)) return;
  double rate;
  bool hasRate = parseFloat(p.currentFundingRate, rate);
  double index = 0;
  if (!parseFloat(p.indexPrice, index)) index = 0;
  if (!stats) return;
  stats->set(mark);
  if (hasRate) stats->setFunding(rate, index);
}

}  // namespace exchange
