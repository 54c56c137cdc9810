#include "util/log.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <mutex>

#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>

#include "util/format.h"
#include "util/log_writer.h"

namespace util {
namespace {

constexpr const char* kPattern = "%Y/%m/%d %H:%M:%S %v";

// Writes all of text to standard error, waiting for room when the descriptor is non-blocking.
// A descriptor that fails otherwise loses the text: there is nowhere left to report it.
void writeStderr(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n >= 0) {
      text.remove_prefix(static_cast<size_t>(n));
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      pollfd p{STDERR_FILENO, POLLOUT, 0};
      ::poll(&p, 1, -1);
    } else if (errno != EINTR) {
      return;
    }
  }
}

// Formats each message on the logging thread (its time is when it was logged) and queues it.
class QueueSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit QueueSink(LogWriter& writer) : writer_(writer) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t buf;
    formatter_->format(msg, buf);
    writer_.push(std::string(buf.data(), buf.size()));
  }
  void flush_() override {}

 private:
  LogWriter& writer_;
};

// Formats the writer's own notices; used by the writer thread only.
std::string formatNotice(spdlog::pattern_formatter& formatter, std::string_view text) {
  spdlog::details::log_msg msg(spdlog::source_loc{}, "lighter", spdlog::level::info, text);
  spdlog::memory_buf_t buf;
  formatter.format(msg, buf);
  return std::string(buf.data(), buf.size());
}

struct Logger {
  LogWriter writer{kLogQueueLines, writeStderr,
                   [f = std::make_shared<spdlog::pattern_formatter>(kPattern)](
                       std::string_view text) { return formatNotice(*f, text); }};
  std::shared_ptr<spdlog::logger> out;
  std::mutex observerMu;
  std::function<void(std::string_view)> observer;

  Logger() {
    out = std::make_shared<spdlog::logger>("lighter", std::make_shared<QueueSink>(writer));
    out->set_pattern(kPattern);
    out->set_level(spdlog::level::trace);
    std::atexit(flushLog);
  }
};

Logger& logger() {
  static Logger* l = new Logger();  // lives for the whole process, also during exit
  return *l;
}

}  // namespace

void logLine(std::string_view text) {
  // Ids, symbols and error bodies come from outside: one call is one line, whatever they hold.
  std::string escaped;
  if (std::ranges::any_of(text, [](char ch) {
        auto c = static_cast<unsigned char>(ch);
        return c < 0x20 || c == 0x7f;
      })) {
    escaped = escapeControls(text);
    text = escaped;
  }
  auto& l = logger();
  l.out->info(text);
  std::function<void(std::string_view)> obs;
  {
    std::lock_guard lk(l.observerMu);
    obs = l.observer;
  }
  if (obs) obs(text);
}

void setLogObserver(std::function<void(std::string_view)> observer) {
  auto& l = logger();
  std::lock_guard lk(l.observerMu);
  l.observer = std::move(observer);
}

void flushLog() {
  logger().writer.flush(kLogFlushLimit);
}

uint64_t logLinesDropped() {
  return logger().writer.dropped();
}

}  // namespace util
