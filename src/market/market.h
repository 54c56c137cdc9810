#pragma once

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "config/config.h"
#include "exchange/book.h"
#include "exchange/lighter_ws.h"
#include "hub/events.h"
#include "hub/market_lane.h"
#include "hub/wire.h"
#include "util/context.h"
#include "util/json_record.h"
#include "util/metrics.h"

namespace market {

struct BookLevel {
  double price = 0;
  double size = 0;
  std::string side;
};
constexpr auto jsonRecord(const BookLevel*) {
  using namespace util::json;
  return record("book level", field("price", &BookLevel::price), field("size", &BookLevel::size),
                field("side", &BookLevel::side));
}

// Payload of "snapshot" envelopes: the bids best first, then the asks best first.
struct SnapshotPayload {
  std::string symbol;
  std::vector<BookLevel> book;
};
constexpr auto jsonRecord(const SnapshotPayload*) {
  using namespace util::json;
  return record("snapshot", field("symbol", &SnapshotPayload::symbol),
                field("book", &SnapshotPayload::book));
}

// Payload of "ticker" envelopes; the trade fields are always zero.
struct TickerPayload {
  std::string symbol;
  double price = 0;
  double bestBid = 0;
  double bestAsk = 0;
  double lastSize = 0;
  std::string side;
  double volume24h = 0;
};
constexpr auto jsonRecord(const TickerPayload*) {
  using namespace util::json;
  return record("ticker", field("symbol", &TickerPayload::symbol),
                field("price", &TickerPayload::price), field("best_bid", &TickerPayload::bestBid),
                field("best_ask", &TickerPayload::bestAsk),
                field("last_size", &TickerPayload::lastSize), field("side", &TickerPayload::side),
                field("volume_24h", &TickerPayload::volume24h));
}

// The market's topic: "market.<venue>.<symbol>".
std::string marketTopic(const config::Config& cfg, const config::MarketConfig& market);

hub::Envelope lighterEnvelope(const config::Config& cfg, std::string msgType, std::string topic,
                              std::string payload);
hub::Envelope buildLighterSnapshot(const config::Config& cfg, const config::MarketConfig& market,
                                   const exchange::LocalBook& book);
hub::Envelope buildLighterTicker(const config::Config& cfg, const config::MarketConfig& market,
                                 const exchange::LocalBook& book);

struct ParsedLevel {
  double price = 0;
  double size = 0;
  bool ok = false;
};
// Both texts of a level as numbers; a text that does not parse is logged and makes it not ok.
ParsedLevel parseLevel(const exchange::PriceLevel& l);

// Puts the envelope on the hub's market lane if there is room now; otherwise drops it (the lane
// counts it). Never waits: market data is the one kind of hub traffic that may be lost.
bool sendMarketEnv(const util::Context& ctx, hub::MarketLane& ch, hub::Envelope env);

// What one market's publisher counts; read from any thread.
struct PublisherStats {
  util::metrics::Counter snapshots;  // put on the market lane
  util::metrics::Counter tickers;
  util::metrics::Counter dropped;  // found the lane full
};

// One market's publisher: at most one snapshot and one ticker per publish interval, and only
// after the book changed. Returns on the stop signal or when the change signal is closed.
boost::asio::awaitable<void> runMarket(util::Context ctx, const config::Config& cfg,
                                       config::MarketConfig market, exchange::ChangeSignal notify,
                                       hub::MarketLane send,
                                       std::shared_ptr<exchange::LocalBook> book,
                                       std::shared_ptr<PublisherStats> stats = nullptr);

// Turns the stream's venue status reports into venue status events on the hub's order lane
// `send`: each waits there for room (the stream waits with it) or for the stop signal, which
// drops it.
exchange::StatusSink venueStatusSink(const config::Config& cfg, hub::EnvelopeQueue send);

}  // namespace market
