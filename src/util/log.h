#pragma once

#include <functional>
#include <string_view>

#include <fmt/format.h>

namespace util {

// Writes one line to standard error, prefixed with the local date and time
// ("2024/03/05 14:07:09 "). There are no levels; each text carries its own area prefix.
void logLine(std::string_view text);

template <class... Args>
void logf(fmt::format_string<Args...> f, Args&&... args) {
  logLine(fmt::format(f, std::forward<Args>(args)...));
}

// Tests observe log output through this hook; it receives each text without the time prefix.
// Pass an empty function to remove it.
void setLogObserver(std::function<void(std::string_view)> observer);

}  // namespace util
