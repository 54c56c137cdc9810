#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace net {

// The lines of a body and, when reading stopped early, why.
struct Lines {
  std::vector<std::string> lines;
  std::optional<util::Error> error;
};

// Splits `body` at '\n', removing a '\r' that ends a line. A line may hold at most `maxLine`
// bytes including its '\n' (a last line without '\n' counts as if it had one); a longer one stops
// the split with the error "bufio.Scanner: token too long" (ErrorCode::line_too_long), returned
// together with the lines before it. A last line without '\n' is still a line; an empty body has
// no lines.
Lines splitLines(std::string_view body, size_t maxLine = 65536);

}  // namespace net
