#include "net/lines.h"

namespace net {

Lines splitLines(std::string_view body, size_t maxLine) {
  Lines out;
  size_t pos = 0;
  while (pos < body.size()) {
    size_t nl = body.find('\n', pos);
    size_t end = nl == std::string_view::npos ? body.size() : nl;
    // The limit counts the line feed, also for a last line that has none.
    if (end - pos + 1 > maxLine) {
      out.error = util::Error("bufio.Scanner: token too long", util::ErrorCode::line_too_long);
      return out;
    }
    std::string_view line = body.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.lines.emplace_back(line);
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return out;
}

}  // namespace net
