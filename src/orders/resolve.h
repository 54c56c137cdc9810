#pragma once

// Venue order resolution: what the hub's history says of an order, read back for a sync or a
// start-up reconciliation. Resolving an order against the exchange is the order manager's
// (OrderManager::syncOrder and resolveVenueOrder), since it works on the account's live orders.

#include <cstdint>
#include <optional>
#include <vector>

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

}  // namespace orders
