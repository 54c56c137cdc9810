#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

#include <fmt/format.h>

namespace util {

// Writes one line to standard error, prefixed with the local date and time
// ("2024/03/05 14:07:09 "). There are no levels; each text carries its own area prefix.
// Never waits for standard error: lines go through a LogWriter (log_writer.h) of kLogQueueLines
// lines.
void logLine(std::string_view text);

template <class... Args>
void logf(fmt::format_string<Args...> f, Args&&... args) {
  logLine(fmt::format(f, std::forward<Args>(args)...));
}

// Tests observe log output through this hook; it receives each text without the time prefix.
// Pass an empty function to remove it.
void setLogObserver(std::function<void(std::string_view)> observer);

// Waits until every line logged before the call is written to standard error, or until
// kLogFlushLimit has passed (a reader of standard error that never reads must not keep the
// process from ending). Called before the process ends; a normal exit calls it by itself.
void flushLog();

// Lines dropped so far because standard error did not keep up.
uint64_t logLinesDropped();

inline constexpr size_t kLogQueueLines = 8192;
inline constexpr auto kLogFlushLimit = std::chrono::seconds(5);

}  // namespace util
