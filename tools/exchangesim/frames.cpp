// Stream frames: records of orders, positions and statistics, the account and public channel
// updates, and the snapshots of a new subscription.
#include "exchange.h"

#include <fmt/format.h>

#include "decimal.h"
#include "util/json.h"
#include "util/json_record.h"

namespace exchangesim {

namespace {

using util::json::Writer;

constexpr int64_t kHourMs = 3'600'000;
constexpr int64_t kFundingStampLagMs = 4;

// Maps the time-in-force code to its stream name: 0 and 2 have their own names, and every other
// value, 1 included, reads as good-till-time.
const char* tifName(int tif) {
  switch (tif) {
    case 0:
      return "immediate-or-cancel";
    case 2:
      return "post-only";
    default:
      return "good-till-time";
  }
}

}  // namespace

// Builds one order_book channel frame. The caller's offset appears both at the top level and
// inside order_book, and p.snapshot picks the subscribed or update type. asks and bids are spliced
// in as ready-made JSON arrays, in the form levelsJson renders them.
std::string bookFrame(const BookPayload& p, int64_t offset) {
  Writer w;
  w.beginObject()
      .field("channel", fmt::format("order_book:{}", p.market))
      .field("last_updated_at", p.lastUpdatedUs)
      .field("offset", offset)
      .key("order_book")
      .beginObject()
      .field("code", 0)
      .fieldRaw("asks", p.asks)
      .fieldRaw("bids", p.bids)
      .field("offset", offset)
      .field("nonce", p.nonce)
      .field("last_updated_at", p.lastUpdatedUs)
      .field("begin_nonce", p.beginNonce)
      .endObject()
      .field("timestamp", p.timestampMs)
      .field("type", p.snapshot ? "subscribed/order_book" : "update/order_book")
      .endObject();
  return w.take();
}

// Turns an internal order into its stream record: sizes are formatted at the market's size
// decimals and prices at its price decimals, while baseSize and basePrice keep the raw scaled
// integers. markets_.at throws for an order whose market is unknown.
OrderRec Exchange::orderRec(const Order& o, bool snapshot) const {
  const Market& m = markets_.at(o.market);
  int pd = m.cfg.priceDecimals, sd = m.cfg.sizeDecimals;
  OrderRec r;
  r.orderIndex = o.index;
  r.clientOrderIndex = o.clientIndex;
  r.orderID = std::to_string(o.index);
  r.clientOrderID = std::to_string(o.clientIndex);
  r.marketIndex = o.market;
  r.ownerAccountIndex = o.account;
  r.initialBaseAmount = formatScaled(o.initial, sd);
  r.price = formatScaled(o.price, pd);
  r.nonce = o.nonce;
  r.remainingBaseAmount = formatScaled(o.remaining, sd);
  r.isAsk = o.isAsk;
  r.baseSize = o.remaining;
  r.basePrice = o.price;
  r.filledBaseAmount = formatScaled(o.filled, sd);
  // filledQuote sums price times size, so it sits at scale priceDecimals + sizeDecimals. For
  // example, with 2 and 3 decimals, 2.000 filled at 100.50 is 10050 × 2000 = 20,100,000, which is
  // rescaled to kMoneyDecimals before formatting.
  r.filledQuoteAmount =
      formatScaled(rescale(o.filledQuote, pd + sd, kMoneyDecimals), kMoneyDecimals);
  r.type = o.type == signing::kOrderTypeMarket ? "market" : "limit";
  r.timeInForce = tifName(o.tif);
  r.reduceOnly = o.reduceOnly;
  // No trigger price is kept on an order, so this field is always a formatted zero.
  r.triggerPrice = formatScaled(0, pd);
  r.orderExpiry = o.expiry;
  r.status = o.status;
  // Snapshot records carry empty integrator fields; update records carry the string "0".
  std::string integrator = snapshot ? "" : "0";
  r.integratorFeeCollectorIndex = r.integratorTakerFee = r.integratorMakerFee = integrator;
  r.blockHeight = blockHeight_;
  r.timestamp = o.updatedS;
  r.createdAt = o.createdS;
  r.updatedAt = o.updatedS;
  r.transactionTime = o.txTimeUs;
  return r;
}

PositionRec Exchange::positionRec(const Account& a, int market) const {
  const Market& m = markets_.at(market);
  int pd = m.cfg.priceDecimals, sd = m.cfg.sizeDecimals;
  Position p;
  if (auto it = a.positions.find(market); it != a.positions.end()) p = it->second;
  int64_t absSize = p.size < 0 ? -p.size : p.size;
  PositionRec r;
  r.marketID = market;
  r.symbol = m.cfg.symbol;
  r.initialMarginFraction = formatScaled(m.cfg.initialMarginFraction, 2);
  // An order filled by the trade being reported is still listed until the trade is settled.
  for (int64_t idx : live_)
    if (const Order& o = orders_.at(idx);
        o.account == a.cfg.accountIndex && o.market == market && o.remaining > 0)
      ++r.openOrderCount;
  // Flat and long positions both get sign 1; the size next to it is reported unsigned.
  r.sign = p.size < 0 ? -1 : 1;
  r.position = formatScaled(absSize, sd);
  // entry is the summed price×size of the open amount, so dividing by the size gives a price at
  // price decimals: entry 20,100,000 over 2000 units is 10050, which is 100.50 with 2 price
  // decimals.
  r.avgEntryPrice = formatScaled(absSize ? p.entry / absSize : 0, pd);
  // Value is marked at the mid, and for a short the difference is negated. For example, a short of
  // 2000 units with mid 10000 and entry 20,100,000 gives (20,000,000 − 20,100,000) × −1 = +100,000
  // at scale pd+sd, a gain.
  __int128 value = static_cast<__int128>(m.mid) * absSize;
  r.positionValue = formatScaled(rescale(value, pd + sd, kMoneyDecimals), kMoneyDecimals);
  __int128 upnl = (value - p.entry) * r.sign;
  r.unrealizedPnl = formatScaled(rescale(upnl, pd + sd, kMoneyDecimals), kMoneyDecimals);
  r.realizedPnl = formatScaled(rescale(p.realized, pd + sd, kMoneyDecimals), kMoneyDecimals);
  return r;
}

// Sums every position of the account into one set of balances. Unrealized PnL and notional are
// marked at each market's mid and brought to kMoneyDecimals per market, because markets differ in
// scale. Margin is the notional times the market's initialMarginFraction over 10000, and the same
// set fills both crossStats and totalStats.
UserStatsRec Exchange::userStats(const Account& a) const {
  __int128 upnl = 0, value = 0, margin = 0;
  for (const auto& [mi, p] : a.positions) {
    const Market& m = markets_.at(mi);
    int scale = m.cfg.priceDecimals + m.cfg.sizeDecimals;
    int64_t absSize = p.size < 0 ? -p.size : p.size;
    __int128 v = static_cast<__int128>(m.mid) * absSize;
    upnl += rescale((v - p.entry) * (p.size < 0 ? -1 : 1), scale, kMoneyDecimals);
    __int128 vm = rescale(v, scale, kMoneyDecimals);
    value += vm;
    // Dividing by 10000 makes the fraction hundredths of a percent: 500 gives a margin of 5% of
    // the notional.
    margin += vm * m.cfg.initialMarginFraction / 10000;
  }
  __int128 portfolio = a.collateral + upnl;
  StatsSet s;
  s.collateral = formatScaled(a.collateral, kMoneyDecimals);
  s.portfolioValue = formatScaled(portfolio, kMoneyDecimals);
  // Leverage is notional over portfolio with two decimals: notional 2,000 against a portfolio of
  // 1,000 gives 200, which is 2.00. A portfolio of zero or below reports 0, both here and for
  // margin usage.
  s.leverage = formatScaled(portfolio > 0 ? value * 100 / portfolio : 0, 2);
  // The free balance is the portfolio minus the margin, never below zero.
  s.availableBalance = formatScaled(std::max<__int128>(0, portfolio - margin), kMoneyDecimals);
  // Margin usage is a percentage with two decimals: margin 100 against a portfolio of 1,000 gives
  // 1000, which is 10.00.
  s.marginUsage = formatScaled(portfolio > 0 ? margin * 10000 / portfolio : 0, 2);
  UserStatsRec r;
  r.collateral = s.collateral;
  r.portfolioValue = s.portfolioValue;
  r.leverage = s.leverage;
  r.availableBalance = s.availableBalance;
  r.marginUsage = s.marginUsage;
  r.crossStats = r.totalStats = s;
  return r;
}

// Builds the market_stats record from the market's running state. Mid and mark price are the same
// value; index and funding are derived from the mid and the day's open.
MarketStatsRec Exchange::marketStats(const Market& m, int64_t nowMs) const {
  int pd = m.cfg.priceDecimals;
  MarketStatsRec r;
  r.symbol = m.cfg.symbol;
  r.marketID = m.cfg.marketIndex;
  r.midPrice = formatScaled(m.mid, pd);
  r.markPrice = formatScaled(m.mid, pd);
  // The index lags the mark slightly; funding follows the premium, in percent per hour.
  int64_t index = (m.mid * 9999 + m.dayOpen) / 10000;
  r.indexPrice = formatScaled(index, pd);
  // The premium is in millionths of the index: (10050 − 10049) × 1,000,000 / 10049 = 99. The
  // current rate is then 99 / 8 + 12 = 24 at four decimals, which is 0.0024. The index is floored
  // at 1 to keep the divisor positive.
  __int128 premium = static_cast<__int128>(m.mid - index) * 1'000'000 / std::max<int64_t>(index, 1);
  r.currentFundingRate = formatScaled(premium / 8 + 12, 4);
  // The last paid rate is fixed at 12 at four decimals.
  r.fundingRate = formatScaled(12, 4);
  // The last hourly payment, stamped a few ms past the hour as the exchange's are.
  r.fundingTimestamp = nowMs / kHourMs * kHourMs + kFundingStampLagMs;
  r.baseInterestRate = "0.0100";
  r.lastTradePrice = formatScaled(m.lastTradePrice, pd);
  r.openInterest = formatScaled(m.openInterest, m.cfg.sizeDecimals);
  // Daily volumes are reported as doubles: base in whole units, and quote as its kMoneyDecimals
  // value divided by a million.
  r.dailyBaseTokenVolume =
      static_cast<double>(m.dailyBase) / static_cast<double>(pow10(m.cfg.sizeDecimals));
  r.dailyQuoteTokenVolume =
      static_cast<double>(rescale(m.dailyQuote, pd + m.cfg.sizeDecimals, kMoneyDecimals)) / 1e6;
  double scale = static_cast<double>(pow10(pd));
  r.dailyPriceHigh = static_cast<double>(m.dayHigh) / scale;
  r.dailyPriceLow = static_cast<double>(m.dayLow) / scale;
  // The change since the day's open, as a percentage of dayOpen.
  r.dailyPriceChange =
      static_cast<double>(m.mid - m.dayOpen) * 100.0 / static_cast<double>(m.dayOpen);
  return r;
}

// Sends one order's update on its owner's account_all_orders channel, as a one-element array under
// the order's market. An order whose account is not in accounts_ produces no frame.
void Exchange::publishOrder(const Order& o, int64_t nowMs) {
  (void)nowMs;
  auto acc = accounts_.find(o.account);
  if (acc == accounts_.end()) return;
  Writer w;
  w.beginObject()
      .field("channel", fmt::format("account_all_orders:{}", o.account))
      .key("orders")
      .beginObject()
      .key(std::to_string(o.market))
      .beginArray()
      .raw(util::json::encode(orderRec(o, false)))
      .endArray()
      .endObject()
      .field("type", "update/account_all_orders")
      .endObject();
  publish_(fmt::format("account_all_orders:{}", o.account), w.take());
}

// Publishes only the position in one market, with no trade, through publishAccountAll.
void Exchange::publishPositions(int64_t account, int market, int64_t nowMs) {
  (void)nowMs;
  publishAccountAll(account, market, util::json::encode(positionRec(accounts_.at(account), market)),
                    {});
}

// Emits an account_all update with at most one position and one trade, both keyed by `market`;
// funding histories and shares are always empty. An empty view leaves its object empty, which is
// how trade sends trade-only frames and publishPositions sends position-only ones.
void Exchange::publishAccountAll(int64_t account, int market, std::string_view position,
                                 std::string_view trade) {
  Writer w;
  w.beginObject()
      .field("account", account)
      .field("channel", fmt::format("account_all:{}", account))
      .key("funding_histories")
      .beginObject()
      .endObject()
      .key("positions")
      .beginObject();
  if (!position.empty()) w.key(std::to_string(market)).raw(position);
  w.endObject().key("shares").beginArray().endArray().key("trades").beginObject();
  if (!trade.empty()) w.key(std::to_string(market)).beginArray().raw(trade).endArray();
  w.endObject().field("type", "update/account_all").endObject();
  publish_(fmt::format("account_all:{}", account), w.take());
}

// Sends one already-encoded trade on the market's public trade channel, stamped with the market's
// tradeNonce after trade has bumped it.
void Exchange::publishTrade(const Market& m, const std::string& trade) {
  Writer w;
  w.beginObject()
      .field("channel", fmt::format("trade:{}", m.cfg.marketIndex))
      .key("liquidation_trades")
      .beginArray()
      .endArray()
      .field("nonce", m.tradeNonce)
      .key("trades")
      .beginArray()
      .raw(trade)
      .endArray()
      .field("type", "update/trade")
      .endObject();
  publish_(fmt::format("trade:{}", m.cfg.marketIndex), w.take());
}

void Exchange::publishStats(int64_t account, int64_t nowMs) {
  // This always sends the update variant of userStatsFrame.
  publish_(fmt::format("user_stats:{}", account), userStatsFrame(account, false, nowMs));
}

std::string Exchange::userStatsFrame(int64_t account, bool snapshot, int64_t nowMs) const {
  Writer w;
  w.beginObject()
      .field("channel", fmt::format("user_stats:{}", account))
      .fieldRaw("stats", util::json::encode(userStats(accounts_.at(account))))
      .field("timestamp", nowMs)
      .field("type", snapshot ? "subscribed/user_stats" : "update/user_stats")
      .endObject();
  return w.take();
}

// Builds the account_all subscription snapshot. The daily, weekly, monthly and total counters all
// show the same a.trades and a.volume, and trades is empty. positions lists every market present
// in a.positions, including flat ones, because executeCreate can create an entry with size zero.
std::string Exchange::accountAllSnapshot(int64_t account, int64_t nowMs) const {
  (void)nowMs;
  const Account& a = accounts_.at(account);
  Writer w;
  w.beginObject()
      .field("account", account)
      .field("channel", fmt::format("account_all:{}", account))
      .field("daily_trades_count", a.trades)
      .field("daily_volume", a.volume)
      .key("funding_histories")
      .beginObject()
      .endObject()
      .field("monthly_trades_count", a.trades)
      .field("monthly_volume", a.volume)
      .key("positions")
      .beginObject();
  for (const auto& [mi, p] : a.positions)
    w.key(std::to_string(mi)).raw(util::json::encode(positionRec(a, mi)));
  w.endObject()
      .key("shares")
      .beginArray()
      .endArray()
      .field("total_trades_count", a.trades)
      .field("total_volume", a.volume)
      .key("trades")
      .beginObject()
      .endObject()
      .field("type", "subscribed/account_all")
      .field("weekly_trades_count", a.trades)
      .field("weekly_volume", a.volume)
      .endObject();
  return w.take();
}

// Builds a snapshot of the account's live orders grouped by market. The std::map makes market keys
// ascend, and within a market the orders follow live_'s iteration order.
std::string Exchange::accountOrdersSnapshot(int64_t account, int64_t nowMs) const {
  (void)nowMs;
  std::map<int, std::vector<const Order*>> open;
  for (int64_t idx : live_)
    if (const Order& o = orders_.at(idx); o.account == account) open[o.market].push_back(&o);
  Writer w;
  w.beginObject()
      .field("channel", fmt::format("account_all_orders:{}", account))
      .key("orders")
      .beginObject();
  for (const auto& [mi, list] : open) {
    w.key(std::to_string(mi)).beginArray();
    for (const Order* o : list) w.raw(util::json::encode(orderRec(*o, true)));
    w.endArray();
  }
  w.endObject().field("type", "subscribed/account_all_orders").endObject();
  return w.take();
}

// With a market given, the frame has one record under that market's channel. Without one, it has
// an object keyed by every market index under market_stats:all, with all records computed at the
// same nowMs.
std::string Exchange::marketStatsFrame(std::optional<int> market, bool snapshot,
                                       int64_t nowMs) const {
  Writer w;
  w.beginObject();
  if (market) {
    w.field("channel", fmt::format("market_stats:{}", *market))
        .fieldRaw("market_stats", util::json::encode(marketStats(markets_.at(*market), nowMs)));
  } else {
    w.field("channel", "market_stats:all").key("market_stats").beginObject();
    for (const auto& [mi, m] : markets_)
      w.key(std::to_string(mi)).raw(util::json::encode(marketStats(m, nowMs)));
    w.endObject();
  }
  w.field("timestamp", nowMs)
      .field("type", snapshot ? "subscribed/market_stats" : "update/market_stats")
      .endObject();
  return w.take();
}

std::string Exchange::tradeSnapshot(int market) const {
  const Market& m = markets_.at(market);
  Writer w;
  w.beginObject()
      .field("channel", fmt::format("trade:{}", market))
      .key("liquidation_trades")
      .beginArray()
      .endArray()
      .field("nonce", m.tradeNonce)
      .key("trades")
      .beginArray();
  // trade keeps recentTrades oldest first and capped at 50, so walking it in reverse lists the
  // newest trade first.
  for (auto it = m.recentTrades.rbegin(); it != m.recentTrades.rend(); ++it) w.raw(*it);
  w.endArray().field("type", "subscribed/trade").endObject();
  return w.take();
}

// Renders a price-to-size map as a JSON array of formatted levels in map order. Zero sizes are
// written as they are, which is how reshow's removed prices appear in a delta.
std::string Exchange::levelsJson(const Market& m, const std::map<int64_t, int64_t>& levels) const {
  Writer w;
  w.beginArray();
  auto one = [&](int64_t px, int64_t sz) {
    w.beginObject()
        .field("price", formatScaled(px, m.cfg.priceDecimals))
        .field("size", formatScaled(sz, m.cfg.sizeDecimals))
        .endObject();
  };
  // Asks ascending, bids descending: the caller passes bids with negated keys.
  for (const auto& [px, sz] : levels) one(px < 0 ? -px : px, sz);
  w.endArray();
  return w.take();
}

// Builds the full book for a new subscriber from the published maps that reshow maintains, so it
// agrees with the deltas that follow.
BookPayload Exchange::bookSnapshot(int market, int64_t nowUs) const {
  const Market& m = markets_.at(market);
  BookPayload p;
  p.market = market;
  p.snapshot = true;
  p.asks = levelsJson(m, m.shownAsks);
  std::map<int64_t, int64_t> bids;
  // Negating bid prices lets the ascending map list the best bid first: bids 99 and 98 become keys
  // −99 and −98 and print as 99, then 98.
  for (const auto& [px, sz] : m.shownBids) bids[-px] = sz;
  p.bids = levelsJson(m, bids);
  p.nonce = m.nonce;
  // A snapshot starts its own chain, so beginNonce is 0 while nonce is the market's current one.
  p.beginNonce = 0;
  // Before the first published step, lastUpdatedUs is 0 and the current time is used instead.
  p.lastUpdatedUs = m.lastUpdatedUs ? m.lastUpdatedUs : nowUs;
  p.timestampMs = nowUs / 1000;
  return p;
}

}  // namespace exchangesim
