#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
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
  uint64_t seq = 0;       // the order of storing, set by the store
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
//
// The file is written by a thread of the store's own, so that callers (network threads) never
// wait for the disk. What it has yet to write is simply the newest part of the kept envelopes,
// which the limits bound; one that is dropped before it is written would not outlive a restart
// anyway. Lines go out in store order, and a rewrite holds everything written before it. After
// a write the writer lingers a millisecond and takes what came meanwhile in one go, so that
// under a steady stream adding never has to wake it.
class Store {
 public:
  using Clock = std::function<int64_t()>;  // Unix nanoseconds

  explicit Store(StoreLimits limits = {}, Clock now = {});
  ~Store();  // close()
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Loads the envelopes kept in `dir` (created when missing), dropping expired and unreadable
  // lines, rewrites the file with what is left and appends to it from then on.
  util::Status open(const std::string& dir);
  // Returns once every envelope stored so far is in the file (or failed to be written).
  void flush();
  // flush(), then stops writing; later additions stay in memory only. Idempotent.
  void close();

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
  // With mu_ held through `lk`, which is let go while the disk is busy.
  size_t nextLines(uint64_t& cursor, uint64_t upTo, std::string& chunk) const;
  util::Status rewriteFile(std::unique_lock<std::mutex>& lk, uint64_t upTo);
  void writeLoop();

  StoreLimits limits_;
  Clock now_;
  mutable std::mutex mu_;
  std::deque<StoredEnvelope> items_;  // by seq
  size_t bytes_ = 0;
  size_t addsSincePrune_ = 0;
  uint64_t lastSeq_ = 0;     // of the newest envelope stored
  uint64_t writtenSeq_ = 0;  // envelopes up to it are in the file (or failed to be)
  bool stopping_ = false;
  bool writerRunning_ = false;
  bool idle_ = false;  // the writer sleeps until woken; otherwise it looks again by itself
  int flushers_ = 0;   // flush() calls waiting
  std::condition_variable wake_;     // for the writer: more to write (when idle), flush, or stop
  std::condition_variable written_;  // for flush(): writtenSeq_ moved

  // The writer's own once it runs (open() before that).
  std::thread writer_;
  std::string path_;
  int fd_ = -1;
  size_t fileLines_ = 0;
};

}  // namespace hubsim
