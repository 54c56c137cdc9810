/*
 * Exercises the service's hub queries from the client side. A scripted server records every
 * request and returns a canned answer per path. Tests use it to pin down request bodies, the
 * Authorization header and the exact error texts built from non-200 statuses. The queries are
 * given only the hub's WebSocket URL and reach the HTTP paths from it. One test runs them against
 * a spawned hubsim fed real publishes, and the last two call the body decoders directly, on memory
 * ending at an unreadable page and in a long loop of inputs that do not decode.
 */
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <regex>

#include <gtest/gtest.h>

#include "harness.h"
#include "hub/events.h"
#include "hub/query.h"
#include "net/http.h"
#include "net/server/server.h"
#include "process.h"

using namespace hub;
namespace asio = boost::asio;

namespace {

// A hub whose HTTP answers the test chooses, recording every request it gets.
struct ScriptedHub {
  // Handlers run on the io threads while the test thread reads requests, so both maps are touched
  // only under mu. answers[path] inserts a default response for a path with no scripted answer,
  // and the answer is copied out under the lock. Listening on port 0 picks a free port.
  explicit ScriptedHub(asio::any_io_executor ex) : server(ex) {
    for (const char* path : {"/routes", "/replay", "/orders/open", "/orders/replay"}) {
      server.handle(path,
                    [this, path](net::HttpRequest req) -> asio::awaitable<net::ServerResponse> {
                      std::lock_guard lk(mu);
                      requests.push_back(req);
                      net::ServerResponse r = answers[path];
                      co_return r;
                    });
    }
    EXPECT_TRUE(server.listen("127.0.0.1", 0));
  }
  // The server handles only the four HTTP paths and not /ws. Requests reaching it therefore show
  // that the queries turn this URL into their HTTP targets.
  std::string wsURL() const { return fmt::format("ws://127.0.0.1:{}/ws", server.port()); }

  net::Server server;
  std::mutex mu;
  std::map<std::string, net::ServerResponse> answers;
  std::vector<net::HttpRequest> requests;
};

// Builds a canned reply with the given status and body.
net::ServerResponse answer(int status, std::string body) {
  net::ServerResponse r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

}  // namespace

TEST(HubQueries, StatusErrorsCarryTheExactTexts) {
  IoRunner io;
  ScriptedHub hub(io.executor());
  // This body decodes as a valid route list, but it comes with status 503. It must not be used.
  hub.answers["/routes"] = answer(503, R"([{"route_id":"r1"}])"
                                       "\n");
  hub.answers["/replay"] = answer(404, "not here\n");
  hub.answers["/orders/open"] = answer(500, "boom\n");
  hub.answers["/orders/replay"] = answer(502, "  bad gateway \r\n");
  io.run([&]() -> asio::awaitable<void> {
    auto ctx = util::Context::background().withTimeout(std::chrono::seconds(10));
    // Even a body that decodes is not taken from a refusing hub.
    auto routes = co_await fetchRoutes(ctx, hub.wsURL(), "");
    CO_ASSERT(!(routes));
    // The expected messages show the format "<query> <argument>: status N: <body>". The body is
    // trimmed of surrounding whitespace and line ends, as in "  bad gateway \r\n" becoming "bad
    // gateway". The replay message carries no body. Replay and history report errors in a field
    // beside their envelopes, while the other two return a Result.
    EXPECT_EQ(routes.error().message(), R"(routes: status 503: [{"route_id":"r1"}])");
    auto replay = co_await replayTopic(ctx, hub.wsURL(), "", "order.v.r1.filled", 500);
    CO_ASSERT(replay.error);
    EXPECT_EQ(replay.error->message(), "replay order.v.r1.filled: status 404");
    auto open = co_await fetchOpenOrderIDs(ctx, hub.wsURL(), "", "order.v.r1");
    CO_ASSERT(!(open));
    EXPECT_EQ(open.error().message(), "orders/open order.v.r1: status 500: boom");
    auto history = co_await fetchOrderHistory(ctx, hub.wsURL(), "", "o1");
    CO_ASSERT(history.error);
    EXPECT_EQ(history.error->message(), "orders/replay o1: status 502: bad gateway");
  });
}

TEST(HubQueries, RequestShapeAndAuthorization) {
  IoRunner io;
  ScriptedHub hub(io.executor());
  std::string a = encodeEnvelope(newEnvelope("s", "order", "t", R"({"order_id":"o1"})"));
  // Text after the array is ignored, and each route is kept as its raw JSON text.
  hub.answers["/routes"] = answer(200, R"([{"route_id":"r1"},{"route_id":"r2"}] trailing)");
  // Blank lines and the garbage line are skipped, and the last envelope counts even without a
  // final line feed, which gives 2 envelopes.
  hub.answers["/replay"] = answer(200, "\n" + a + "\n\ngarbage\n" + a);
  hub.answers["/orders/open"] = answer(200, "[]");
  hub.answers["/orders/replay"] = answer(200, a + "\n");
  for (std::string key : {"k1", ""}) {
    SCOPED_TRACE("key=" + key);
    {
      // requests is cleared under the lock before each key, so the four recorded requests belong
      // to this round.
      std::lock_guard lk(hub.mu);
      hub.requests.clear();
    }
    io.run([&]() -> asio::awaitable<void> {
      auto ctx = util::Context::background().withTimeout(std::chrono::seconds(10));
      auto routes = co_await fetchRoutes(ctx, hub.wsURL(), key);
      CO_ASSERT(routes);
      EXPECT_EQ(*routes,
                (std::vector<std::string>{R"({"route_id":"r1"})", R"({"route_id":"r2"})"}));
      auto replay = co_await replayTopic(ctx, hub.wsURL(), key, "order.v.r1", 500);
      EXPECT_FALSE(replay.error);
      EXPECT_EQ(replay.envelopes.size(), 2u);
      auto open = co_await fetchOpenOrderIDs(ctx, hub.wsURL(), key, "order.v.r1");
      CO_ASSERT(open);
      EXPECT_TRUE(open->empty());
      auto history = co_await fetchOrderHistory(ctx, hub.wsURL(), key, "o1");
      EXPECT_EQ(history.envelopes.size(), 1u);
    });
    std::lock_guard lk(hub.mu);
    ASSERT_EQ(hub.requests.size(), 4u);
    EXPECT_EQ(hub.requests[0].method, "GET");
    // The requests are recorded in call order. The replay body lists direction, limit and topic,
    // with direction "desc".
    EXPECT_EQ(hub.requests[1].body, R"({"direction":"desc","limit":500,"topic":"order.v.r1"})");
    EXPECT_EQ(hub.requests[2].body, R"({"topic":"order.v.r1"})");
    EXPECT_EQ(hub.requests[3].body, R"({"order_id":"o1"})");
    for (size_t i = 0; i < hub.requests.size(); ++i) {
      const auto& r = hub.requests[i];
      // Absent, not empty, without a key.
      bool hasAuth = false;
      // Header names are compared case-insensitively, so an Authorization header sent with any
      // casing would count.
      for (const auto& [name, value] : r.headers)
        hasAuth |= strcasecmp(name.c_str(), "Authorization") == 0;
      EXPECT_EQ(hasAuth, !key.empty()) << r.target;
      if (!key.empty()) {
        EXPECT_EQ(r.header("Authorization"), "Bearer " + key);
      }
      // Only the GET for routes has no body, so only it lacks a JSON Content-Type.
      EXPECT_EQ(r.header("Content-Type"), i == 0 ? "" : "application/json") << r.target;
    }
  }
}

TEST(HubQueries, AnOverlongLineEndsTheStreamWithTheEnvelopesBeforeIt) {
  IoRunner io;
  ScriptedHub hub(io.executor());
  std::string a = encodeEnvelope(newEnvelope("s", "order", "t", "{}"));
  // The middle line of 70,000 bytes is too long to read. The stream must stop there with
  // line_too_long, keeping the first envelope and dropping the last one.
  hub.answers["/replay"] = answer(200, a + "\n" + std::string(70000, 'x') + "\n" + a + "\n");
  // A JSON null for the open-orders list must decode as an empty list.
  hub.answers["/orders/open"] = answer(200, "null");
  io.run([&]() -> asio::awaitable<void> {
    auto ctx = util::Context::background().withTimeout(std::chrono::seconds(10));
    auto replay = co_await replayTopic(ctx, hub.wsURL(), "", "t", 500);
    CO_ASSERT(replay.error);
    EXPECT_TRUE(replay.error->is(util::ErrorCode::line_too_long));
    EXPECT_EQ(replay.envelopes.size(), 1u);
    auto open = co_await fetchOpenOrderIDs(ctx, hub.wsURL(), "", "t");
    CO_ASSERT(open);
    EXPECT_TRUE(open->empty());
    // A stopped context abandons the request.
    auto stopped = util::Context::background().withCancel();
    stopped.cancel();
    auto none = co_await fetchOpenOrderIDs(stopped, hub.wsURL(), "", "t");
    CO_ASSERT(!(none));
    EXPECT_TRUE(none.error().is(util::ErrorCode::canceled)) << none.error().message();
  });
}

TEST(HubQueries, AgainstTheStandInHub) {
  // Port 0 lets hubsim pick a free port, which is then read from its "listening on" line on
  // stderr.
  ChildProcess hubsim(LIGHTER_BINARY_DIR "/tools/hubsim/hubsim",
                      {"-listen", "127.0.0.1:0", "-api-key", "hk"});
  ASSERT_TRUE(hubsim.waitForStderr("hubsim: listening on "));
  std::smatch m;
  std::string text = hubsim.stderrText();
  ASSERT_TRUE(std::regex_search(text, m, std::regex("listening on 127\\.0\\.0\\.1:(\\d+)")));
  std::string ws = "ws://127.0.0.1:" + m[1].str() + "/ws";
  std::string base = velmoraHTTPBase(ws);

  IoRunner io;
  io.run([&]() -> asio::awaitable<void> {
    auto ctx = util::Context::background().withTimeout(std::chrono::seconds(10));
    // The trading side publishes an order's life; the service's queries read it back.
    const char* events[][3] = {{"o1", "order.v.r1.relaying", "relaying"},
                               {"o1", "order.v.r1.open", "open"},
                               {"o2", "order.v.r1.filled", "filled"},
                               {"o1", "order.v.r1.filled", "partial"}};
    // The events are four durable order events: o1 goes through relaying, open and a partial fill,
    // and o2 is filled.
    for (auto& ev : events) {
      OrderPayload p;
      p.orderID = ev[0];
      p.status = ev[2];
      Envelope e = newEnvelope("trader", "order", ev[1], *encodeOrderPayload(p));
      e.durable = true;
      auto r = co_await net::HttpClient::shared().request(ctx, "POST", base + "/publish",
                                                          apiKeyHeader("hk"), encodeEnvelope(e));
      CO_ASSERT(r);
      CO_ASSERT(r->status == 202);
    }
    auto open = co_await fetchOpenOrderIDs(ctx, ws, "hk", "order.v.r1");
    CO_ASSERT(open);
    // o2's fill closes it, while o1 with only a partial fill stays open.
    EXPECT_EQ(*open, std::vector<std::string>{"o1"});
    auto history = co_await fetchOrderHistory(ctx, ws, "hk", "o1");
    CO_ASSERT(!(history.error));
    CO_ASSERT(history.envelopes.size() == 3u);
    // History comes back oldest first, so o1's relaying event leads.
    EXPECT_EQ(history.envelopes.front().topic, "order.v.r1.relaying");
    auto filled = co_await replayTopic(ctx, ws, "hk", "order.v.r1.filled", 500);
    CO_ASSERT(filled.envelopes.size() == 2u);
    // o1's partial fill was published after o2's fill, so with newest first it leads the filled
    // replay.
    EXPECT_EQ(decodeOrderPayload(filled.envelopes[0].payload)->orderID, "o1");  // newest first
    // Without the key the hub refuses.
    auto refused = co_await fetchOpenOrderIDs(ctx, ws, "", "order.v.r1");
    CO_ASSERT(!(refused));
    EXPECT_NE(refused.error().message().find("status 401"), std::string::npos)
        << refused.error().message();
    auto routes = co_await fetchRoutes(ctx, ws, "hk");
    CO_ASSERT(routes);
    // This hub was started without a routes file, so its route list is empty.
    EXPECT_TRUE(routes->empty());
    auto noRoutes = co_await fetchRoutes(ctx, ws, "");
    CO_ASSERT(!(noRoutes));
    EXPECT_EQ(noRoutes.error().message(), "routes: status 401: unauthorized");
  });
}

// The decoder reads the body where it lies: a body that ends at the last byte of readable memory
// (a large answer's buffer can end at a page boundary) must decode without a byte read past it.
TEST(HubQueries, AnswerBodiesAreReadWithinTheirBytes) {
  // The second of the two pages is made unreadable. atPageEnd copies a body so that its last byte
  // is the last readable byte, and any read past the end faults the process.
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  void* mapped =
      mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(mapped, MAP_FAILED);
  char* base = static_cast<char*>(mapped);
  ASSERT_EQ(mprotect(base + page, page, PROT_NONE), 0);
  auto atPageEnd = [&](std::string_view body) {
    char* at = base + page - body.size();
    std::memcpy(at, body.data(), body.size());
    return std::string_view(at, body.size());
  };

  auto routes = decodeRoutes(atPageEnd(R"([{"route_id":"r1"},"abc"])"));
  ASSERT_TRUE(routes) << routes.error().message();
  // Non-object elements such as "abc" are kept as their raw JSON text too.
  EXPECT_EQ(*routes, (std::vector<std::string>{R"({"route_id":"r1"})", R"("abc")"}));
  auto ids = decodeOpenOrderIDs(atPageEnd(R"(["o-1","o-2"])"));
  ASSERT_TRUE(ids) << ids.error().message();
  EXPECT_EQ(*ids, (std::vector<std::string>{"o-1", "o-2"}));
  // A truncated array must fail to decode without reading past its end.
  EXPECT_FALSE(decodeOpenOrderIDs(atPageEnd(R"(["o-1",)")));
  munmap(mapped, 2 * page);
}

// Answers that do not decode, one after the other: nothing of one reading is still at work when
// the next begins (a reader thread left running read the next call's half-replaced state).
TEST(HubQueries, AnswerBodiesThatDoNotDecodeOneAfterAnother) {
  // The loop alternates between two routes inputs that do not decode and always uses one truncated
  // object for the IDs. Each call must fail on its own, 2,000 times over.
  for (int i = 0; i < 2000; ++i) {
    EXPECT_FALSE(decodeRoutes(i % 2 ? "uln\xf7" : "[1,")) << i;
    EXPECT_FALSE(decodeOpenOrderIDs("{\"a\":")) << i;
  }
}
