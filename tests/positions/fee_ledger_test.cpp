// Seeding the fee ledger: the walk over an order history back to the last flat, and the seed
// against the stand-in hub and a scripted exchange, failures included.
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "exchange/scripted_exchange.h"
#include "hub/events.h"
#include "positions/fee_ledger.h"
#include "standin_process.h"

using namespace positions;
namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

constexpr const char* kTopic = "order.lighter.a.HYPE";
constexpr int16_t kMarket = 24;

// One order event: the order's cumulative filled quantity and fee as published.
struct Ev {
  int64_t ts;
  std::string id;
  std::string order;
  std::string side;
  double filled;
  double fee;
};

// Builds a durable order envelope on the given topic. Quantity is fixed at 10 and status at
// "partial", so only the cumulative filledQty and fee vary between events. An empty id keeps the
// one newEnvelope assigns, and the timestamp is overwritten so tests control the order.
hub::Envelope envelope(const Ev& ev, std::string topic = kTopic) {
  hub::OrderPayload p;
  p.orderID = ev.order;
  p.symbol = "HYPE";
  p.side = ev.side;
  p.qty = 10;
  p.filledQty = ev.filled;
  p.fee = ev.fee;
  p.status = "partial";
  hub::Envelope e = hub::newEnvelope("lighter", "order", std::move(topic), *encodeOrderPayload(p));
  e.ts = ev.ts;
  if (!ev.id.empty()) e.id = ev.id;
  e.durable = true;
  return e;
}

// Wraps an arbitrary payload string, with no encoding and not durable, so the walk can be fed text
// that is not a valid order.
hub::Envelope rawEnvelope(int64_t ts, std::string payload) {
  hub::Envelope e = hub::newEnvelope("lighter", "order", kTopic, std::move(payload));
  e.ts = ts;
  return e;
}

// Buy A fills 1 (fee 0.5), sell B fills 1 (0.75), buy C fills 1 then 2 (0.25 then 0.5).
std::vector<hub::Envelope> window() {
  // Trace: A +1, B −1, C +1, then C's cumulative goes from 1 to 2, so +1 more. The net change is
  // +2 and the total of final fees is 0.5 + 0.75 + 0.5 = 1.75.
  return {envelope({10, "", "A", "buy", 1, 0.5}), envelope({20, "", "B", "sell", 1, 0.75}),
          envelope({30, "", "C", "buy", 1, 0.25}), envelope({40, "", "C", "buy", 2, 0.5})};
}

// Takes a by value and appends b, so the window() result passed in is never shared between cases.
std::vector<hub::Envelope> with(std::vector<hub::Envelope> a, std::vector<hub::Envelope> b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// An account with two positions: market 0, long 9, which a lookup by kMarket must pass over, and
// kMarket with the given sign and size. Doubled braces are fmt's escape for literal braces.
std::string accountAnswer(int sign, const std::string& size) {
  return fmt::format(
      R"({{"code":200,"accounts":[{{"positions":[{{"market_id":0,"sign":1,"position":"9"}},)"
      R"({{"market_id":{},"sign":{},"position":"{}"}}]}}]}})",
      kMarket, sign, size);
}

}  // namespace

// The walk starts from net minus the history's net change and counts fees after the last point
// within 1e-9 of zero; the start itself counts. Net 2 on window(): start 0, after A 1, after B 0,
// so only C's 0.5 is counted. Net 3: start 1, then 2, 1, 2, 3, never flat, so all 1.75. Repeated
// cumulative values add a zero delta.
TEST(FeeLedgerReconstruction, WalksForwardFromTheAnchor) {
  struct Case {
    const char* name;
    std::vector<hub::Envelope> envelopes;
    double net;
    double want;
  } cases[] = {
      {"no steps", {}, 2, 0},
      {"flat after B: only C's fees", window(), 2, 0.5},
      {"opened before the window: never flat", window(), 3, 1.75},
      {"short, never flat", window(), -1, 1.75},
      {"input order does not matter", {window()[3], window()[1], window()[0], window()[2]}, 2, 0.5},
      {"repeated cumulative values count once",
       with(window(),
            {envelope({25, "", "A", "buy", 1, 0.5}), envelope({45, "", "C", "buy", 2, 0.5}),
             envelope({50, "", "B", "sell", 1, 0.75})}),
       3, 1.75},
      // Byte order puts "Zb" before "aa"; in that order the sell reaches flat at its first event.
      {"equal stamps in id order",
       {envelope({2, "aa", "S", "sell", 2, 0.2}), envelope({2, "Zb", "S", "sell", 1, 0.1}),
        envelope({1, "", "A", "buy", 1, 0.5})},
       -1,
       0.1},
      {"capital letters are a buy",
       {envelope({1, "", "A", "buy", 1, 0.5}), envelope({2, "", "B", "SELL", 1, 0.75})},
       1,
       0.75},
      {"an empty side is a buy",
       {envelope({1, "", "A", "buy", 1, 0.5}), envelope({2, "", "B", "", 1, 0.75})},
       1,
       0.75},
      {"within 1e-9 of zero is flat",
       {envelope({1, "", "A", "buy", 1, 0.5}), envelope({2, "", "B", "sell", 1 - 5e-10, 0.25}),
        envelope({3, "", "C", "buy", 1, 0.1})},
       1 + 5e-10,
       0.1},
      {"2e-9 from zero is not flat",
       {envelope({1, "", "A", "buy", 1, 0.5}), envelope({2, "", "B", "sell", 1 - 2e-9, 0.25}),
        envelope({3, "", "C", "buy", 1, 0.1})},
       1 + 2e-9,
       0.85},
      {"payloads that are not orders with an id are skipped",
       with(window(), {rawEnvelope(35, "garbage"), rawEnvelope(36, ""),
                       rawEnvelope(37, R"({"order_id":"D","side":"buy","filled_qty":"1"})"),
                       rawEnvelope(38, R"({"side":"buy","filled_qty":4,"fee":9})"),
                       rawEnvelope(39, R"(["order_id","E"])")}),
       2, 0.5},
  };
  // Each case's name is attached to any failure; 1e-12 absorbs float sums such as 0.5 + 0.75 +
  // 0.5.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_NEAR(reconstructFeeLedger(c.envelopes, c.net), c.want, 1e-12);
  }
}

// The stand-in hub holds the route's history spread over its six order topics, and one envelope
// stamped after the seed starts.
TEST(FeeLedgerSeed, RebuildsFromTheStandInHub) {
  // Starts the hubsim process with API key "hk"; on failure its stderr is shown.
  StandIn hub("hubsim", {"-api-key", "hk"});
  ASSERT_TRUE(hub.started()) << hub.process().stderrText();
  exchange_test::Fixture f;
  f.cfg.velmoraWSURL = hub.wsUrl("/ws");
  f.cfg.velmoraAPIKey = "hk";

  // The history is stamped a minute in the past, so it falls before the seed starts. L is stamped
  // an hour ahead, and its fee of 1000 never appears in the sums below, so envelopes after the
  // seed's start are left out.
  int64_t t0 = hub::nowNanos() - int64_t(60e9);
  // Net change +2; from 0 the walk is flat after Q and after X.
  std::vector<hub::Envelope> history = {
      envelope({t0 + 1, "", "R", "buy", 1, 1}, std::string(kTopic) + ".relaying"),
      envelope({t0 + 2, "", "Q", "sell", 1, 2}, kTopic),
      envelope({t0 + 3, "", "P", "buy", 1, 4}, std::string(kTopic) + ".open"),
      envelope({t0 + 4, "", "X", "sell", 1, 8}, std::string(kTopic) + ".exception"),
      envelope({t0 + 5, "", "Y", "buy", 1, 16}, std::string(kTopic) + ".cancelled"),
      envelope({t0 + 6, "", "Z", "buy", 1, 32}, std::string(kTopic) + ".filled"),
      envelope({hub::nowNanos() + int64_t(3600e9), "", "L", "buy", 1, 1000},
               std::string(kTopic) + ".filled"),
  };
  for (const auto& e : history) {
    auto r = httpRequest(f.loop, "POST", hub.url("/publish"), hub::encodeEnvelope(e),
                         hub::apiKeyHeader("hk"));
    ASSERT_EQ(r.status, 202) << r.body;
  }

  routes::RouteConfig route;
  route.routeID = "r1";
  route.symbol = "HYPE";
  route.topics.order = kTopic;
  // Each call seeds account index 7, market kMarket, on the route's base order topic, with a 10 s
  // deadline.
  auto seed = [&] {
    return f.await([&] {
      return seedFeeLedgerForSymbol(util::Context::background().withTimeout(10s), f.cfg, *f.client,
                                    7, kMarket, route);
    });
  };
  struct Case {
    int sign;
    const char* size;
    double want;
  } cases[] = {{1, "2", 48}, {1, "5", 63}, {-1, "0.5", 63}};
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{}{}", c.sign, c.size));
    // The exchange answer is rescripted before each seed, so each case reads its own position.
    f.exchange.script("/api/v1/account", 200, accountAnswer(c.sign, c.size));
    auto got = seed();
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_DOUBLE_EQ(*got, c.want);
  }
  // The account is looked up by index, using the 7 passed to the seed.
  EXPECT_EQ(f.exchange.requests("/api/v1/account").front().target,
            "/api/v1/account?by=index&value=7");

  // A hub that is gone fails the seed.
  hub.stop();
  // With the hub process stopped, the replay connection is refused, and the error text says so.
  auto down = seed();
  ASSERT_FALSE(down);
  EXPECT_NE(down.error().message().find("refused"), std::string::npos) << down.error().message();
}

namespace {

// A hub whose replay answers the test chooses per topic (an empty 200 otherwise), recording the
// requests.
struct ScriptedHub {
  explicit ScriptedHub(asio::any_io_executor ex) : server(ex) {
    // Each replay request is recorded under the lock. The answer is keyed by the body's "topic"
    // text; operator[] inserts and returns a default response for topics with no answer.
    server.handle("/replay", [this](net::HttpRequest req) -> asio::awaitable<net::ServerResponse> {
      std::lock_guard lk(mu);
      requests.push_back(req);
      net::ServerResponse r = answers[hub::peekText(req.body, "topic")];
      co_return r;
    });
    // Port 0 binds an ephemeral port; wsURL reads the actual one back from the server.
    EXPECT_TRUE(server.listen("127.0.0.1", 0));
  }
  std::string wsURL() const { return fmt::format("ws://127.0.0.1:{}/ws", server.port()); }
  std::vector<net::HttpRequest> taken() {
    std::lock_guard lk(mu);
    // Returns the recorded requests and empties the list, so each check sees only the seed just
    // run.
    return std::exchange(requests, {});
  }

  net::Server server;
  std::mutex mu;
  std::map<std::string, net::ServerResponse> answers;
  std::vector<net::HttpRequest> requests;
};

}  // namespace

TEST(FeeLedgerSeed, AsksTheSixTopicsAndGivesUpAtTheFirstFailure) {
  exchange_test::Fixture f;
  ScriptedHub hub(f.loop.executor());
  f.cfg.velmoraWSURL = hub.wsURL();
  f.cfg.velmoraAPIKey = "hk";
  routes::RouteConfig route;
  route.topics.order = kTopic;
  auto seed = [&](util::Context ctx = util::Context::background().withTimeout(10s)) {
    return f.await(
        [&] { return seedFeeLedgerForSymbol(ctx, f.cfg, *f.client, 7, kMarket, route); });
  };

  // A nonzero long position of 2, so the history is needed. With every replay empty, no fees are
  // found and the seed gives 0.
  f.exchange.script("/api/v1/account", 200, accountAnswer(1, "2"));
  auto none = seed();
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_EQ(*none, 0);
  std::vector<std::string> bodies;
  for (const auto& r : hub.taken()) {
    // Every replay carries the configured API key as a Bearer token.
    EXPECT_EQ(r.header("Authorization"), "Bearer hk");
    bodies.push_back(r.body);
  }
  std::vector<std::string> want;
  // The expected request order is the base topic, then .relaying, .open, .filled, .cancelled,
  // .exception, each newest first with limit 500.
  for (const char* s : {"", ".relaying", ".open", ".filled", ".cancelled", ".exception"}) {
    want.push_back(fmt::format(R"({{"direction":"desc","limit":500,"topic":"{}{}"}})", kTopic, s));
  }
  EXPECT_EQ(bodies, want);

  // Exchange answers: a flat or absent position needs no history; a failed read is the error.
  struct Read {
    const char* name;
    int status;
    std::string body;
    std::optional<std::string> wantError;  // a prefix of the error; none: the seed gives 0
  } reads[] = {
      {"no position in the market", 200,
       R"({"code":200,"accounts":[{"positions":[{"market_id":0,"sign":1,"position":"9"}]}]})",
       std::nullopt},
      {"flat within 1e-9", 200, accountAnswer(-1, "0.0000000005"), std::nullopt},
      {"garbage", 200, "<html>oops</html>", "" /* the parser's own words */},
      {"refused", 502, " bad gateway\n", "HTTP 502: bad gateway"},
      {"no account", 200, R"({"code":200,"accounts":[]})", "account index 7 not found"},
      {"size is not a number", 200, accountAnswer(1, "lots"), R"(parse position "lots": )"},
  };
  for (const auto& r : reads) {
    SCOPED_TRACE(r.name);
    f.exchange.script("/api/v1/account", r.status, r.body);
    auto got = seed();
    if (!r.wantError) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, 0);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message().rfind(*r.wantError, 0), 0u) << got.error().message();
    }
    // After each answer, whether flat, absent or failed, no replay was requested at all.
    EXPECT_TRUE(hub.taken().empty());
  }

  // Hub answers: the first failed replay ends the seed with its error.
  f.exchange.script("/api/v1/account", 200, accountAnswer(1, "2"));
  // Despite its name, this helper also builds successful responses, such as the 200 answer below.
  auto fails = [](int status, std::string body) {
    net::ServerResponse r;
    r.status = status;
    r.body = std::move(body);
    return r;
  };
  // One encoded envelope; newlines separate envelopes in a replay body.
  std::string good = hub::encodeEnvelope(envelope({1, "", "A", "buy", 2, 0.5}));
  hub.answers[kTopic] = fails(200, good + "\n");
  hub.answers[std::string(kTopic) + ".open"] = fails(500, "boom");
  auto failed = seed();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), fmt::format("replay {}.open: status 500", kTopic));
  // Three requests were made: base, .relaying (default empty 200) and the failing .open. The
  // topics after it are never asked.
  EXPECT_EQ(hub.taken().size(), 3u);

  // A 70000-byte line after a good one fails the very first replay, so only one request is made.
  hub.answers[kTopic] = fails(200, good + "\n" + std::string(70000, 'x') + "\n");
  auto overlong = seed();
  ASSERT_FALSE(overlong);
  EXPECT_TRUE(overlong.error().is(util::ErrorCode::line_too_long)) << overlong.error().message();
  EXPECT_EQ(hub.taken().size(), 1u);

  // A seed whose deadline has passed fails instead of waiting.
  auto expired = seed(util::Context::background().withTimeout(0s));
  ASSERT_FALSE(expired);
  EXPECT_TRUE(expired.error().is(util::ErrorCode::deadline_exceeded)) << expired.error().message();
}
