#pragma once

// Seeding an account's fee ledger for one symbol. While the service runs the fill listener keeps
// the ledger from live fills; a position opened before the service started (or before the
// symbol's first route arrived) has fees the ledger never saw. They are rebuilt from the order
// history the hub stored under the route's order topics, walked forward from the position the
// window must have started at. The result is handed to the fill listener by the caller; nothing
// here touches the ledger itself.

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "config/config.h"
#include "exchange/lighter_exchange.h"
#include "hub/wire.h"
#include "routes/routes.h"
#include "util/context.h"
#include "util/error.h"

namespace positions {

// Appended to a route's base order topic, these reach every order envelope of the route.
inline constexpr std::array<std::string_view, 6> kOrderReplaySuffixes = {
    "", ".relaying", ".open", ".filled", ".cancelled", ".exception"};
// Envelopes asked of the hub per order topic (the newest ones).
inline constexpr int kOrderReplayLimit = 500;
// A net position smaller than this in absolute value is flat.
inline constexpr double kFlatTolerance = 1e-9;

// The fees paid on the current position since it was last flat, from a window of order
// envelopes (in any order) and the current signed net position. Envelopes whose payload is not
// an order with an id are skipped; fills older than the window count only towards where the
// walk starts, not with their fees.
double reconstructFeeLedger(const std::vector<hub::Envelope>& envelopes, double netPosition);

// The fee amount to seed the ledger of `route`'s symbol with: 0 without a position on the
// exchange (and then the hub is not asked), otherwise the reconstruction over the route's stored
// order envelopes that predate the call. A failed exchange read or any failed replay fails the
// whole seed with that error, unchanged. All requests share `ctx`'s deadline; `cfg` and `client`
// must outlive the call.
boost::asio::awaitable<util::Result<double>> seedFeeLedgerForSymbol(
    util::Context ctx, const config::Config& cfg, exchange::RestClient& client,
    int64_t accountIndex, int16_t marketIndex, routes::RouteConfig route);

}  // namespace positions
