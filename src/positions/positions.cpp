/*
 * Turns the exchange's per-market position records into position messages, and republishes the
 * fill listener's stored positions. publishPositions resolves each record's key to a configured
 * market and builds a payload from the record's decimal text and the fee ledger. It hands that
 * payload to publishOnePosition, which sends one copy on the topic position.<venue>.<route
 * id>.<symbol> for each route that carries the symbol. Every publisher works from a snapshot of
 * the route set and sends nothing when that snapshot is empty. The maps passed in and returned are
 * keyed by symbol and serve as the caller's position state.
 */
#include "positions/positions.h"

#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "exchange/book.h"
#include "util/log.h"

namespace positions {

namespace {

// Exchange decimals that do not read count as 0.
double decimal(std::string_view text) {
  double v = 0;
  return exchange::parseFloat(text, v) ? v : 0;
}

// The record's sign alone picks the side: -3 gives short, 7 long, 0 flat.
std::string_view sideOf(int64_t sign) {
  if (sign < 0) return kSideShort;
  if (sign > 0) return kSideLong;
  return kSideFlat;
}

}  // namespace

util::Result<AccountPosition> decodeAccountPosition(std::string_view json) {
  return util::json::decode<AccountPosition>(json);
}

std::optional<int16_t> parseMarketKey(std::string_view key) {
  // A leading plus sign counts like a minus one; from_chars takes only the minus.
  if (key.size() > 1 && key.front() == '+' && key[1] != '-') key.remove_prefix(1);
  int16_t v = 0;
  auto [end, ec] = std::from_chars(key.data(), key.data() + key.size(), v);
  // Trailing text or a value outside the 16-bit range makes the key unreadable, as with "12a" or
  // "40000".
  if (ec != std::errc() || end != key.data() + key.size()) return std::nullopt;
  return v;
}

asio::awaitable<std::map<std::string, PositionPayload>> publishPositions(
    const util::Context& ctx, const config::Config& cfg, const routes::RouteSet& routeSet,
    const AccountPositions& records, const FeeLedger& ledger, hub::EnvelopeQueue& send) {
  std::map<std::string, PositionPayload> published;
  if (records.empty()) co_return published;
  auto routes = routeSet.snapshot();
  if (routes.empty()) {
    util::logf(
        "positions: account_all received but routeSet empty — positions will not be published");
    co_return published;
  }
  std::map<int16_t, const config::MarketConfig*> markets;
  for (const auto& m : cfg.markets) markets[m.marketIndex] = &m;

  for (const auto& [key, rec] : records) {
    auto index = parseMarketKey(key);
    if (!index) continue;
    auto market = markets.find(*index);
    if (market == markets.end()) continue;
    double rawSize = 0;
    // A size of zero or unreadable text is treated as no position, and no flat message is sent for
    // it here.
    if (!exchange::parseFloat(rec.position, rawSize) || rawSize == 0) continue;

    PositionPayload p;
    p.symbol = market->second->symbol;
    p.side = sideOf(rec.sign);
    p.size = std::fabs(rawSize);
    p.entryPrice = decimal(rec.avgEntryPrice);
    p.unrealizedPnL = decimal(rec.unrealizedPnl);
    p.liqPrice = decimal(rec.liquidationPrice);
    p.margin = decimal(rec.allocatedMargin);
    if (rec.totalFundingPaidOut) p.funding = decimal(*rec.totalFundingPaidOut);
    // Divided by the size as written, not by its absolute value.
    if (double value = 0; exchange::parseFloat(rec.positionValue, value)) {
      // A value of 300 over a written size of 2 gives a mark of 150.
      p.markPrice = value / rawSize;
    }
    if (auto fee = ledger.find(p.symbol); fee != ledger.end()) p.fee = fee->second;
    if (auto route = routes::firstRouteForSymbol(routes, p.symbol)) {
      // Only the stored copy keeps the first route's fee; each published copy gets its own route's
      // fee.
      p.feePercent = route->takerFeePercent;
    }
    // A later record for the same symbol replaces the earlier entry. Map nodes do not move when
    // other entries are inserted, so the references passed below stay valid.
    auto& stored = published[p.symbol];
    stored = std::move(p);
    co_await publishOnePosition(ctx, cfg, routes, stored.symbol, stored, send);
  }
  co_return published;
}

asio::awaitable<PositionPayload> publishFlatPosition(const util::Context& ctx,
                                                     const config::Config& cfg,
                                                     const routes::RouteSet& routeSet,
                                                     const std::string& symbol,
                                                     hub::EnvelopeQueue& send) {
  PositionPayload p;
  p.symbol = symbol;
  p.side = kSideFlat;
  // Named, not built inside the co_await: g++ 12 destroys such argument temporaries twice.
  auto routes = routeSet.snapshot();
  co_await publishOnePosition(ctx, cfg, routes, symbol, p, send);
  co_return p;
}

asio::awaitable<void> publishOnePosition(const util::Context& ctx, const config::Config& cfg,
                                         const std::vector<routes::RouteConfig>& routes,
                                         const std::string& symbol, const PositionPayload& payload,
                                         hub::EnvelopeQueue& send) {
  for (const auto& route : routes) {
    if (route.symbol != symbol) continue;
    // Each route gets its own copy, so the caller's payload keeps its fee percent unchanged.
    PositionPayload copy = payload;
    copy.feePercent = route.takerFeePercent;
    auto env = hub::newEnvelope(cfg.name, "position",
                                fmt::format("position.{}.{}.{}", cfg.venue, route.routeID, symbol),
                                util::json::encode(copy));
    co_await hub::sendOrderEnv(ctx, send, std::move(env));
  }
}

asio::awaitable<void> republishPositionState(const util::Context& ctx, const config::Config& cfg,
                                             const routes::RouteSet& routeSet,
                                             const PositionState& state, hub::EnvelopeQueue& send) {
  if (state.empty()) co_return;
  auto routes = routeSet.snapshot();
  if (routes.empty()) co_return;
  for (const auto& [symbol, payload] : state) {
    co_await publishOnePosition(ctx, cfg, routes, symbol, payload, send);
  }
}

}  // namespace positions
