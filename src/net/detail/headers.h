#pragma once

// Header field helpers shared by the HTTP and WebSocket clients and the server.

#include <string_view>

#include <boost/beast/http/fields.hpp>

#include "net/types.h"
#include "util/error.h"

namespace net::detail {

// Header names and values must not smuggle line breaks into the request, and must fit in what
// a header field can hold (Beast throws on longer ones).
util::Status validateHeaders(const Headers& headers);

bool iequals(std::string_view a, std::string_view b);

// Adds the caller's header fields to a request; "Host" and "User-Agent" replace the defaults.
// The fields must have passed validateHeaders.
void applyHeaders(boost::beast::http::fields& request, const Headers& headers);

}  // namespace net::detail
