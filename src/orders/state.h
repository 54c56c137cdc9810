#pragma once

// One account's order state: its live orders, the latest positions and the fee ledger. Plain
// data: every task of the account runs on the account's one strand, which is the only owner, so
// nothing here takes a lock. A task that awaits anything must look its order up again
// afterwards, since other tasks of the account may have changed or ended it in between.

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "hub/events.h"

namespace orders {

// The status and filled amount of the last exchange update applied to an order: every
// reconnection replays the open orders, and a trader must not hear the same fill twice.
struct AppliedUpdate {
  std::string status;
  double filled = 0;
  bool operator==(const AppliedUpdate&) const = default;
};

// One order the service has submitted and not yet seen finish.
struct ActiveOrder {
  std::string baseTopic;
  hub::OrderPayload orig;
  int64_t cloid = 0;
  bool isMarket = false;
  double filledQty = 0;
  std::optional<AppliedUpdate> lastUpdate;
  // The largest filled quantity a "partial" has announced. A fill is reported on two channels
  // (its trade and the order's update); the trader hears of it once.
  double partialAnnounced = 0;
};

// How long an ended order's trades still count towards the fees: the exchange reports an
// order's end and its last trade on two channels, in either order.
inline constexpr auto kEndedOrderFeeWindow = std::chrono::seconds(10);

// The live orders, reachable by the hub's order id and by the client order index. Both indexes
// change together in every operation, so they never disagree.
class LiveOrders {
 public:
  // Enters an order under its order id and its client order index, replacing whatever either
  // key named before.
  void track(ActiveOrder order);
  // Ends the order with this client order index; the removed record, if it was live. The order
  // id is released only while it still names this index.
  std::optional<ActiveOrder> untrack(int64_t cloid);

  std::optional<int64_t> cloidOf(const std::string& orderId) const;
  // The symbol of an order that ended within kEndedOrderFeeWindow before `now`.
  std::optional<std::string> endedSymbol(int64_t cloid, std::chrono::steady_clock::time_point now);
  // The live record, or null; valid until the owner next awaits.
  ActiveOrder* find(int64_t cloid);
  const ActiveOrder* find(int64_t cloid) const;
  size_t size() const { return byCloid_.size(); }
  // The client order indexes of every live order.
  std::vector<int64_t> cloids() const;
  // Every live order, by client order index.
  const std::map<int64_t, ActiveOrder>& all() const { return byCloid_; }

 private:
  struct Ended {
    int64_t cloid;
    std::string symbol;
    std::chrono::steady_clock::time_point at;
  };
  void forgetEndedBefore(std::chrono::steady_clock::time_point cutoff);

  std::map<std::string, int64_t> cloidByOrderId_;
  std::map<int64_t, ActiveOrder> byCloid_;
  // Oldest first.
  std::deque<Ended> ended_;
};

struct AccountState {
  LiveOrders live;
  // The account's trading fee as a fraction of notional; 0 when fee tracking is off.
  double feeRate = 0;
  // Latest known position per symbol: positive long, negative short, 0 flat.
  std::map<std::string, double> positions;
  // Cumulative fees per symbol.
  std::map<std::string, double> feeLedger;
};

}  // namespace orders
