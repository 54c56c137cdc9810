#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "util/context.h"
#include "util/error.h"

namespace net {

namespace asio = boost::asio;
using util::Clock;

// Header fields in the order they are sent or were received. Names compare without regard to
// case; a name may appear more than once.
using Headers = std::vector<std::pair<std::string, std::string>>;

// The value of the first field called `name` (any case); empty when there is none.
std::string headerValue(const Headers& headers, std::string_view name);

// One whole WebSocket data message.
struct WsMessage {
  std::string data;
  bool binary = false;
};

// Upper bound for one WebSocket message or one HTTP body, so a peer cannot exhaust memory.
inline constexpr size_t kDefaultMaxMessageSize = size_t{16} << 20;

}  // namespace net
