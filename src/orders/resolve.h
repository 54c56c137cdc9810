#pragma once

// Venue order resolution: what the hub's history says of an order, read back for a sync or a
// start-up reconciliation. Resolving an order against the exchange is the order manager's
// (OrderManager::syncOrder and resolveVenueOrder), since it works on the account's live orders.

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "exchange/lighter_exchange.h"
#include "hub/events.h"

namespace orders {

// A cloid as the hub carries it in meta: a non-zero JSON number that fits an index.
std::optional<int64_t> cloidFromMeta(const hub::Meta& meta);

// The latest payload of an order's hub history and the cloid found on record (0 if none); false
// when the history is empty or its newest payload does not decode.
struct LatestOrderState {
  hub::OrderPayload payload;
  int64_t cloid = 0;
  bool ok = false;
};
LatestOrderState latestOrderState(const std::vector<hub::Envelope>& history);

// The exchange's two order lists by client order index. The inactive list goes in first, so an
// index on both is decided by the active record; within one list the later record wins.
std::map<int64_t, exchange::RestOrder> ordersByClientIndex(
    std::vector<exchange::RestOrder> inactive, std::vector<exchange::RestOrder> active);

}  // namespace orders
