/*
 * Holds the live orders in two maps, by client order index and by order id, plus a queue of
 * recently ended orders. track and untrack change both maps together. untrack also records the end
 * time after pruning entries older than kEndedOrderFeeWindow, and endedSymbol prunes the same way
 * before searching.
 */
#include "orders/state.h"

namespace orders {

// Ascending, as std::map iterates.
std::vector<int64_t> LiveOrders::cloids() const {
  std::vector<int64_t> out;
  out.reserve(byCloid_.size());
  for (const auto& [cloid, order] : byCloid_) out.push_back(cloid);
  return out;
}

void LiveOrders::track(ActiveOrder order) {
  const int64_t cloid = order.cloid;
  cloidByOrderId_.insert_or_assign(order.orig.orderID, cloid);
  byCloid_.insert_or_assign(cloid, std::move(order));
}

std::optional<ActiveOrder> LiveOrders::untrack(int64_t cloid) {
  auto it = byCloid_.find(cloid);
  if (it == byCloid_.end()) return std::nullopt;
  ActiveOrder out = std::move(it->second);
  byCloid_.erase(it);
  const auto now = std::chrono::steady_clock::now();
  // Pruning before appending keeps the queue oldest first, since the steady clock never goes back.
  forgetEndedBefore(now - kEndedOrderFeeWindow);
  ended_.push_back(Ended{cloid, out.orig.symbol, now});
  // A later order placed under the same id keeps its name.
  if (auto named = cloidByOrderId_.find(out.orig.orderID);
      named != cloidByOrderId_.end() && named->second == cloid) {
    cloidByOrderId_.erase(named);
  }
  return out;
}

std::optional<int64_t> LiveOrders::cloidOf(const std::string& orderId) const {
  auto it = cloidByOrderId_.find(orderId);
  if (it == cloidByOrderId_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> LiveOrders::endedSymbol(int64_t cloid,
                                                   std::chrono::steady_clock::time_point now) {
  // Pruning here too lets entries expire even when nothing is untracked; a cloid ended twice
  // returns the oldest entry's symbol.
  forgetEndedBefore(now - kEndedOrderFeeWindow);
  for (const Ended& e : ended_) {
    if (e.cloid == cloid) return e.symbol;
  }
  return std::nullopt;
}

// Stops at the first entry inside the window, relying on oldest-first order.
void LiveOrders::forgetEndedBefore(std::chrono::steady_clock::time_point cutoff) {
  while (!ended_.empty() && ended_.front().at < cutoff) ended_.pop_front();
}

// The pointer stays valid until that entry is erased, as std::map nodes do not move.
ActiveOrder* LiveOrders::find(int64_t cloid) {
  auto it = byCloid_.find(cloid);
  return it == byCloid_.end() ? nullptr : &it->second;
}

const ActiveOrder* LiveOrders::find(int64_t cloid) const {
  auto it = byCloid_.find(cloid);
  return it == byCloid_.end() ? nullptr : &it->second;
}

}  // namespace orders
