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
  {
    std::lock_guard lk(mu_);
    if (queue_.size() >= capacity_) {
      ++dropped_;
      return;
    }
    queue_.push_back(std::move(line));
    ++queued_;
  }
  wakeWriter_.notify_one();
}

bool LogWriter::flush(std::chrono::milliseconds limit) {
  std::unique_lock lk(mu_);
  const uint64_t lines = queued_, drops = dropped_;
  return batchDone_.wait_for(lk, limit, [&] { return written_ >= lines && reported_ >= drops; });
}

uint64_t LogWriter::dropped() const {
  std::lock_guard lk(mu_);
  return dropped_;
}

void LogWriter::run() {
  std::deque<std::string> batch;
  std::string buf;
  std::unique_lock lk(mu_);
  for (;;) {
    wakeWriter_.wait(lk, [&] { return !queue_.empty() || dropped_ > reported_ || stopping_; });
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
  }
}

}  // namespace util
