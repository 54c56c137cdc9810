/*
 * Checks caller-supplied header fields and copies them into Beast requests, with error texts in
 * Go's net/http style.
 */
#include "net/detail/headers.h"

#include <cctype>
#include <limits>

namespace net::detail {

using namespace std::string_view_literals;

namespace {

// Beast keeps a field's name and value lengths (plus ": " or "\r\n") in 16 bits.
constexpr size_t kMaxFieldPart = std::numeric_limits<uint16_t>::max() - 2;

// Error texts show at most the first 64 characters of a name, so a huge name does not bloat them.
std::string_view shown(std::string_view name) {
  return name.substr(0, 64);
}

}  // namespace

// Byte-wise ASCII case-insensitive comparison; strings of different lengths never match.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// Host and User-Agent replace the request's existing field; every other entry is inserted, so a
// name given twice becomes two fields.
void applyHeaders(boost::beast::http::fields& request, const Headers& headers) {
  for (const auto& [k, v] : headers) {
    if (iequals(k, "Host")) {
      request.set(boost::beast::http::field::host, v);
    } else if (iequals(k, "User-Agent")) {
      request.set(boost::beast::http::field::user_agent, v);
    } else {
      request.insert(k, v);
    }
  }
}

// The "sv" literals keep the embedded NUL, so NUL is rejected in names and values. Tab is allowed
// in values but not in names. The first bad field ends the check; an empty list passes.
util::Status validateHeaders(const Headers& headers) {
  for (const auto& [k, v] : headers) {
    bool badName = k.empty() || k.find_first_of(" \t\r\n:\0"sv) != std::string::npos;
    if (badName) return util::failf("net/http: invalid header field name \"{}\"", shown(k));
    if (k.size() > kMaxFieldPart) {
      return util::failf("net/http: header field name too large \"{}...\"", shown(k));
    }
    if (v.find_first_of("\r\n\0"sv) != std::string::npos) {
      return util::failf("net/http: invalid header field value for \"{}\"", k);
    }
    if (v.size() > kMaxFieldPart) {
      return util::failf("net/http: header field value too large for \"{}\"", k);
    }
  }
  return {};
}

}  // namespace net::detail
