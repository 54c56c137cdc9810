#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "hub/events.h"

using namespace hub;

namespace {

OrderPayload request() {
  OrderPayload p;
  p.OrderID = "o1";
  p.AccountID = "acc";
  p.Symbol = "ETH-USDC";
  p.Side = "buy";
  p.Qty = 2;
  p.Price = 100;
  p.FilledQty = 0.5;  // values a record may carry from earlier events
  p.LeavesQty = 1.5;
  p.Status = "new";
  p.Meta_ = {{"note", metaText("hi")}};
  return p;
}

OrderPayload payloadOf(const Envelope& e) {
  auto p = decodeOrderPayload(e.Payload);
  EXPECT_TRUE(p) << e.Payload;
  return p.value_or(OrderPayload{});
}

}  // namespace

TEST(BuildUpdate, TopicAndQuantitiesPerStatus) {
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
    SCOPED_TRACE(c.status + " " + e.Payload);
    EXPECT_EQ(e.Topic, c.topic);
    EXPECT_EQ(e.Type, "order");
    EXPECT_TRUE(e.Durable);
    EXPECT_EQ(e.Source, "svc");
    OrderPayload p = payloadOf(e);
    EXPECT_EQ(p.Status, c.status);
    EXPECT_EQ(p.Qty, c.qty);
    EXPECT_EQ(p.OrigQty, 2);
    EXPECT_EQ(p.FilledQty, c.filled);
    EXPECT_EQ(p.LeavesQty, c.leaves);
    EXPECT_EQ(p.Price, c.price);
  }
  // "open" never carries the fill quantities; a full cancel carries no filled_qty.
  std::string open = buildUpdate("s", "t", request(), "open", 2, 0).Payload;
  EXPECT_EQ(open.find("filled_qty"), std::string::npos);
  EXPECT_EQ(open.find("leaves_qty"), std::string::npos);
  std::string cancelled = buildUpdate("s", "t", request(), "cancelled", 2, 0).Payload;
  EXPECT_EQ(cancelled.find("filled_qty"), std::string::npos);
}

TEST(BuildUpdate, MetaReplacementRules) {
  OrderPayload req = request();
  EXPECT_EQ(payloadOf(buildUpdate("s", "t", req, "open", 2, 0)).Meta_, req.Meta_);
  Meta m = {{"action", metaText("reprice")}, {"cloid", metaNumber(7)}};
  EXPECT_EQ(payloadOf(buildUpdate("s", "t", req, "open", 2, 0, m)).Meta_, m);
  // relaying and exception carry exactly the given map, never the request's.
  Envelope r = buildRelaying("s", "order.v.o1", req, {{"action", metaText("place")}});
  EXPECT_EQ(r.Topic, "order.v.o1.relaying");
  EXPECT_EQ(payloadOf(r).Meta_, (Meta{{"action", metaText("place")}}));
  EXPECT_EQ(payloadOf(r).Status, "relaying");
  Envelope x = buildException("s", "order.v.o1", req, {});
  EXPECT_EQ(x.Topic, "order.v.o1.exception");
  EXPECT_EQ(x.Payload.find("meta"), std::string::npos);
  EXPECT_EQ(payloadOf(x).LeavesQty, 1.5);  // other fields unchanged
}

TEST(OrderPayload, EncodingRules) {
  OrderPayload p;
  p.OrderID = "o";
  p.Symbol = "S";
  p.Side = "sell";
  p.Status = "open";
  p.Meta_ = {{"z", metaNumber(1)}, {"a", metaText("<x>")}};
  EXPECT_EQ(
      *encodeOrderPayload(p),
      R"({"order_id":"o","symbol":"S","side":"sell","qty":0,"status":"open","meta":{"a":"\u003cx\u003e","z":1}})");
  // A record whose qty is 0 gives events without orig_qty.
  EXPECT_EQ(buildUpdate("s", "t", p, "filled", 0, 0).Payload.find("orig_qty"), std::string::npos);
  // A value JSON cannot carry still yields an envelope, with an empty payload.
  p.Price = std::nan("");
  Envelope e = buildUpdate("s", "t", p, "open", 1, 0);
  EXPECT_TRUE(e.Payload.empty());
  EXPECT_NE(encodeEnvelope(e).find(R"("payload":null)"), std::string::npos);
}

TEST(OrderPayload, DecodeReadsMetaNumbersAsFloatsAndRejectsWrongTypes) {
  auto p = decodeOrderPayload(R"({"order_id":"o","qty":"1"})");
  EXPECT_FALSE(p);
  auto q = decodeOrderPayload(
      R"({"order_id":"o","qty":1.5,"unknown":{},"meta":{"cloid":12,"new_price":2.50,"who":"me"}})");
  ASSERT_TRUE(q);
  double cloid = 0;
  EXPECT_TRUE(metaGetNumber(q->Meta_, "cloid", cloid));
  EXPECT_EQ(cloid, 12);
  EXPECT_EQ(q->Meta_.at("new_price"), "2.5");
  std::string who;
  EXPECT_TRUE(metaGetText(q->Meta_, "who", who));
  EXPECT_EQ(who, "me");
  EXPECT_FALSE(metaGetNumber(q->Meta_, "who", cloid));
  EXPECT_FALSE(q->isAsk());
}

TEST(SendOrderEnv, WaitsForRoomAndDropsOnStop) {
  boost::asio::io_context ioc;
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
  ioc.run_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(returned);  // still waiting for room
  stop.cancel();
  ioc.restart();
  ioc.run_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(returned);
  EXPECT_EQ(q.size(), 1u);  // the envelope was dropped, the queue unchanged
}
