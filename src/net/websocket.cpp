/*
 * Implements a client WebSocket on Beast. Every operation is spawned onto one strand owned by a
 * shared Impl, so its flags, stored failure and writer queue need no locks. dial() builds the Impl
 * through doDial, which checks the URL and headers, looks up the proxy, connects and runs the
 * opening handshake. read(), readLoop(), writeText() and ping() each copy the Impl pointer and
 * await a coroutine on that strand. Each waiting step sits inside an AbortHook whose firing closes
 * the transport, which makes the pending Beast call return; the abort reason then outranks the
 * returned error code, and a stored failure is returned by every later operation.
 */
#include "net/websocket.h"

#include <deque>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "net/detail/stream.h"
#include "net/detail/ws_common.h"

using namespace std::string_view_literals;

namespace net {

namespace detail {

namespace websocket = beast::websocket;

// Returned once the socket was closed locally, by close() or by an earlier abort, when no failure
// was stored.
util::Error closedError() {
  return util::Error("use of closed network connection");
}

// Builds the text for a peer's close frame, naming the known codes. Example: code 1000 with reason
// "bye" gives "websocket: close 1000 (normal): bye", and an unlisted code such as 4000 gives
// "websocket: close 4000". The result is always tagged ErrorCode::eof, so a peer close reads as
// end of stream.
util::Error closeFrameError(const websocket::close_reason& reason) {
  std::string_view name;
  switch (reason.code) {
    case 1000:
      name = " (normal)";
      break;
    case 1001:
      name = " (going away)";
      break;
    case 1002:
      name = " (protocol error)";
      break;
    case 1003:
      name = " (unsupported data)";
      break;
    case 1005:
      name = " (no status)";
      break;
    case 1006:
      name = " (abnormal closure)";
      break;
    case 1007:
      name = " (invalid payload data)";
      break;
    case 1008:
      name = " (policy violation)";
      break;
    case 1009:
      name = " (message too big)";
      break;
    case 1010:
      name = " (mandatory extension missing)";
      break;
    case 1011:
      name = " (internal server error)";
      break;
    default:
      break;
  }
  std::string text = fmt::format("websocket: close {}{}", static_cast<unsigned>(reason.code), name);
  if (!reason.reason.empty())
    text += ": " + std::string(reason.reason.data(), reason.reason.size());
  return util::Error(std::move(text), util::ErrorCode::eof);
}

// Maps a Beast or Asio error code to this module's error texts. Transport ends of several kinds
// (EOF, reset, truncated TLS, broken pipe) all become an abnormal closure with ErrorCode::eof, the
// same code a close frame carries.
util::Error wsError(const error_code& ec, const websocket::close_reason& reason) {
  if (ec == websocket::error::closed) {
    websocket::close_reason r = reason;
    // A close frame without a status code is reported as 1005, the standard code for that case.
    if (r.code == websocket::close_code::none) r.code = 1005;
    return closeFrameError(r);
  }
  if (ec == asio::error::eof || ec == asio::error::connection_reset ||
      ec == asio::ssl::error::stream_truncated || ec == beast::http::error::end_of_stream ||
      ec == asio::error::broken_pipe) {
    return util::Error("websocket: close 1006 (abnormal closure): unexpected EOF",
                       util::ErrorCode::eof);
  }
  // Both the incoming message size limit and an overlong HTTP field give the same read limit
  // error.
  if (ec == websocket::error::message_too_big || ec == beast::http::error::buffer_overflow) {
    return util::Error("websocket: read limit exceeded");
  }
  return util::Error("websocket: " + ec.message());
}

// Copies the buffer bytes into an owned message; any message that was not text counts as binary.
WsMessage toMessage(bool gotText, const boost::beast::flat_buffer& buf) {
  WsMessage msg;
  msg.binary = !gotText;
  auto data = buf.cdata();
  msg.data.assign(static_cast<const char*>(data.data()), data.size());
  return msg;
}

}  // namespace detail

using namespace detail;
namespace websocket = beast::websocket;
namespace http = beast::http;
// Awaiting with this yields the error code as a tuple element instead of throwing it.
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);
// A read loop keeps a buffer up to this size between messages; a larger one is released.
constexpr size_t kKeptReadBuffer = size_t{1} << 20;

// Shared state of one connection. Coroutines and posted handlers hold it by shared_ptr, so it
// outlives the WebSocket while any of them still runs.
struct WebSocket::Impl : std::enable_shared_from_this<WebSocket::Impl> {
  Impl(Strand s, AnyStream stream) : strand(std::move(s)), ws(std::move(stream)) {}

  Strand strand;
  websocket::stream<AnyStream> ws;
  // Filled once by doDial before the WebSocket exists and not changed afterwards.
  Headers responseHeaders;

  // Everything below is touched on the strand only.
  bool closed = false;
  std::optional<util::Error> failure;  // once set, every later operation fails with it
  // True while one doWrite owns the stream; other writers wait in writeWaiters.
  bool writing = false;
  // Each waiter is a timer set never to expire, used only as a wake-up signal: cancelling it
  // resumes the queued writer.
  std::deque<std::shared_ptr<asio::steady_timer>> writeWaiters;

  // Closes the transport under the WebSocket layer without a closing handshake, so any pending
  // Beast operation completes with an error. The closed flag makes repeat calls no-ops.
  void closeNow() {
    if (closed) return;
    closed = true;
    ws.next_layer().close();
  }

  // Reads one whole message into buf. Past the abort (context end, deadline) or a failure the
  // socket stays closed: a half-read frame cannot be resumed.
  asio::awaitable<util::Status> readInto(beast::flat_buffer& buf, Abort& abort) {
    // A stored failure wins over the plain closed error, so callers keep seeing the first cause.
    if (failure) co_return std::unexpected(*failure);
    if (closed) co_return std::unexpected(closedError());
    error_code ec;
    {
      // The hook covers the read alone: firing the abort while the read is pending closes the
      // socket so the read returns.
      AbortHook hook(abort, [this] { closeNow(); });
      std::tie(ec, std::ignore) = co_await ws.async_read(buf, tuple_awaitable);
    }
    // An abort outranks whatever error the closed read returned. A context error is not stored as
    // the failure, but the hook has closed the socket all the same, so later calls get
    // closedError.
    if (abort.why) {
      if (!abort.why->isContextError()) failure = abort.why;
      co_return std::unexpected(*abort.why);
    }
    if (ec) {
      // If closed is already set, the error came from a local close and is reported as such, not
      // as a peer problem.
      util::Error e = closed ? closedError() : wsError(ec, ws.reason());
      failure = e;
      closeNow();
      co_return std::unexpected(std::move(e));
    }
    co_return util::Status{};
  }

  static asio::awaitable<util::Result<WsMessage>> doRead(
      std::shared_ptr<Impl> self, util::Context ctx, std::optional<Clock::time_point> deadline) {
    // Each read gets its own abort, wired to ctx and this call's optional deadline, and a fresh
    // buffer that the message is copied out of.
    auto abort = std::make_shared<Abort>();
    AbortWiring wiring(ctx, self->strand, abort, deadline);
    beast::flat_buffer buf;
    if (auto st = co_await self->readInto(buf, *abort); !st) co_return std::unexpected(st.error());
    co_return toMessage(self->ws.got_text(), buf);
  }

  // Fires `abort` once no message has arrived for `limit`; a message moves `last` on. One
  // timer wait per limit period, not one per message.
  static void watchIdle(std::shared_ptr<Impl> self, std::shared_ptr<asio::steady_timer> timer,
                        std::shared_ptr<Abort> abort, const Clock::time_point* last,
                        Clock::duration limit) {
    // The timer waits until `limit` after the last message, not after arming. Example: with a
    // limit of 30 s and the last message at t, it is armed for t+30; a message at t+10 moves last,
    // so at t+30 the check fails and the timer is re-armed for t+40.
    timer->expires_at(*last + limit);
    timer->async_wait([self, timer, abort, last, limit](error_code ec) {
      // Cancellation, or an abort that already happened for any reason, ends the watchdog before
      // it reads `last`.
      if (ec || abort->why) return;
      if (Clock::now() >= *last + limit) {
        abort->fire(util::Error("i/o timeout"));
        return;
      }
      watchIdle(self, timer, abort, last, limit);
    });
  }

  static asio::awaitable<util::Status> doReadLoop(std::shared_ptr<Impl> self, util::Context ctx,
                                                  std::optional<Clock::duration> idleLimit,
                                                  WebSocket::MessageHandler onMessage) {
    // Wired to ctx only; the idle limit takes the place of a per-read deadline.
    auto abort = std::make_shared<Abort>();
    AbortWiring wiring(ctx, self->strand, abort);
    // `last` lives in this frame, which outlives the watchdog: the timer is cancelled below
    // before the frame goes, and its handler returns on cancellation.
    Clock::time_point last = Clock::now();
    auto timer = std::make_shared<asio::steady_timer>(self->strand);
    if (idleLimit) watchIdle(self, timer, abort, &last, *idleLimit);
    struct StopTimer {
      asio::steady_timer& t;
      Abort& a;
      // Setting why before cancelling makes a watchdog handler that is already queued return at
      // its first check, and cancel ends a pending wait; together they keep it from reading `last`
      // after this frame is gone.
      ~StopTimer() {
        if (!a.why) a.why = util::Error("read loop ended");
        t.cancel();
      }
    } stopTimer{*timer, *abort};

    // One buffer for the whole loop: consume() empties it but keeps its capacity for the next
    // message.
    beast::flat_buffer buf;
    for (;;) {
      // Any read error, including the idle timeout and the end of ctx, ends the loop with that
      // error.
      if (auto st = co_await self->readInto(buf, *abort); !st) co_return st;
      // Stamped when the message has arrived, before the handler runs, so the idle window counts
      // from arrival.
      last = Clock::now();
      auto data = buf.cdata();
      // The view points into buf and is valid only during this call.
      onMessage(std::string_view(static_cast<const char*>(data.data()), data.size()),
                !self->ws.got_text());
      buf.consume(buf.size());
      // One outsized message should not pin its memory for the life of the connection.
      if (buf.capacity() > kKeptReadBuffer) buf = beast::flat_buffer();
    }
  }

  enum class WriteKind { text, ping };

  // Serializes writers through the writing flag and writeWaiters, then sends one text message or
  // one ping under its own abort.
  static asio::awaitable<util::Status> doWrite(std::shared_ptr<Impl> self, WriteKind kind,
                                               std::string data,
                                               std::optional<Clock::time_point> deadline) {
    // One writer at a time; later ones queue up in arrival order.
    while (self->writing) {
      // The flag is checked again after waking, since the wake-up only says that the slot was
      // freed.
      auto waiter = std::make_shared<asio::steady_timer>(self->strand, Clock::time_point::max());
      self->writeWaiters.push_back(waiter);
      co_await waiter->async_wait(tuple_awaitable);
    }
    self->writing = true;
    // Runs on every exit path, early returns included, so the slot is always released; it wakes
    // only the front waiter, one per released slot.
    struct Release {
      Impl& impl;
      ~Release() {
        impl.writing = false;
        if (!impl.writeWaiters.empty()) {
          impl.writeWaiters.front()->cancel();
          impl.writeWaiters.pop_front();
        }
      }
    } release{*self};

    // Checked after taking the slot, since an earlier writer may have failed while this one
    // waited.
    if (self->failure) co_return std::unexpected(*self->failure);
    if (self->closed) co_return std::unexpected(closedError());
    // 125 bytes is the WebSocket limit for a control frame payload.
    if (kind == WriteKind::ping && data.size() > 125) {
      co_return util::fail("websocket: invalid control frame");
    }
    auto abort = std::make_shared<Abort>();
    // Only the deadline is wired here, as writes take no context.
    AbortWiring wiring(self->strand, abort, deadline);
    error_code ec;
    {
      AbortHook hook(*abort, [self] { self->closeNow(); });
      if (kind == WriteKind::text) {
        // Every message written here goes out as a text frame.
        self->ws.text(true);
        std::tie(ec, std::ignore) =
            co_await self->ws.async_write(asio::buffer(data), tuple_awaitable);
      } else {
        std::tie(ec) = co_await self->ws.async_ping(websocket::ping_data(data.data(), data.size()),
                                                    tuple_awaitable);
      }
    }
    if (abort->why) {
      // Unlike a read, any abort of a write is stored as the failure.
      self->failure = abort->why;
      co_return std::unexpected(*abort->why);
    }
    if (ec) {
      // A frame cut short leaves the stream unusable.
      util::Error e = self->closed ? closedError() : wsError(ec, self->ws.reason());
      self->failure = e;
      self->closeNow();
      co_return std::unexpected(std::move(e));
    }
    co_return util::Status{};
  }

  static asio::awaitable<util::Result<std::shared_ptr<Impl>>> doDial(
      Strand strand, util::Context ctx, std::string url, Headers headers, DialOptions opts);
};

asio::awaitable<util::Result<std::shared_ptr<WebSocket::Impl>>> WebSocket::Impl::doDial(
    Strand strand, util::Context ctx, std::string url, Headers headers, DialOptions opts) {
  auto target = parseTarget(url);
  // An unparsable URL or a scheme other than ws or wss fails before any network use.
  if (!target || (target->scheme != "ws" && target->scheme != "wss")) {
    co_return util::fail("malformed ws or wss URL");
  }
  if (auto st = validateHeaders(headers); !st) co_return std::unexpected(st.error());
  // These are fields that the handshake writes itself, so a caller's copy would duplicate them;
  // the match ignores case.
  for (const auto& [k, v] : headers) {
    for (auto reserved : {"Upgrade"sv, "Connection"sv, "Sec-Websocket-Key"sv,
                          "Sec-Websocket-Version"sv, "Sec-Websocket-Extensions"sv}) {
      if (iequals(k, reserved)) {
        co_return util::failf("websocket: duplicate header not allowed: {}", reserved);
      }
    }
  }
  // Credentials in the URL become Basic authorization, unless the caller already set an
  // Authorization header.
  if (target->hasUserInfo && headerValue(headers, "Authorization").empty()) {
    headers.emplace_back("Authorization", "Basic " + base64(target->user + ":" + target->password));
  }
  // An already ended context fails before the proxy lookup and the connect.
  if (ctx.done()) co_return std::unexpected(ctx.err());

  // An explicit proxy setting wins over the environment's.
  const ProxyConfig& proxyCfg = opts.proxy ? *opts.proxy : environmentProxy();
  auto proxy = proxyCfg.proxyFor(target->scheme, target->host, target->port);
  if (!proxy) co_return std::unexpected(proxy.error());

  auto abort = std::make_shared<Abort>();
  // One abort covers lookup, connect, tunnel, TLS and handshake, with the handshake timeout as its
  // deadline and its own error text.
  AbortWiring wiring(ctx, strand, abort, Clock::now() + opts.handshakeTimeout,
                     util::Error("websocket: handshake timeout"));

  auto stream =
      co_await connectTo(strand, *target, *proxy, opts.tls, /*tunnelAlways=*/true, *abort);
  if (!stream) co_return std::unexpected(stream.error());

  auto impl = std::make_shared<Impl>(strand, std::move(*stream));
  // An incoming message above maxMessageSize fails the read with message_too_big, which wsError
  // turns into the read limit error.
  impl->ws.read_message_max(opts.maxMessageSize);
  // Each outgoing message is sent as a single frame.
  impl->ws.auto_fragment(false);
  // The decorator adds the caller's headers, plus any Authorization added above, to the upgrade
  // request; it holds its own copy of the list.
  impl->ws.set_option(websocket::stream_base::decorator(
      [headers](websocket::request_type& req) { applyHeaders(req, headers); }));
  websocket::response_type res;
  error_code ec;
  {
    AbortHook hook(*abort, [impl] { impl->closeNow(); });
    std::tie(ec) = co_await impl->ws.async_handshake(res, target->hostHeader, target->resource,
                                                     tuple_awaitable);
  }
  // A handshake cut short by the abort reports the abort's reason, the context's error or the
  // handshake timeout.
  if (abort->why) co_return std::unexpected(*abort->why);
  if (ec) {
    // The connection is dropped on any handshake error.
    impl->closeNow();
    if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
      co_return util::fail("websocket: handshake answer headers too large");
    }
    // Status 0 means no answer was parsed; any other status but 101 is a refusal. Example: HTTP
    // 409 gives "websocket: bad handshake (HTTP 409)" with 409 attached as the HTTP status.
    int status = res.result_int();
    if (status != 0 && status != 101) {
      // The refusal's status stays inspectable (httpStatus()) for callers that react to it.
      co_return util::fail(util::Error(fmt::format("websocket: bad handshake (HTTP {})", status),
                                       util::ErrorCode::http_status, status));
    }
    // A 101 answer that still failed Beast's checks of the upgrade reply.
    if (status == 101) co_return util::fail("websocket: bad handshake");
    // No answer at all: the transport error is mapped like any other.
    co_return std::unexpected(wsError(ec, {}));
  }
  // Copied into owned strings, since the response is local to this function.
  for (const auto& f : res) {
    impl->responseHeaders.emplace_back(std::string(f.name_string()), std::string(f.value()));
  }
  co_return impl;
}

WebSocket::WebSocket(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Posts the close; the posted handler holds its own Impl pointer, so it runs even after this
// object is gone.
WebSocket::~WebSocket() {
  close();
}

asio::awaitable<util::Result<std::shared_ptr<WebSocket>>> WebSocket::dial(const util::Context& ctx,
                                                                          std::string url,
                                                                          Headers headers) {
  return dial(ctx, std::move(url), std::move(headers), DialOptions{});
}

asio::awaitable<util::Result<std::shared_ptr<WebSocket>>> WebSocket::dial(const util::Context& ctx,
                                                                          std::string url,
                                                                          Headers headers,
                                                                          DialOptions opts) {
  auto ex = co_await asio::this_coro::executor;
  // Each connection gets its own strand over the base executor, so its operations run one at a
  // time whichever executor the caller uses.
  Strand strand = asio::make_strand(baseExecutor(ex));
  // Placeholder, overwritten by either branch below.
  util::Result<std::shared_ptr<Impl>> impl = util::fail("websocket: dial failed");
  try {
    // doDial runs on the new strand; this coroutine resumes on its own executor once doDial ends.
    impl = co_await asio::co_spawn(
        strand, Impl::doDial(strand, ctx, std::move(url), std::move(headers), std::move(opts)),
        asio::use_awaitable);
  } catch (const std::exception& e) {
    // Beast throws on what it cannot represent (a request target of 64 KiB or more, say); that
    // is one more dial error for the caller's retry loop, not the end of the task.
    impl = util::fail(fmt::format("websocket: {}", e.what()));
  }
  if (!impl) co_return std::unexpected(impl.error());
  // The constructor is private, hence new instead of make_shared.
  co_return std::shared_ptr<WebSocket>(new WebSocket(std::move(*impl)));
}

asio::awaitable<util::Result<WsMessage>> WebSocket::read(
    const util::Context& ctx, std::optional<Clock::time_point> deadline) {
  // A local copy keeps the Impl alive for the spawned read even if this WebSocket is destroyed
  // meanwhile.
  auto impl = impl_;
  co_return co_await asio::co_spawn(impl->strand, Impl::doRead(impl, ctx, deadline),
                                    asio::use_awaitable);
}

asio::awaitable<util::Status> WebSocket::readLoop(const util::Context& ctx,
                                                  std::optional<Clock::duration> idleLimit,
                                                  MessageHandler onMessage) {
  auto impl = impl_;
  // onMessage is called from inside this coroutine, thus on the socket's strand.
  co_return co_await asio::co_spawn(impl->strand,
                                    Impl::doReadLoop(impl, ctx, idleLimit, std::move(onMessage)),
                                    asio::use_awaitable);
}

asio::awaitable<util::Status> WebSocket::writeText(std::string text,
                                                   std::optional<Clock::time_point> deadline) {
  auto impl = impl_;
  co_return co_await asio::co_spawn(
      impl->strand, Impl::doWrite(impl, Impl::WriteKind::text, std::move(text), deadline),
      asio::use_awaitable);
}

asio::awaitable<util::Status> WebSocket::ping(std::string payload,
                                              std::optional<Clock::time_point> deadline) {
  auto impl = impl_;
  co_return co_await asio::co_spawn(
      impl->strand, Impl::doWrite(impl, Impl::WriteKind::ping, std::move(payload), deadline),
      asio::use_awaitable);
}

void WebSocket::close() {
  // Posted so that closeNow runs on the strand with the other state changes; a pending read or
  // write then fails.
  asio::post(impl_->strand, [impl = impl_] { impl->closeNow(); });
}

// Read without the strand, since the list is complete before the WebSocket is handed out.
const Headers& WebSocket::responseHeaders() const {
  return impl_->responseHeaders;
}

}  // namespace net
