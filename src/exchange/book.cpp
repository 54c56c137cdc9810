#include "exchange/book.h"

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

ParseFault parseFloatFault(std::string_view text, double& out) {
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

// Sizes are decimals; a plain one (digits and at most one dot) is zero when it has no digit
// other than 0, which settles the common case without a float parse. Empty for other forms.
std::optional<bool> plainIsZero(std::string_view size) {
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

bool isZeroSize(std::string_view size) {
  if (auto zero = plainIsZero(size)) return *zero;
  double v;
  return parseFloat(size, v) && v == 0;
}

bool nonZeroSize(std::string_view size) {
  if (auto zero = plainIsZero(size)) return !*zero;
  double v;
  return parseFloat(size, v) && v != 0;
}

// Price texts are short: eight bytes at a time through a multiply-and-shift mix.
uint64_t hashPrice(std::string_view s) {
  uint64_t h = 0x9E3779B97F4A7C15ULL ^ s.size();
  size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    h = (h ^ w) * 0xBF58476D1CE4E5B9ULL;
    h ^= h >> 31;
  }
  uint64_t w = 0;
  std::memcpy(&w, s.data() + i, s.size() - i);
  h = (h ^ w) * 0x94D049BB133111EBULL;
  h ^= h >> 29;
  h *= 0xBF58476D1CE4E5B9ULL;
  h ^= h >> 32;
  return h;
}

}  // namespace

bool parseFloat(std::string_view text, double& out) {
  return parseFloatFault(text, out) == ParseFault::none;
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

size_t BookSide::probe(std::string_view price, uint64_t hash, bool& found) const {
  size_t mask = table_.size() - 1;
  uint32_t tag = static_cast<uint32_t>(hash);
  for (size_t i = tag & mask;; i = (i + 1) & mask) {
    const Entry& e = table_[i];
    if (e.slot == kEmpty) {
      found = false;
      return i;
    }
    if (e.tag == tag && slots_[e.slot].level.Price == price) {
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
    size_t home = table_[j].tag & mask;
    // The entry may move to i when its home is not cyclically within (i, j].
    bool reachable = i <= j ? (i < home && home <= j) : (i < home || home <= j);
    if (reachable) continue;
    table_[i] = table_[j];
    i = j;
  }
  table_[i].slot = kEmpty;
  --tableUsed_;
}

// Squeezes the holes out of the slots and indexes them afresh in a table at most a quarter
// full, so that the next rebuild (at half full) is as many insertions away as there are levels.
// Holes in the slots cost only memory and scanning; they are squeezed out once they outnumber
// the levels.
void BookSide::rebuild() {
  if (live_ != slots_.size()) {
    size_t out = 0;
    for (size_t i = 0; i < slots_.size(); ++i) {
      if (!slots_[i].live) continue;
      if (out != i) slots_[out] = std::move(slots_[i]);
      ++out;
    }
    slots_.resize(out);
  }
  size_t cap = 16;
  while (cap < 4 * (slots_.size() + 1)) cap *= 2;
  table_.assign(cap, Entry{kEmpty, 0});
  tableUsed_ = 0;
  duplicates_ = false;
  for (size_t s = 0; s < slots_.size(); ++s) {
    uint64_t h = hashPrice(slots_[s].level.Price);
    bool found;
    size_t at = probe(slots_[s].level.Price, h, found);
    // Two equal price texts in one snapshot: the first keeps the index, as a lookup by price
    // meets the first level that has it.
    if (found) {
      duplicates_ = true;
      continue;
    }
    table_[at] = Entry{static_cast<uint32_t>(s), static_cast<uint32_t>(h)};
    ++tableUsed_;
  }
}

void BookSide::push(std::string_view price, std::string_view size) {
  Slot& s = slots_.emplace_back();
  s.priceOk = parseFloat(price, s.price);
  if (!s.priceOk) s.price = 0;
  s.level.Price.assign(price);
  s.level.Size.assign(size);
  s.live = true;
  ++live_;
}

void BookSide::assign(std::span<const LevelView> levels) {
  slots_.clear();
  live_ = 0;
  slots_.reserve(levels.size());
  for (const auto& l : levels) push(l.price, l.size);
  rebuild();
}

void BookSide::apply(std::string_view price, std::string_view size) {
  apply(price, size, hashPrice(price));
}

void BookSide::apply(std::string_view price, std::string_view size, uint64_t h) {
  if (table_.empty()) rebuild();
  bool zero = isZeroSize(size);
  bool found;
  size_t at = probe(price, h, found);
  if (found) {
    uint32_t s = table_[at].slot;
    if (zero) {
      slots_[s].live = false;
      slots_[s].level = lighterLevel{};
      erase(at);
      --live_;
      // With a twin of the removed price further on, the twin must now be the one found.
      if (duplicates_ || slots_.size() > 2 * live_ + 16) rebuild();
    } else {
      slots_[s].level.Size.assign(size);
    }
    return;
  }
  if (zero) return;
  ++tableUsed_;
  table_[at] = Entry{static_cast<uint32_t>(slots_.size()), static_cast<uint32_t>(h)};
  push(price, size);
  if (2 * tableUsed_ > table_.size()) rebuild();
}

std::vector<lighterLevel> BookSide::levels() const {
  std::vector<lighterLevel> out;
  out.reserve(live_);
  for (const auto& s : slots_) {
    if (s.live) out.push_back(s.level);
  }
  return out;
}

std::vector<PricedLevel> BookSide::priced() const {
  std::vector<PricedLevel> out;
  priced(out);
  return out;
}

void BookSide::priced(std::vector<PricedLevel>& out) const {
  out.resize(live_);
  size_t i = 0;
  for (const auto& s : slots_) {
    if (!s.live) continue;
    out[i].price = s.price;
    out[i].level.Price.assign(s.level.Price);
    out[i].level.Size.assign(s.level.Size);
    ++i;
  }
}

double BookSide::best(bool highest) const {
  bool any = false;
  double best = 0;
  for (const auto& s : slots_) {
    if (!s.live || !s.priceOk) continue;
    if (!any || (highest ? s.price > best : s.price < best)) best = s.price;
    any = true;
  }
  return best;
}

// ---- localBook -----------------------------------------------------------------------------

std::vector<lighterLevel> filterNonZero(std::vector<lighterLevel> levels) {
  size_t out = 0;
  for (size_t i = 0; i < levels.size(); ++i) {
    if (!nonZeroSize(levels[i].Size)) continue;
    if (out != i) levels[out] = std::move(levels[i]);
    ++out;
  }
  levels.resize(out);
  return levels;
}

void mergeSide(BookSide& side, std::span<const LevelView> updates) {
  for (const auto& u : updates) side.apply(u.price, u.size);
}

namespace {

// The snapshot's levels with a size that parses and is not zero, in order.
std::span<const LevelView> nonZeroViews(std::span<const LevelView> levels,
                                        std::vector<LevelView>& scratch) {
  scratch.clear();
  for (const auto& l : levels) {
    if (nonZeroSize(l.size)) scratch.push_back(l);
  }
  return scratch;
}

std::vector<LevelView> viewsOf(const std::vector<lighterLevel>& levels) {
  std::vector<LevelView> out;
  out.reserve(levels.size());
  for (const auto& l : levels) out.push_back({l.Price, l.Size});
  return out;
}

}  // namespace

MergeResult mergeBook(localBook& book, const lighterBookUpdate& u) {
  auto asks = viewsOf(u.Asks);
  auto bids = viewsOf(u.Bids);
  return mergeBook(book,
                   BookMessageView{u.IsSnapshot, u.Offset, asks, bids, u.Nonce, u.BeginNonce});
}

MergeResult mergeBook(localBook& book, const BookMessageView& m) {
  if (m.isSnapshot) {
    // Filtered before the lock: readers wait only for the copy into the book.
    thread_local std::vector<LevelView> askScratch, bidScratch;
    auto asks = nonZeroViews(m.asks, askScratch);
    auto bids = nonZeroViews(m.bids, bidScratch);
    std::lock_guard lk(book.mu_);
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
  mergeSide(book.asks_, m.asks);
  mergeSide(book.bids_, m.bids);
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
  thread_local std::vector<LevelView> asks, bids;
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
    orderBookPayload p;
    auto st = util::json::decode(payload, p);
    if (!st) return st;
    return util::fail("order book: unreadable");
  }
  out.asks = asks;
  out.bids = bids;
  return {};
}

std::pair<double, double> localBook::bestBidAsk() const {
  std::lock_guard lk(mu_);
  return {bids_.best(true), asks_.best(false)};
}

std::pair<std::vector<lighterLevel>, std::vector<lighterLevel>> localBook::snapshot() const {
  std::lock_guard lk(mu_);
  return {asks_.levels(), bids_.levels()};
}

std::pair<std::vector<PricedLevel>, std::vector<PricedLevel>> localBook::pricedSnapshot() const {
  std::lock_guard lk(mu_);
  return {asks_.priced(), bids_.priced()};
}

void localBook::pricedSnapshot(std::vector<PricedLevel>& asks,
                               std::vector<PricedLevel>& bids) const {
  std::lock_guard lk(mu_);
  asks_.priced(asks);
  bids_.priced(bids);
}

int64_t localBook::lastOffset() const {
  std::lock_guard lk(mu_);
  return lastOffset_;
}

std::optional<int64_t> localBook::lastNonce() const {
  std::lock_guard lk(mu_);
  return lastNonce_;
}

// ---- marketStatsState ----------------------------------------------------------------------

void marketStatsState::set(double markPrice) {
  std::lock_guard lk(mu_);
  markPrice_ = markPrice;
}

double marketStatsState::get() const {
  std::lock_guard lk(mu_);
  return markPrice_;
}

void marketStatsState::setFunding(double rate, double indexPrice) {
  std::lock_guard lk(mu_);
  fundingRate_ = rate;
  indexPrice_ = indexPrice;
  hasFunding_ = true;
}

marketStatsState::Funding marketStatsState::getFunding() const {
  std::lock_guard lk(mu_);
  return {fundingRate_, indexPrice_, hasFunding_};
}

void applyMarketStats(const marketStatsPayload& p, marketStatsState* stats) {
  double mark;
  if (!parseFloat(p.MarkPrice, mark)) return;
  double rate;
  bool hasRate = parseFloat(p.CurrentFundingRate, rate);
  double index = 0;
  if (!parseFloat(p.IndexPrice, index)) index = 0;
  if (!stats) return;
  stats->set(mark);
  if (hasRate) stats->setFunding(rate, index);
}

}  // namespace exchange
