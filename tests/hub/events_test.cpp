/*
 * Tests the order-event builders and the order payload codec from hub/events.h. `buildUpdate`
 * turns a stored order record plus a new status, quantity and average price into a durable "order"
 * envelope, picking the topic suffix from the status and deriving filled and leaves quantities.
 * `buildRelaying` and `buildException` reuse the record but carry only the meta they are given.
 * The codec tests pin down field omission, escaping, key order and type checks, and the last test
 * shows `sendOrderEnv` waiting on a full queue until stop is cancelled.
 */
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "hub/events.h"

using namespace hub;

namespace {

// Quantity 2 at price 100, with filled 0.5 and leaves 1.5 already set, so each test can tell which
// builder replaces those values and which keeps them.
OrderPayload request() {
  OrderPayload p;
  p.orderID = "o1";
  p.accountID = "acc";
  p.symbol = "ETH-USDC";
  p.side = "buy";
  p.qty = 2;
  p.price = 100;
  p.filledQty = 0.5;  // values a record may carry from earlier events
  p.leavesQty = 1.5;
  p.status = "new";
  p.meta = {{"note", metaText("hi")}};
  return p;
}

// A decode failure is reported and an empty payload returned, so the remaining checks still run.
OrderPayload payloadOf(const Envelope& e) {
  auto p = decodeOrderPayload(e.payload);
  EXPECT_TRUE(p) << e.payload;
  return p.value_or(OrderPayload{});
}

}  // namespace

TEST(BuildUpdate, TopicAndQuantitiesPerStatus) {
  // Worked values from the record (qty 2, price 100): partial 0.5 at 101 gives filled 0.5, leaves
  // 2-0.5=1.5 and price 101. Cancelled 0.5 means 0.5 still open, so filled is 1.5. A zero average
  // price keeps the record's 100.
  struct Case {
    std::string status;
    double qty, avgPx;
    std::string topic;
    double filled, leaves, price;
  } cases[] = {
      {"open", 2, 0, "order.v.o1.open", 0, 0, 100},
      {"partial", 0.5, 101, "order.v.o1.filled", 0.5, 1.5, 101},
      {"filled", 2, 102, "order.v.o1.filled", 2, 0, 102},
      {"cancelled", 2, 0, "order.v.o1.cancelled", 0, 2, 100},
      {"cancelled", 0.5, 0, "order.v.o1.cancelled", 1.5, 0.5, 100},
      // A status outside the mapping goes out on ".open" with the record's quantities.
      {"relaying", 2, 0, "order.v.o1.open", 0.5, 1.5, 100},
  };
  for (const auto& c : cases) {
    Envelope e = buildUpdate("svc", "order.v.o1", request(), c.status, c.qty, c.avgPx);
    SCOPED_TRACE(c.status + " " + e.payload);
    EXPECT_EQ(e.topic, c.topic);
    EXPECT_EQ(e.type, "order");
    EXPECT_TRUE(e.durable);
    EXPECT_EQ(e.source, "svc");
    OrderPayload p = payloadOf(e);
    EXPECT_EQ(p.status, c.status);
    EXPECT_EQ(p.qty, c.qty);
    // `origQty` always comes from the record's qty of 2, whatever quantity the event carries.
    EXPECT_EQ(p.origQty, 2);
    EXPECT_EQ(p.filledQty, c.filled);
    EXPECT_EQ(p.leavesQty, c.leaves);
    EXPECT_EQ(p.price, c.price);
  }
  // "open" never carries the fill quantities; a full cancel carries no filled_qty.
  std::string open = buildUpdate("s", "t", request(), "open", 2, 0).payload;
  EXPECT_EQ(open.find("filled_qty"), std::string::npos);
  EXPECT_EQ(open.find("leaves_qty"), std::string::npos);
  std::string cancelled = buildUpdate("s", "t", request(), "cancelled", 2, 0).payload;
  EXPECT_EQ(cancelled.find("filled_qty"), std::string::npos);
}

TEST(BuildUpdate, MetaReplacementRules) {
  OrderPayload req = request();
  // With no meta argument the record's meta is kept; a given map replaces it whole, not merged.
  EXPECT_EQ(payloadOf(buildUpdate("s", "t", req, "open", 2, 0)).meta, req.meta);
  Meta m = {{"action", metaText("reprice")}, {"cloid", metaNumber(7)}};
  EXPECT_EQ(payloadOf(buildUpdate("s", "t", req, "open", 2, 0, m)).meta, m);
  // relaying and exception carry exactly the given map, never the request's.
  Envelope r = buildRelaying("s", "order.v.o1", req, {{"action", metaText("place")}});
  EXPECT_EQ(r.topic, "order.v.o1.relaying");
  EXPECT_EQ(payloadOf(r).meta, (Meta{{"action", metaText("place")}}));
  EXPECT_EQ(payloadOf(r).status, "relaying");
  Envelope x = buildException("s", "order.v.o1", req, {});
  EXPECT_EQ(x.topic, "order.v.o1.exception");
  EXPECT_EQ(x.payload.find("meta"), std::string::npos);
  // An empty meta map leaves the "meta" key out entirely, while the other fields keep the record's
  // values.
  EXPECT_EQ(payloadOf(x).leavesQty, 1.5);  // other fields unchanged
}

TEST(OrderPayload, EncodingRules) {
  OrderPayload p;
  p.orderID = "o";
  p.symbol = "S";
  p.side = "sell";
  p.status = "open";
  p.meta = {{"z", metaNumber(1)}, {"a", metaText("<x>")}};
  // Empty strings and zero numbers are left out except qty, which is written even at 0. Meta keys
  // come out sorted ("a" before "z"), and '<' and '>' are escaped.
  EXPECT_EQ(
      *encodeOrderPayload(p),
      R"({"order_id":"o","symbol":"S","side":"sell","qty":0,"status":"open","meta":{"a":"\u003cx\u003e","z":1}})");
  // A record whose qty is 0 gives events without orig_qty.
  EXPECT_EQ(buildUpdate("s", "t", p, "filled", 0, 0).payload.find("orig_qty"), std::string::npos);
  // A value JSON cannot carry still yields an envelope, with an empty payload.
  p.price = std::nan("");
  Envelope e = buildUpdate("s", "t", p, "open", 1, 0);
  EXPECT_TRUE(e.payload.empty());
  EXPECT_NE(encodeEnvelope(e).find(R"("payload":null)"), std::string::npos);
}

TEST(OrderPayload, DecodeReadsMetaNumbersAsFloatsAndRejectsWrongTypes) {
  // A string where qty expects a number rejects the whole payload.
  auto p = decodeOrderPayload(R"({"order_id":"o","qty":"1"})");
  EXPECT_FALSE(p);
  auto q = decodeOrderPayload(
      R"({"order_id":"o","qty":1.5,"unknown":{},"meta":{"cloid":12,"new_price":2.50,"who":"me"}})");
  ASSERT_TRUE(q);
  double cloid = 0;
  EXPECT_TRUE(metaGetNumber(q->meta, "cloid", cloid));
  EXPECT_EQ(cloid, 12);
  EXPECT_EQ(q->meta.at("new_price"), "2.5");
  std::string who;
  EXPECT_TRUE(metaGetText(q->meta, "who", who));
  EXPECT_EQ(who, "me");
  EXPECT_FALSE(metaGetNumber(q->meta, "who", cloid));
  EXPECT_FALSE(q->isAsk());
}

TEST(SendOrderEnv, WaitsForRoomAndDropsOnStop) {
  boost::asio::io_context ioc;
  // The queue is already at capacity 1, so `sendOrderEnv` has no room and must wait.
  EnvelopeQueue q(1);
  ASSERT_TRUE(q.try_put(Envelope{}));
  auto stop = util::Context::background().withCancel();
  bool returned = false;
  boost::asio::co_spawn(
      ioc,
      [&]() -> boost::asio::awaitable<void> {
        Envelope env = newEnvelope("s", "order", "t", "");
        co_await sendOrderEnv(stop, q, std::move(env));
        returned = true;
      },
      boost::asio::detached);
  // After 50ms the coroutine is still suspended in `sendOrderEnv`.
  ioc.run_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(returned);  // still waiting for room
  stop.cancel();
  ioc.restart();
  ioc.run_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(returned);
  // After the cancel, `sendOrderEnv` returns without enqueuing, so the queue still holds only the
  // first envelope.
  EXPECT_EQ(q.size(), 1u);  // the envelope was dropped, the queue unchanged
}
