/*
 * Runs a simulated exchange behind HTTP and WebSocket endpoints. install routes the REST reads and
 * sendTx to the Exchange, the /sim/ control calls that inject faults or change state, and /stream
 * sessions that subscribe to channels. start launches a maker loop, which steps the books every
 * deltaMs and fans book and market-stats frames out to subscribers, and a sequencer loop, which
 * runs due exchange work every 5 ms. The exchange, the connection map, the silence deadline and
 * the pending sendTx fault are all touched under mu_, except the transaction signature check,
 * which runs unlocked. While silenced, frames are held per connection and flushed by the first
 * maker step after the silence ends.
 */
#include "sim.h"

#include <charconv>
#include <chrono>
#include <limits>

#include <fmt/format.h>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/parse_query.hpp>

#include "decimal.h"
#include "util/json.h"
#include "util/log.h"
#include "util/task.h"

namespace exchangesim {

namespace {

using util::json::Element;
using util::json::Writer;

constexpr int64_t kIdleLimitMs = 120'000;  // a client must send something this often

// Bounds of the control inputs. An hour of silence or delay is more than any run waits for;
// the exchange's error codes have five digits; a mid must fit a transaction's 32-bit price, as
// the configuration requires of the starting one.
constexpr int64_t kMaxControlMs = 3'600'000;
constexpr int64_t kMaxErrorCode = 99'999;
// Larger than any frame limit a reader should have, to show it holds.
constexpr int64_t kMaxRawFrameBytes = int64_t{32} << 20;
constexpr int64_t kMaxFaultCount = 1'000'000;
constexpr int64_t kMaxMidUnits = 4'000'000'000;

// Wall-clock milliseconds, the same epoch as token deadlines in seconds and the times the exchange
// records.
int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}
// Wall-clock microseconds, used as the time of each book step and snapshot.
int64_t nowUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Every REST answer carries a JSON content type, whatever its status.
net::ServerResponse json(int status, std::string body) {
  net::ServerResponse r;
  r.status = status;
  r.headers = {{"Content-Type", "application/json; charset=utf-8"}};
  r.body = std::move(body);
  return r;
}

// Turns an exchange Answer into a response, keeping its status and body unchanged.
net::ServerResponse answer(const Answer& a) {
  return json(a.status, a.body);
}

// Control-endpoint errors have their own shape, {"error": what}, distinct from the exchange's
// code/message bodies.
net::ServerResponse controlError(int status, std::string_view what) {
  Writer w;
  w.beginObject().field("error", what).endObject();
  return json(status, w.take());
}

// key=value pairs of a query text or an urlencoded form; false when it does not decode.
bool decodePairs(std::string_view text, Exchange::Query& out) {
  auto params = boost::urls::parse_query(text);
  if (!params) return false;
  boost::urls::encoding_opts opt;
  // Form encoding writes spaces as '+'. Because of the assignment below, a repeated key keeps its
  // last value.
  opt.space_as_plus = true;
  for (auto p : *params) out[p.key.decode(opt)] = p.value.decode(opt);
  return true;
}

// Random 128 bits laid out as a version-4 UUID. The third group is forced to start with '4', and
// the fourth gets its top two bits set to 10 by 0x8000 with a 0x3fff mask.
std::string uuid(std::mt19937_64& rng) {
  uint64_t a = rng(), b = rng();
  return fmt::format("{:08x}-{:04x}-4{:03x}-{:04x}-{:012x}", a >> 32, (a >> 16) & 0xffff, a & 0xfff,
                     0x8000 | (b >> 48 & 0x3fff), b & 0xffffffffffffULL);
}

// The stream's error frame, {"error":{"code":…,"message":…}}, used both for protocol errors and
// for the injected error-frame control.
std::string errorFrame(int code, std::string_view message) {
  Writer w;
  w.beginObject().key("error").beginObject().field("code", code).field("message", message);
  w.endObject().endObject();
  return w.take();
}

// An absent or null key succeeds and leaves out untouched. The call fails only when the key is
// present with a type util::json::read cannot take.
bool textMember(simdjson::dom::object obj, std::string_view key, std::string& out) {
  Element v;
  if (obj.at_key(key).get(v) || v.is_null()) return true;
  return util::json::read(v, out);
}

template <class I>
bool intMember(simdjson::dom::object obj, std::string_view key, std::optional<I>& out) {
  Element v;
  if (obj.at_key(key).get(v) || v.is_null()) return true;
  I x;
  if (!util::json::read(v, x)) return false;
  out = x;
  return true;
}

// The client's address without its port ("[::1]:5000" -> "[::1]").
std::string_view remoteIp(std::string_view remote) {
  // Cuts at the last ':', so bracketed IPv6 survives. Text with no colon comes back whole, since
  // rfind's npos keeps the full length.
  return remote.substr(0, remote.rfind(':'));
}

// The whole text must be a decimal int64. from_chars takes a leading '-' but not '+' or spaces,
// and empty text gives nothing.
std::optional<int64_t> number(std::string_view s) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// The account a transaction names, for the request budget; nothing when it does not parse
// (admission then refuses it properly).
std::optional<int64_t> txAccount(std::string_view txInfo) {
  auto root = util::json::parse(txInfo);
  simdjson::dom::object obj;
  std::optional<int64_t> account;
  if (!root || root->get_object().get(obj) || !intMember(obj, "AccountIndex", account))
    return std::nullopt;
  return account;
}

asio::awaitable<void> sleepMs(int64_t ms) {
  asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(ms));
  co_await t.async_wait(asio::use_awaitable);
}

}  // namespace

// The exchange gets a callback into publish so its events reach subscribers. publish takes no
// lock, so it must run only from code that already holds mu_.
Sim::Sim(SimConfig cfg)
    : ex_(std::move(cfg), [this](const std::string& c, const std::string& f) { publish(c, f); }),
      rng_(std::random_device{}()) {}

void Sim::install(net::Server& server) {
  server.handle("/api/v1/sendTx",
                [this](net::HttpRequest req) { return serveSendTx(std::move(req)); });
  // Each read route captures its name by value; serveRead dispatches on that name and answers
  // without suspending.
  for (std::string what : {"nextNonce", "apikeys", "account", "accountActiveOrders",
                           "accountInactiveOrders", "accountLimits"}) {
    server.handle("/api/v1/" + what,
                  [this, what](net::HttpRequest req) -> asio::awaitable<net::ServerResponse> {
                    co_return serveRead(req, what);
                  });
  }
  for (std::string what : {"drop-streams", "silence", "error-frame", "break-book-chain",
                           "sendtx-faults", "move-mid", "fill", "cancel", "raw-frame", "state"}) {
    server.handle("/sim/" + what,
                  [this, what](net::HttpRequest req) -> asio::awaitable<net::ServerResponse> {
                    co_return serveControl(req, what);
                  });
  }
  // Every accepted /stream socket runs its own session coroutine until the peer goes away or is
  // closed.
  server.handleWebSocket("/stream", nullptr, [this](std::shared_ptr<net::WsServerConn> ws) {
    return session(std::move(ws));
  });
}

void Sim::start(asio::any_io_executor ex) {
  // Both loops run until ctx_ is done.
  util::spawn(ex, makerLoop(), "exchangesim maker");
  util::spawn(ex, sequencerLoop(), "exchangesim sequencer");
}

// ---- Tasks ---------------------------------------------------------------------------------

asio::awaitable<void> Sim::makerLoop() {
  const int delta = ex_.config().deltaMs;
  // Frames per second of stats: with deltaMs 50 stats go out every 20 steps, about once a second;
  // with deltaMs above 1000 they go out every step.
  const int statsEvery = std::max(1, 1000 / delta);
  // Steps keep to their interval, the time a step takes included: a busy maker does not stretch
  // the book's delta rate (a step late runs at once, and missed ones are not made up).
  auto next = std::chrono::steady_clock::now();
  for (int64_t step = 0; !ctx_.done(); ++step) {
    next += std::chrono::milliseconds(delta);
    auto at = std::chrono::steady_clock::now();
    if (next < at) next = at;
    if (!co_await ctx_.sleep(next - at)) co_return;
    std::lock_guard lk(mu_);
    int64_t now = nowMs();
    // A silenced step does nothing at all, not even a book step, but the step counter still
    // advances and the missed steps are not made up.
    if (silenced(now)) continue;
    for (auto& [p, c] : conns_) {
      // Held frames are flushed before this step's frames, so each client still sees frames in the
      // order they were produced.
      for (auto& f : c->held) c->ws->send(std::move(f));
      c->held.clear();
    }
    for (const BookPayload& p : ex_.makerStep(nowUs())) {
      std::string channel = fmt::format("order_book:{}", p.market);
      if (onPublish_) onPublish_(channel);
      for (auto& [ptr, c] : conns_) {
        if (!c->subs.count(channel)) continue;
        // Every book frame raises the connection's offset by a random 1 to 3, so each client sees
        // its own climbing sequence with gaps, independent of other clients.
        c->offset += 1 + static_cast<int64_t>(rng_() % 3);
        c->ws->send(bookFrame(p, c->offset));
      }
    }
    // Per-market stats go to market_stats:<index>, and one combined frame goes to
    // market_stats:all.
    if (step % statsEvery == 0) {
      for (const auto& m : ex_.config().markets)
        publish(fmt::format("market_stats:{}", m.marketIndex),
                ex_.marketStatsFrame(m.marketIndex, false, now));
      publish("market_stats:all", ex_.marketStatsFrame(std::nullopt, false, now));
    }
  }
}

asio::awaitable<void> Sim::sequencerLoop() {
  while (co_await ctx_.sleep(std::chrono::milliseconds(5))) {
    std::lock_guard lk(mu_);
    // Runs whatever exchange work has come due by now, every 5 ms, until ctx_ is cancelled.
    ex_.runDue(nowMs());
  }
}

// ---- Stream --------------------------------------------------------------------------------

void Sim::deliver(Conn& conn, std::string frame) {
  // Checked per frame, so frames sent while silenced pile up in held until the maker loop flushes
  // them.
  if (silenced(nowMs()))
    conn.held.push_back(std::move(frame));
  else
    conn.ws->send(std::move(frame));
}

void Sim::publish(const std::string& channel, const std::string& frame) {
  if (onPublish_) onPublish_(channel);
  for (auto& [p, c] : conns_)
    if (c->subs.count(channel)) deliver(*c, frame);
}

// Registers the connection under the lock before any read, so publish can reach it at once. The
// connected frame goes through deliver and is held if the simulator is silenced. The keepalive
// task runs on a child context that is cancelled when the read loop ends; the connection is then
// removed from conns_, while the task's own shared_ptr keeps Conn alive until it stops.
asio::awaitable<void> Sim::session(std::shared_ptr<net::WsServerConn> ws) {
  auto ctx = ctx_.withCancel();
  auto conn = std::make_shared<Conn>();
  conn->ws = ws;
  {
    std::lock_guard lk(mu_);
    // Starting offsets are random in 100000 to 5099999, so different connections do not share a
    // sequence.
    conn->offset = 100'000 + static_cast<int64_t>(rng_() % 5'000'000);
    conn->lastHeardMs = nowMs();
    conns_[conn.get()] = conn;
    Writer w;
    w.beginObject().field("session_id", uuid(rng_)).field("type", "connected").endObject();
    deliver(*conn, w.take());
  }
  util::spawn(co_await asio::this_coro::executor, keepAlive(conn, ctx), "exchangesim keepalive");
  while (true) {
    auto msg = co_await ws->read(ctx);
    if (!msg) break;
    std::lock_guard lk(mu_);
    conn->lastHeardMs = nowMs();
    handleFrame(*conn, msg->data);
  }
  ctx.cancel();
  std::lock_guard lk(mu_);
  conns_.erase(conn.get());
}

// On each tick, an unanswered earlier ping or more than 120 s without any frame from the client
// closes the socket with 1008. Otherwise a new ping is sent. With pingS 30, a ping unanswered at
// 30 s closes the socket at the 60 s tick. While silenced, these checks are skipped so silence
// does not cost the client its connection.
asio::awaitable<void> Sim::keepAlive(std::shared_ptr<Conn> conn, util::Context ctx) {
  const auto every = std::chrono::seconds(ex_.config().pingS);
  while (co_await ctx.sleep(every)) {
    std::lock_guard lk(mu_);
    int64_t now = nowMs();
    if (silenced(now)) continue;
    if (conn->awaitingPong) {
      conn->ws->closeWithFrame(1008, "no pong");
      co_return;
    }
    if (now - conn->lastHeardMs > kIdleLimitMs) {
      conn->ws->closeWithFrame(1008, "idle");
      co_return;
    }
    conn->awaitingPong = true;
    conn->ws->send(R"({"type":"ping"})");
  }
}

// type, channel and auth are each optional text; a missing key reads as empty, and a non-text
// value gives "Invalid JSON". Pings are answered at once and pongs clear the pending-ping flag.
void Sim::handleFrame(Conn& conn, std::string_view text) {
  auto root = util::json::parse(text);
  simdjson::dom::object frame;
  if (!root || root->get_object().get(frame))
    return deliver(conn, errorFrame(30000, "Invalid JSON"));
  std::string type, channel, auth;
  if (!textMember(frame, "type", type) || !textMember(frame, "channel", channel) ||
      !textMember(frame, "auth", auth))
    return deliver(conn, errorFrame(30000, "Invalid JSON"));
  if (type == "ping") return deliver(conn, R"({"type":"pong"})");
  if (type == "pong") {
    conn.awaitingPong = false;
    return;
  }
  if (type == "subscribe") return subscribe(conn, channel, auth);
  if (type == "unsubscribe") {
    std::string inbound = channel;
    // Subscriptions are stored as kind:id, so "order_book/1" and "order_book:1" both unsubscribe
    // order_book:1.
    for (char& c : inbound)
      if (c == '/') c = ':';
    if (!conn.subs.erase(inbound))
      return deliver(conn, errorFrame(30002, "Not Subscribed to : " + inbound));
    return deliver(conn, fmt::format(R"({{"type": "unsubscribed", "channel": "{}"}})", inbound));
  }
  deliver(conn, errorFrame(30000, "Invalid Type: " + type));
}

// Splits "kind/id" and stores it as "kind:id"; a channel with no '/' gets an empty id, which fails
// the number test. Market channels need a known market, except market_stats/all. Account channels
// need a known account, and only account_all_orders requires auth, but auth given for any account
// channel must verify. The subscription is recorded before its snapshot is delivered.
void Sim::subscribe(Conn& conn, const std::string& channel, const std::string& auth) {
  size_t slash = channel.find('/');
  std::string kind = channel.substr(0, slash);
  std::string id = slash == std::string::npos ? "" : channel.substr(slash + 1);
  std::string inbound = kind + ":" + id;
  auto number = [](const std::string& s) -> std::optional<int64_t> {
    // At most 18 digits and nothing else, so stoll cannot overflow or throw.
    if (s.empty() || s.size() > 18 || s.find_first_not_of("0123456789") != std::string::npos)
      return std::nullopt;
    return std::stoll(s);
  };
  auto n = number(id);
  int64_t now = nowMs();
  std::string snapshot;
  if (kind == "order_book" || kind == "trade" || kind == "market_stats") {
    bool all = kind == "market_stats" && id == "all";
    if (!all && (!n || !ex_.hasMarket(static_cast<int>(*n))))
      return deliver(conn, errorFrame(30005, "Invalid Channel:  (marketId)"));
    if (conn.subs.count(inbound))
      return deliver(conn, errorFrame(30003, "Already Subscribed to : " + inbound));
    if (kind == "order_book") {
      // A book snapshot takes the next step of the same per-connection offset sequence that live
      // book frames use.
      conn.offset += 1 + static_cast<int64_t>(rng_() % 3);
      snapshot = bookFrame(ex_.bookSnapshot(static_cast<int>(*n), nowUs()), conn.offset);
    } else if (kind == "trade") {
      snapshot = ex_.tradeSnapshot(static_cast<int>(*n));
    } else {
      snapshot = ex_.marketStatsFrame(all ? std::nullopt : std::optional<int>(static_cast<int>(*n)),
                                      true, now);
    }
  } else if (kind == "account_all" || kind == "account_all_orders" || kind == "user_stats") {
    if (!n || !ex_.hasAccount(*n))
      return deliver(conn, errorFrame(30005, "Invalid Channel:  (accountId)"));
    if (conn.subs.count(inbound))
      return deliver(conn, errorFrame(30003, "Already Subscribed to : " + inbound));
    if (auth.empty() && kind == "account_all_orders")
      return deliver(conn, errorFrame(20001, "invalid param : auth field is required: " + inbound));
    if (!auth.empty()) {
      if (auto bad = ex_.checkToken(auth, *n, now))
        return deliver(conn, errorFrame(bad->code, bad->message + ": " + inbound));
    }
    if (kind == "account_all")
      snapshot = ex_.accountAllSnapshot(*n, now);
    else if (kind == "account_all_orders")
      snapshot = ex_.accountOrdersSnapshot(*n, now);
    else
      snapshot = ex_.userStatsFrame(*n, true, now);
  } else {
    return deliver(conn, errorFrame(30005, "Invalid Channel: " + channel));
  }
  conn.subs.insert(inbound);
  deliver(conn, std::move(snapshot));
}

// ---- REST ----------------------------------------------------------------------------------

asio::awaitable<net::ServerResponse> Sim::serveSendTx(net::HttpRequest req) {
  // In order: the received hook, the method check, form decoding, the throttle under lock, then
  // taking one charge of the pending fault. Each request that passes the throttle uses up one
  // charge, so a count of 3 affects the next three such requests.
  if (onReceived_) onReceived_();
  if (req.method != "POST") co_return json(405, R"({"code":20001,"message":"use POST"})");
  Exchange::Query form;
  if (!decodePairs(req.body, form))
    co_return answer(Answer{400, R"({"code":20001,"message":"invalid param : form"})"});
  Fault f;
  Answer a;
  {
    std::lock_guard lk(mu_);
    if (auto busy =
            ex_.throttle("sendTx", txAccount(form["tx_info"]), remoteIp(req.remote), nowMs()))
      co_return answer(*busy);
    if (fault_.count > 0) {
      f = fault_;
      --fault_.count;
    }
  }
  // Only the none, delay and close faults check and admit the transaction. html503, not-json and
  // reject answer without it being taken.
  if (f.kind == TxFault::none || f.kind == TxFault::delay || f.kind == TxFault::close) {
    // The signature check, the costly part, runs outside the lock.
    Exchange::Checked checked;
    if (auto bad = ex_.check(form["tx_type"], form["tx_info"], checked)) {
      a = *bad;
    } else {
      std::lock_guard lk(mu_);
      a = ex_.admit(std::move(checked), nowMs());
    }
    if (a.status == 200 && onAdmission_) onAdmission_();
  }
  switch (f.kind) {
    case TxFault::html503: {
      net::ServerResponse r;
      r.status = 503;
      r.headers = {{"Content-Type", "text/html"}};
      r.body =
          "<html>\r\n<head><title>503 Service Temporarily Unavailable</title></head>\r\n<body>\r\n"
          "<center><h1>503 Service Temporarily Unavailable</h1></center>\r\n</body>\r\n</html>\r\n";
      co_return r;
    }
    case TxFault::notJson: {
      net::ServerResponse r;
      r.status = 200;
      r.body = "upstream connect error or disconnect/reset before headers";
      co_return r;
    }
    case TxFault::reject: {
      Writer w;
      w.beginObject().field("code", f.code).field("message", f.message).endObject();
      co_return json(f.status, w.take());
    }
    case TxFault::delay:
      // The transaction is already admitted here; only its answer is delayed.
      co_await sleepMs(f.delayMs);
      break;
    case TxFault::close: {
      // The transaction was taken; no answer ever comes.
      net::ServerResponse r;
      r.drop = true;
      co_return r;
    }
    default:
      break;
  }
  co_return answer(a);
}

net::ServerResponse Sim::serveRead(const net::HttpRequest& req, const std::string& what) {
  Exchange::Query q;
  // Query parameters are copied without percent-decoding, unlike the sendTx form.
  auto target = boost::urls::parse_origin_form(req.target);
  if (!target) return answer(Answer{400, R"({"code":20001,"message":"invalid param"})"});
  for (auto p : target->params()) q[std::string(p.key)] = std::string(p.value);
  std::string token = req.header("Authorization");
  // The Authorization header wins; the auth query parameter is used only when the header is empty.
  if (token.empty() && q.count("auth")) token = q["auth"];
  std::lock_guard lk(mu_);
  int64_t now = nowMs();
  auto param = [&q](const std::string& k) { return q.count(k) ? q.at(k) : std::string(); };
  std::optional<int64_t> account = number(param("account_index"));
  // Throttling counts the named account, which for an account lookup by index is in value rather
  // than account_index.
  if (what == "account" && param("by") == "index") account = number(param("value"));
  if (auto busy = ex_.throttle(what, account, remoteIp(req.remote), now)) return answer(*busy);
  if (what == "nextNonce") return answer(ex_.nextNonce(q));
  if (what == "apikeys") return answer(ex_.apiKeys(q));
  if (what == "account") return answer(ex_.account(q, now));
  if (what == "accountActiveOrders") return answer(ex_.activeOrders(q, token, now));
  if (what == "accountInactiveOrders") return answer(ex_.inactiveOrders(q, token, now));
  // Every route installed but not matched above is accountLimits.
  return answer(ex_.accountLimits(q, token, now));
}

// ---- Control -------------------------------------------------------------------------------

net::ServerResponse Sim::serveControl(const net::HttpRequest& req, const std::string& what) {
  std::lock_guard lk(mu_);
  int64_t now = nowMs();
  // state answers for any method; every other control needs POST, and an empty body counts as {}.
  if (what == "state") return json(200, ex_.dumpState(now));
  if (req.method != "POST") return controlError(405, "use POST");
  simdjson::dom::object obj;
  std::string body = req.body.empty() ? "{}" : req.body;
  auto root = util::json::parse(body);
  if (!root || root->get_object().get(obj)) return controlError(400, "body must be a JSON object");
  auto bad = [](std::string_view k) { return controlError(400, fmt::format("{}: wrong type", k)); };
  // An absent value is within range: each endpoint has its default.
  auto within = [](const std::optional<int64_t>& v, int64_t lo, int64_t hi) {
    return !v || (*v >= lo && *v <= hi);
  };
  auto outOfRange = [](std::string_view k, int64_t lo, int64_t hi) {
    return controlError(400, fmt::format("{}: {} to {}", k, lo, hi));
  };
  // Checked before narrowing, so that a huge index cannot wrap around to a market that exists.
  auto knownMarket = [this](const std::optional<int64_t>& m) {
    return m && *m >= 0 && *m <= std::numeric_limits<int>::max() &&
           ex_.hasMarket(static_cast<int>(*m));
  };
  if (what == "drop-streams") {
    int64_t n = static_cast<int64_t>(conns_.size());
    // Closes every stream; each session then ends its read loop and removes itself from conns_.
    for (auto& [p, c] : conns_) c->ws->close();
    util::logf("exchangesim: dropped {} stream connections", n);
    Writer w;
    w.beginObject().field("dropped", n).endObject();
    return json(200, w.take());
  }
  if (what == "silence") {
    std::optional<int64_t> ms;
    if (!intMember(obj, "ms", ms) || !ms || *ms < 0) return controlError(400, "ms: required, >= 0");
    if (*ms > kMaxControlMs) return controlError(400, fmt::format("ms: at most {}", kMaxControlMs));
    // A later call replaces the deadline, and ms 0 ends any silence at once.
    silenceUntilMs_ = now + *ms;
    return json(200, R"({"ok":true})");
  }
  if (what == "error-frame") {
    std::optional<int64_t> code;
    std::string message;
    if (!intMember(obj, "code", code) || !textMember(obj, "message", message)) return bad("code");
    if (!within(code, 0, kMaxErrorCode)) return outOfRange("code", 0, kMaxErrorCode);
    // The code defaults to 29500 and the message to "internal server error"; the frame goes to
    // every connection, subscribed or not.
    std::string f = errorFrame(static_cast<int>(code.value_or(29500)),
                               message.empty() ? "internal server error" : message);
    for (auto& [p, c] : conns_) deliver(*c, f);
    return json(200, R"({"ok":true})");
  }
  if (what == "raw-frame") {
    // Whatever a broken or hostile exchange might send: any text, padded with 'x' to `size`.
    std::string text;
    std::optional<int64_t> size;
    if (!textMember(obj, "text", text) || !intMember(obj, "size", size)) return bad("raw-frame");
    if (!within(size, 0, kMaxRawFrameBytes)) return outOfRange("size", 0, kMaxRawFrameBytes);
    // Pads text "ab" with size 5 to "abxxx". A size not above the text's length leaves the text as
    // it is.
    if (size && *size > static_cast<int64_t>(text.size())) text.append(*size - text.size(), 'x');
    for (auto& [p, c] : conns_) deliver(*c, text);
    return json(200, R"({"ok":true})");
  }
  std::optional<int64_t> market;
  // From here on every control may name a market. A wrong type is refused here, and each endpoint
  // decides whether the market is required.
  if (!intMember(obj, "market_index", market)) return bad("market_index");
  if (what == "break-book-chain") {
    if (!knownMarket(market)) return controlError(400, "unknown market_index");
    ex_.breakChain(static_cast<int>(*market));
    return json(200, R"({"ok":true})");
  }
  if (what == "move-mid") {
    std::string mid;
    if (!textMember(obj, "mid_price", mid)) return bad("mid_price");
    if (!knownMarket(market)) return controlError(400, "unknown market_index");
    int pd = 0;
    for (const auto& m : ex_.config().markets)
      if (m.marketIndex == *market) pd = m.priceDecimals;
    // The mid is read in the market's price decimals; values above kMaxMidUnits, unparsable text,
    // or a refusal by moveMid all give 400.
    auto v = parseScaled(mid, pd);
    if (v && *v > kMaxMidUnits)
      return controlError(400, fmt::format("mid_price: at most {} price units", kMaxMidUnits));
    if (!v || !ex_.moveMid(static_cast<int>(*market), *v))
      return controlError(400, "mid_price: a positive decimal text in the market's decimals");
    return json(200, R"({"ok":true})");
  }
  if (what == "fill") {
    std::optional<int64_t> account, orderIndex, clientIndex;
    std::string size;
    if (!intMember(obj, "account_index", account) || !intMember(obj, "order_index", orderIndex) ||
        !intMember(obj, "client_order_index", clientIndex) || !textMember(obj, "size", size))
      return bad("fill");
    if (!account || (!orderIndex && !clientIndex))
      return controlError(400, "account_index and order_index or client_order_index required");
    for (auto [k, v] : {std::pair{"account_index", account}, std::pair{"order_index", orderIndex},
                        std::pair{"client_order_index", clientIndex}}) {
      if (!within(v, 0, std::numeric_limits<int64_t>::max()))
        return controlError(400, fmt::format("{}: >= 0", k));
    }
    if (market && !knownMarket(market)) return controlError(400, "unknown market_index");
    int64_t units = 0;
    // An empty size leaves units at 0 for fillOrder; a given size must parse to a positive value
    // in the chosen size decimals.
    if (!size.empty()) {
      // Sizes are read in the decimals of the order's market; try each market's scale.
      int sd = -1;
      for (const auto& m : ex_.config().markets)
        if (!market || m.marketIndex == *market) sd = m.sizeDecimals;
      auto v = sd < 0 ? std::nullopt : parseScaled(size, sd);
      if (!v || *v <= 0) return controlError(400, "size: a positive decimal (give market_index)");
      units = *v;
    }
    std::string err = ex_.fillOrder(*account, orderIndex, clientIndex, units, now);
    if (!err.empty()) return controlError(404, err);
    return json(200, R"({"ok":true})");
  }
  if (what == "cancel") {
    std::optional<int64_t> account, orderIndex, clientIndex;
    std::string status;
    if (!intMember(obj, "account_index", account) || !intMember(obj, "order_index", orderIndex) ||
        !intMember(obj, "client_order_index", clientIndex) || !textMember(obj, "status", status))
      return bad("cancel");
    if (!account || (!orderIndex && !clientIndex))
      return controlError(400, "account_index and order_index or client_order_index required");
    if (status.empty()) status = "canceled";
    // Any status that begins with "canceled" is accepted; an absent one becomes "canceled".
    if (!status.starts_with("canceled"))
      return controlError(400, "status: one of the exchange's canceled statuses");
    std::string err = ex_.cancelOrder(*account, orderIndex, clientIndex, std::move(status), now);
    if (!err.empty()) return controlError(404, err);
    return json(200, R"({"ok":true})");
  }
  // sendtx-faults
  std::string kind, message;
  std::optional<int64_t> count, code, status, delay;
  if (!textMember(obj, "kind", kind) || !textMember(obj, "message", message) ||
      !intMember(obj, "count", count) || !intMember(obj, "code", code) ||
      !intMember(obj, "status", status) || !intMember(obj, "delay_ms", delay))
    return bad("sendtx-faults");
  // The new fault replaces the pending one entirely, including any charges left. A count of 0
  // stores a fault that serveSendTx never takes, since it only takes faults with count above 0.
  Fault f;
  if (kind == "html503")
    f.kind = TxFault::html503;
  else if (kind == "not-json")
    f.kind = TxFault::notJson;
  else if (kind == "reject")
    f.kind = TxFault::reject;
  else if (kind == "delay")
    f.kind = TxFault::delay;
  else if (kind == "close")
    f.kind = TxFault::close;
  else if (kind == "none")
    f.kind = TxFault::none;
  else
    return controlError(400, "kind: html503, not-json, reject, delay, close or none");
  if (!within(count, 0, kMaxFaultCount)) return outOfRange("count", 0, kMaxFaultCount);
  if (!within(code, 0, kMaxErrorCode)) return outOfRange("code", 0, kMaxErrorCode);
  if (!within(delay, 0, kMaxControlMs)) return outOfRange("delay_ms", 0, kMaxControlMs);
  // The status of a final answer that carries the reject's JSON body: no 1xx (interim answers),
  // no 204 or 304 (never a body). 200 is a reject the exchange really sends.
  if (!within(status, 200, 599) || status == 204 || status == 304)
    return controlError(400, "status: 200 to 599, not 204 or 304");
  // Defaults: one charge, code 21104, HTTP 400, message "invalid nonce", and a 1000 ms delay.
  f.count = static_cast<int>(count.value_or(1));
  f.code = static_cast<int>(code.value_or(21104));
  f.status = static_cast<int>(status.value_or(400));
  f.message = message.empty() ? "invalid nonce" : message;
  f.delayMs = static_cast<int>(delay.value_or(1000));
  fault_ = f;
  return json(200, R"({"ok":true})");
}

}  // namespace exchangesim
