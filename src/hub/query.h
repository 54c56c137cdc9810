#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "hub/wire.h"
#include "util/context.h"

namespace hub {

// The hub's HTTP base for a hub WebSocket URL: ws -> http, wss -> https, path and query dropped.
// Empty when the URL does not parse.
std::string velmoraHTTPBase(std::string_view wsURL);

// Envelopes read from a line stream, with the error that stopped the reading, if any (the
// envelopes before it are kept).
struct EnvelopeStream {
  std::vector<Envelope> envelopes;
  std::optional<util::Error> error;
};

// Reads a body of one envelope per line: blank lines and lines that do not decode are skipped;
// a line over 65,536 bytes ends the reading with an error.
EnvelopeStream readEnvelopeStream(std::string_view body);

// The answer bodies of GET /routes (route records as raw JSON texts, in the hub's order) and of
// POST /orders/open (order ids). The first JSON value of the body is read; a JSON null is an
// empty list.
util::Result<std::vector<std::string>> decodeRoutes(std::string_view body);
util::Result<std::vector<std::string>> decodeOpenOrderIDs(std::string_view body);

// GET /routes: the route records as raw JSON texts, in the hub's order (the first JSON value
// of the body is read). Any status but 200 is an error.
boost::asio::awaitable<util::Result<std::vector<std::string>>> fetchRoutes(
    const util::Context& ctx, std::string velmoraWSURL, std::string velmoraAPIKey);

// POST /replay: the stored envelopes of one topic, newest first, at most `limit`.
boost::asio::awaitable<EnvelopeStream> replayTopic(const util::Context& ctx,
                                                   std::string velmoraWSURL,
                                                   std::string velmoraAPIKey, std::string topic,
                                                   int limit);

// POST /orders/open: the ids of the orders the hub holds as open under a base order topic.
boost::asio::awaitable<util::Result<std::vector<std::string>>> fetchOpenOrderIDs(
    const util::Context& ctx, std::string velmoraWSURL, std::string velmoraAPIKey,
    std::string topic);

// POST /orders/replay: one order's stored envelopes in the hub's order.
boost::asio::awaitable<EnvelopeStream> fetchOrderHistory(const util::Context& ctx,
                                                         std::string velmoraWSURL,
                                                         std::string velmoraAPIKey,
                                                         std::string orderID);

}  // namespace hub
