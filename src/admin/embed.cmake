# Writes the status page into a C++ source file as one string constant (run at build time).
file(READ "${IN}" page)
file(WRITE "${OUT}" "// Generated from status_page.html at build time; edit that file instead.
#include <string_view>

namespace admin {

extern const std::string_view kStatusPage;
const std::string_view kStatusPage = R\"lighterpage(${page})lighterpage\";

}  // namespace admin
")
