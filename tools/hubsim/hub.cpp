#include "hub.h"

#include <chrono>
#include <fstream>
#include <sstream>

#include <boost/asio/this_coro.hpp>
#include <boost/url/parse.hpp>

#include "hub/wire.h"
#include "topics.h"
#include "util/format.h"
#include "util/log.h"
#include "util/task.h"

namespace hubsim {

namespace {

// Source name stamped on envelopes the hub creates itself: control replies and route change
// notices.
constexpr std::string_view kSource = "hubsim";
// Once a connection holds this many distinct patterns, a further new sub is answered with an error
// and not added.
constexpr size_t kMaxPatternsPerConn = 1024;
// Replay limit used when a request gives none, gives null, or gives a value of zero or less.
constexpr int64_t kDefaultReplayLimit = 100;
// A peer that neither answers pings nor sends anything for this many rounds is gone; dropping
// it frees its service name for the next connection.
constexpr auto kPingEvery = std::chrono::seconds(20);
// With 20-second rounds, a peer is closed between 60 and 80 seconds after it last showed life,
// depending on where that fell between two checks.
constexpr int kMissedRounds = 3;

using util::json::Element;

net::ServerResponse textResponse(int status, std::string_view text) {
  net::ServerResponse r;
  r.status = status;
  r.headers = {{"Content-Type", "text/plain; charset=utf-8"}};
  // Every plain-text body gets a trailing newline added.
  r.body = std::string(text) + "\n";
  return r;
}

net::ServerResponse jsonResponse(int status, std::string body) {
  net::ServerResponse r;
  r.status = status;
  r.headers = {{"Content-Type", "application/json"}};
  r.body = std::move(body);
  return r;
}

// The status is not set here. Each entry becomes one line, and an empty list gives an empty body.
net::ServerResponse linesResponse(const std::vector<std::string>& lines) {
  net::ServerResponse r;
  r.headers = {{"Content-Type", "application/x-ndjson"}};
  for (const auto& l : lines) {
    r.body += l;
    r.body += '\n';
  }
  return r;
}

std::string controlEnvelope(std::string type, std::string payload,
                            std::optional<hub::AckMeta> ack) {
  // The envelope is published on the control topic. ack is attached only when given; this is how
  // ack-without-ack mode sends a control.ack that lacks its ack meta.
  hub::Envelope e =
      hub::newEnvelope(std::string(kSource), std::move(type), "control", std::move(payload));
  e.ack = std::move(ack);
  return hub::encodeEnvelope(e);
}

std::string controlError(std::string_view what) {
  util::json::Writer w;
  // The payload is {"error": what}, sent to a single connection and never published.
  w.beginObject().field("error", what).endObject();
  return controlEnvelope("control.error", w.take(), std::nullopt);
}

// Compares without stopping at the first difference, so response times say nothing about how
// much of a guessed key was right.
bool sameSecret(std::string_view a, std::string_view b) {
  // Only a length mismatch returns early. Every byte's XOR is ORed into diff, so diff stays zero
  // only when all bytes match.
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// The body of a query request as a JSON object.
util::Result<simdjson::dom::object> bodyObject(std::string_view body) {
  // Parse errors and non-object roots become failures. The HTTP handlers return their messages
  // with status 400.
  auto root = util::json::parse(body);
  if (!root) return util::fail("invalid JSON body: " + root.error().message());
  simdjson::dom::object obj;
  if (root->get_object().get(obj)) return util::fail("body is not a JSON object");
  return obj;
}

// Reads an optional text member; false when it holds another JSON type.
bool textMember(simdjson::dom::object obj, std::string_view key, std::string& out) {
  Element v;
  // A missing or null member counts as absent: out keeps its prior value and the call succeeds, so
  // callers see an empty string.
  if (obj.at_key(key).get(v) || v.is_null()) return true;
  return util::json::read(v, out);
}

// After a large document this thread's JSON parser holds buffers many times its size; a small
// parse lets it drop them now rather than at whatever this thread parses next.
void releaseParserAfter(std::string_view parsed) {
  // The extra parse runs only for documents larger than 1 MiB (1 << 20 bytes).
  if (parsed.size() > (size_t{1} << 20)) (void)util::json::parse("null");
}

// Runs a plain handler as the server's coroutine handler.
asio::awaitable<net::ServerResponse> respond(
    std::function<net::ServerResponse(const net::HttpRequest&)> f, net::HttpRequest req) {
  // Both parameters are taken by value, so the handler and the request live in the coroutine
  // frame.
  co_return f(req);
}

}  // namespace

// A route record must be an object with a non-empty text route_id. venue may be absent but must be
// text if present. The raw JSON is kept verbatim as the route's text, and that text is what GET
// /routes and change notices send.
util::Result<Route> parseRoute(Element record) {
  simdjson::dom::object obj;
  if (record.get_object().get(obj)) return util::fail("route is not a JSON object");
  Route r;
  if (!textMember(obj, "route_id", r.id)) return util::fail("route_id must be text");
  if (r.id.empty()) return util::fail("route has no route_id");
  if (!textMember(obj, "venue", r.venue)) return util::fail("venue must be text");
  r.text = util::json::rawText(record);
  return r;
}

Hub::Hub(Options opts, StoreLimits limits)
    : opts_(std::move(opts)), mode_(opts_.mode), store_(limits) {}

// Routes load before the data directory opens. An empty path skips its step, and either failure is
// wrapped with its flag's name and ends the load.
util::Status Hub::load() {
  if (!opts_.routesFile.empty()) {
    if (auto st = loadRoutes(opts_.routesFile); !st)
      return util::fail(util::Error::wrap("routes", st.error()));
  }
  if (!opts_.dataDir.empty()) {
    if (auto st = store_.open(opts_.dataDir); !st)
      return util::fail(util::Error::wrap("data", st.error()));
  }
  return {};
}

// A later record with an existing route_id replaces the earlier one in its place. For example,
// records with ids a, b, a give two routes: a, taken from the third record, then b. Any bad record
// fails the whole load and leaves routes_ untouched, because routes_ is swapped only at the end.
util::Status Hub::loadRoutes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return util::failf("cannot read {}", path);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string text = ss.str();
  auto root = util::json::parse(text);
  if (!root) return util::failf("{}: {}", path, root.error().message());
  simdjson::dom::array arr;
  if (root->get_array().get(arr)) return util::failf("{}: not a JSON array", path);
  std::vector<Route> routes;
  size_t index = 0;
  for (Element e : arr) {
    auto r = parseRoute(e);
    if (!r) return util::failf("{}: record {}: {}", path, index, r.error().message());
    auto same =
        std::find_if(routes.begin(), routes.end(), [&](const Route& x) { return x.id == r->id; });
    if (same != routes.end())
      *same = std::move(*r);
    else
      routes.push_back(std::move(*r));
    ++index;
  }
  std::lock_guard lk(mu_);
  routes_ = std::move(routes);
  return {};
}

bool Hub::authorized(const net::HttpRequest& req) const {
  // An empty key turns authorization off. Otherwise the Authorization header must equal "Bearer "
  // followed by the key exactly.
  if (opts_.apiKey.empty()) return true;
  return sameSecret(req.header("Authorization"), "Bearer " + opts_.apiKey);
}

void Hub::install(net::Server& server) {
  using Serve = net::ServerResponse (Hub::*)(const net::HttpRequest&);
  // The key is checked before the method. An unauthorized GET to a POST-only path therefore gets
  // 401, not 405, and unknown paths also answer 401 before 404.
  auto handler = [this](Serve serve, bool postOnly) -> net::HttpHandler {
    std::function<net::ServerResponse(const net::HttpRequest&)> f =
        [this, serve, postOnly](const net::HttpRequest& req) {
          if (!authorized(req)) return textResponse(401, "unauthorized");
          if (postOnly && req.method != "POST") return textResponse(405, "method not allowed");
          return (this->*serve)(req);
        };
    // The server takes a coroutine handler, and respond adapts the synchronous f to it.
    return [f](net::HttpRequest req) { return respond(f, std::move(req)); };
  };
  server.handle("/routes", handler(&Hub::serveRoutes, false));
  server.handle("/routes/delete", handler(&Hub::serveRouteDelete, true));
  server.handle("/replay", handler(&Hub::serveReplay, true));
  server.handle("/orders/open", handler(&Hub::serveOpenOrders, true));
  server.handle("/orders/replay", handler(&Hub::serveOrderHistory, true));
  server.handle("/publish", handler(&Hub::servePublish, true));
  server.handle("/sim/drop-links", handler(&Hub::serveDropLinks, true));
  server.handle("/sim/mode", handler(&Hub::serveMode, true));
  server.handleNotFound(handler(&Hub::serveNotFound, false));
  server.handleWebSocket(
      "/ws", [this](const net::HttpRequest& req) { return acceptUpgrade(req); },
      [this](std::shared_ptr<net::WsServerConn> ws) { return session(std::move(ws)); });
}

// ---- WebSocket ---------------------------------------------------------------------------------

std::optional<net::ServerResponse> Hub::acceptUpgrade(const net::HttpRequest& req) {
  // nullopt lets the upgrade proceed, and a response refuses it. Authorization comes before the
  // mode checks, so a bad key gets 401 in every mode.
  if (!authorized(req)) return textResponse(401, "unauthorized");
  const Mode mode = mode_.load();
  if (mode == Mode::reject) return textResponse(409, "upgrade refused (mode reject)");
  if (mode == Mode::bad_request) return textResponse(400, "upgrade refused (mode bad-request)");
  std::string name = req.header("X-Service-Name");
  // Connections without a service name are never checked for duplicates.
  if (name.empty()) return std::nullopt;
  // The lock is released before the session enrolls, so this check alone cannot exclude a
  // duplicate, and enroll repeats it.
  std::lock_guard lk(mu_);
  for (const auto& [cid, c] : conns_) {
    if (c->name == name) {
      util::logf("hubsim: refused {}: service {} is already connected", req.remote,
                 util::quote(name));
      return textResponse(409, fmt::format("service {} is already connected", util::quote(name)));
    }
  }
  return std::nullopt;
}

// Checks and inserts under one lock, using the same duplicate test as acceptUpgrade, then keys the
// connection by its cid. Nameless connections always enroll.
bool Hub::enroll(const std::shared_ptr<Conn>& conn) {
  std::lock_guard lk(mu_);
  if (!conn->name.empty()) {
    for (const auto& [cid, c] : conns_) {
      if (c->name == conn->name) return false;
    }
  }
  conns_[conn->cid] = conn;
  return true;
}

void Hub::withdraw(const std::shared_ptr<Conn>& conn) {
  std::lock_guard lk(mu_);
  conns_.erase(conn->cid);
}

asio::awaitable<void> Hub::session(std::shared_ptr<net::WsServerConn> ws) {
  auto ctx = util::Context::background().withCancel();
  // The mode is sampled once, so a later change affects only new sessions. A silent-mode
  // connection is never enrolled: it receives no envelopes, is not closed by drop-links, has no
  // keepalive, and ends only when its read fails.
  const Mode mode = mode_.load();
  if (mode == Mode::silent) {
    // Takes frames and never answers, like a hub that hangs after the upgrade.
    while (true) {
      auto msg = co_await ws->read(ctx);
      if (!msg) co_return;
    }
  }
  auto conn = std::make_shared<Conn>();
  conn->cid = hub::newID();
  conn->name = ws->header("X-Service-Name");
  conn->ws = ws;
  std::string who = conn->name.empty() ? ws->request().remote : util::quote(conn->name);
  // Two upgrades with one name can both pass the accept check; the second to get here loses.
  if (!enroll(conn)) {
    util::logf("hubsim: refused {}: service already connected", who);
    // The peer is told the reason before the 1008 (policy violation) close.
    ws->send(controlError("service " + util::quote(conn->name) + " is already connected"));
    ws->closeWithFrame(1008, "duplicate service name");
    co_return;
  }
  util::logf("hubsim: {} connected (cid {})", who, conn->cid);

  // In no-ack mode an error replaces the ack. In ack-without-ack mode, control.ack is sent without
  // its meta. Every other mode sends the ack carrying the cid. In all three cases the session goes
  // on to read frames.
  switch (mode) {
    case Mode::no_ack:
      ws->send(controlError("handshake withheld (mode no-ack)"));
      break;
    case Mode::ack_without_ack:
      ws->send(controlEnvelope("control.ack", "", std::nullopt));
      break;
    default:
      ws->send(controlEnvelope("control.ack", "", hub::AckMeta{"", "ok", conn->cid}));
  }

  auto ex = co_await asio::this_coro::executor;
  // keepAlive shares ctx, so cancelling ctx when the read loop ends also ends the keepalive's
  // sleep.
  util::spawn(ex, keepAlive(conn, ctx), "hubsim keepalive");
  while (true) {
    auto msg = co_await ws->read(ctx);
    if (!msg) break;
    // Counting inbound frames lets keepAlive treat any traffic, not only pongs, as a sign of life.
    conn->framesIn.fetch_add(1, std::memory_order_relaxed);
    handleFrame(*conn, msg->data);
    // Called only after handleFrame is done with the parsed frame, because a new parse reuses the
    // buffers that frame points into.
    releaseParserAfter(msg->data);
  }
  ctx.cancel();
  // Withdrawal frees the service name for the next connection.
  withdraw(conn);
  util::logf("hubsim: {} disconnected (cid {})", who, conn->cid);
}

asio::awaitable<void> Hub::keepAlive(std::shared_ptr<Conn> conn, util::Context ctx) {
  uint64_t pongs = conn->ws->pongsReceived(), frames = conn->framesIn.load();
  int missed = 0;
  while (co_await ctx.sleep(kPingEvery)) {
    uint64_t p = conn->ws->pongsReceived(), f = conn->framesIn.load();
    // A round in which either counter moved resets missed to zero. For example, three unchanged
    // rounds in a row reach 3, and the socket is closed before a fourth ping.
    missed = (p == pongs && f == frames) ? missed + 1 : 0;
    pongs = p;
    frames = f;
    if (missed >= kMissedRounds) {
      util::logf("hubsim: dropping cid {}: no answer to pings", conn->cid);
      conn->ws->close();
      co_return;
    }
    // A failed ping send ends the task without closing the socket.
    if (!conn->ws->sendPing("")) co_return;
  }
}

// Every problem is answered with a control.error on this connection, and the connection stays
// open. sub adds a pattern once; a duplicate is ignored silently, and the limit applies only to
// new patterns.
void Hub::handleFrame(Conn& conn, std::string_view text) {
  auto reply = [&](std::string_view what) { conn.ws->send(controlError(what)); };
  auto root = util::json::parse(text);
  if (!root) return reply("invalid JSON frame: " + root.error().message());
  simdjson::dom::object frame;
  if (root->get_object().get(frame)) return reply("frame is not a JSON object");
  std::string cmd;
  if (!textMember(frame, "cmd", cmd)) return reply("cmd must be text");
  if (cmd == "sub") {
    std::string pattern;
    if (!textMember(frame, "topic", pattern)) return reply("sub: topic must be text");
    if (!validPattern(pattern)) return reply("sub: invalid topic pattern " + util::quote(pattern));
    std::lock_guard lk(mu_);
    auto& ps = conn.patterns;
    if (std::find(ps.begin(), ps.end(), pattern) != ps.end()) return;
    if (ps.size() >= kMaxPatternsPerConn) return reply("sub: too many subscriptions");
    ps.push_back(std::move(pattern));
    return;
  }
  if (cmd == "pub") {
    Element body;
    if (frame.at_key("body").get(body)) return reply("pub: frame has no body");
    if (auto st = publish(body); !st) return reply("pub: " + st.error().message());
    return;
  }
  // Checked after sub and pub, so a missing or null cmd ends here as "no cmd" rather than as an
  // unknown cmd.
  if (cmd.empty()) return reply("frame has no cmd");
  reply("unknown cmd " + util::quote(cmd));
}

// ---- Publishing --------------------------------------------------------------------------------

util::Status Hub::publish(Element envelope) {
  // An envelope that fails to decode or has no topic is refused before anything is stored or sent.
  auto env = hub::decodeEnvelope(envelope);
  if (!env) return util::fail(env.error());
  if (env->topic.empty()) return util::fail("envelope has no topic");
  StoredEnvelope s;
  if (env->id.empty() || env->ts == 0) {
    // Hand-written envelopes (curl) get what every stored envelope must have.
    if (env->id.empty()) env->id = hub::newID();
    if (env->ts == 0) env->ts = hub::nowNanos();
    // Re-encoding and re-parsing hands describeEnvelope a JSON document that contains the
    // filled-in id and ts.
    std::string text = hub::encodeEnvelope(*env);
    auto again = util::json::parse(text);
    if (!again) return util::fail(again.error());
    // ttl applies only to durable envelopes; others pass 0.
    s = describeEnvelope(*again, env->durable ? env->ttl : 0, store_.now());
  } else {
    s = describeEnvelope(envelope, env->durable ? env->ttl : 0, store_.now());
  }
  // Copied out because s is moved into the store below.
  std::string topic = s.topic;
  std::string text = s.text;
  // Logged at most once per envelope, at the first matching pattern.
  for (const auto& pattern : opts_.printPatterns) {
    if (!topicMatches(pattern, topic)) continue;
    util::logf("hubsim: {} {}", topic, env->payload);
    break;
  }
  // Stored before delivery, so a durable envelope can already be replayed by the time subscribers
  // receive it.
  if (env->durable) store_.add(std::move(s));
  deliver(topic, text);
  return {};
}

// Matching sockets are collected under the lock and sent to after it is released. Each connection
// gets the frame at most once, even when several of its patterns match.
void Hub::deliver(std::string_view topic, const std::string& text) {
  std::vector<std::shared_ptr<net::WsServerConn>> to;
  {
    std::lock_guard lk(mu_);
    for (const auto& [cid, c] : conns_) {
      for (const auto& p : c->patterns) {
        if (topicMatches(p, topic)) {
          to.push_back(c->ws);
          break;
        }
      }
    }
  }
  for (auto& ws : to) ws->send(text);
}

void Hub::announceRoute(const Route& route, bool deleted) {
  // Change notices go to deliver directly, bypassing publish, so they are never stored or printed.
  hub::ChangesPayload p{deleted, route.text};
  hub::Envelope e =
      hub::newEnvelope(std::string(kSource), "changes",
                       fmt::format("changes.{}.routes", route.venue), hub::encodeChangesPayload(p));
  deliver(e.topic, hub::encodeEnvelope(e));
}

// ---- HTTP --------------------------------------------------------------------------------------

net::ServerResponse Hub::serveNotFound(const net::HttpRequest&) {
  return textResponse(404, "404 page not found");
}

// A route_id that is missing or null stays empty, and deleteRoute answers 400 for it.
net::ServerResponse Hub::serveRouteDelete(const net::HttpRequest& req) {
  auto obj = bodyObject(req.body);
  if (!obj) return textResponse(400, obj.error().message());
  std::string id;
  if (!textMember(*obj, "route_id", id)) return textResponse(400, "route_id must be text");
  return deleteRoute(id);
}

// GET lists the routes, DELETE takes route_id from the query string, POST upserts, and any other
// method gets 405. GET joins the stored raw texts, so two routes give [r1,r2] followed by a
// newline.
net::ServerResponse Hub::serveRoutes(const net::HttpRequest& req) {
  if (req.method == "GET") {
    std::string body = "[";
    std::lock_guard lk(mu_);
    for (size_t i = 0; i < routes_.size(); ++i) {
      if (i > 0) body += ',';
      body += routes_[i].text;
    }
    body += "]\n";
    return jsonResponse(200, std::move(body));
  }
  if (req.method == "DELETE") {
    auto target = boost::urls::parse_origin_form(req.target);
    if (!target) return textResponse(400, "bad request target");
    auto it = target->params().find("route_id");
    return deleteRoute(it == target->params().end() ? std::string() : std::string((*it).value));
  }
  if (req.method != "POST") return textResponse(405, "method not allowed");
  auto root = util::json::parse(req.body);
  if (!root) return textResponse(400, "invalid JSON body: " + root.error().message());
  auto route = parseRoute(*root);
  if (!route) return textResponse(400, route.error().message());
  {
    std::lock_guard lk(mu_);
    auto same = std::find_if(routes_.begin(), routes_.end(),
                             [&](const Route& r) { return r.id == route->id; });
    if (same != routes_.end())
      *same = *route;
    else
      routes_.push_back(*route);
  }
  util::logf("hubsim: route {} added/updated", util::quote(route->id));
  // Announced after the lock is released, because deliver takes mu_ itself and std::mutex is not
  // recursive.
  announceRoute(*route, false);
  return jsonResponse(200, route->text + "\n");
}

// Answers 400 for an empty id, 404 when no route has it, and otherwise 200 with the removed
// route's text. The notice is sent after the lock is dropped, for the same reason as in
// serveRoutes.
net::ServerResponse Hub::deleteRoute(std::string_view id) {
  if (id.empty()) return textResponse(400, "route_id is required");
  Route removed;
  {
    std::lock_guard lk(mu_);
    auto it =
        std::find_if(routes_.begin(), routes_.end(), [&](const Route& r) { return r.id == id; });
    if (it == routes_.end())
      return textResponse(404, fmt::format("route {} not found", util::quote(id)));
    removed = std::move(*it);
    routes_.erase(it);
  }
  util::logf("hubsim: route {} deleted", util::quote(removed.id));
  announceRoute(removed, true);
  return jsonResponse(200, removed.text + "\n");
}

net::ServerResponse Hub::serveReplay(const net::HttpRequest& req) {
  auto obj = bodyObject(req.body);
  if (!obj) return textResponse(400, obj.error().message());
  std::string direction, topic;
  int64_t limit = 0;
  if (!textMember(*obj, "direction", direction)) return textResponse(400, "direction must be text");
  if (!textMember(*obj, "topic", topic)) return textResponse(400, "topic must be text");
  Element v;
  // A failed at_key means limit is absent, and null also counts as absent. Any other non-integer
  // value gets 400.
  if (!obj->at_key("limit").get(v) && !v.is_null() && !util::json::read(v, limit)) {
    return textResponse(400, "limit must be an integer");
  }
  if (topic.empty()) return textResponse(400, "topic is required");
  // An empty direction counts as desc: only "asc" passes false to replay.
  if (direction != "" && direction != "desc" && direction != "asc") {
    return textResponse(400, "direction must be \"asc\" or \"desc\"");
  }
  // For example, {"topic":"x","limit":0} replays with a limit of 100.
  if (limit <= 0) limit = kDefaultReplayLimit;
  return linesResponse(store_.replay(topic, direction != "asc", static_cast<size_t>(limit)));
}

net::ServerResponse Hub::serveOpenOrders(const net::HttpRequest& req) {
  auto obj = bodyObject(req.body);
  if (!obj) return textResponse(400, obj.error().message());
  std::string topic;
  if (!textMember(*obj, "topic", topic)) return textResponse(400, "topic must be text");
  if (topic.empty()) return textResponse(400, "topic is required");
  util::json::Writer w;
  w.beginArray();
  // The store's open order ids for the topic, written as a JSON array of strings.
  for (const auto& id : store_.openOrders(topic)) w.value(id);
  w.endArray();
  return jsonResponse(200, w.take() + "\n");
}

net::ServerResponse Hub::serveOrderHistory(const net::HttpRequest& req) {
  auto obj = bodyObject(req.body);
  if (!obj) return textResponse(400, obj.error().message());
  std::string id;
  if (!textMember(*obj, "order_id", id)) return textResponse(400, "order_id must be text");
  if (id.empty()) return textResponse(400, "order_id is required");
  // The order's stored lines are returned as NDJSON, one per line; an unknown id gives an empty
  // body.
  return linesResponse(store_.orderHistory(id));
}

net::ServerResponse Hub::servePublish(const net::HttpRequest& req) {
  auto root = util::json::parse(req.body);
  if (!root) return textResponse(400, "invalid JSON body: " + root.error().message());
  auto st = publish(*root);
  // Must come after publish, because root points into this thread's parser buffers.
  releaseParserAfter(req.body);
  if (!st) return textResponse(400, st.error().message());
  // By the time 202 is sent, the envelope has already been handed to every matching connection.
  return textResponse(202, "accepted");
}

net::ServerResponse Hub::serveDropLinks(const net::HttpRequest&) {
  std::vector<std::shared_ptr<Conn>> all;
  {
    std::lock_guard lk(mu_);
    // Copied under the lock and closed outside it. Each session then sees its read fail and
    // withdraws itself.
    for (const auto& [cid, c] : conns_) all.push_back(c);
  }
  for (const auto& c : all) c->ws->close();
  util::logf("hubsim: dropped {} connections", all.size());
  // The count is the number of sockets closed, for example {"dropped":2}.
  return jsonResponse(200, fmt::format(R"({{"dropped":{}}})", all.size()));
}

net::ServerResponse Hub::serveMode(const net::HttpRequest& req) {
  auto obj = bodyObject(req.body);
  if (!obj) return textResponse(400, obj.error().message());
  std::string name;
  if (!textMember(*obj, "mode", name)) return textResponse(400, "mode must be text");
  auto mode = parseMode(name);
  if (!mode) {
    return textResponse(400,
                        "mode: normal, reject, bad-request, no-ack, ack-without-ack or silent");
  }
  // Applies to upgrades and sessions that begin afterwards; sessions already running keep the mode
  // they started with.
  mode_.store(*mode);
  util::logf("hubsim: mode {}", name);
  return jsonResponse(200, R"({"ok":true})");
}

}  // namespace hubsim
