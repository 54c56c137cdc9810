#include "market/market.h"

#include <algorithm>
#include <chrono>
#include <variant>

#include <fmt/format.h>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "util/format.h"
#include "util/log.h"

namespace market {

namespace asio = boost::asio;

namespace {

constexpr int64_t kDefaultDepth = 25;
constexpr int64_t kDefaultIntervalMs = 200;

asio::awaitable<void> sendVenueStatus(util::Context ctx, std::string source, std::string venue,
                                      hub::EnvelopeQueue send, exchange::VenueStatus st) {
  hub::Envelope env = hub::makeVenueStatusEvent(source, venue, st.status, st.since);
  co_await hub::sendOrderEnv(ctx, send, std::move(env));
}

void appendLevels(std::vector<BookLevel>& out, const std::vector<exchange::PricedLevel>& side,
                  const char* name) {
  for (const auto& l : side) {
    auto p = parseLevel(l.level);
    if (!p.ok || !(p.size > 0)) continue;
    out.push_back(BookLevel{p.price, p.size, name});
  }
}

}  // namespace

std::string marketTopic(const config::Config& cfg, const config::MarketConfig& market) {
  return fmt::format("market.{}.{}", cfg.venue, market.symbol);
}

hub::Envelope lighterEnvelope(const config::Config& cfg, std::string msgType, std::string topic,
                              std::string payload) {
  return hub::newEnvelope(cfg.name, std::move(msgType), std::move(topic), std::move(payload));
}

ParsedLevel parseLevel(const exchange::PriceLevel& l) {
  auto price = exchange::parseFloat(l.price);
  if (!price) {
    util::logf("lighter: parse level price {}: {}", util::quote(l.price), price.error());
    return {};
  }
  auto size = exchange::parseFloat(l.size);
  if (!size) {
    util::logf("lighter: parse level size {}: {}", util::quote(l.size), size.error());
    return {};
  }
  return {*price, *size, true};
}

hub::Envelope buildLighterSnapshot(const config::Config& cfg, const config::MarketConfig& market,
                                   const exchange::LocalBook& book) {
  size_t depth = static_cast<size_t>(cfg.bookDepth < 1 ? kDefaultDepth : cfg.bookDepth);
  // The book keeps its sides in price order (a price that does not parse ranks as 0): only the
  // best levels are copied. The copies are this thread's, kept for the next publication.
  thread_local std::vector<exchange::PricedLevel> asks, bids;
  book.top(depth, asks, bids);
  SnapshotPayload p{market.symbol, {}};
  p.book.reserve(bids.size() + asks.size());
  appendLevels(p.book, bids, "bid");
  appendLevels(p.book, asks, "ask");
  return lighterEnvelope(cfg, "snapshot", marketTopic(cfg, market), util::json::encode(p));
}

hub::Envelope buildLighterTicker(const config::Config& cfg, const config::MarketConfig& market,
                                 const exchange::LocalBook& book) {
  auto [bid, ask] = book.bestBidAsk();
  TickerPayload p;
  p.symbol = market.symbol;
  p.bestBid = bid;
  p.bestAsk = ask;
  p.price = bid > 0 && ask > 0 ? (bid + ask) * 0.5 : 0;
  return lighterEnvelope(cfg, "ticker", marketTopic(cfg, market), util::json::encode(p));
}

bool sendMarketEnv(const util::Context&, hub::MarketLane& ch, hub::Envelope env) {
  return ch.offer(std::move(env));
}

asio::awaitable<void> runMarket(util::Context ctx, const config::Config& cfg,
                                config::MarketConfig market, exchange::ChangeSignal notify,
                                hub::MarketLane send, std::shared_ptr<exchange::LocalBook> book,
                                std::shared_ptr<PublisherStats> stats) {
  if (!stats) stats = std::make_shared<PublisherStats>();
  auto interval = std::chrono::milliseconds(cfg.publishIntervalMs <= 0 ? kDefaultIntervalMs
                                                                       : cfg.publishIntervalMs);
  auto next = util::Clock::now() + interval;
  for (;;) {
    // Nothing to publish until the book changes; a change signal that came while the last
    // publication was built is taken here, and only then is a tick waited for. Waiting for the
    // tick alone, instead of for a change or the tick, keeps a busy book from setting up a
    // deadline per change.
    auto changed = co_await notify.take(ctx);
    if (!changed) co_return;  // the stop signal, or a closed change signal
    // Ticks keep their phase; ticks missed while idle or busy are not made up.
    while (next <= util::Clock::now()) next += interval;
    if (!co_await ctx.sleep(next - util::Clock::now())) co_return;
    next += interval;
    // Every change signalled until now is in what is read next: its signal is spent, so that an
    // unchanged book is not published again at the next tick.
    (void)notify.try_take();
    auto count = [&stats](bool sent, util::metrics::Counter& kind) {
      (sent ? kind : stats->dropped).add();
    };
    count(sendMarketEnv(ctx, send, buildLighterSnapshot(cfg, market, *book)), stats->snapshots);
    count(sendMarketEnv(ctx, send, buildLighterTicker(cfg, market, *book)), stats->tickers);
  }
}

exchange::StatusSink venueStatusSink(const config::Config& cfg, hub::EnvelopeQueue send) {
  // The task keeps copies of what it needs: it may outlive this function object.
  return [source = cfg.name, venue = cfg.venue, send](util::Context ctx, exchange::VenueStatus st) {
    return sendVenueStatus(std::move(ctx), source, venue, send, std::move(st));
  };
}

}  // namespace market
