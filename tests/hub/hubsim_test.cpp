// The stand-in hub as a real process: its WebSocket and HTTP answers as the service's hub link
// sees them.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "hub/wire.h"
#include "net/http.h"
#include "net/testing.h"
#include "net/websocket.h"
#include "standin_process.h"
#include "store.h"
#include "topics.h"
#include "util/context.h"
#include "util/json.h"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Every wait in these tests ends by itself after this long, failing the test.
constexpr auto kGuard = 15s;

// One event loop for the whole program: clients made on it stay usable between tests.
net::testing::EventLoop& loop() {
  static net::testing::EventLoop l;
  return l;
}

// A running hubsim on a free loopback port.
class Hubsim : public StandIn {
 public:
  // Starts the program named "hubsim" with the given arguments and extra environment entries. A
  // failed start is recorded as a non-fatal failure showing the child's stderr, but the object is
  // still built, so the test goes on and its later calls fail on their own.
  explicit Hubsim(std::vector<std::string> args, std::vector<std::string> env = {})
      : StandIn("hubsim", std::move(args), {}, std::move(env)) {
    if (!started()) ADD_FAILURE() << "hubsim did not start: " << process().stderrText();
  }
};

// A status of -1 means no HTTP answer came back at all. That case is reported together with the
// body, and the response is still returned, so the caller's own status checks also fail.
net::HttpResponse request(std::string method, std::string url, std::string body = {},
                          net::Headers headers = {}) {
  net::HttpResponse r = httpRequest(loop(), method, url, body, headers);
  if (r.status == -1) ADD_FAILURE() << method << " " << url << ": " << r.body;
  return r;
}

// Runs the dial coroutine to completion on the shared loop and blocks the calling thread until it
// ends. The reference captures hold only because run returns after the coroutine is done. The
// context's timeout bounds the whole upgrade and handshake to kGuard.
util::Result<std::shared_ptr<net::WebSocket>> dial(const Hubsim& hub, net::Headers headers = {}) {
  return loop().run([&]() -> asio::awaitable<util::Result<std::shared_ptr<net::WebSocket>>> {
    auto ctx = util::Context::background().withTimeout(kGuard);
    std::string url = hub.wsUrl("/ws");
    co_return co_await net::WebSocket::dial(ctx, url, headers);
  }());
}

// The hub refuses a second live connection carrying the same service name with 409, as
// HandshakeAckAndDuplicateServiceNames checks; clients without this header are never refused for
// it.
net::Headers named(std::string name) {
  return {{"X-Service-Name", std::move(name)}};
}

// The connection id of a handshake reply; empty when it has none.
std::string cidOf(const hub::Envelope& ack) {
  // The hub carries the connection id in the ack's reason field, so two acks can be compared by
  // their connection.
  return ack.ack ? ack.ack->reason : "";
}

// The next envelope on ws (a failed test when none comes in time).
hub::Envelope next(net::WebSocket& ws) {
  // Each call gets a fresh deadline, kGuard from now. On a read failure or text that is not an
  // envelope, the failure is recorded and a default Envelope is returned. Its empty topic is what
  // lets topicsUntilFence stop instead of waiting on a dead connection.
  return loop().run([&]() -> asio::awaitable<hub::Envelope> {
    auto ctx = util::Context::background();
    std::optional<util::Clock::time_point> deadline = util::Clock::now() + kGuard;
    auto msg = co_await ws.read(ctx, deadline);
    if (!msg) {
      ADD_FAILURE() << "read: " << msg.error().message();
      co_return hub::Envelope{};
    }
    auto env = hub::decodeEnvelope(msg->data);
    if (!env) ADD_FAILURE() << "not an envelope: " << msg->data;
    co_return env.value_or(hub::Envelope{});
  }());
}

// ASSERT_TRUE inside a void helper returns only from this helper, not from the test, so the test
// continues after a failed write.
void send(net::WebSocket& ws, std::string text) {
  auto st = loop().run(
      [&]() -> asio::awaitable<util::Status> { co_return co_await ws.writeText(text); }());
  ASSERT_TRUE(st) << st.error().message();
}

// A connected client past the handshake.
std::shared_ptr<net::WebSocket> client(const Hubsim& hub, net::Headers headers = {}) {
  // The handshake ack is read and checked here, so a caller's first next() sees the first message
  // after the handshake. On a failed dial, the failure is recorded and nullptr is returned.
  auto ws = dial(hub, std::move(headers));
  if (!ws) {
    ADD_FAILURE() << "dial: " << ws.error().message();
    return nullptr;
  }
  EXPECT_EQ(next(**ws).type, "control.ack");
  return *ws;
}

// durable defaults to true so that a published envelope is stored for replay. ttl is in seconds,
// as the expiry test shows with 1; the default 0 is what the envelopes that stay in that test
// carry.
hub::Envelope envelope(std::string topic, std::string payload, bool durable = true,
                       int64_t ttl = 0) {
  hub::Envelope e = hub::newEnvelope("test", "order", std::move(topic), std::move(payload));
  e.durable = durable;
  e.ttl = ttl;
  return e;
}

// For example, orderPayload("o4", "exception", "place") gives
// {"order_id":"o4","symbol":"BTC","status":"exception","meta":{"action":"place"}}. An empty action
// leaves out the meta object entirely.
std::string orderPayload(std::string_view id, std::string_view status,
                         std::string_view action = "") {
  util::json::Writer w;
  w.beginObject().field("order_id", id).field("symbol", "BTC").field("status", status);
  if (!action.empty()) w.key("meta").beginObject().field("action", action).endObject();
  return w.endObject().take();
}

void publish(const Hubsim& hub, const hub::Envelope& e) {
  // The hub answers an accepted publish with 202. The assertion ends only this helper, not the
  // calling test.
  auto r = request("POST", hub.url("/publish"), hub::encodeEnvelope(e));
  ASSERT_EQ(r.status, 202) << r.body;
}

// Sends the frames, then waits until the hub has handled them: a message to itself on a topic
// of its own comes back only after everything sent before it.
void sendAndSettle(net::WebSocket& ws, const std::vector<std::string>& frames) {
  // The fence topic is unique per call, so a fence from an earlier call or from another client
  // cannot end the wait early. The client subscribes before sending anything, so its own fence
  // publish is delivered back to it. The fence publish is non-durable, so it never shows up in a
  // replay.
  std::string fence = "fence." + hub::newID();
  send(ws, hub::encodeSubFrame(fence));
  for (const auto& f : frames) send(ws, f);
  send(ws, hub::encodePubFrame(envelope(fence, "{}", false)));
}

// Topics of the envelopes on ws up to its fence (see sendAndSettle), fence excluded.
std::vector<std::string> topicsUntilFence(net::WebSocket& ws) {
  // The loop stops at the first topic starting with "fence.", which includes shared fences such as
  // "fence.all", and at an empty topic, which is what next() returns on failure. The cap of 100
  // bounds the wait when no fence ever arrives.
  std::vector<std::string> topics;
  for (int i = 0; i < 100; ++i) {
    hub::Envelope e = next(ws);
    if (e.topic.starts_with("fence.") || e.topic.empty()) break;
    topics.push_back(e.topic);
  }
  return topics;
}

// Parses a newline-delimited body: "A\nB\n" gives two envelopes, and an empty body gives none. A
// last line without a line feed is flagged but still decoded. A blank or undecodable line is
// flagged and skipped.
std::vector<hub::Envelope> envelopeLines(const std::string& body) {
  std::vector<hub::Envelope> out;
  size_t start = 0;
  while (start < body.size()) {
    size_t end = body.find('\n', start);
    EXPECT_NE(end, std::string::npos) << "every line ends with a line feed";
    if (end == std::string::npos) end = body.size();
    auto e = hub::decodeEnvelope(std::string_view(body).substr(start, end - start));
    EXPECT_TRUE(e) << body;
    if (e) out.push_back(*e);
    start = end + 1;
  }
  return out;
}

std::vector<std::string> ids(const std::vector<hub::Envelope>& es) {
  std::vector<std::string> out;
  for (const auto& e : es) out.push_back(e.id);
  return out;
}

// For example, a callback writing field("topic", "t") gives {"topic":"t"}. Fields appear in the
// order the callback writes them.
std::string jsonOf(std::function<void(util::json::Writer&)> f) {
  util::json::Writer w;
  w.beginObject();
  f(w);
  return w.endObject().take();
}

// ---- Topic patterns ----------------------------------------------------------------------------

TEST(HubsimTopics, PatternMatching) {
  // The cases pin down the rules. '*' stands for exactly one non-empty token, so "order..a" fails.
  // '>' stands for one or more trailing tokens, so "order.lighter.>" does not match
  // "order.lighter". A plain pattern matches only the identical topic.
  struct Case {
    std::string pattern, topic;
    bool match;
  } cases[] = {
      {"order.lighter.>", "order.lighter.a", true},
      {"order.lighter.>", "order.lighter.a.b.c", true},
      {"order.lighter.>", "order.lighter", false},
      {"order.lighter.>", "order.other.a", false},
      {"order.*.a", "order.lighter.a", true},
      {"order.*.a", "order.lighter.b", false},
      {"order.*", "order.lighter.a", false},
      {"order.*.>", "order.x.y", true},
      {"order.lighter", "order.lighter", true},
      {"order.lighter", "order.lighter.a", false},
      {"order.lighter.a", "order.lighter", false},
      {">", "anything.at.all", true},
      {"order.*.a", "order..a", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hubsim::topicMatches(c.pattern, c.topic), c.match) << c.pattern << " ~ " << c.topic;
  }
  // A valid pattern has no empty token, so a leading dot, a trailing dot or a doubled dot fails.
  // '>' may appear only as the last token.
  for (std::string bad : {"", "a..b", "a.>.b", ".a", "a."})
    EXPECT_FALSE(hubsim::validPattern(bad)) << bad;
  for (std::string good : {"a", "a.*.c", "a.>", ">"})
    EXPECT_TRUE(hubsim::validPattern(good)) << good;
}

// ---- WebSocket ---------------------------------------------------------------------------------

TEST(Hubsim, HandshakeAckAndDuplicateServiceNames) {
  Hubsim hub({});
  auto first = dial(hub, named("svc"));
  ASSERT_TRUE(first) << first.error().message();
  hub::Envelope ack = next(**first);
  EXPECT_EQ(ack.type, "control.ack");
  EXPECT_EQ(ack.version, "1.1");
  EXPECT_EQ(ack.source, "hubsim");
  EXPECT_EQ(ack.topic, "control");
  // The ack's id is expected to be 20 characters long, the same length as every id the hub issues.
  EXPECT_EQ(ack.id.size(), 20u);
  ASSERT_TRUE(ack.ack);
  // The handshake ack answers no earlier frame, so forID is empty. The connection id travels in
  // reason instead.
  EXPECT_EQ(ack.ack->forID, "");
  EXPECT_EQ(ack.ack->status, "ok");
  EXPECT_FALSE(ack.ack->reason.empty());

  // A second dial while the first connection is still live is refused at the upgrade. The error it
  // returns carries the HTTP status 409.
  auto duplicate = dial(hub, named("svc"));
  ASSERT_FALSE(duplicate);
  EXPECT_EQ(duplicate.error().httpStatus(), 409);

  // Other names and nameless clients are never refused for it; each gets its own id.
  auto other = client(hub, named("other"));
  // The two anonymous connections are each read for their ack here, since they were made with dial
  // rather than client.
  auto anon1 = dial(hub), anon2 = dial(hub);
  ASSERT_TRUE(anon1 && anon2);
  EXPECT_NE(cidOf(next(**anon1)), cidOf(next(**anon2)));

  // Once the first connection is gone, its name is free again.
  (*first)->close();
  // The hub may still hold the name for a moment after close. The loop therefore redials every
  // 20ms until kGuard while the answer is 409, and any other error ends the test. The new
  // connection must get a different id from the first.
  bool reconnected = false;
  auto until = std::chrono::steady_clock::now() + kGuard;
  while (!reconnected && std::chrono::steady_clock::now() < until) {
    auto again = dial(hub, named("svc"));
    if (again) {
      EXPECT_NE(cidOf(next(**again)), ack.ack->reason);
      reconnected = true;
    } else {
      ASSERT_EQ(again.error().httpStatus(), 409) << again.error().message();
      std::this_thread::sleep_for(20ms);
    }
  }
  EXPECT_TRUE(reconnected);
}

TEST(Hubsim, MisbehavingModes) {
  struct Case {
    std::string mode;
    int refusedWith;        // HTTP status of a refused upgrade; 0 when accepted
    std::string firstType;  // type of the first message; empty when none comes
    bool hasAck;
  } cases[] = {
      {"reject", 409, "", false},
      {"bad-request", 400, "", false},
      {"no-ack", 0, "control.error", false},
      {"ack-without-ack", 0, "control.ack", false},
      {"silent", 0, "", false},
      {"normal", 0, "control.ack", true},
  };
  // Each mode gets a fresh hub. reject and bad-request refuse the upgrade itself. no-ack sends
  // control.error in place of an ack, and ack-without-ack sends the ack type with no ack body.
  // silent accepts the connection and then sends nothing.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    Hubsim hub({"-mode", c.mode});
    auto ws = dial(hub, named("svc"));
    if (c.refusedWith != 0) {
      ASSERT_FALSE(ws);
      EXPECT_EQ(ws.error().httpStatus(), c.refusedWith);
      continue;
    }
    ASSERT_TRUE(ws) << ws.error().message();
    if (c.firstType.empty()) {
      // Nothing arrives, not even an answer to a broken frame.
      send(**ws, "garbage");
      auto msg = loop().run([&]() -> asio::awaitable<util::Result<net::WsMessage>> {
        auto ctx = util::Context::background();
        std::optional<util::Clock::time_point> deadline = util::Clock::now() + 300ms;
        co_return co_await (*ws)->read(ctx, deadline);
      }());
      EXPECT_FALSE(msg) << msg->data;
      continue;
    }
    hub::Envelope first = next(**ws);
    EXPECT_EQ(first.type, c.firstType);
    EXPECT_EQ(first.ack.has_value(), c.hasAck);
  }
}

TEST(Hubsim, BearerKeyRequiredWhenConfigured) {
  // The same key is configured once by flag and once through the environment; both setups must
  // behave the same.
  struct Setup {
    std::string name;
    std::vector<std::string> args, env;
  } setups[] = {
      {"flag", {"-api-key", "s3cret-key"}, {}},
      {"environment", {}, {"HUBSIM_API_KEY=s3cret-key"}},
  };
  for (const auto& s : setups) {
    SCOPED_TRACE(s.name);
    Hubsim hub(s.args, s.env);
    struct Try {
      net::Headers headers;
      bool allowed;
    } tries[] = {
        {{}, false},
        {{{"Authorization", "Bearer wrong"}}, false},
        {{{"Authorization", "s3cret-key"}}, false},
        {{{"Authorization", "Bearer s3cret-key"}}, true},
    };
    for (const auto& t : tries) {
      auto r = request("GET", hub.url("/routes"), "", t.headers);
      EXPECT_EQ(r.status, t.allowed ? 200 : 401);
      // Without the right key even an unknown path answers 401 rather than 404, so the key check
      // comes before routing.
      auto unknown = request("GET", hub.url("/nowhere"), "", t.headers);
      EXPECT_EQ(unknown.status, t.allowed ? 404 : 401);
      auto ws = dial(hub, t.headers);
      EXPECT_EQ(ws.has_value(), t.allowed);
      if (!ws) {
        EXPECT_EQ(ws.error().httpStatus(), 401);
      }
    }
    EXPECT_EQ(hub.stop(), 0);
    // The hub must exit with code 0 on stop, and its stderr must not contain the key text.
    EXPECT_EQ(hub.process().stderrText().find("s3cret"), std::string::npos);
  }
}

TEST(Hubsim, SubscriptionsDeliverMatchingTopics) {
  Hubsim hub({});
  auto wide = client(hub), star = client(hub), exact = client(hub), sender = client(hub);
  // The service writes '>' escaped; the hub must read it as the plain character.
  const std::string all = hub::encodeSubFrame("fence.all");
  sendAndSettle(*wide, {R"({"cmd":"sub","topic":"order.lighter.\u003e"})", all});
  sendAndSettle(*star, {hub::encodeSubFrame("order.*.a.new"), all});
  sendAndSettle(*exact, {hub::encodeSubFrame("order.lighter"), all});
  // Right after settling, none of the three has received anything, so later reads see only the
  // sender's publishes.
  for (auto* ws : {&wide, &star, &exact}) EXPECT_TRUE(topicsUntilFence(**ws).empty());

  std::vector<std::string> frames;
  // market.lighter.BTC is published before the sender subscribes to "market.>", and no one else
  // subscribes to market topics. The sender therefore receives only market.lighter.ETH, and only
  // its own fence ends the read.
  for (std::string topic : {"order.lighter.a.new", "order.lighter", "order.other.a.new",
                            "market.lighter.BTC", "order.lighter.b.open"}) {
    frames.push_back(hub::encodePubFrame(envelope(topic, orderPayload("o", "new"), false)));
  }
  // The sender gets what it publishes only once it subscribes too.
  frames.push_back(hub::encodeSubFrame("market.>"));
  frames.push_back(hub::encodePubFrame(envelope("market.lighter.ETH", "{}", false)));
  frames.push_back(hub::encodePubFrame(envelope("fence.all", "{}", false)));
  sendAndSettle(*sender, frames);
  EXPECT_EQ(topicsUntilFence(*sender), std::vector<std::string>{"market.lighter.ETH"});

  using Topics = std::vector<std::string>;
  // "order.lighter.>" needs at least one token after "order.lighter", so wide misses the bare
  // "order.lighter". The '*' in "order.*.a.new" lets star take both venue tokens.
  EXPECT_EQ(topicsUntilFence(*wide), (Topics{"order.lighter.a.new", "order.lighter.b.open"}));
  EXPECT_EQ(topicsUntilFence(*star), (Topics{"order.lighter.a.new", "order.other.a.new"}));
  EXPECT_EQ(topicsUntilFence(*exact), Topics{"order.lighter"});
}

TEST(Hubsim, UnreadableFramesGetControlErrorsAndTheConnectionStays) {
  Hubsim hub({});
  auto ws = client(hub);
  // The frames cover several kinds of bad input: text that is not JSON, JSON that is not an
  // object, an unknown or missing cmd, an invalid or non-string subscription topic, and a pub with
  // no body or a body missing required fields or with fields of the wrong type.
  for (std::string frame : {"not json", "[1,2]", R"({"cmd":"dance"})", R"({"topic":"a"})",
                            R"({"cmd":"sub","topic":"a.>.b"})", R"({"cmd":"sub","topic":7})",
                            R"({"cmd":"pub"})", R"({"cmd":"pub","body":{"type":5,"topic":"a"}})",
                            R"({"cmd":"pub","body":{"id":"x","type":"order"}})"}) {
    SCOPED_TRACE(frame);
    send(*ws, frame);
    hub::Envelope e = next(*ws);
    EXPECT_EQ(e.type, "control.error");
    EXPECT_EQ(e.source, "hubsim");
    auto payload = util::json::parse(e.payload);
    ASSERT_TRUE(payload);
    std::string what;
    ASSERT_TRUE(util::json::read((*payload)["error"].value(), what)) << e.payload;
    EXPECT_FALSE(what.empty());
  }
  // The fence comes back with nothing before it, so the connection is still open and no extra
  // error frames were queued.
  sendAndSettle(*ws, {});
  EXPECT_TRUE(topicsUntilFence(*ws).empty());
}

// ---- HTTP queries ------------------------------------------------------------------------------

TEST(Hubsim, ReplayByTopicOrderAndLimit) {
  Hubsim hub({});
  const std::string topic = "account.lighter.7";
  std::vector<hub::Envelope> kept;
  for (int i = 0; i < 3; ++i) {
    kept.push_back(envelope(topic, fmt::format(R"({{"n":{}}})", i)));
    publish(hub, kept.back());
  }
  // A non-durable envelope on the same topic is not stored. An envelope on topic + ".sub" is
  // stored but excluded, because replay matches the topic exactly.
  publish(hub, envelope(topic, R"({"n":"not kept"})", false));
  publish(hub, envelope(topic + ".sub", R"({"n":"other topic"})"));

  struct Case {
    std::string direction;
    int limit;
    std::vector<std::string> want;
  } cases[] = {
      {"desc", 2, {kept[2].id, kept[1].id}},
      {"desc", 0, {kept[2].id, kept[1].id, kept[0].id}},
      {"asc", -1, {kept[0].id, kept[1].id, kept[2].id}},
      {"asc", 1, {kept[0].id}},
  };
  for (const auto& c : cases) {
    std::string body = jsonOf([&](auto& w) {
      w.field("direction", c.direction).field("limit", c.limit).field("topic", topic);
    });
    auto r = request("POST", hub.url("/replay"), body);
    ASSERT_EQ(r.status, 200);
    auto got = envelopeLines(r.body);
    EXPECT_EQ(ids(got), c.want) << c.direction << " " << c.limit;
  }
  // Stored envelopes keep id, ts and payload as published.
  auto r = request("POST", hub.url("/replay"),
                   jsonOf([&](auto& w) { w.field("direction", "asc").field("topic", topic); }));
  auto got = envelopeLines(r.body);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[1].ts, kept[1].ts);
  EXPECT_EQ(got[1].payload, R"({"n":1})");
  auto none = request("POST", hub.url("/replay"),
                      jsonOf([&](auto& w) { w.field("topic", "nothing.here"); }));
  EXPECT_EQ(none.status, 200);
  EXPECT_EQ(none.body, "");

  // An unclosed object, an array in place of an object, and a limit given as a string are each
  // refused with 400. The answer body is a single line.
  for (std::string bad : {"{", "[]", R"({"topic":"a","limit":"2"})"}) {
    auto r = request("POST", hub.url("/replay"), bad);
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(std::count(r.body.begin(), r.body.end(), '\n'), 1) << r.body;
  }
}

TEST(Hubsim, OpenOrdersAndOrderHistory) {
  Hubsim hub({});
  const std::string base = "order.lighter.acct.BTC";
  struct Event {
    std::string topic, order, status, action;
  } events[] = {
      {base, "o1", "new", ""},
      {base + ".relaying", "o1", "relaying", "place"},
      {base + ".open", "o1", "open", ""},
      {base, "o2", "new", ""},
      {base + ".open", "o2", "open", ""},
      {base + ".filled", "o2", "filled", ""},
      {base, "o3", "new", ""},
      {base + ".cancelled", "o3", "cancelled", ""},
      {base, "o4", "new", ""},
      {base + ".exception", "o4", "exception", "place"},
      {base, "o5", "new", ""},
      {base + ".open", "o5", "open", ""},
      {base + ".exception", "o5", "exception", "cancel"},
      {base + ".filled", "o6", "partial", ""},
      {"order.lighter.acct.ETH.open", "o7", "open", ""},
      {base + "X.open", "o8", "open", ""},
  };
  std::vector<hub::Envelope> published;
  for (const auto& e : events) {
    published.push_back(envelope(e.topic, orderPayload(e.order, e.status, e.action)));
    publish(hub, published.back());
  }
  // A non-durable order event is not stored and so changes nothing.
  publish(hub, envelope(base + ".filled", orderPayload("o1", "filled"), false));

  auto open =
      request("POST", hub.url("/orders/open"), jsonOf([&](auto& w) { w.field("topic", base); }));
  ASSERT_EQ(open.status, 200);
  EXPECT_EQ(open.body, "[\"o1\",\"o5\",\"o6\"]\n");
  auto empty = request("POST", hub.url("/orders/open"),
                       jsonOf([&](auto& w) { w.field("topic", "order.lighter.none"); }));
  EXPECT_EQ(empty.body, "[]\n");

  // o5's three events are published at indices 10, 11 and 12, and they must come back in
  // publication order. A request without order_id answers 400.
  auto history = request("POST", hub.url("/orders/replay"),
                         jsonOf([&](auto& w) { w.field("order_id", "o5"); }));
  ASSERT_EQ(history.status, 200);
  EXPECT_EQ(ids(envelopeLines(history.body)),
            (std::vector<std::string>{published[10].id, published[11].id, published[12].id}));
  EXPECT_EQ(request("POST", hub.url("/orders/replay"), "{}").status, 400);
}

TEST(Hubsim, DurableEnvelopesSurviveARestartAndExpire) {
  // Each run gets a unique directory, so leftover files from other runs cannot be loaded.
  auto dir = std::filesystem::temp_directory_path() / ("hubsim-test-" + hub::newID());
  std::filesystem::create_directories(dir);
  const std::string topic = "account.lighter.1";
  // The payload holds characters that JSON writers sometimes escape, and it must come back byte
  // for byte.
  auto keep = envelope(topic, R"({"k":"<&>"})");
  auto longLived = envelope(topic, "{}", true, 3600);
  auto shortLived = envelope(topic, "{}", true, 1);
  auto replay = [&](Hubsim& hub) {
    auto r = request("POST", hub.url("/replay"),
                     jsonOf([&](auto& w) { w.field("direction", "asc").field("topic", topic); }));
    return envelopeLines(r.body);
  };
  {
    Hubsim hub({"-data", dir.string()});
    publish(hub, keep);
    publish(hub, envelope(topic, "{}", false));
    publish(hub, longLived);
    // The first hub must exit with code 0 before its files are read and appended to.
    EXPECT_EQ(hub.stop(), 0);
  }
  // A torn or foreign line in the file is skipped, the rest still loads.
  for (auto& entry : std::filesystem::directory_iterator(dir)) {
    // Each file gets a garbage line and then a truncated record with no line feed. Loading must
    // skip both and keep the whole lines before them.
    std::ofstream(entry.path(), std::ios::app) << "garbage\n{\"expires_at\":0,\"envelope\":{\"id";
  }
  Hubsim hub({"-data", dir.string()});
  auto got = replay(hub);
  EXPECT_EQ(ids(got), (std::vector<std::string>{keep.id, longLived.id}));
  if (!got.empty()) {
    EXPECT_EQ(got[0].payload, keep.payload);
  }

  // One with a ttl of a second goes once its second is up; the others stay.
  publish(hub, shortLived);
  auto until = std::chrono::steady_clock::now() + kGuard;
  // The loop polls every 100ms while all three envelopes are still listed, giving up at kGuard.
  // The final check then needs only the two envelopes that do not expire.
  while (replay(hub).size() == 3 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(100ms);
  EXPECT_EQ(ids(replay(hub)), (std::vector<std::string>{keep.id, longLived.id}));
  // Appends after the restart land in a readable file too.
  EXPECT_EQ(hub.stop(), 0);
  // A third start reads the file again after the restart's appends, and it must load the same two
  // envelopes.
  Hubsim again({"-data", dir.string()});
  EXPECT_EQ(ids(replay(again)), (std::vector<std::string>{keep.id, longLived.id}));
  std::filesystem::remove_all(dir);
}

TEST(Hubsim, UnreadableRequestsAreRefusedBeforeTheKeyCheckAndTheHubStays) {
  Hubsim hub({"-api-key", "s3cret-key"});
  // Each header value is 65,534 bytes long and must be answered with 431.
  const std::string big(65534, 'k');
  struct Case {
    std::string name, request, status;
  } cases[] = {
      {"authorization of 65,534 bytes",
       "GET /routes HTTP/1.1\r\nAuthorization: Bearer " + big + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"upgrade with a service name of 65,534 bytes",
       "GET /ws HTTP/1.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nX-Service-Name: " + big +
           "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"garbage", "\x16\x03\x01 not http\r\n\r\n", "HTTP/1.1 400 Bad Request"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A raw connection sends bytes as given. The hub must answer with the expected status line and
    // close the connection. It must answer 431 or 400 rather than 401, even though no valid key is
    // sent.
    net::testing::RawClient raw(hub.port(), kGuard);
    ASSERT_TRUE(raw.send(c.request));
    auto r = raw.read();
    EXPECT_TRUE(r.closed);
    EXPECT_EQ(r.data.substr(0, r.data.find("\r\n")), c.status);
    // An authorized request after each bad one must still answer 200, which shows the hub is still
    // serving.
    auto ok = request("GET", hub.url("/routes"), "", {{"Authorization", "Bearer s3cret-key"}});
    EXPECT_EQ(ok.status, 200);
  }
  EXPECT_EQ(hub.stop(), 0);
}

TEST(HubsimStore, FileFollowsStoreOrderThroughRewrites) {
  auto dir = std::filesystem::temp_directory_path() / ("hubsim-store-" + hub::newID());
  const std::string topic = "account.lighter.9";
  hubsim::StoreLimits limits;
  // The store keeps at most 8 envelopes, so most additions are pushed out, and the file must be
  // rewritten to stay small.
  limits.maxEnvelopes = 8;
  // ASSERT_TRUE inside the lambda returns only from the lambda, so a parse failure skips that one
  // addition.
  auto add = [&](hubsim::Store& store, int n) {
    auto text = hub::encodeEnvelope(envelope(topic, fmt::format(R"({{"n":{}}})", n)));
    auto parsed = util::json::parse(text);
    ASSERT_TRUE(parsed);
    store.add(hubsim::describeEnvelope(*parsed, 0, store.now()));
  };
  std::vector<std::string> kept;
  {
    hubsim::Store store(limits);
    ASSERT_TRUE(store.open(dir.string()));
    // Adds from two threads race the writer; then one at a time, each written before the next,
    // past the point where the file is rewritten.
    std::thread other([&] {
      for (int i = 0; i < 1500; ++i) add(store, i);
    });
    for (int i = 0; i < 1500; ++i) add(store, 10000 + i);
    other.join();
    // Flushing after each addition makes the writer write that one before the next arrives. 1,100
    // of these go past the point where the file is rewritten.
    for (int i = 0; i < 1100; ++i) {
      add(store, 20000 + i);
      store.flush();
    }
    for (int i = 0; i < 20; ++i) add(store, 30000 + i);
    // The total is 1,500 + 1,500 + 1,100 + 20 = 4,120 additions, but replay finds only the 8 that
    // the limit keeps.
    kept = store.replay(topic, false, 100);
    ASSERT_EQ(kept.size(), 8u);
  }
  // Every line is whole; the file holds about the kept ones, not all 4,120.
  std::ifstream in(hubsim::Store::fileIn(dir.string()));
  size_t lines = 0;
  for (std::string line; std::getline(in, line); ++lines) {
    EXPECT_TRUE(util::json::parse(line)) << line;
  }
  // The line count must be at least the 8 kept envelopes and below 1,100. This shows the rewrites
  // dropped the envelopes that were pushed out, and every line must parse as whole JSON.
  EXPECT_GE(lines, 8u);
  EXPECT_LT(lines, 1100u);
  hubsim::Store again(limits);
  ASSERT_TRUE(again.open(dir.string()));
  // A fresh store opened on the same file must replay the identical 8 envelopes.
  EXPECT_EQ(again.replay(topic, false, 100), kept);
  std::filesystem::remove_all(dir);
}

// The writer is woken only when idle and otherwise looks again by itself: whatever the moment an
// envelope is added (to an idle writer, while it writes, while it waits for more), it reaches
// the file with no flush or close to push it there.
TEST(HubsimStore, AdditionsReachTheFileUnprompted) {
  auto dir = std::filesystem::temp_directory_path() / ("hubsim-store-" + hub::newID());
  hubsim::Store store;
  ASSERT_TRUE(store.open(dir.string()));
  auto linesInFile = [&] {
    std::ifstream in(hubsim::Store::fileIn(dir.string()));
    size_t n = 0;
    // Blank lines are not counted, so only written records are.
    for (std::string line; std::getline(in, line);) n += line.empty() ? 0 : 1;
    return n;
  };
  // Polls every millisecond until the wanted count is reached or kGuard ends, then returns the
  // count found.
  auto waitForLines = [&](size_t want) {
    const auto until = std::chrono::steady_clock::now() + kGuard;
    while (linesInFile() < want && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return linesInFile();
  };
  size_t added = 0;
  auto add = [&] {
    auto text = hub::encodeEnvelope(envelope("order.lighter.a.BTC", R"({"n":1})"));
    auto parsed = util::json::parse(text);
    ASSERT_TRUE(parsed);
    store.add(hubsim::describeEnvelope(*parsed, 0, store.now()));
    ++added;
  };
  // Rounds of one, then a stream spread over several of the writer's waits, each round left to
  // reach the file before the next begins, so that the writer is idle again in between.
  for (int round = 0; round < 3; ++round) {
    add();
    EXPECT_EQ(waitForLines(added), added) << "round " << round << ", one";
    // The 200 additions spaced 50µs apart land while the writer is writing or waiting for more.
    // The check after each round shows that none of them was left behind.
    for (int i = 0; i < 200; ++i) {
      add();
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    EXPECT_EQ(waitForLines(added), added) << "round " << round << ", stream";
  }
  store.close();
  std::filesystem::remove_all(dir);
}

TEST(Hubsim, RouteChangesArePublished) {
  auto file = std::filesystem::temp_directory_path() / ("hubsim-routes-" + hub::newID() + ".json");
  // The routes file holds route r1, which the hub must list at start.
  std::ofstream(file)
      << R"([{"route_id":"r1","account_id":"a","symbol":"BTC","venue":"lighter",)"
      << R"("topics":{"order":"order.lighter.a.BTC","market":"market.lighter.BTC"}}])";
  Hubsim hub({"-routes", file.string()});
  auto listed = [&] {
    auto r = request("GET", hub.url("/routes"));
    EXPECT_EQ(r.status, 200);
    std::vector<std::string> out;
    auto root = util::json::parse(r.body);
    if (!root) return out;
    // Each element of the GET /routes array is a route object, and only its route_id is collected.
    for (auto e : root->get_array()) out.push_back(std::string(e["route_id"].get_string().value()));
    return out;
  };
  EXPECT_EQ(listed(), std::vector<std::string>{"r1"});

  auto watcher = client(hub);
  // Settling makes sure the subscription is active before any route change is made.
  sendAndSettle(*watcher, {hub::encodeSubFrame("changes.lighter.>")});
  EXPECT_TRUE(topicsUntilFence(*watcher).empty());

  const std::string r2 =
      R"({"route_id":"r2","symbol":"ETH","venue":"lighter","topics":{"order":"order.lighter.b.ETH"}})";
  EXPECT_EQ(request("POST", hub.url("/routes"), r2).status, 200);
  EXPECT_EQ(listed(), (std::vector<std::string>{"r1", "r2"}));

  struct Change {
    std::string method, target, body;
    int status;
    bool deleted;
    std::string routeID;  // the route the changes envelope carries; empty when none is sent
  } changes[] = {
      {"", "", "", 200, false, "r2"},  // the POST above
      {"DELETE", "/routes?route_id=r1", "", 200, true, "r1"},
      {"POST", "/routes/delete", R"({"route_id":"r1"})", 404, false, ""},
      {"POST", "/routes", R"({"symbol":"BTC"})", 400, false, ""},
      {"POST", "/routes/delete", R"({"route_id":"r2"})", 200, true, "r2"},
  };
  for (const auto& c : changes) {
    SCOPED_TRACE(c.method + " " + c.target);
    // A row with no method makes no request; it only reads the change envelope noted in the table.
    if (!c.method.empty()) {
      EXPECT_EQ(request(c.method, hub.url(c.target), c.body).status, c.status);
    }
    if (c.routeID.empty()) continue;
    hub::Envelope e = next(*watcher);
    EXPECT_EQ(e.type, "changes");
    EXPECT_EQ(e.topic, "changes.lighter.routes");
    auto payload = hub::decodeChangesPayload(e.payload);
    ASSERT_TRUE(payload) << e.payload;
    // The changes payload marks a deletion, and its data holds the route object. The route_id read
    // from that object must match the row.
    EXPECT_EQ(payload->deleted, c.deleted);
    auto data = util::json::parse(payload->data);
    ASSERT_TRUE(data);
    EXPECT_EQ((*data)["route_id"].get_string().value(), c.routeID);
  }
  EXPECT_TRUE(listed().empty());
  sendAndSettle(*watcher, {});
  EXPECT_TRUE(topicsUntilFence(*watcher).empty());
  std::filesystem::remove(file);
}

}  // namespace

namespace {

// A demo watches positions and accounts in the hub's log: matching topics only, as published.
TEST(Hubsim, PrintsEnvelopesOfTheTopicsAskedFor) {
  // The print filter is a comma-separated list of patterns. "account.*.*" matches exactly three
  // tokens, so it takes account.lighter.a but not account.lighter.a.deeper.
  Hubsim hub({"-print", "position.>,account.*.*"});
  for (std::string topic : {"position.lighter.r1.ETH", "account.lighter.a", "order.lighter.a.ETH",
                            "account.lighter.a.deeper"}) {
    publish(hub, envelope(topic, R"({"k":1})", false));
  }
  // The log line is written just after the publish is answered.
  std::string log;
  // The loop polls stderr every 20ms, at most 100 times. The trailing space in the searched text
  // keeps the deeper topic from ending the wait.
  for (int i = 0; i < 100 && log.find("account.lighter.a ") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    log = hub.process().stderrText();
  }
  // Each printed line has the form "hubsim: <topic> <payload>", with the payload exactly as it was
  // published.
  EXPECT_NE(log.find(R"(hubsim: position.lighter.r1.ETH {"k":1})"), std::string::npos) << log;
  EXPECT_NE(log.find(R"(hubsim: account.lighter.a {"k":1})"), std::string::npos) << log;
  EXPECT_EQ(log.find("order.lighter.a.ETH"), std::string::npos) << log;
  EXPECT_EQ(log.find("account.lighter.a.deeper"), std::string::npos) << log;

  // A pattern with '>' before its last token is invalid, and the binary must exit with code 2.
  ChildProcess bad(LIGHTER_BINARY_DIR "/tools/hubsim/hubsim", {"-print", "position.>.x"});
  EXPECT_EQ(bad.wait(), 2);
}

}  // namespace
