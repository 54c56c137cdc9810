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

namespace market {

struct BookLevel {
  double Price = 0;
  double Size = 0;
  std::string Side;
};
constexpr auto jsonRecord(const BookLevel*) {
  using namespace util::json;
  return record("book level", field("price", &BookLevel::Price), field("size", &BookLevel::Size),
                field("side", &BookLevel::Side));
}

// Payload of "snapshot" envelopes: the bids best first, then the asks best first.
struct SnapshotPayload {
  std::string Symbol;
  std::vector<BookLevel> Book;
};
constexpr auto jsonRecord(const SnapshotPayload*) {
  using namespace util::json;
  return record("snapshot", field("symbol", &SnapshotPayload::Symbol),
                field("book", &SnapshotPayload::Book));
}

// Payload of "ticker" envelopes; the trade fields are always zero.
struct TickerPayload {
  std::string Symbol;
  double Price = 0;
  double BestBid = 0;
  double BestAsk = 0;
  double LastSize = 0;
  std::string Side;
  double Volume24h = 0;
};
constexpr auto jsonRecord(const TickerPayload*) {
  using namespace util::json;
  return record("ticker", field("symbol", &TickerPayload::Symbol),
                field("price", &TickerPayload::Price), field("best_bid", &TickerPayload::BestBid),
                field("best_ask", &TickerPayload::BestAsk),
                field("last_size", &TickerPayload::LastSize), field("side", &TickerPayload::Side),
                field("volume_24h", &TickerPayload::Volume24h));
}

// The market's topic: "market.<venue>.<symbol>".
std::string marketTopic(const config::Config& cfg, const config::MarketConfig& market);

hub::Envelope lighterEnvelope(const config::Config& cfg, std::string msgType, std::string topic,
                              std::string payload);
hub::Envelope buildLighterSnapshot(const config::Config& cfg, const config::MarketConfig& market,
                                   const exchange::localBook& book);
hub::Envelope buildLighterTicker(const config::Config& cfg, const config::MarketConfig& market,
                                 const exchange::localBook& book);

struct ParsedLevel {
  double price = 0;
  double size = 0;
  bool ok = false;
};
// Both texts of a level as numbers; a text that does not parse is logged and makes it not ok.
ParsedLevel parseLevel(const exchange::lighterLevel& l);

// Puts the envelope on the hub's market lane if there is room now; otherwise drops it (the lane
// counts it). Never waits: market data is the one kind of hub traffic that may be lost.
bool sendMarketEnv(const util::Context& ctx, hub::MarketLane& ch, hub::Envelope env);

// One market's publisher: at most one snapshot and one ticker per publish interval, and only
// after the book changed. Returns on the stop signal or when the change signal is closed.
boost::asio::awaitable<void> runMarket(util::Context ctx, const config::Config& cfg,
                                       config::MarketConfig market, exchange::ChangeSignal notify,
                                       hub::MarketLane send,
                                       std::shared_ptr<exchange::localBook> book);

// Turns the stream's venue status reports into venue status events on the hub's order lane
// `send`: each waits there for room (the stream waits with it) or for the stop signal, which
// drops it.
exchange::StatusSink venueStatusSink(const config::Config& cfg, hub::EnvelopeQueue send);

}  // namespace market
