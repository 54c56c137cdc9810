#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"
#include "util/json.h"

namespace hubsim {

// One kept envelope with what the queries look at, read once when it is stored.
struct StoredEnvelope {
  std::string text;  // the envelope as compact JSON
  std::string topic;
  std::string orderID;    // payload `order_id`; empty when the payload is no order
  std::string status;     // payload `status`
  std::string action;     // payload `meta.action`
  int64_t expiresAt = 0;  // wall clock, Unix nanoseconds; 0 keeps it for ever
};

// Builds the record for an envelope given as parsed JSON; `ttlSeconds` > 0 limits its life
// from `now`.
StoredEnvelope describeEnvelope(util::json::Element envelope, int64_t ttlSeconds, int64_t now);

struct StoreLimits {
  size_t maxEnvelopes = 100000;
  size_t maxBytes = size_t{256} << 20;
};

// The durable envelopes, oldest first, bounded by count and size (the oldest go first). With a
// data directory every stored envelope is also appended to a file there, so it survives a
// restart. Safe for concurrent use.
class Store {
 public:
  using Clock = std::function<int64_t()>;  // Unix nanoseconds

  explicit Store(StoreLimits limits = {}, Clock now = {});
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Loads the envelopes kept in `dir` (created when missing), dropping expired and unreadable
  // lines, rewrites the file with what is left and appends to it from then on.
  util::Status open(const std::string& dir);

  // The file that holds the envelopes of a data directory.
  static std::string fileIn(const std::string& dir);

  void add(StoredEnvelope e);

  // Envelopes whose topic is exactly `topic`, newest first (or oldest first), at most `limit`.
  std::vector<std::string> replay(std::string_view topic, bool newestFirst, size_t limit) const;
  // Ids of the orders at or below `baseTopic` whose latest event leaves them working, in the
  // order they were first seen.
  std::vector<std::string> openOrders(std::string_view baseTopic) const;
  // Every envelope of one order, oldest first.
  std::vector<std::string> orderHistory(std::string_view orderID) const;

  size_t size() const;

  int64_t now() const { return now_(); }

 private:
  bool live(const StoredEnvelope& e, int64_t now) const {
    return e.expiresAt == 0 || e.expiresAt > now;
  }
  void push(StoredEnvelope e);
  void pruneExpired(int64_t now);
  util::Status rewriteFile();
  void append(const StoredEnvelope& e);

  StoreLimits limits_;
  Clock now_;
  mutable std::mutex mu_;
  std::deque<StoredEnvelope> items_;
  size_t bytes_ = 0;
  size_t addsSincePrune_ = 0;
  std::string path_;
  int fd_ = -1;
  size_t fileLines_ = 0;
};

}  // namespace hubsim
