#pragma once

// What the hub was told lately, as the status page shows it: the last order events and each
// account's last published snapshot. Kept by the admin listener's own task from envelopes the
// hub link hands over once written; the page copies it under a lock nothing else takes.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "hub/wire.h"

namespace admin {

inline constexpr size_t kRecordQueueCapacity = 1024;
inline constexpr size_t kTrailEvents = 50;

// One order event, in the words of its payload.
struct TrailEvent {
  int64_t ts = 0;  // the envelope's, Unix ns
  std::string topic;
  std::string orderID;
  std::string accountID;
  std::string symbol;
  std::string side;
  std::string status;
  double qty = 0;
  double filledQty = 0;
  double price = 0;
  std::string action;   // meta "action", when given
  std::string message;  // meta "message" (an exception's reason), when given
};

class Trail {
 public:
  // Keeps order events and account snapshots; anything else is ignored.
  void record(const hub::Envelope& env);

  // Newest first, at most kTrailEvents.
  std::vector<TrailEvent> events() const;
  // The raw payload of each account's last snapshot, by its account id.
  std::map<std::string, std::string> accounts() const;

 private:
  mutable std::mutex mu_;
  std::deque<TrailEvent> events_;  // newest first
  std::map<std::string, std::string> accounts_;
};

}  // namespace admin
