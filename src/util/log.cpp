#include "util/log.h"

#include <memory>
#include <mutex>

#include <spdlog/logger.h>
#include <spdlog/sinks/stdout_sinks.h>

namespace util {
namespace {

struct Logger {
  std::shared_ptr<spdlog::logger> out;
  std::mutex observerMu;
  std::function<void(std::string_view)> observer;

  Logger() {
    out = std::make_shared<spdlog::logger>("lighter",
                                           std::make_shared<spdlog::sinks::stderr_sink_mt>());
    out->set_pattern("%Y/%m/%d %H:%M:%S %v");
    out->set_level(spdlog::level::trace);
    out->flush_on(spdlog::level::trace);
  }
};

Logger& logger() {
  static Logger* l = new Logger();  // lives for the whole process, also during exit
  return *l;
}

}  // namespace

void logLine(std::string_view text) {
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

}  // namespace util
