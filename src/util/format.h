#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace util {

// Double-quoted text with escapes, as the "%q" verb of the log texts prints it.
std::string quote(std::string_view s);

// Text with its control characters written as escapes (\n, \r, \t, \xNN), so that text from
// outside cannot start a line of its own in the log.
std::string escapeControls(std::string_view s);

// A remote peer's body for an error text: trimmed, and cut to kRemoteTextLimit bytes with its
// full length noted, so that an error page cannot flood the log or an event.
inline constexpr size_t kRemoteTextLimit = 256;
std::string clipRemote(std::string_view body);

// Shortest round-trip digits in the "%g" form: exponent notation (1e+06, 1.5e-05) when the
// decimal exponent is below -4 or at least 6, plain digits otherwise.
std::string formatG(double v);

// The "%v" form of a float: like formatG, but exponent notation only from an exponent of 21.
std::string formatV(double v);

// A list in the "%v" form: elements separated by blanks inside square brackets.
template <class T>
std::string formatList(const std::vector<T>& items) {
  return fmt::format("[{}]", fmt::join(items, " "));
}

}  // namespace util
