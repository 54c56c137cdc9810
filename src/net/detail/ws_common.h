#pragma once

// Pieces shared by the client and server WebSocket: error texts.

#include <string>
#include <string_view>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include "net/detail/headers.h"
#include "net/detail/stream.h"
#include "net/types.h"
#include "util/error.h"

namespace net::detail {

// The error for an operation on a socket that this side already closed.
util::Error closedError();

// "websocket: close 1000 (normal): bye", as the peer's close frame gave it.
util::Error closeFrameError(const boost::beast::websocket::close_reason& reason);

// The error for a failed WebSocket read or write (not one ended by an Abort).
util::Error wsError(const error_code& ec, const boost::beast::websocket::close_reason& reason);

// The whole message read into `buf`.
WsMessage toMessage(bool gotText, const boost::beast::flat_buffer& buf);

}  // namespace net::detail
