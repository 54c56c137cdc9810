#pragma once

// What one account's order handling counts: written on the account's strand, read from any
// thread (the admin listener).

#include <array>
#include <cstddef>
#include <string_view>

#include "util/metrics.h"

namespace orders {

// Why an order request was refused before it was signed.
enum class RefusalReason {
  side,
  duplicateOrderId,
  reduceOnly,
  unknownSymbol,
  size,
  price,
  marketPrice,  // no price for a market order: no book, no liquidity, or out of range
};
inline constexpr size_t kRefusalReasons = 7;
std::string_view refusalLabel(RefusalReason r);

// The exchange transactions of the order path.
enum class TxKind { place, cancel, modify };
inline constexpr size_t kTxKinds = 3;
std::string_view txKindLabel(TxKind k);

struct OrderStats {
  util::metrics::Counter received;  // order requests (status "new") taken from the queue
  util::metrics::Counter placed;    // placements the exchange took
  std::array<util::metrics::Counter, kRefusalReasons> refused;
  util::metrics::Counter cancels;   // cancels the exchange took
  util::metrics::Counter modifies;  // reprices and resizes the exchange took
  util::metrics::Counter fills;     // executions of the account's orders
  util::metrics::Sum fees;          // their fees, in the quote currency
  // From the hub link reading the request to the exchange's answer, by TxKind.
  std::array<util::metrics::Histogram, kTxKinds> orderPath{
      util::metrics::Histogram{util::metrics::kOrderPathBounds},
      util::metrics::Histogram{util::metrics::kOrderPathBounds},
      util::metrics::Histogram{util::metrics::kOrderPathBounds}};

  void refuse(RefusalReason r) { refused[static_cast<size_t>(r)].add(); }
};

}  // namespace orders
