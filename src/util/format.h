#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace util {

// Double-quoted text with escapes, as the "%q" verb of the log texts prints it.
std::string quote(std::string_view s);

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
