/*
 * Keeps the durable envelopes in memory in ascending sequence order, bounded by an envelope count
 * and a byte total, and mirrors them in an append-only JSON-lines file in the data directory. open
 * loads that file, drops dead or unreadable lines, rewrites it and starts a writer thread; add
 * only numbers and keeps an envelope, and the writer later appends it to the file. Queries scan
 * the kept envelopes under the same mutex and skip expired ones. close stops the writer only after
 * everything added has been written.
 */
#include "store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>

#include "hub/wire.h"
#include "topics.h"
#include "util/log.h"

namespace hubsim {

namespace {

constexpr int64_t kNanosPerSecond = 1'000'000'000;
// Expired envelopes are swept out after this many additions; queries skip them meanwhile.
constexpr size_t kPruneEvery = 1024;
// The writer formats lines with the store locked; it lets go after about this much.
constexpr size_t kChunkBytes = size_t{1} << 20;
// How long the writer waits after a write for more to write, before it sleeps until woken.
// Envelopes added meanwhile reach the file at most this much later than they would otherwise.
constexpr auto kLinger = std::chrono::milliseconds(1);

// Yields an empty string when the key is absent or its value cannot be read into a string.
std::string member(simdjson::dom::object obj, std::string_view key) {
  std::string out;
  simdjson::dom::element v;
  if (!obj.at_key(key).get(v)) util::json::read(v, out);
  return out;
}

// One envelope per line, {"expires_at":N,"envelope":<raw text>}, which is the shape open reads
// back.
std::string fileLine(const StoredEnvelope& e) {
  util::json::Writer w;
  w.beginObject().field("expires_at", e.expiresAt).fieldRaw("envelope", e.text).endObject();
  std::string line = w.take();
  line += '\n';
  return line;
}

// Loops because write may write only part of the data; an interrupted call is retried and any
// other error ends it.
util::Status writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return util::fail(std::strerror(errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

int64_t systemNow() {
  return hub::nowNanos();
}

}  // namespace

// A non-object envelope keeps only its text, so its topic stays empty. A ttl of zero or less
// leaves expiresAt as constructed.
StoredEnvelope describeEnvelope(util::json::Element envelope, int64_t ttlSeconds, int64_t now) {
  StoredEnvelope s;
  s.text = util::json::rawText(envelope);
  simdjson::dom::object obj;
  if (envelope.get_object().get(obj)) return s;
  s.topic = member(obj, "topic");
  simdjson::dom::object payload;
  if (!obj.at_key("payload").get_object().get(payload)) {
    s.orderID = member(payload, "order_id");
    s.status = member(payload, "status");
    simdjson::dom::object meta;
    if (!payload.at_key("meta").get_object().get(meta)) s.action = member(meta, "action");
  }
  if (ttlSeconds > 0) {
    // Guards the multiplication and the sum against overflow: when ttlSeconds reaches the seconds
    // left before the int64 maximum, the expiry is pinned at that maximum.
    int64_t room = (std::numeric_limits<int64_t>::max() - now) / kNanosPerSecond;
    s.expiresAt = ttlSeconds >= room ? std::numeric_limits<int64_t>::max()
                                     : now + ttlSeconds * kNanosPerSecond;
  }
  return s;
}

// An empty clock falls back to the system clock.
Store::Store(StoreLimits limits, Clock now)
    : limits_(limits), now_(now ? std::move(now) : systemNow) {}

Store::~Store() {
  close();
}

std::string Store::fileIn(const std::string& dir) {
  return (std::filesystem::path(dir) / "envelopes.jsonl").string();
}

// A line is kept only if it parses, has an envelope that decodes and an integer expires_at, and
// has a non-empty topic that is still live. Kept lines get fresh sequence numbers, and push
// applies the limits, so the oldest are dropped first. This must run before add, since it starts
// the writer.
util::Status Store::open(const std::string& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return util::failf("create {}: {}", dir, ec.message());
  std::unique_lock lk(mu_);
  path_ = fileIn(dir);
  int64_t now = now_();
  size_t skipped = 0;
  std::ifstream in(path_, std::ios::binary);
  std::string line;
  while (in && std::getline(in, line)) {
    if (line.empty()) continue;
    auto root = util::json::parse(line);
    simdjson::dom::object obj;
    simdjson::dom::element env;
    int64_t expiresAt = 0;
    if (!root || root->get_object().get(obj) || obj.at_key("envelope").get(env) ||
        obj.at_key("expires_at").get_int64().get(expiresAt) || !hub::decodeEnvelope(env)) {
      ++skipped;
      continue;
    }
    StoredEnvelope s = describeEnvelope(env, 0, now);
    s.expiresAt = expiresAt;
    if (s.topic.empty() || !live(s, now)) {
      ++skipped;
      continue;
    }
    s.seq = ++lastSeq_;
    push(std::move(s));
  }
  if (skipped > 0) util::logf("hubsim: data: skipped {} expired or unreadable lines", skipped);
  // Rewriting drops what was skipped and a half-written last line, which appends would
  // otherwise run into.
  if (auto st = rewriteFile(lk, lastSeq_); !st) return st;
  // Everything kept is now in the file, so the writer starts from here.
  writtenSeq_ = lastSeq_;
  writerRunning_ = true;
  writer_ = std::thread([this] { writeLoop(); });
  return {};
}

// Waits only for what was added before the call. It returns early once the writer has stopped.
void Store::flush() {
  std::unique_lock lk(mu_);
  uint64_t target = lastSeq_;
  if (writtenSeq_ >= target || !writerRunning_) return;
  ++flushers_;
  wake_.notify_all();  // cuts a linger short
  written_.wait(lk, [&] { return writtenSeq_ >= target || !writerRunning_; });
  --flushers_;
}

// A second call returns at once. The descriptor is closed only after the writer has been joined.
void Store::close() {
  {
    std::lock_guard lk(mu_);
    if (stopping_) return;
    stopping_ = true;
  }
  wake_.notify_all();
  // The writer drains what is stored before it stops.
  if (writer_.joinable()) writer_.join();
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// The binary search relies on sequence order, which push and pruneExpired both keep. The last line
// taken may carry the chunk past kChunkBytes. For example, with cursor 10, upTo 20 and kept 15 and
// 18, both lines are taken and cursor ends at 20. If the chunk fills first, cursor stays at the
// last line taken so the next call resumes there.
size_t Store::nextLines(uint64_t& cursor, uint64_t upTo, std::string& chunk) const {
  auto it = std::upper_bound(items_.begin(), items_.end(), cursor,
                             [](uint64_t seq, const StoredEnvelope& e) { return seq < e.seq; });
  size_t lines = 0;
  for (; it != items_.end() && it->seq <= upTo && chunk.size() < kChunkBytes; ++it) {
    chunk += fileLine(*it);
    cursor = it->seq;
    ++lines;
  }
  // Those between that are no longer kept were dropped by the limits or expired.
  if (it == items_.end() || it->seq > upTo) cursor = upTo;
  return lines;
}

void Store::writeLoop() {
  std::unique_lock lk(mu_);
  bool linger = false;
  for (;;) {
    if (linger) {
      // Having written, wait a moment for more: a steady stream of additions then goes out in
      // batches, and adding costs the caller (a network thread) no wake-up of this one.
      wake_.wait_for(lk, kLinger, [&] { return stopping_ || flushers_ > 0; });
    }
    // idle_ tells add that it must notify. A writer that is lingering or writing will see new
    // additions without being woken.
    if (lastSeq_ == writtenSeq_ && !stopping_) {
      idle_ = true;
      wake_.wait(lk, [&] { return stopping_ || lastSeq_ > writtenSeq_; });
      idle_ = false;
    }
    if (lastSeq_ == writtenSeq_) break;  // stopping, with everything written
    uint64_t cursor = writtenSeq_;
    std::string chunk;
    size_t lines = nextLines(cursor, lastSeq_, chunk);
    // The lock is released for the write so that adds and queries can proceed.
    lk.unlock();
    if (fd_ >= 0 && !chunk.empty()) {
      if (auto st = writeAll(fd_, chunk); !st) {
        util::logf("hubsim: data: write {}: {}", path_, st.error().message());
      }
    }
    fileLines_ += lines;
    lk.lock();
    // The file only grows between rewrites; once it holds well over what memory keeps, shrink
    // it back to the kept envelopes.
    if (fileLines_ > 2 * limits_.maxEnvelopes + kPruneEvery) {
      if (auto st = rewriteFile(lk, cursor); !st) {
        util::logf("hubsim: data: {}", st.error().message());
      }
    }
    writtenSeq_ = cursor;
    written_.notify_all();
    // A chunk that stopped short of the newest envelope is followed at once.
    linger = writtenSeq_ == lastSeq_;
  }
  // Releases any flusher that is still waiting.
  writerRunning_ = false;
  written_.notify_all();
}

// Entered and left with the lock held, but it is released around every system call. On success the
// temporary file is synced and renamed over the data file, the append descriptor is reopened on
// it, and fileLines_ is reset to the lines written. On failure the old descriptor and fileLines_
// stay as they were.
util::Status Store::rewriteFile(std::unique_lock<std::mutex>& lk, uint64_t upTo) {
  std::string tmp = path_ + ".tmp";
  lk.unlock();
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  lk.lock();
  if (fd < 0) return util::failf("open {}: {}", tmp, std::strerror(errno));
  uint64_t cursor = 0;
  size_t lines = 0;
  util::Status st;
  while (st) {
    std::string chunk;
    lines += nextLines(cursor, upTo, chunk);
    lk.unlock();
    st = writeAll(fd, chunk);
    lk.lock();
    // nextLines sets cursor to upTo once it passes the last kept envelope, so an empty store ends
    // after one empty write.
    if (cursor >= upTo) break;
  }
  lk.unlock();
  if (st && ::fsync(fd) != 0) st = util::fail(std::strerror(errno));
  ::close(fd);
  if (st && ::rename(tmp.c_str(), path_.c_str()) != 0) {
    st = util::failf("rename {}: {}", tmp, std::strerror(errno));
  } else if (!st) {
    st = util::failf("write {}: {}", tmp, st.error().message());
  } else {
    if (fd_ >= 0) ::close(fd_);
    fd_ = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd_ < 0) st = util::failf("open {}: {}", path_, std::strerror(errno));
    fileLines_ = lines;
  }
  lk.lock();
  return st;
}

// Evicts from the front until both limits hold. An envelope larger than maxBytes by itself empties
// the store, its own entry included.
void Store::push(StoredEnvelope e) {
  bytes_ += e.text.size();
  items_.push_back(std::move(e));
  while (!items_.empty() && (items_.size() > limits_.maxEnvelopes || bytes_ > limits_.maxBytes)) {
    bytes_ -= items_.front().text.size();
    items_.pop_front();
  }
}

// The predicate keeps bytes_ in step with the envelopes it removes.
void Store::pruneExpired(int64_t now) {
  auto dead = std::remove_if(items_.begin(), items_.end(), [&](const StoredEnvelope& e) {
    if (live(e, now)) return false;
    bytes_ -= e.text.size();
    return true;
  });
  items_.erase(dead, items_.end());
}

// Sweeping happens only once every kPruneEvery additions, which keeps the full scan off most adds.
void Store::add(StoredEnvelope e) {
  std::lock_guard lk(mu_);
  if (++addsSincePrune_ >= kPruneEvery) {
    addsSincePrune_ = 0;
    pruneExpired(now_());
  }
  e.seq = ++lastSeq_;
  push(std::move(e));
  if (idle_) wake_.notify_one();
}

// Scans from the chosen end and stops as soon as limit matching envelopes have been collected.
std::vector<std::string> Store::replay(std::string_view topic, bool newestFirst,
                                       size_t limit) const {
  std::vector<std::string> out;
  std::lock_guard lk(mu_);
  int64_t now = now_();
  auto take = [&](const StoredEnvelope& e) {
    if (e.topic == topic && live(e, now)) out.push_back(e.text);
    return out.size() < limit;
  };
  if (newestFirst) {
    for (auto it = items_.rbegin(); it != items_.rend() && take(*it); ++it) {
    }
  } else {
    for (auto it = items_.begin(); it != items_.end() && take(*it); ++it) {
    }
  }
  return out;
}

// Keeps the latest live envelope for each order ID under baseTopic and returns the IDs in the
// order each was first seen.
std::vector<std::string> Store::openOrders(std::string_view baseTopic) const {
  std::vector<std::string> firstSeen;
  std::map<std::string, const StoredEnvelope*, std::less<>> latest;
  std::lock_guard lk(mu_);
  int64_t now = now_();
  for (const auto& e : items_) {
    if (e.orderID.empty() || !underTopic(baseTopic, e.topic) || !live(e, now)) continue;
    auto [it, inserted] = latest.try_emplace(e.orderID, &e);
    if (inserted) firstSeen.push_back(e.orderID);
    it->second = &e;
  }
  std::vector<std::string> out;
  for (auto& id : firstSeen) {
    const StoredEnvelope& last = *latest[id];
    // An order counts as finished when it is filled or cancelled, or when it hit an exception
    // while being placed. An exception on any other action leaves it open.
    bool finished = last.status == "filled" || last.status == "cancelled" ||
                    (last.status == "exception" && last.action == "place");
    if (!finished) out.push_back(std::move(id));
  }
  return out;
}

std::vector<std::string> Store::orderHistory(std::string_view orderID) const {
  std::vector<std::string> out;
  // An empty ID would match every envelope that has no order ID, so it returns nothing.
  if (orderID.empty()) return out;
  std::lock_guard lk(mu_);
  int64_t now = now_();
  for (const auto& e : items_) {
    if (e.orderID == orderID && live(e, now)) out.push_back(e.text);
  }
  return out;
}

size_t Store::size() const {
  std::lock_guard lk(mu_);
  return items_.size();
}

}  // namespace hubsim
