/*
 * Tests the envelope wire format: a fixed key order, payload embedded as raw JSON or null, and
 * optional metadata that survives a full round trip. Decoding is lenient about unknown keys but
 * strict about types. Further tests cover the pub and sub frames, which connect headers are sent,
 * the venue-status event shape, and the ID generator's length, alphabet and time order.
 */
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "hub/wire.h"

using namespace hub;

// With no optional fields set, exactly these seven keys appear, and an empty payload encodes as
// null.
TEST(Envelope, MinimalEnvelopeHasExactlyTheSevenKeysInOrder) {
  Envelope e;
  e.id = "abc";
  e.type = "order";
  e.version = "1.1";
  e.ts = 1700000000123456789;
  e.source = "lighter";
  e.topic = "order.lighter.x.filled";
  EXPECT_EQ(encodeEnvelope(e),
            R"({"id":"abc","type":"order","version":"1.1","ts":1700000000123456789,)"
            R"("source":"lighter","topic":"order.lighter.x.filled","payload":null})");
  // The payload is emitted verbatim: its "<v>" stays unescaped, unlike escaped string fields such
  // as source.
  e.payload = R"({"k":"<v>"})";
  EXPECT_EQ(encodeEnvelope(e).substr(encodeEnvelope(e).find("payload")),
            R"(payload":{"k":"<v>"}})");
}

TEST(Envelope, FullEnvelopeRoundTrips) {
  Envelope e = newEnvelope("svc&co", "changes", "changes.v.routes", R"({"data":{"id":"r1"}})");
  e.seq = 7;
  e.durable = true;
  e.ttl = 60;
  // Given b before a, the output sorts them a then b. Values are raw JSON, so "2" becomes the
  // number 2.
  e.persistentMeta = {{"b", "2"}, {"a", R"({"x":true})"}};
  e.routing = RoutingMeta{"shard", false};
  e.ack = AckMeta{"id1", "ok", "cid-1"};
  e.explorerMeta = {{"k", "v"}};
  e.replayed = true;
  e.replay = ReplayMeta{"rp", 42};
  std::string text = encodeEnvelope(e);
  EXPECT_NE(text.find(R"("source":"svc\u0026co")"), std::string::npos);
  EXPECT_NE(text.find(R"("persistent_meta":{"a":{"x":true},"b":2})"), std::string::npos);
  auto back = decodeEnvelope(text);
  ASSERT_TRUE(back) << back.error().message();
  // Re-encoding the decoded envelope reproduces the text exactly, so decoding keeps every field
  // that encoding writes.
  EXPECT_EQ(encodeEnvelope(*back), text);
  EXPECT_EQ(back->source, "svc&co");
  EXPECT_EQ(back->ack->reason, "cid-1");
}

TEST(Envelope, DecodeIgnoresUnknownAndRejectsWrongTypes) {
  auto ok =
      decodeEnvelope(R"({"type":"control.ack","extra":[1],"ack":{"for_id":"","status":"ok"}})");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->type, "control.ack");
  ASSERT_TRUE(ok->ack);
  EXPECT_EQ(ok->ack->reason, "");
  // A non-string type, a top-level array and non-JSON text are each rejected.
  EXPECT_FALSE(decodeEnvelope(R"({"type":5})"));
  EXPECT_FALSE(decodeEnvelope(R"([1,2])"));
  EXPECT_FALSE(decodeEnvelope("not json"));
}

TEST(Frames, PubAndSub) {
  Envelope e;
  e.id = "i";
  e.type = "t";
  e.version = "1.1";
  e.source = "s";
  e.topic = "p";
  EXPECT_EQ(
      encodePubFrame(e),
      R"({"cmd":"pub","body":{"id":"i","type":"t","version":"1.1","ts":0,"source":"s","topic":"p","payload":null}})");
  EXPECT_EQ(encodeSubFrame("order.lighter.>"), R"({"cmd":"sub","topic":"order.lighter.\u003e"})");
}

TEST(ConnectHeaders, WhichHeadersTravel) {
  struct Case {
    std::string key, name, cid;
    Headers want;
  } cases[] = {
      {"", "", "", {}},
      {"k",
       "svc",
       "c1",
       {{"Authorization", "Bearer k"},
        {"X-Service-Name", "svc"},
        {"X-Protocol-Version", "1.1"},
        {"X-Service-Cid", "c1"}}},
      {"k", "", "c1", {{"Authorization", "Bearer k"}, {"X-Service-Cid", "c1"}}},
      {"", "svc", "", {{"X-Service-Name", "svc"}, {"X-Protocol-Version", "1.1"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(connectHeaders(c.key, c.name, c.cid), c.want) << c.name;
}

TEST(VenueStatus, EventShape) {
  Envelope e = makeVenueStatusEvent("lighter", "lv", "connected", 123);
  EXPECT_EQ(e.type, "changes");
  // The topic is built from the second argument, lv, not from the first.
  EXPECT_EQ(e.topic, "changes.service.lv.venue_status");
  EXPECT_EQ(e.payload, R"({"data":{"status":"connected","since":123}})");
  EXPECT_FALSE(e.durable);
  EXPECT_EQ(e.version, "1.1");
  EXPECT_EQ(e.id.size(), 20u);
}

TEST(Identifiers, UniqueTimeOrderedAndInAlphabet) {
  std::set<std::string> seen;
  std::string prev;
  int descents = 0;
  for (int i = 0; i < 10000; ++i) {
    std::string id = newID();
    ASSERT_EQ(id.size(), 20u);
    // IDs use only the 32 symbols 0–9 and a–v.
    ASSERT_EQ(id.find_first_not_of("0123456789abcdefghijklmnopqrstuv"), std::string::npos) << id;
    ASSERT_TRUE(seen.insert(id).second) << "duplicate " << id;
    // Within one second the counter orders ids; it may wrap once from its random start.
    if (!prev.empty() && id.substr(0, 6) == prev.substr(0, 6) && id < prev) ++descents;
    prev = id;
  }
  EXPECT_LE(descents, 1);
}

TEST(Identifiers, LaterSecondSortsAfter) {
  std::string a = newID();
  // Waiting over a second changes the time prefix, so b sorts after a whatever the counter does.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  std::string b = newID();
  EXPECT_GT(b, a);
}
