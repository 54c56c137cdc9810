#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace util {

// A bounded queue of lines and the one thread that hands them to a sink, so that whoever logs
// never waits for the sink. After a write the thread lingers a millisecond and takes what came
// meanwhile in one go, so that a line wakes it only when it sleeps. push() drops and counts a line
// when the queue is full; once the writer has taken the queued lines out, it writes "log: dropped N
// lines" (made into a line by the notice function) after them, which is where the dropped lines
// belonged.
class LogWriter {
 public:
  // Writes whole lines, each ending in '\n'; may block.
  using Sink = std::function<void(std::string_view)>;
  // The line that reports dropped lines, ready for the sink.
  using Notice = std::function<std::string(std::string_view text)>;

  LogWriter(size_t capacity, Sink sink, Notice notice);
  // Writes what is queued, then ends the thread.
  ~LogWriter();
  LogWriter(const LogWriter&) = delete;
  LogWriter& operator=(const LogWriter&) = delete;

  // line ends in '\n'.
  void push(std::string line);
  // Waits until every line pushed before the call is written and every drop counted before it
  // is reported; false when limit passed first.
  bool flush(std::chrono::milliseconds limit);
  // Lines dropped so far.
  uint64_t dropped() const;

 private:
  void run();
  bool halfFull() const { return 2 * queue_.size() >= capacity_; }

  // How long the writer waits for more lines after a write before it sleeps until woken.
  static constexpr auto kLinger = std::chrono::milliseconds(1);

  const size_t capacity_;
  const Sink sink_;
  const Notice notice_;
  mutable std::mutex mu_;
  std::condition_variable wakeWriter_;  // lines, drops to report, or stop
  std::condition_variable batchDone_;   // for flush()
  std::deque<std::string> queue_;
  uint64_t queued_ = 0;    // lines queued so far
  uint64_t written_ = 0;   // of those, written
  uint64_t dropped_ = 0;   // lines dropped so far
  uint64_t reported_ = 0;  // of those, reported
  bool stopping_ = false;
  bool idle_ = false;  // the writer sleeps until a line comes
  int flushers_ = 0;   // callers of flush() waiting
  std::thread thread_;
};

}  // namespace util
