#include "util/log_writer.h"

#include <pthread.h>
#include <signal.h>

#include <fmt/format.h>

namespace util {

LogWriter::LogWriter(size_t capacity, Sink sink, Notice notice)
    : capacity_(capacity), sink_(std::move(sink)), notice_(std::move(notice)) {
  // The writer takes no signals: a program that waits for its stop signals on a thread of its
  // own blocks them in every other thread, and the writer may start before it does so.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  thread_ = std::thread([this] { run(); });
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

LogWriter::~LogWriter() {
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
  }
  wakeWriter_.notify_one();
  thread_.join();
}

void LogWriter::push(std::string line) {
  bool wake;
  {
    std::lock_guard lk(mu_);
    if (queue_.size() >= capacity_) {
      ++dropped_;
      return;
    }
    queue_.push_back(std::move(line));
    ++queued_;
    // A lingering writer comes back by itself; it is woken only to make room before lines
    // would be dropped.
    wake = idle_ || halfFull();
  }
  if (wake) wakeWriter_.notify_one();
}

bool LogWriter::flush(std::chrono::milliseconds limit) {
  std::unique_lock lk(mu_);
  const uint64_t lines = queued_, drops = dropped_;
  ++flushers_;
  wakeWriter_.notify_one();  // cuts a linger short
  bool done =
      batchDone_.wait_for(lk, limit, [&] { return written_ >= lines && reported_ >= drops; });
  --flushers_;
  return done;
}

uint64_t LogWriter::dropped() const {
  std::lock_guard lk(mu_);
  return dropped_;
}

void LogWriter::run() {
  std::deque<std::string> batch;
  std::string buf;
  std::unique_lock lk(mu_);
  bool linger = false;
  for (;;) {
    if (linger) {
      // Having written, wait a moment for more: the lines of a busy stretch then go out in
      // batches, and logging costs the caller (often on the order path) no wake-up of this
      // thread per line.
      wakeWriter_.wait_for(lk, kLinger, [&] { return stopping_ || flushers_ > 0 || halfFull(); });
    }
    auto work = [&] { return !queue_.empty() || dropped_ > reported_ || stopping_; };
    if (!work()) {
      idle_ = true;
      wakeWriter_.wait(lk, work);
      idle_ = false;
    }
    if (queue_.empty() && dropped_ == reported_) return;  // stopping, all written
    batch.swap(queue_);
    // Lines are dropped only while the queue is full, so every drop counted so far came after
    // the lines just taken.
    const uint64_t drops = dropped_ - reported_;
    lk.unlock();

    buf.clear();
    for (const auto& line : batch) buf += line;
    if (drops > 0) buf += notice_(fmt::format("log: dropped {} lines", drops));
    sink_(buf);

    lk.lock();
    written_ += batch.size();
    reported_ += drops;
    batch.clear();
    batchDone_.notify_all();
    linger = true;
  }
}

}  // namespace util
