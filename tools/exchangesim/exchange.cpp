// The exchange's state as built from the config, and the control API's changes and dump.
#include "exchange.h"

#include <algorithm>

#include "decimal.h"
#include "signing/encoding.h"
#include "util/json.h"
#include "util/json_record.h"

namespace exchangesim {

namespace {

using util::json::Writer;

}  // namespace

Exchange::Exchange(SimConfig cfg, Publish publish)
    : cfg_(std::move(cfg)),
      publish_(std::move(publish)),
      rng_(cfg_.seed != 0 ? cfg_.seed : std::random_device{}()) {
  // Order indexes start at 3 × 2^48 plus a random offset below 10^9. A fixed seed repeats the same
  // indexes, while seed 0 draws a fresh one each run.
  nextOrderIndex_ = 3 * kClientIndexLimit + static_cast<int64_t>(rng_() % 1'000'000'000);
  nextTradeId_ = 1'000'000 + static_cast<int64_t>(rng_() % 1'000'000);
  blockHeight_ = 500'000;
  orderNonce_ = kClientIndexLimit - 20'000'000;
  for (const auto& mc : cfg_.markets) {
    Market m;
    m.cfg = mc;
    m.mid = mc.midPrice;
    // Tick spacing is about 1/20000 of the mid, truncated and never below 1. For example, a mid of
    // 300000 gives 15, and a mid of 10000 gives 1.
    m.spacing = std::max<int64_t>(1, mc.midPrice / 20000);
    m.nonce = 1'000'000'000 + rng_() % 1'000'000'000;
    m.lastTradePrice = m.mid;
    m.dayOpen = m.dayHigh = m.dayLow = m.mid;
    markets_.emplace(mc.marketIndex, std::move(m));
  }
  // A second pass builds each maker book and records it as the last published one, so later deltas
  // are taken against it.
  for (auto& [id, m] : markets_) {
    refreshMaker(m);
    m.shownAsks = shown(m, true);
    m.shownBids = shown(m, false);
  }
  for (const auto& ac : cfg_.accounts) {
    Account a;
    a.cfg = ac;
    a.collateral = ac.collateral;
    int64_t taker = 0, maker = 0;
    // Fees are in millionths of notional. "plus" charges 50 both ways, "premium" 196 taker and 28
    // maker, and any other tier, "standard" included, charges 0 unless the config sets a fee.
    if (ac.userTier == "plus") taker = maker = 50;
    if (ac.userTier == "premium") taker = 196, maker = 28;
    a.takerFee = ac.takerFee.value_or(taker);
    a.makerFee = ac.makerFee.value_or(maker);
    for (const auto& kc : ac.apiKeys) {
      Key k;
      auto bytes = signing::hexDecode(kc.publicKey);
      // The key bytes are copied only when decoding yields exactly 40 bytes; otherwise pub keeps
      // its zero initialisation.
      if (bytes && bytes->size() == 40) std::copy(bytes->begin(), bytes->end(), k.pub.begin());
      k.hex = kc.publicKey;
      // The stored hex is lowercased, whatever case the config used.
      std::transform(k.hex.begin(), k.hex.end(), k.hex.begin(), ::tolower);
      k.nextNonce = kc.nonce;
      a.keys.emplace(kc.apiKeyIndex, k);
    }
    accounts_.emplace(ac.accountIndex, std::move(a));
  }
}

// Every rejection is HTTP 400 with a JSON body of the form {"code":…,"message":…}.
Answer Exchange::reject(int code, std::string message) const {
  Writer w;
  w.beginObject().field("code", code).field("message", message).endObject();
  return Answer{400, w.take()};
}

// Only the mid moves here; the maker's book follows on its next step. Unknown markets and mids of
// 10 or less are refused.
bool Exchange::moveMid(int market, int64_t mid) {
  auto it = markets_.find(market);
  if (it == markets_.end() || mid <= 10) return false;
  it->second.mid = mid;
  return true;
}

// Scans live orders for the account and matches the order index when one is given, otherwise the
// client index. It acts on the first match only and returns right after, so the loop never
// continues over live_ once the order has changed.
std::string Exchange::fillOrder(int64_t account, std::optional<int64_t> orderIndex,
                                std::optional<int64_t> clientIndex, int64_t size, int64_t nowMs) {
  for (int64_t idx : live_) {
    Order& o = orders_.at(idx);
    if (o.account != account) continue;
    if (orderIndex ? o.index != *orderIndex : o.clientIndex != clientIndex.value_or(-1)) continue;
    // A size of zero or less, or more than remains, fills the whole remainder.
    if (size <= 0 || size > o.remaining) size = o.remaining;
    fillAgainstMaker(o, size, nowMs);
    return {};
  }
  return "no open order with that index for the account";
}

std::string Exchange::cancelOrder(int64_t account, std::optional<int64_t> orderIndex,
                                  std::optional<int64_t> clientIndex, std::string status,
                                  int64_t nowMs) {
  for (int64_t idx : live_) {
    Order& o = orders_.at(idx);
    if (o.account != account) continue;
    if (orderIndex ? o.index != *orderIndex : o.clientIndex != clientIndex.value_or(-1)) continue;
    // finish receives the caller's status text unchanged.
    finish(o, std::move(status), nowMs);
    return {};
  }
  return "no open order with that index for the account";
}

std::string Exchange::dumpState(int64_t nowMs) const {
  (void)nowMs;
  Writer w;
  w.beginObject().key("markets").beginArray();
  for (const auto& [mi, m] : markets_) {
    w.beginObject()
        .field("market_index", mi)
        .field("symbol", m.cfg.symbol)
        .field("mid_price", formatScaled(m.mid, m.cfg.priceDecimals))
        .field("book_nonce", m.nonce);
    // The best bid is the highest shown bid and the best ask the lowest shown ask; an empty side
    // gives an empty string.
    w.key("best_bid")
        .value(m.shownBids.empty()
                   ? std::string()
                   : formatScaled(m.shownBids.rbegin()->first, m.cfg.priceDecimals));
    w.key("best_ask")
        .value(m.shownAsks.empty() ? std::string()
                                   : formatScaled(m.shownAsks.begin()->first, m.cfg.priceDecimals));
    w.endObject();
  }
  w.endArray().key("accounts").beginArray();
  for (const auto& [ai, a] : accounts_) {
    w.beginObject()
        .field("account_index", ai)
        .field("collateral", formatScaled(a.collateral, kMoneyDecimals));
    w.key("next_nonces").beginObject();
    for (const auto& [ki, k] : a.keys) w.field(std::to_string(ki), k.nextNonce);
    w.endObject().key("positions").beginArray();
    for (const auto& [mi, p] : a.positions) w.raw(util::json::encode(positionRec(a, mi)));
    w.endArray().fieldRaw("stats", util::json::encode(userStats(a))).key("orders").beginArray();
    // Lists every order of the account, finished ones included, by scanning all orders.
    for (const auto& [idx, o] : orders_)
      if (o.account == ai) w.raw(util::json::encode(orderRec(o, false)));
    w.endArray().endObject();
  }
  w.endArray().field("pending_txs", static_cast<int64_t>(pending_.size())).endObject();
  return w.take();
}

}  // namespace exchangesim
