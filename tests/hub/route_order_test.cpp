/*
 * Tests how a Link routes order envelopes to per-account queues, and what it logs when it cannot.
 * Each table case sets up account routes with their own queues, routes one order, and checks every
 * queue's count and the captured log lines. A second test routes orders that cannot be queued or
 * parsed through the refusal callback and checks which ones get an answer. The file also checks
 * how an HTTP base is derived from a WebSocket URL, and how an envelope stream reader handles
 * blank, garbage and over-long lines.
 */
#include <gtest/gtest.h>

#include "harness.h"
#include "hub/conn.h"
#include "hub/query.h"

using namespace hub;

namespace {

// Builds an order on topic order.lighter.r1 that carries only the given account id; an empty id is
// an order that names no account, as the expected log lines show.
Envelope orderFor(const std::string& accountID) {
  OrderPayload p;
  p.orderID = "o1";
  p.accountID = accountID;
  p.status = "new";
  return newEnvelope("hub", "order", "order.lighter.r1", *encodeOrderPayload(p));
}

}  // namespace

// With one route, an order naming no account or that route's account is queued, and any other name
// is logged and dropped. With several routes, an order naming no account is discarded as
// ambiguous, unless one route has the empty key.
TEST(RouteOrder, DeliversOnlyToTheNamedAccount) {
  struct Case {
    std::vector<std::string> accounts;
    std::string accountID;           // in the order
    // Holds one expected count per configured account, at the same index as that account's queue.
    std::vector<size_t> wantQueued;  // per configured account
    std::string wantLog;
  } cases[] = {
      {{}, "", {}, ""},
      {{}, "A", {}, "velmora: no account for account_id=A — check accounts config"},
      {{"A"}, "", {1}, ""},
      {{"A"}, "A", {1}, ""},
      {{"A"}, "B", {0}, "velmora: no account for account_id=B — check accounts config"},
      {{""}, "", {1}, ""},
      {{"A", "B"}, "A", {1, 0}, ""},
      {{"A", "B"}, "C", {0, 0}, "velmora: no account for account_id=C — check accounts config"},
      {{"A", "B"},
       "",
       {0, 0},
       "velmora: order on order.lighter.r1 has no account_id — ambiguous across 2 accounts, "
       "discarded"},
      {{"", "B"}, "", {1, 0}, ""},  // the single-account key wins
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.accounts) + " -> " + c.accountID);
    LogCapture log;
    Link conn;
    std::vector<OrderRequestQueue> queues;
    for (const auto& a : c.accounts) {
      // Each queue holds 256 orders, far more than the one routed, so a count of zero means the
      // router skipped that queue, not that it was full.
      queues.emplace_back(256);
      conn.addAccountRoute(a, queues.back());
    }
    conn.routeOrder(orderFor(c.accountID));
    // The index streamed into the failure message names the account whose count differs.
    for (size_t i = 0; i < queues.size(); ++i) EXPECT_EQ(queues[i].size(), c.wantQueued[i]) << i;
    if (c.wantLog.empty()) {
      // An empty wantLog means nothing at all was logged, not merely no warning.
      EXPECT_TRUE(log.lines().empty());
    } else {
      EXPECT_EQ(log.lines(), std::vector<std::string>{c.wantLog});
    }
  }
}

// A request that will not reach its account's intake is answered, once, through the refusal
// lane; what cannot be answered is logged.
TEST(RouteOrder, RequestsThatCannotBeQueuedAreAnswered) {
  LogCapture log;
  Link conn;
  // Capacity one: o1 fills the queue, so o2 is refused with the queue-full reason.
  OrderRequestQueue q(1);
  conn.addAccountRoute("A", q);
  std::vector<std::string> why;
  // Records "account|reason" for each refusal. It answers with an envelope on the request topic
  // plus ".exception" only when the payload has an order_id. Returning nullopt leaves the request
  // unanswered, and the last assertions show it is then logged.
  conn.setRefusal([&](const Envelope& request, std::string_view reason,
                      std::string_view account) -> std::optional<Envelope> {
    why.push_back(fmt::format("{}|{}", account, reason));
    if (peekText(request.payload, "order_id").empty()) return std::nullopt;
    return newEnvelope("lighter", "order", request.topic + ".exception", "{}");
  });
  std::vector<std::string> envelopeIDs;
  auto order = [&](std::string payload) {
    auto env = newEnvelope("hub", "order", "order.lighter.r1", std::move(payload));
    envelopeIDs.push_back(env.id);
    return env;
  };
  conn.routeOrder(order(R"({"order_id":"o1","status":"new"})"));
  conn.routeOrder(order(R"({"order_id":"o2","status":"new"})"));  // the queue is full
  // The price is a string where a number is wanted. This refusal and the two after it record an
  // empty account.
  conn.routeOrder(order(R"({"order_id":"o3","price":"2500","status":"new"})"));
  // Wraps exactly kMaxOrderPayloadBytes of x in JSON, so the payload is over the limit by the
  // length of its wrapper.
  const std::string big = R"({"order_id":"o4","status":"new","meta":{"x":")" +
                          std::string(kMaxOrderPayloadBytes, 'x') + "\"}}";
  conn.routeOrder(order(big));
  // A JSON string rather than an object carries no order_id, so the callback returns nullopt for
  // it.
  conn.routeOrder(order(R"("not an object")"));
  EXPECT_EQ(q.size(), 1u);
  EXPECT_EQ(why, (std::vector<std::string>{
                     R"(A|order queue full for account "A": request dropped)",
                     "|payload key price has the wrong type: want a number",
                     fmt::format("|payload of {} bytes is over the limit of {} bytes", big.size(),
                                 kMaxOrderPayloadBytes),
                     "|payload is not a JSON object",
                 }));
  // Four refusals were reported but only three were answered (o2, o3, o4); the non-object request
  // got none.
  EXPECT_EQ(conn.refusals.size(), 3u);
  // Every request read is known by its envelope id, the one that cannot be answered included.
  for (const auto& id : envelopeIDs) EXPECT_TRUE(conn.receivedLately(id)) << id;
  // The one that names no order is in the log.
  ASSERT_FALSE(log.lines().empty());
  EXPECT_NE(log.lines().back().find("not handled: payload is not a JSON object"), std::string::npos)
      << log.lines().back();
}

// ws maps to http and wss to https, while http stays as it is. The path and query are dropped,
// user info and a bracketed IPv6 host are kept, and unparsable input gives an empty string.
TEST(HubHTTPBase, DerivedFromTheWebSocketURL) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"ws://localhost:8080/ws", "http://localhost:8080"},
      {"wss://hub.example:9443/deep/path?x=1", "https://hub.example:9443"},
      {"http://h:1/ws", "http://h:1"},
      {"wss://user:pw@h/ws", "https://user:pw@h"},
      {"ws://[::1]:8080/ws", "http://[::1]:8080"},
      {"::bad url", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(velmoraHTTPBase(c.in), c.want) << c.in;
}

// CR-LF and whitespace-only lines are skipped, and so is an undecodable line, with no error. A
// final line without a line feed is still decoded.
TEST(EnvelopeStream, SkipsBlankAndGarbageLinesAndStopsAtLongLine) {
  std::string a = encodeEnvelope(newEnvelope("s", "order", "t", "{}"));
  std::string b = encodeEnvelope(newEnvelope("s", "order", "u", "{}"));
  auto got = readEnvelopeStream("\n  \r\n" + a + "\r\ngarbage\n\n" + b);  // last line without LF
  ASSERT_FALSE(got.error);
  ASSERT_EQ(got.envelopes.size(), 2u);
  EXPECT_EQ(got.envelopes[1].topic, "u");

  std::string longLine(65536, 'x');  // with its line feed one byte over the limit
  got = readEnvelopeStream(a + "\n" + longLine + "\n" + b + "\n");
  ASSERT_TRUE(got.error);
  EXPECT_TRUE(got.error->is(util::ErrorCode::line_too_long));
  // Reading stops at the over-long line, so only a is returned and b is never read.
  EXPECT_EQ(got.envelopes.size(), 1u);
  // Exactly at the limit is fine.
  got = readEnvelopeStream(std::string(65535, ' ') + "\n" + a + "\n");
  EXPECT_FALSE(got.error);
  EXPECT_EQ(got.envelopes.size(), 1u);
}
