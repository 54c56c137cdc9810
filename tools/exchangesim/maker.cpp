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

int64_t Exchange::levelSize(const Market& m) {
  // $1k to $50k of notional per level.
  __int128 notional = 1000 + static_cast<int64_t>(rng_() % 49000);
  __int128 units = notional * pow10(m.cfg.sizeDecimals + m.cfg.priceDecimals) / m.mid;
  return std::max<int64_t>(1, static_cast<int64_t>(units));
}

void Exchange::refreshMaker(Market& m) {
  int levels = cfg_.makerLevels;
  int64_t center = m.mid / m.spacing * m.spacing;
  std::map<int64_t, int64_t> asks, bids;
  for (int i = 0; i < levels; ++i) {
    int64_t a = center + m.spacing * (i + 1), b = center - m.spacing * (i + 1);
    auto ia = m.makerAsks.find(a);
    asks[a] = ia != m.makerAsks.end() ? ia->second : levelSize(m);
    if (b > 0) {
      auto ib = m.makerBids.find(b);
      bids[b] = ib != m.makerBids.end() ? ib->second : levelSize(m);
    }
  }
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
  m.makerAsks = std::move(asks);
  m.makerBids = std::move(bids);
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
    auto asks = shown(m, true), bids = shown(m, false);
    auto diff = [](const std::map<int64_t, int64_t>& before,
                   const std::map<int64_t, int64_t>& after, bool negate) {
      std::map<int64_t, int64_t> d;
      for (const auto& [px, sz] : after) {
        auto it = before.find(px);
        if (it == before.end() || it->second != sz) d[negate ? -px : px] = sz;
      }
      for (const auto& [px, sz] : before)
        if (!after.count(px)) d[negate ? -px : px] = 0;
      return d;
    };
    auto da = diff(m.shownAsks, asks, false), db = diff(m.shownBids, bids, true);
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
    m.shownAsks = std::move(asks);
    m.shownBids = std::move(bids);
    out.push_back(std::move(p));
  }
  return out;
}

}  // namespace exchangesim
