#include "net/server/server.h"

#include <algorithm>
#include <array>
#include <deque>
#include <map>
#include <mutex>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "net/detail/stream.h"
#include "net/detail/ws_common.h"
#include "util/log.h"

namespace net {

using namespace detail;
namespace http = beast::http;
namespace websocket = beast::websocket;
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

std::string HttpRequest::path() const {
  return target.substr(0, target.find('?'));
}

namespace {

constexpr size_t kMaxQueuedBytes = size_t{64} << 20;
// An HTTP connection's read buffer never grows past this. Beast's fields throw (from inside a
// read, where nothing can catch it) on a field value of 65,534 bytes or more; bounding the
// buffer bounds header and trailer fields below that, and keeps an idle connection small.
constexpr size_t kReadBufferMax = size_t{64} << 10;
// The first read of a request that follows another.
constexpr size_t kFirstReadSize = 4096;
// After an error answer the rest of the request is read and dropped for a while, so that
// closing with unread data (a reset) does not destroy the answer before the client reads it.
constexpr auto kLingerTime = std::chrono::seconds(1);
constexpr size_t kLingerBytes = size_t{1} << 20;

void logFailure(std::string_view what, std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    util::logf("net: {} failed: {}", what, ex.what());
  } catch (...) {
    util::logf("net: {} failed", what);
  }
}

class WsServerConnImpl : public WsServerConn,
                         public std::enable_shared_from_this<WsServerConnImpl> {
 public:
  WsServerConnImpl(Strand st, AnyStream s, HttpRequest req)
      : WsServerConn(std::move(req)), strand(std::move(st)), ws(std::move(s)) {
    ws.read_message_max(kDefaultMaxMessageSize);
    ws.auto_fragment(false);
    ws.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::ping) ++pings_;
      if (kind == websocket::frame_type::pong) ++pongs_;
    });
  }

  bool send(std::string data, bool binary) override {
    return enqueue(Out{Out::Kind::data, std::move(data), binary, 0});
  }
  bool sendPing(std::string payload) override {
    if (payload.size() > 125) return false;
    return enqueue(Out{Out::Kind::ping, std::move(payload), false, 0});
  }
  void closeWithFrame(uint16_t code, std::string reason) override {
    enqueue(Out{Out::Kind::close, std::move(reason), false, code});
  }

  asio::awaitable<util::Result<WsMessage>> read(const util::Context& ctx) override {
    auto self = shared_from_this();
    co_return co_await asio::co_spawn(strand, doRead(self, ctx), asio::use_awaitable);
  }

  void close() override {
    asio::post(strand, [self = shared_from_this()] { self->closeNow(); });
  }
  bool closed() const override { return closed_; }
  uint64_t pingsReceived() const override { return pings_; }
  uint64_t pongsReceived() const override { return pongs_; }

  // Drops the connection once the queued messages are out. Posted, so that it comes after the
  // send() calls made before it.
  void closeWhenFlushed() {
    asio::post(strand, [self = shared_from_this()] {
      if (self->writing_) {
        self->closeAfterFlush_ = true;
      } else {
        self->closeNow();
      }
    });
  }

  // On the strand.
  void closeNow() {
    if (closed_.exchange(true)) return;
    ws.next_layer().close();
  }

  Strand strand;
  websocket::stream<AnyStream> ws;

 private:
  struct Out {
    enum class Kind { data, ping, close } kind = Kind::data;
    std::string payload;
    bool binary = false;
    uint16_t code = 0;
  };

  bool enqueue(Out o) {
    if (closed_) return false;
    // Dispatched rather than posted: called on a thread of the io_context while the strand is
    // free, the message goes out at once from the caller's thread instead of waking another
    // thread to write it. Otherwise it queues on the strand behind what came before.
    asio::dispatch(strand, [self = shared_from_this(), o = std::move(o)]() mutable {
      if (self->closed_) return;
      self->queued_ += o.payload.size();
      if (self->queued_ > kMaxQueuedBytes) {
        // A client that does not read must not make the server hold unbounded data.
        self->closeNow();
        return;
      }
      self->outq_.push_back(std::move(o));
      if (!self->writing_) {
        self->writing_ = true;
        self->writeNext();
      }
    });
    return true;
  }

  // On the strand: writes the queued messages one by one, each started from the completion of
  // the one before, until the queue is empty or the connection closed.
  void writeNext() {
    if (outq_.empty() || closed_) {
      writing_ = false;
      if (closeAfterFlush_) closeNow();
      return;
    }
    current_ = std::move(outq_.front());
    outq_.pop_front();
    queued_ -= current_.payload.size();
    // Completions run on the stream's executor, which is the strand.
    auto next = [self = shared_from_this()](error_code ec) {
      if (ec) self->closeNow();
      self->writeNext();
    };
    switch (current_.kind) {
      case Out::Kind::data:
        ws.text(!current_.binary);
        ws.async_write(asio::buffer(current_.payload), [next](error_code ec, size_t) { next(ec); });
        break;
      case Out::Kind::ping:
        ws.async_ping(websocket::ping_data(current_.payload.data(), current_.payload.size()), next);
        break;
      case Out::Kind::close: {
        // The close handshake gets a moment; a peer that never answers is dropped anyway.
        auto limit = std::make_shared<asio::steady_timer>(strand, std::chrono::seconds(1));
        limit->async_wait([self = shared_from_this()](error_code e) {
          if (!e) self->closeNow();
        });
        websocket::close_reason reason(current_.code);
        reason.reason.assign(current_.payload.data(),
                             std::min<size_t>(current_.payload.size(), 123));
        ws.async_close(reason, [self = shared_from_this(), next, limit](error_code ec) {
          limit->cancel();
          self->closeNow();
          next(ec);
        });
        break;
      }
    }
  }

  static asio::awaitable<util::Result<WsMessage>> doRead(std::shared_ptr<WsServerConnImpl> self,
                                                         util::Context ctx) {
    if (self->closed_) co_return std::unexpected(closedError());
    auto abort = std::make_shared<Abort>();
    AbortWiring wiring(ctx, self->strand, abort);
    beast::flat_buffer buf;
    error_code ec;
    {
      AbortHook hook(*abort, [self] { self->closeNow(); });
      std::tie(ec, std::ignore) = co_await self->ws.async_read(buf, tuple_awaitable);
    }
    if (abort->why) co_return std::unexpected(*abort->why);
    if (ec) {
      util::Error e = self->closed_ ? closedError() : wsError(ec, self->ws.reason());
      self->closeNow();
      co_return std::unexpected(std::move(e));
    }
    co_return toMessage(self->ws.got_text(), buf);
  }

  std::atomic<bool> closed_{false};
  std::atomic<uint64_t> pings_{0}, pongs_{0};
  std::deque<Out> outq_;
  Out current_;  // being written; its payload must outlive the write
  size_t queued_ = 0;
  bool writing_ = false;
  bool closeAfterFlush_ = false;
};

class ChunkWriter : public BodyWriter {
 public:
  explicit ChunkWriter(AnyStream& s) : s_(s) {}
  asio::awaitable<util::Status> write(std::string chunk) override {
    if (failed_) co_return util::fail("write: client gone");
    if (chunk.empty()) co_return util::Status{};
    std::string head = fmt::format("{:x}\r\n", chunk.size());
    std::array<asio::const_buffer, 3> bufs{asio::buffer(head), asio::buffer(chunk),
                                           asio::buffer("\r\n", 2)};
    auto [ec, n] = co_await asio::async_write(s_, bufs, tuple_awaitable);
    if (ec) {
      failed_ = true;
      co_return util::failf("write: {}", ec.message());
    }
    co_return util::Status{};
  }
  bool failed() const { return failed_; }

 private:
  AnyStream& s_;
  bool failed_ = false;
};

// One accepted connection; `ws` is set once it has become a WebSocket.
//
// Its deadline moves with every request (header, body, idle, write), so the timer is lazy: one
// wait stays pending and a deadline moved later, or dropped, costs nothing until that wait ends;
// then it waits again for the rest, or acts. Only a deadline earlier than the pending wait
// restarts it. Re-arming the timer for each move would cancel and post a wait (waking another
// thread of the pool) and reset the process's timer several times per request.
struct ConnState : std::enable_shared_from_this<ConnState> {
  using Clock = std::chrono::steady_clock;

  ConnState(Strand st, tcp::socket sock)
      : strand(std::move(st)), stream(std::move(sock)), timer(strand) {}
  Strand strand;
  AnyStream stream;
  std::shared_ptr<WsServerConnImpl> ws;
  asio::steady_timer timer;

  void closeNow() {
    if (ws) {
      ws->closeNow();
    } else {
      stream.close();
    }
  }

  // On the strand: drops the connection after `d` unless disarmed or armed again before.
  void arm(std::chrono::milliseconds d) { setDeadline(Clock::now() + d, Due::close); }
  // On the strand, while a body is read: drops the connection at `idleAt` as arm() does, unless
  // `bodyDue` comes first; then the pending read is cut short and `bodyLate` set instead, so
  // that the request can still be answered.
  void armBody(Clock::time_point idleAt, Clock::time_point bodyDue) {
    if (bodyDue <= idleAt) {
      setDeadline(bodyDue, Due::bodyLate);
    } else {
      setDeadline(idleAt, Due::close);
    }
  }
  void disarm() { due_ = Due::nothing; }
  bool bodyLate = false;  // the body missed its deadline; the connection is answered and closed

 private:
  enum class Due { nothing, close, bodyLate };

  void setDeadline(Clock::time_point at, Due what) {
    deadline_ = at;
    due_ = what;
    if (!waiting_ || at < waitEnds_) wait(at);
  }

  void wait(Clock::time_point until) {
    uint64_t gen = ++waitGen_;
    waiting_ = true;
    waitEnds_ = until;
    timer.expires_at(until);  // a wait it replaces ends as cancelled, or is told apart by gen
    timer.async_wait([weak = weak_from_this(), gen](error_code ec) {
      auto self = weak.lock();
      if (ec || !self || self->waitGen_ != gen) return;
      self->waiting_ = false;
      self->expired();
    });
  }

  void expired() {
    if (due_ == Due::nothing) return;
    if (Clock::now() < deadline_) return wait(deadline_);
    Due what = std::exchange(due_, Due::nothing);
    if (what == Due::close) return closeNow();
    bodyLate = true;
    error_code ignored;
    stream.socket().cancel(ignored);
  }

  Due due_ = Due::nothing;
  Clock::time_point deadline_;
  bool waiting_ = false;  // a wait is pending, ending at waitEnds_
  Clock::time_point waitEnds_;
  uint64_t waitGen_ = 0;  // a wait that ended after a later one started does nothing
};

// The answer to a request that could not be read; 0 when there is nobody to answer (the
// client went away, or the connection was dropped for taking too long).
int refusalStatus(const error_code& ec) {
  if (ec.category() != beast::http::make_error_code(beast::http::error::bad_target).category()) {
    return 0;
  }
  switch (static_cast<beast::http::error>(ec.value())) {
    case beast::http::error::end_of_stream:
    case beast::http::error::partial_message:
      return 0;
    case beast::http::error::header_limit:
    case beast::http::error::buffer_overflow:
      return 431;
    case beast::http::error::body_limit:
      return 413;
    default:
      return 400;
  }
}

std::string_view refusalText(int status) {
  switch (status) {
    case 408:
      return "request timeout\n";
    case 413:
      return "request body too large\n";
    case 431:
      return "request header fields too large\n";
    default:
      return "bad request\n";
  }
}

}  // namespace

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  Impl(asio::any_io_executor e, std::shared_ptr<ssl::context> t, ServerOptions o)
      : ex(baseExecutor(e)), tls(std::move(t)), opts(o), acceptStrand(asio::make_strand(ex)) {
    opts.maxHeaderBytes = std::clamp<size_t>(opts.maxHeaderBytes, 256, kReadBufferMax);
    opts.minBodyRate = std::max<size_t>(opts.minBodyRate, 1);
  }

  asio::any_io_executor ex;
  std::shared_ptr<ssl::context> tls;
  ServerOptions opts;
  std::map<std::string, HttpHandler> routes;
  struct WsRoute {
    WsAcceptHook accept;
    WsSession session;
  };
  std::map<std::string, WsRoute> wsRoutes;
  HttpHandler notFound;

  Strand acceptStrand;
  std::optional<tcp::acceptor> acceptor;
  std::atomic<uint16_t> port{0};
  std::atomic<uint64_t> accepted{0};
  bool refusing = false;  // on acceptStrand: over the connection cap, said so once

  std::mutex mu;
  bool stopped = false;
  uint64_t nextID = 1;
  std::map<uint64_t, std::shared_ptr<ConnState>> conns;

  static asio::awaitable<void> acceptLoop(std::shared_ptr<Impl> self) {
    for (;;) {
      Strand st = asio::make_strand(self->ex);
      auto [ec, sock] = co_await self->acceptor->async_accept(st, tuple_awaitable);
      {
        std::lock_guard lk(self->mu);
        if (self->stopped) co_return;
      }
      if (ec) {
        if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) co_return;
        // Out of descriptors and the like: back off briefly instead of spinning.
        asio::steady_timer t(self->acceptStrand, std::chrono::milliseconds(50));
        co_await t.async_wait(tuple_awaitable);
        continue;
      }
      ++self->accepted;
      // Small writes (WebSocket frames, short answers) go out at once: with Nagle's algorithm a
      // frame written behind an unacknowledged one waits for the peer's delayed ACK (~40 ms).
      boost::system::error_code ignored;
      sock.set_option(asio::ip::tcp::no_delay(true), ignored);
      auto state = std::make_shared<ConnState>(st, std::move(sock));
      uint64_t id = 0;
      size_t open = 0;
      {
        std::lock_guard lk(self->mu);
        if (self->stopped) co_return;
        open = self->conns.size();
        if (open < self->opts.maxConnections) {
          id = self->nextID++;
          self->conns.emplace(id, state);
        }
      }
      if (id == 0) {
        // Crowded out: closing at once costs nothing, unlike reading a request to refuse it.
        state->closeNow();
        if (!self->refusing) {
          self->refusing = true;
          util::logf("net: {} connections open, closing new ones", open);
        }
        continue;
      }
      self->refusing = false;
      asio::co_spawn(st, serve(self, state, id),
                     [](std::exception_ptr e) { logFailure("server connection", e); });
    }
  }

  static asio::awaitable<void> serve(std::shared_ptr<Impl> self, std::shared_ptr<ConnState> state,
                                     uint64_t id) {
    error_code ignored;
    std::string remote = endpointText(state->stream.socket().remote_endpoint(ignored));
    // Whatever a handler, a session or Beast throws ends this connection only.
    std::exception_ptr failure;
    try {
      co_await serveConn(self, state, remote);
    } catch (...) {
      failure = std::current_exception();
    }
    logFailure("connection from " + remote, failure);
    state->disarm();
    // What a WebSocket session sent just before it returned still goes out.
    if (state->ws) {
      state->ws->closeWhenFlushed();
    } else {
      state->closeNow();
    }
    std::lock_guard lk(self->mu);
    self->conns.erase(id);
  }

  static asio::awaitable<void> serveConn(std::shared_ptr<Impl> self,
                                         std::shared_ptr<ConnState> state, std::string remote) {
    const ServerOptions& opts = self->opts;
    state->arm(opts.headerTimeout);
    if (self->tls) {
      state->stream.startTls(*self->tls);
      auto [ec] =
          co_await state->stream.tls()->async_handshake(ssl::stream_base::server, tuple_awaitable);
      if (ec) co_return;
    }
    beast::flat_buffer buf(kReadBufferMax);
    for (bool first = true;; first = false) {
      if (!first) {
        if (buf.size() == 0) {
          // Between requests a keep-alive client may take its time, but not for ever.
          state->arm(opts.idleTimeout);
          auto [ec, n] =
              co_await state->stream.async_read_some(buf.prepare(kFirstReadSize), tuple_awaitable);
          if (ec) co_return;
          buf.commit(n);
        }
        state->arm(opts.headerTimeout);
      }
      http::request_parser<http::string_body> parser;
      parser.body_limit(kDefaultMaxMessageSize);
      parser.header_limit(static_cast<uint32_t>(opts.maxHeaderBytes));
      auto [hec, hn] =
          co_await http::async_read_header(state->stream, buf, parser, tuple_awaitable);
      if (hec) {
        co_await refuse(self, state, refusalStatus(hec));
        co_return;
      }
      if (!parser.is_done()) {
        using Clock = std::chrono::steady_clock;
        const auto bodyStart = Clock::now();
        // curl and others wait for this before sending a larger body.
        if (iequals(parser.get()[http::field::expect], "100-continue")) {
          state->arm(opts.idleTimeout);
          auto [cec, cn] = co_await asio::async_write(
              state->stream, asio::buffer("HTTP/1.1 100 Continue\r\n\r\n", 25), tuple_awaitable);
          if (cec) co_return;
        }
        // A body may be large and slow, but must keep coming, and on average no slower than
        // the minimum rate.
        while (!parser.is_done()) {
          auto earned =
              std::chrono::milliseconds(parser.get().body().size() * 1000 / opts.minBodyRate);
          state->armBody(Clock::now() + opts.idleTimeout, bodyStart + opts.bodyTimeout + earned);
          auto [ec, n] =
              co_await http::async_read_some(state->stream, buf, parser, tuple_awaitable);
          if (state->bodyLate || ec) {
            co_await refuse(self, state, state->bodyLate ? 408 : refusalStatus(ec));
            co_return;
          }
        }
      }
      // The handler may take as long as it likes.
      state->disarm();
      auto& msg = parser.get();
      HttpRequest req;
      req.method = std::string(msg.method_string());
      req.target = std::string(msg.target());
      for (const auto& f : msg) {
        req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
      }
      req.body = std::move(msg.body());
      req.remote = remote;
      bool keepAlive = msg.keep_alive();

      if (websocket::is_upgrade(msg)) {
        co_await upgrade(self, state, std::move(req), parser.release());
        co_return;
      }

      HttpHandler handler;
      if (auto it = self->routes.find(req.path()); it != self->routes.end()) {
        handler = it->second;
      } else {
        handler = self->notFound;
      }
      ServerResponse res;
      if (handler) {
        std::exception_ptr failure;
        try {
          res = co_await handler(std::move(req));
        } catch (...) {
          failure = std::current_exception();
        }
        if (failure) {
          logFailure("http handler", failure);
          res = ServerResponse{500, {}, "internal server error\n", {}};
        }
      } else {
        res = ServerResponse{404, {}, "404 page not found\n", {}};
      }
      if (res.drop) co_return;  // serve() closes the socket behind us
      if (!co_await writeResponse(self, *state, res, keepAlive)) co_return;
      if (!keepAlive) co_return;
    }
  }

  // Answers a request that could not be read with `status` (0: there is nobody to answer) and
  // drops the connection.
  static asio::awaitable<void> refuse(std::shared_ptr<Impl> self, std::shared_ptr<ConnState> state,
                                      int status) {
    if (status == 0) co_return;
    ServerResponse res{status, {}, std::string(refusalText(status)), {}};
    if (!co_await writeResponse(self, *state, res, false)) co_return;
    error_code ignored;
    state->stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    state->arm(std::min<std::chrono::milliseconds>(self->opts.headerTimeout, kLingerTime));
    std::array<char, 16384> scratch;
    for (size_t drained = 0; drained < kLingerBytes;) {
      auto [rec, n] =
          co_await state->stream.async_read_some(asio::buffer(scratch), tuple_awaitable);
      if (rec) break;
      drained += n;
    }
  }

  // Fills in a response header; false when Beast cannot hold a field the handler set (a value
  // of 64 KiB or more), which the caller turns into a 500.
  template <class Message>
  static bool fillHeader(Message& m, const ServerResponse& res, bool keepAlive) {
    try {
      for (const auto& [k, v] : res.headers) m.insert(k, v);
      if (m.find(http::field::content_type) == m.end()) {
        m.set(http::field::content_type, "text/plain; charset=utf-8");
      }
      m.keep_alive(keepAlive);
      return true;
    } catch (const std::exception& e) {
      util::logf("net: response {} not sent: {}", res.status, e.what());
      return false;
    }
  }

  static asio::awaitable<bool> writeResponse(std::shared_ptr<Impl> self, ConnState& state,
                                             ServerResponse& res, bool keepAlive) {
    if (res.stream) {
      http::response<http::empty_body> head{static_cast<http::status>(res.status), 11};
      if (fillHeader(head, res, keepAlive)) {
        head.chunked(true);
        http::response_serializer<http::empty_body> sr(head);
        // A streamed body goes at the pace its writer sets.
        state.disarm();
        auto [ec, n] = co_await http::async_write_header(state.stream, sr, tuple_awaitable);
        if (ec) co_return false;
        ChunkWriter w(state.stream);
        co_await res.stream(w);
        if (w.failed()) co_return false;
        auto [lec, ln] =
            co_await asio::async_write(state.stream, asio::buffer("0\r\n\r\n", 5), tuple_awaitable);
        co_return !lec;
      }
      res = ServerResponse{500, {}, "internal server error\n", {}};
    }
    http::response<http::string_body> out{static_cast<http::status>(res.status), 11};
    if (!fillHeader(out, res, keepAlive)) {
      out = http::response<http::string_body>{http::status::internal_server_error, 11};
      fillHeader(out, ServerResponse{500, {}, {}, {}}, keepAlive);
      out.body() = "internal server error\n";
    } else {
      out.body() = std::move(res.body);
    }
    out.prepare_payload();
    state.arm(self->opts.idleTimeout);
    auto [ec, n] = co_await http::async_write(state.stream, out, tuple_awaitable);
    state.disarm();
    co_return !ec;
  }

  static asio::awaitable<void> upgrade(std::shared_ptr<Impl> self, std::shared_ptr<ConnState> state,
                                       HttpRequest req, http::request<http::string_body> msg) {
    auto it = self->wsRoutes.find(req.path());
    std::optional<ServerResponse> refusal;
    if (it == self->wsRoutes.end()) {
      refusal = ServerResponse{404, {}, "404 page not found\n", {}};
    } else if (it->second.accept) {
      refusal = it->second.accept(req);
    }
    if (refusal) {
      co_await writeResponse(self, *state, *refusal, false);
      co_return;
    }
    auto conn =
        std::make_shared<WsServerConnImpl>(state->strand, std::move(state->stream), std::move(req));
    state->ws = conn;
    {
      std::lock_guard lk(self->mu);
      if (self->stopped) co_return;
    }
    state->arm(self->opts.idleTimeout);
    auto [ec] = co_await conn->ws.async_accept(msg, tuple_awaitable);
    if (ec) co_return;
    // A WebSocket lives as long as its session; the session watches it with pings.
    state->disarm();
    std::exception_ptr failure;
    try {
      co_await it->second.session(conn);
    } catch (...) {
      failure = std::current_exception();
    }
    logFailure("websocket session", failure);
  }
};

Server::Server(asio::any_io_executor ex, std::shared_ptr<ssl::context> tls, ServerOptions options)
    : impl_(std::make_shared<Impl>(std::move(ex), std::move(tls), options)) {}

Server::~Server() {
  stop();
}

void Server::handle(std::string path, HttpHandler handler) {
  impl_->routes[std::move(path)] = std::move(handler);
}

void Server::handleWebSocket(std::string path, WsAcceptHook accept, WsSession session) {
  impl_->wsRoutes[std::move(path)] = Impl::WsRoute{std::move(accept), std::move(session)};
}

void Server::handleNotFound(HttpHandler handler) {
  impl_->notFound = std::move(handler);
}

util::Status Server::listen(const std::string& host, uint16_t port) {
  error_code ec;
  auto addr = asio::ip::make_address(host == "localhost" ? "127.0.0.1" : host, ec);
  if (ec) return util::failf("listen tcp {}:{}: bad address", host, port);
  tcp::endpoint ep(addr, port);
  auto& acc = impl_->acceptor.emplace(impl_->acceptStrand);
  acc.open(ep.protocol(), ec);
  if (!ec) acc.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acc.bind(ep, ec);
  if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    impl_->acceptor.reset();
    return util::failf("listen tcp {}: {}", endpointText(ep), ec.message());
  }
  impl_->port = acc.local_endpoint().port();
  asio::co_spawn(impl_->acceptStrand, Impl::acceptLoop(impl_),
                 [](std::exception_ptr e) { logFailure("accept loop", e); });
  return {};
}

uint16_t Server::port() const {
  return impl_->port;
}

uint64_t Server::acceptedConnections() const {
  return impl_->accepted;
}

size_t Server::openConnections() const {
  std::lock_guard lk(impl_->mu);
  return impl_->conns.size();
}

void Server::stop() {
  std::map<uint64_t, std::shared_ptr<ConnState>> conns;
  {
    std::lock_guard lk(impl_->mu);
    if (impl_->stopped) return;
    impl_->stopped = true;
    conns.swap(impl_->conns);
  }
  asio::post(impl_->acceptStrand, [impl = impl_] {
    if (impl->acceptor) {
      error_code ec;
      impl->acceptor->close(ec);
    }
  });
  for (auto& [id, c] : conns) {
    asio::post(c->strand, [conn = c] { conn->closeNow(); });
  }
}

}  // namespace net
