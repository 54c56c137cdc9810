// The synthetic maker: a pool quoting levels around a walking mid, taking resting orders its
// book crosses, and the book deltas of each step.
#include "exchange.h"

#include <algorithm>
#include <iterator>

#include "decimal.h"

namespace exchangesim {

std::map<int64_t, int64_t> Exchange::shown(const Market& m, bool asks) const {
  std::map<int64_t, int64_t> out = asks ? m.makerAsks : m.makerBids;
  for (const auto& [px, q] : asks ? m.asks : m.bids)
    for (int64_t idx : q) out[px] += orders_.at(idx).remaining;
  return out;
}

// What shown() gives, brought about in the side's published map itself; returns the changes
// (zero for a price that went), keyed by the negated price on the bid side so that they list
// best first. The maker's and the resting orders' prices are merged in one ordered walk, and the
// published map changes only where the book did.
std::map<int64_t, int64_t> Exchange::reshow(Market& m, bool asks) {
  const auto& maker = asks ? m.makerAsks : m.makerBids;
  const auto& resting = asks ? m.asks : m.bids;
  auto& published = asks ? m.shownAsks : m.shownBids;
  std::map<int64_t, int64_t> changes;
  auto note = [&](int64_t px, int64_t size) { changes[asks ? px : -px] = size; };
  auto mk = maker.begin();
  auto rs = resting.begin();
  auto pub = published.begin();
  for (;;) {
    // The next price of the book as it is now, and its size.
    bool more = mk != maker.end() || rs != resting.end();
    int64_t px = 0, size = 0;
    if (more) {
      px = rs == resting.end() || (mk != maker.end() && mk->first < rs->first) ? mk->first
                                                                               : rs->first;
      if (mk != maker.end() && mk->first == px) size += (mk++)->second;
      if (rs != resting.end() && rs->first == px) {
        for (int64_t idx : rs->second) size += orders_.at(idx).remaining;
        ++rs;
      }
    }
    // Published prices below it are gone.
    while (pub != published.end() && (!more || pub->first < px)) {
      note(pub->first, 0);
      pub = published.erase(pub);
    }
    if (!more) break;
    if (pub != published.end() && pub->first == px) {
      if (pub->second != size) {
        note(px, size);
        pub->second = size;
      }
      ++pub;
    } else {
      note(px, size);
      published.emplace_hint(pub, px, size);
    }
  }
  return changes;
}

int64_t Exchange::levelSize(const Market& m) {
  // $1k to $50k of notional per level.
  __int128 notional = 1000 + static_cast<int64_t>(rng_() % 49000);
  __int128 units = notional * pow10(m.cfg.sizeDecimals + m.cfg.priceDecimals) / m.mid;
  return std::max<int64_t>(1, static_cast<int64_t>(units));
}

// The maker quotes `levels` prices a side on the grid around the mid. Its maps are brought to the
// new grid in place: prices that left it go, prices still on it keep their size (what fills left
// of it), new ones get a fresh size, drawn in the order a rebuild from scratch would draw them
// (ask then bid, nearest the mid first), so that a seed still gives the same books. In place, a
// step costs the changes, not a rebuild of every level: a hundred books of thousands of levels
// then keep to their delta interval.
void Exchange::refreshMaker(Market& m) {
  int levels = cfg_.makerLevels;
  int64_t center = m.mid / m.spacing * m.spacing;
  auto& asks = m.makerAsks;
  auto& bids = m.makerBids;
  auto up = asks.begin();     // the next ask upwards
  auto down = bids.rbegin();  // the next bid downwards
  auto dropBid = [&] { down = std::make_reverse_iterator(bids.erase(std::next(down).base())); };
  for (int i = 0; i < levels; ++i) {
    int64_t a = center + m.spacing * (i + 1), b = center - m.spacing * (i + 1);
    while (up != asks.end() && up->first < a) up = asks.erase(up);
    if (up == asks.end() || up->first != a) up = asks.emplace_hint(up, a, levelSize(m));
    ++up;
    if (b > 0) {
      while (down != bids.rend() && down->first > b) dropBid();
      if (down == bids.rend() || down->first != b) {
        // The new bid goes just above the next lower one; the walk goes on below it.
        down = std::make_reverse_iterator(bids.emplace_hint(down.base(), b, levelSize(m)));
      } else {
        ++down;
      }
    }
  }
  asks.erase(up, asks.end());
  bids.erase(bids.begin(), down.base());
  // A few levels change size every step.
  for (int i = 0; i < 2; ++i) {
    auto ia = asks.begin();
    std::advance(ia, static_cast<long>(rng_() % asks.size()));
    ia->second = levelSize(m);
    if (!bids.empty()) {
      auto ib = bids.begin();
      std::advance(ib, static_cast<long>(rng_() % bids.size()));
      ib->second = levelSize(m);
    }
  }
}

std::vector<BookPayload> Exchange::makerStep(int64_t nowUs) {
  int64_t nowMs = nowUs / 1000;
  std::vector<BookPayload> out;
  // Resting orders past their expiry go first.
  std::vector<int64_t> expired;
  for (int64_t idx : live_)
    if (const Order& o = orders_.at(idx); o.expiry > 0 && o.expiry < nowMs) expired.push_back(idx);
  for (int64_t idx : expired) finish(orders_.at(idx), "canceled-expired", nowMs);
  for (auto& [mi, m] : markets_) {
    // The mid walks: mostly still, sometimes a step either way.
    int64_t r = static_cast<int64_t>(rng_() % 200);
    if (r < cfg_.walkPct)
      m.mid += m.spacing;
    else if (r < 2 * cfg_.walkPct && m.mid > 10 * m.spacing)
      m.mid -= m.spacing;
    refreshMaker(m);
    // The pool takes resting orders the new book crosses.
    if (!m.makerAsks.empty()) {
      int64_t bestAsk = m.makerAsks.begin()->first;
      std::vector<int64_t> hit;
      for (auto it = m.bids.rbegin(); it != m.bids.rend() && it->first >= bestAsk; ++it)
        hit.insert(hit.end(), it->second.begin(), it->second.end());
      for (int64_t idx : hit) fillAgainstMaker(orders_.at(idx), orders_.at(idx).remaining, nowMs);
    }
    if (!m.makerBids.empty()) {
      int64_t bestBid = m.makerBids.rbegin()->first;
      std::vector<int64_t> hit;
      for (auto it = m.asks.begin(); it != m.asks.end() && it->first <= bestBid; ++it)
        hit.insert(hit.end(), it->second.begin(), it->second.end());
      for (int64_t idx : hit) fillAgainstMaker(orders_.at(idx), orders_.at(idx).remaining, nowMs);
    }
    auto da = reshow(m, true), db = reshow(m, false);
    if (da.empty() && db.empty() && !m.breakChain) continue;
    BookPayload p;
    p.market = mi;
    p.asks = levelsJson(m, da);
    p.bids = levelsJson(m, db);
    p.beginNonce = m.breakChain ? m.nonce + 1 : m.nonce;
    m.breakChain = false;
    m.nonce += 1 + rng_() % 150;
    p.nonce = m.nonce;
    m.lastUpdatedUs = nowUs;
    p.lastUpdatedUs = nowUs;
    p.timestampMs = nowMs + 5 + static_cast<int64_t>(rng_() % 10);
    out.push_back(std::move(p));
  }
  return out;
}

}  // namespace exchangesim
