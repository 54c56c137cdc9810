// Execution of admitted transactions: matching against resting orders and the maker, fills,
// positions and balances.
#include "exchange.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "decimal.h"
#include "util/json.h"
#include "util/json_record.h"
#include "util/log.h"

namespace exchangesim {

// Runs every pending transaction whose due time has come, ordered by due time with seq breaking
// ties, so two due in the same ms run in submission order. Transactions not yet due stay in
// pending_.
void Exchange::runDue(int64_t nowMs) {
  if (pending_.empty()) return;
  std::vector<Pending> due;
  for (auto it = pending_.begin(); it != pending_.end();) {
    if (it->dueMs <= nowMs) {
      due.push_back(std::move(*it));
      it = pending_.erase(it);
    } else {
      ++it;
    }
  }
  // Example: (due 5, seq 9) runs before (due 6, seq 2), which runs before (due 6, seq 4).
  std::sort(due.begin(), due.end(), [](const Pending& a, const Pending& b) {
    return a.dueMs != b.dueMs ? a.dueMs < b.dueMs : a.seq < b.seq;
  });
  for (const auto& p : due) execute(p, nowMs);
}

void Exchange::execute(const Pending& p, int64_t nowMs) {
  // The height advances for every due transaction, including one that turns out expired or whose
  // order is gone.
  ++blockHeight_;
  if (p.expiredAt <= nowMs) {
    util::logf("exchangesim: tx {} expired before execution", p.hash.substr(0, 16));
    return;
  }
  if (p.txType == signing::kTxTypeCreateOrder) return executeCreate(p, nowMs);
  Order* o = findOrder(p.account, p.market, p.index);
  if (!o) return;  // gone meanwhile: the sequencer drops it, the nonce stays used
  if (p.txType == signing::kTxTypeCancelOrder) return finish(*o, "canceled", nowMs);
  // Modify: new price and size, a new place in the queue.
  unrest(*o);
  // A base of zero keeps the current remaining size. Otherwise the new base becomes the remainder
  // and initial adds the filled part on top: filled 4 with base 6 gives initial 10 and remaining
  // 6.
  if (p.base != 0) {
    o->initial = o->filled + p.base;
    o->remaining = p.base;
  }
  o->price = p.price;
  o->updatedS = nowMs / 1000;
  o->txTimeUs = nowMs * 1000;
  o->seq = ++seq_;
  // The modified order can trade at its new price before it rests again.
  match(*o, nowMs, p.hash);
  if (o->remaining == 0) {
    finish(*o, "filled", nowMs);
  } else {
    rest(*o);
    publishOrder(*o, nowMs);
  }
}

// Creates and runs a new order. The order is stored in orders_ and live_ before any check, so
// every rejection below goes through finish and is recorded and published like any other outcome.
void Exchange::executeCreate(const Pending& p, int64_t nowMs) {
  Order o;
  o.index = nextOrderIndex_++;
  o.clientIndex = p.clientIndex;
  o.account = p.account;
  o.market = p.market;
  o.initial = o.remaining = p.base;
  o.price = p.price;
  o.isAsk = p.isAsk;
  o.reduceOnly = p.reduceOnly;
  o.type = p.type;
  o.tif = p.tif;
  o.expiry = p.expiry;
  o.createdS = o.updatedS = nowMs / 1000;
  o.txTimeUs = nowMs * 1000;
  o.seq = ++seq_;
  o.nonce = ++orderNonce_;
  Order& ord = orders_.emplace(o.index, o).first->second;
  live_.insert(ord.index);
  Account& a = accounts_.at(p.account);
  const Position& pos = a.positions[p.market];
  if (ord.reduceOnly) {
    // A reduce-only ask must face a long and a reduce-only bid a short. Its size is clipped to the
    // position: with a long of 5, a reduce-only sell of 8, or of 0, becomes 5.
    bool reduces = ord.isAsk ? pos.size > 0 : pos.size < 0;
    if (!reduces) return finish(ord, "canceled-reduce-only", nowMs);
    int64_t room = pos.size < 0 ? -pos.size : pos.size;
    if (ord.remaining == 0 || ord.remaining > room) ord.initial = ord.remaining = room;
  }
  const Market& m = markets_.at(p.market);
  // A post-only order (tif 2) is checked against the opposite side as shown, maker levels and
  // resting orders together. An ask is canceled if the best bid is at or above its price, and a
  // bid if the best ask is at or below its price.
  if (ord.tif == 2) {
    auto book = shown(m, !ord.isAsk);
    bool crosses = !book.empty() && (ord.isAsk ? book.rbegin()->first >= ord.price
                                               : book.begin()->first <= ord.price);
    if (crosses) return finish(ord, "canceled-post-only", nowMs);
  }
  match(ord, nowMs, p.hash);
  if (ord.remaining == 0) return finish(ord, "filled", nowMs);
  // Leftovers of market and immediate-or-cancel orders never rest. A partly filled one is
  // canceled, an unfilled market order reports too-much-slippage, and an unfilled IOC limit order
  // is plainly canceled.
  if (ord.type == signing::kOrderTypeMarket || ord.tif == 0) {
    std::string status = ord.filled > 0                          ? "canceled"
                         : ord.type == signing::kOrderTypeMarket ? "canceled-too-much-slippage"
                                                                 : "canceled";
    return finish(ord, status, nowMs);
  }
  rest(ord);
  publishOrder(ord, nowMs);
}

// Appends the order at the back of its price queue, which gives time priority within a price.
void Exchange::rest(Order& o) {
  Market& m = markets_.at(o.market);
  (o.isAsk ? m.asks : m.bids)[o.price].push_back(o.index);
  o.status = "open";
}

// Removes the order from its price queue and drops the level when it empties; an order that is not
// resting is ignored.
void Exchange::unrest(const Order& o) {
  Market& m = markets_.at(o.market);
  auto& side = o.isAsk ? m.asks : m.bids;
  auto it = side.find(o.price);
  if (it == side.end()) return;
  auto& q = it->second;
  q.erase(std::remove(q.begin(), q.end(), o.index), q.end());
  if (q.empty()) side.erase(it);
}

// Ends an order for good. It leaves the book and live_, every status but filled zeroes the
// remainder, the index joins the owner's finished list, and the final state is published.
// accounts_.at throws if the owner is missing.
void Exchange::finish(Order& o, std::string status, int64_t nowMs) {
  unrest(o);
  live_.erase(o.index);
  o.status = std::move(status);
  if (o.status != "filled") o.remaining = 0;
  o.updatedS = nowMs / 1000;
  o.txTimeUs = nowMs * 1000;
  accounts_.at(o.account).finished.push_back(o.index);
  publishOrder(o, nowMs);
}

// Sweeps the opposite side for a taker. Resting user orders and maker levels share one walk over
// prices, best first (ascending for a bid, descending for an ask), which stops at the first price
// past the taker's limit or once nothing remains. At each price, user orders trade before the
// maker pool.
void Exchange::match(Order& o, int64_t nowMs, const std::string& txHash) {
  Market& m = markets_.at(o.market);
  auto& makerSide = o.isAsk ? m.makerBids : m.makerAsks;
  auto& userSide = o.isAsk ? m.bids : m.asks;
  std::set<int64_t> prices;
  for (const auto& [px, sz] : makerSide) prices.insert(px);
  for (const auto& [px, q] : userSide) prices.insert(px);
  std::vector<int64_t> order(prices.begin(), prices.end());
  if (o.isAsk) std::reverse(order.begin(), order.end());
  for (int64_t px : order) {
    if (o.remaining == 0) break;
    if (o.isAsk ? px < o.price : px > o.price) break;
    if (auto it = userSide.find(px); it != userSide.end()) {
      // The walk uses a copy, because finish edits the real queue while it is being walked.
      std::vector<int64_t> queue(it->second.begin(), it->second.end());
      for (int64_t idx : queue) {
        if (o.remaining == 0) break;
        Order& maker = orders_.at(idx);
        if (maker.account == o.account) {
          // Self-trade prevention: the resting order gives way, the taker matches on.
          finish(maker, "canceled-self-trade", nowMs);
          continue;
        }
        // Each fill takes the smaller of the two remainders. A resting order left partly filled is
        // published and keeps its place.
        int64_t size = std::min(o.remaining, maker.remaining);
        trade(m, &maker, maker.account, o, px, size, maker.isAsk, nowMs, txHash);
        if (maker.remaining == 0)
          finish(maker, "filled", nowMs);
        else
          publishOrder(maker, nowMs);
      }
    }
    // The maker pool fills what the resting orders at this price left over; a maker level drained
    // to zero is removed.
    if (auto it = makerSide.find(px); it != makerSide.end() && o.remaining > 0) {
      int64_t size = std::min(o.remaining, it->second);
      trade(m, nullptr, kMakerAccount, o, px, size, !o.isAsk, nowMs, txHash);
      if ((it->second -= size) == 0) makerSide.erase(it);
    }
  }
}

// Works the reverse of match: a temporary pool order acts as taker and fills a resting order
// crossed by the moved maker book at that order's own price. The trade's hash is seq written as 80
// hex digits.
void Exchange::fillAgainstMaker(Order& o, int64_t size, int64_t nowMs) {
  Market& m = markets_.at(o.market);
  std::string hash = fmt::format("{:080x}", static_cast<uint64_t>(++seq_));
  // The resting order is the maker here; the pool takes it.
  Order pool;
  pool.account = kMakerAccount;
  pool.isAsk = !o.isAsk;
  pool.remaining = size;
  pool.market = o.market;
  trade(m, &o, o.account, pool, o.price, size, o.isAsk, nowMs, hash);
  if (o.remaining == 0)
    finish(o, "filled", nowMs);
  else
    publishOrder(o, nowMs);
}

// Records one fill between a maker, which is a resting order or null for the pool, and a taker. It
// settles both sides' orders and accounts, updates the market's daily figures, and publishes the
// trade followed by the per-account frames.
void Exchange::trade(Market& m, Order* maker, int64_t makerAccount, Order& taker, int64_t price,
                     int64_t size, bool makerIsAsk, int64_t nowMs, const std::string& txHash) {
  int pd = m.cfg.priceDecimals, sd = m.cfg.sizeDecimals;
  // quote is at scale priceDecimals + sizeDecimals; notionalMicro is the same amount at
  // kMoneyDecimals, the unit of fees, collateral and usdAmount.
  __int128 quote = static_cast<__int128>(price) * size;
  __int128 notionalMicro = rescale(quote, pd + sd, kMoneyDecimals);
  TradeRec t;
  t.tradeID = nextTradeId_++;
  t.tradeIDStr = std::to_string(t.tradeID);
  t.txHash = txHash;
  t.marketID = m.cfg.marketIndex;
  t.size = formatScaled(size, sd);
  t.price = formatScaled(price, pd);
  t.usdAmount = formatScaled(notionalMicro, kMoneyDecimals);
  // The side whose order is null gets 0 for its order and client ids.
  Order* ask = makerIsAsk ? maker : &taker;
  Order* bid = makerIsAsk ? &taker : maker;
  int64_t askAccount = makerIsAsk ? makerAccount : taker.account;
  int64_t bidAccount = makerIsAsk ? taker.account : makerAccount;
  t.askID = ask ? ask->index : 0;
  t.bidID = bid ? bid->index : 0;
  t.askClientID = ask ? ask->clientIndex : 0;
  t.bidClientID = bid ? bid->clientIndex : 0;
  t.askIDStr = std::to_string(t.askID);
  t.bidIDStr = std::to_string(t.bidID);
  t.askClientIDStr = std::to_string(t.askClientID);
  t.bidClientIDStr = std::to_string(t.bidClientID);
  t.askAccountID = askAccount;
  t.bidAccountID = bidAccount;
  t.isMakerAsk = makerIsAsk;
  t.blockHeight = blockHeight_;
  t.timestamp = nowMs;
  t.transactionTime = nowMs * 1000 + static_cast<int64_t>(rng_() % 1000);
  t.takerInitialMarginFractionBefore = m.cfg.initialMarginFraction / 2;
  t.makerInitialMarginFractionBefore = m.cfg.initialMarginFraction / 2;
  // These are placeholders: applyFill writes the real before-values for each account found in
  // accounts_, and other accounts keep the zeros.
  t.takerPositionSizeBefore = t.makerPositionSizeBefore = formatScaled(0, sd);
  t.takerEntryQuoteBefore = t.makerEntryQuoteBefore = formatScaled(0, kMoneyDecimals);

  std::vector<int64_t> involved;
  auto settle = [&](int64_t account, Order* o, bool isTaker) {
    if (o) {
      o->remaining -= size;
      o->filled += size;
      o->filledQuote += quote;
      o->updatedS = nowMs / 1000;
      o->txTimeUs = nowMs * 1000;
    }
    auto it = accounts_.find(account);
    if (it == accounts_.end()) return;
    Account& a = it->second;
    int64_t rate = isTaker ? a.takerFee : a.makerFee;
    // Rates are per million of notional: a rate of 200 on 1,000,000 notional units is a fee of
    // 200.
    __int128 fee = notionalMicro * rate / 1'000'000;
    // The taker buys exactly when the maker is the ask; otherwise the maker buys.
    bool buyer = isTaker ? makerIsAsk : !makerIsAsk;
    std::string& sizeBefore = isTaker ? t.takerPositionSizeBefore : t.makerPositionSizeBefore;
    std::string& entryBefore = isTaker ? t.takerEntryQuoteBefore : t.makerEntryQuoteBefore;
    bool& changed = isTaker ? t.takerPositionSignChanged : t.makerPositionSignChanged;
    applyFill(a, m, buyer ? size : -size, price, static_cast<int64_t>(fee), sizeBefore, entryBefore,
              changed);
    (isTaker ? t.takerFee : t.makerFee) = rate;
    involved.push_back(account);
  };
  // The maker settles first, so involved lists the maker before the taker and their frames go out
  // in that order. An account missing from accounts_ only has its order updated.
  settle(makerAccount, maker, false);
  settle(taker.account, &taker, true);

  m.lastTradePrice = price;
  m.dailyBase += size;
  m.dailyQuote += quote;
  m.dayHigh = std::max(m.dayHigh, price);
  m.dayLow = std::min(m.dayLow, price);
  std::string text = util::json::encode(t);
  m.recentTrades.push_back(text);
  // Only the last 50 trades are kept, for tradeSnapshot.
  if (m.recentTrades.size() > 50) m.recentTrades.pop_front();

  ++m.tradeNonce;
  publishTrade(m, text);

  // A fill reaches each account as a trades-only update, then a positions-only update, then
  // its balances.
  for (int64_t acc : involved) {
    publishAccountAll(acc, m.cfg.marketIndex, {}, text);
    Account& a = accounts_.at(acc);
    ++a.trades;
    a.volume += static_cast<double>(notionalMicro) / 1e6;
    publishPositions(acc, m.cfg.marketIndex, nowMs);
    publishStats(acc, nowMs);
  }
}

// Moves a position by the signed quantity q at price. A fill in the same direction grows entry,
// the summed price×size. A fill against the position realizes PnL on the closed share of entry and
// credits it to collateral, and a flip restarts entry at the fill price. The fee is then charged,
// and openInterest follows the change in long size.
void Exchange::applyFill(Account& a, Market& m, int64_t q, int64_t price, int64_t feeMicro,
                         std::string& sizeBefore, std::string& entryBefore, bool& signChanged) {
  int pd = m.cfg.priceDecimals, sd = m.cfg.sizeDecimals;
  Position& p = a.positions[m.cfg.marketIndex];
  sizeBefore = formatScaled(p.size, sd);
  entryBefore = formatScaled(rescale(p.entry, pd + sd, kMoneyDecimals), kMoneyDecimals);
  int64_t before = p.size;
  int64_t absQ = q < 0 ? -q : q;
  if (p.size == 0 || (p.size > 0) == (q > 0)) {
    p.entry += static_cast<__int128>(price) * absQ;
  } else {
    int64_t absPos = p.size < 0 ? -p.size : p.size;
    int64_t closed = std::min(absQ, absPos);
    // Example with no decimals: a long of 3 with entry 300 sells 5 at 110. That closes 3 with
    // portion 300 and PnL 330 − 300 = 30, then the flipped 2 get entry 220 and the size is −2.
    __int128 portion = p.entry * closed / absPos;
    __int128 pnl = static_cast<__int128>(price) * closed - portion;
    if (p.size < 0) pnl = -pnl;
    p.realized += pnl;
    a.collateral += rescale(pnl, pd + sd, kMoneyDecimals);
    p.entry -= portion;
    if (absQ > closed) p.entry = static_cast<__int128>(price) * (absQ - closed);
  }
  p.size += q;
  if (p.size == 0) p.entry = 0;
  signChanged =
      (before > 0 && p.size < 0) || (before < 0 && p.size > 0) || (before == 0 && p.size != 0);
  a.collateral -= feeMicro;
  // Open interest counts long size only: going from long 3 to −2 lowers it by min(3, 5) = 3, and
  // going from −2 to 4 raises it by 4.
  if (before >= 0 && p.size < before) m.openInterest -= std::min(before, before - p.size);
  if (p.size > 0 && p.size > before) m.openInterest += p.size - std::max<int64_t>(before, 0);
}

}  // namespace exchangesim
