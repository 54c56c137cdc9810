// Position messages: the exchange's position records as the hub receives them, per route.
#include <gtest/gtest.h>

#include "hub/harness.h"
#include "positions/positions.h"
#include "positions/support.h"
#include "testdata.h"
#include "util/json.h"

using namespace positions;
using postest::drain;
using postest::route;
using postest::runTask;
using postest::testConfig;

namespace {

// The part of an account message these tests read.
struct PositionsOnly {
  // Records keyed by the market id as text, as the exchange sends it.
  AccountPositions positions;
};
// Decoding PositionsOnly uses this record description, naming the message "account message" in
// errors.
constexpr auto jsonRecord(const PositionsOnly*) {
  using namespace util::json;
  return record("account message", field("positions", &PositionsOnly::positions));
}

// A decode failure is reported as a test failure and yields an empty table, so the calling test
// goes on.
AccountPositions samplePositions(const std::string& name) {
  auto msg = util::json::decode<PositionsOnly>(testdata::sample(name));
  EXPECT_TRUE(msg) << (msg ? "" : msg.error().message());
  return msg ? msg->positions : AccountPositions{};
}

struct Published {
  std::map<std::string, PositionPayload> result;
  std::vector<hub::Envelope> envelopes;
};

// Runs publishPositions to completion on a queue of 64, then drains every envelope it produced.
// The queue must be large enough to hold them.
Published publish(const routes::RouteSet& set, const AccountPositions& records,
                  const FeeLedger& ledger = {}) {
  auto cfg = testConfig();
  hub::EnvelopeQueue q(64);
  Published out;
  auto ctx = util::Context::background();
  runTask([&]() -> asio::awaitable<void> {
    out.result = co_await publishPositions(ctx, cfg, set, records, ledger, q);
  });
  out.envelopes = drain(q);
  return out;
}

}  // namespace

TEST(AccountPositionRecord, DecodesExchangeSamples) {
  auto open = samplePositions("stream-account_all-update-position.json");
  ASSERT_EQ(open.count("24"), 1u);
  const auto& p = open.at("24");
  EXPECT_EQ(p.marketID, 24);
  EXPECT_EQ(p.sign, -1);
  EXPECT_EQ(p.position, "1.00");
  EXPECT_EQ(p.avgEntryPrice, "40.1342");
  EXPECT_EQ(p.positionValue, "40.130300");
  EXPECT_EQ(p.unrealizedPnl, "0.003900");
  EXPECT_EQ(p.liquidationPrice, "");
  // The sample omits total_funding_paid_out, so the optional stays empty; a JSON null below does
  // the same.
  EXPECT_FALSE(p.totalFundingPaidOut);
  EXPECT_EQ(p.allocatedMargin, "0.000000");

  auto withFunding = samplePositions("stream-account_all_positions-update.json");
  ASSERT_EQ(withFunding.count("0"), 1u);
  EXPECT_EQ(withFunding.at("0").totalFundingPaidOut, "0.05");

  auto nulled = decodeAccountPosition(R"({"sign":1,"total_funding_paid_out":null})");
  ASSERT_TRUE(nulled);
  EXPECT_FALSE(nulled->totalFundingPaidOut);

  // Decimals come as text; a number where text belongs fails the record, naming the key.
  auto wrong = decodeAccountPosition(R"({"sign":1,"position":1.5})");
  ASSERT_FALSE(wrong);
  EXPECT_NE(wrong.error().message().find("position"), std::string::npos);
}

// Keys are decimal int16 with an optional single leading + or −. Leading zeros are allowed;
// whitespace, fractions, a bare sign and values beyond −32768..32767 give nothing.
TEST(PositionPublishing, MarketKeys) {
  struct Case {
    const char* key;
    std::optional<int16_t> want;
  } cases[] = {
      {"0", 0},
      {"24", 24},
      {"007", 7},
      {"+5", 5},
      {"-1", -1},
      {"32767", 32767},
      {"-32768", -32768},
      {"32768", std::nullopt},
      {"70000", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"+-1", std::nullopt},
      {"1.0", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"x", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(parseMarketKey(c.key), c.want);
  }
}

// One record at a time, on an account with one route per market: what is published, and what
// is skipped without a word.
TEST(PositionPublishing, RecordsToPayloads) {
  struct Case {
    const char* name;
    const char* key;
    const char* record;
    const char* want;  // the payload; empty when the record is skipped
  } cases[] = {
      {"short from the sign, mark from the value", "24",
       R"({"sign":-1,"position":"2.5","position_value":"5000"})",
       R"({"symbol":"HYPE","side":"short","size":2.5,"mark_price":2000})"},
      {"every figure, fee from the ledger, fee percent from the route", "0",
       R"({"sign":1,"position":"1.5","avg_entry_price":"2350.10","position_value":"3525.15",)"
       R"("unrealized_pnl":"3.45","liquidation_price":"1900.00","total_funding_paid_out":"0.05",)"
       R"("allocated_margin":"176.25"})",
       R"({"symbol":"ETH-USDC","side":"long","size":1.5,"entry_price":2350.1,"mark_price":2350.1,)"
       R"("liq_price":1900,"unrealized_pnl":3.45,"margin":176.25,"funding":0.05,"fee":0.6,)"
       R"("fee_percent":0.05})"},
      {"zero sign with a size is flat with that size", "0", R"({"sign":0,"position":"3"})",
       R"({"symbol":"ETH-USDC","side":"flat","size":3,"fee":0.6,"fee_percent":0.05})"},
      {"a size written negative divides the value as written", "24",
       R"({"sign":-1,"position":"-2","position_value":"5000"})",
       R"({"symbol":"HYPE","side":"short","size":2,"mark_price":-2500})"},
      {"null funding and unreadable figures are left out", "24",
       R"({"sign":1,"position":"1","total_funding_paid_out":null,"liquidation_price":"",)"
       R"("position_value":"n/a","avg_entry_price":"1,5"})",
       R"({"symbol":"HYPE","side":"long","size":1})"},
      {"zero funding is left out", "24",
       R"({"sign":1,"position":"1","total_funding_paid_out":"0"})",
       R"({"symbol":"HYPE","side":"long","size":1})"},
      {"zero size", "0", R"({"sign":1,"position":"0.00","avg_entry_price":"10"})", ""},
      {"unreadable size", "0", R"({"sign":1,"position":"abc"})", ""},
      {"no size", "0", R"({"sign":1})", ""},
      {"key out of the 16-bit range", "70000", R"({"sign":1,"position":"1"})", ""},
      {"key not a number", "ETH", R"({"sign":1,"position":"1"})", ""},
      {"market not configured", "7", R"({"sign":1,"position":"1"})", ""},
  };
  // One route per configured symbol. The BTC ledger entry has no route and never shows up in a
  // payload.
  routes::RouteSet set;
  set.set(route("r1", "ETH-USDC", 0.05));
  set.set(route("r2", "HYPE"));
  FeeLedger ledger{{"ETH-USDC", 0.6}, {"BTC", 9}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rec = decodeAccountPosition(c.record);
    ASSERT_TRUE(rec);
    LogCapture log;
    auto out = publish(set, {{c.key, *rec}}, ledger);
    // Skipped records log nothing.
    EXPECT_TRUE(log.lines().empty());
    if (std::string(c.want).empty()) {
      EXPECT_TRUE(out.result.empty());
      EXPECT_TRUE(out.envelopes.empty());
      continue;
    }
    ASSERT_EQ(out.envelopes.size(), 1u);
    EXPECT_EQ(out.envelopes[0].payload, c.want);
    ASSERT_EQ(out.result.size(), 1u);
    // The returned payload for the symbol encodes to exactly the text that was published.
    EXPECT_EQ(util::json::encode(out.result.begin()->second), c.want);
  }
}

// Four routes, but only markets 24 (HYPE, from the sample) and 0 (ETH) have a route; market 5 does
// not, and BTC has no record. That gives three envelopes: two for ETH-USDC and one for HYPE.
TEST(PositionPublishing, OneEnvelopePerRouteOfTheSymbol) {
  routes::RouteSet set;
  set.set(route("r-a", "ETH-USDC", 0.02));
  set.set(route("r-b", "ETH-USDC"));  // no taker fee: no fee_percent key
  set.set(route("r-c", "HYPE", 0.07));
  set.set(route("r-d", "BTC", 0.01));
  // A live capture (HYPE short) beside a record for ETH and one that is skipped.
  auto records = samplePositions("stream-account_all-update-position.json");
  records["0"] = *decodeAccountPosition(R"({"sign":1,"position":"2","avg_entry_price":"100"})");
  // A copy of the ETH record under market 5, which no route maps, so it is skipped.
  records["5"] = records["0"];

  auto out = publish(set, records);
  ASSERT_EQ(out.envelopes.size(), 3u);
  std::map<std::string, std::string> byTopic;
  for (const auto& e : out.envelopes) {
    // Position envelopes are non-durable with ttl 0, source "svc", version "1.1" and a
    // 20-character id. Topics are "position.lv.<route>.<symbol>".
    EXPECT_EQ(e.type, "position");
    EXPECT_EQ(e.version, "1.1");
    EXPECT_EQ(e.source, "svc");
    EXPECT_EQ(e.id.size(), 20u);
    EXPECT_GT(e.ts, 0);
    EXPECT_FALSE(e.durable);
    EXPECT_EQ(e.ttl, 0);
    byTopic[e.topic] = e.payload;
  }
  EXPECT_EQ(byTopic["position.lv.r-a.ETH-USDC"],
            R"({"symbol":"ETH-USDC","side":"long","size":2,"entry_price":100,"fee_percent":0.02})");
  EXPECT_EQ(byTopic["position.lv.r-b.ETH-USDC"],
            R"({"symbol":"ETH-USDC","side":"long","size":2,"entry_price":100})");
  EXPECT_EQ(byTopic["position.lv.r-c.HYPE"],
            R"({"symbol":"HYPE","side":"short","size":1,"entry_price":40.1342,)"
            R"("mark_price":40.1303,"unrealized_pnl":0.0039,"fee_percent":0.07})");

  // The returned payload carries the fee of the route the snapshot lists first.
  ASSERT_EQ(out.result.size(), 2u);
  auto first = routes::firstRouteForSymbol(set.snapshot(), "ETH-USDC");
  EXPECT_EQ(out.result.at("ETH-USDC").feePercent, first->takerFeePercent);
  EXPECT_EQ(out.result.at("HYPE").feePercent, 0.07);
}

TEST(PositionPublishing, EmptyRouteSetOrEmptyTable) {
  routes::RouteSet none;
  auto records = samplePositions("stream-account_all-update-position.json");
  {
    LogCapture log;
    auto out = publish(none, records);
    EXPECT_TRUE(out.result.empty());
    EXPECT_TRUE(out.envelopes.empty());
    // Records with no routes log this warning once and publish nothing.
    EXPECT_EQ(log.matching("positions: account_all received but routeSet empty — positions will "
                           "not be published")
                  .size(),
              1u);
  }
  {
    // Nothing to publish: not even the route set is looked at.
    LogCapture log;
    auto out = publish(none, {});
    EXPECT_TRUE(out.result.empty());
    EXPECT_TRUE(log.lines().empty());
  }
  {
    // A live flat report publishes nothing.
    routes::RouteSet set;
    set.set(route("r2", "HYPE"));
    auto out = publish(set, samplePositions("stream-account_all-update-position-flat.json"));
    EXPECT_TRUE(out.result.empty());
    EXPECT_TRUE(out.envelopes.empty());
  }
}

// publishFlatPosition returns a flat, size-0 payload with no fee_percent and sends one envelope
// per route of the symbol.
TEST(PositionPublishing, FlatAndRepublish) {
  auto cfg = testConfig();
  routes::RouteSet set;
  set.set(route("r-a", "ETH-USDC", 0.02));
  set.set(route("r-b", "ETH-USDC"));
  set.set(route("r-c", "HYPE"));
  hub::EnvelopeQueue q(64);
  LogCapture log;
  // Arguments of a co_await are named: g++ 12 destroys argument temporaries there twice.
  auto ctx = util::Context::background();
  const std::string eth = "ETH-USDC";

  PositionPayload flat;
  runTask([&]() -> asio::awaitable<void> {
    flat = co_await publishFlatPosition(ctx, cfg, set, eth, q);
  });
  EXPECT_EQ(util::json::encode(flat), R"({"symbol":"ETH-USDC","side":"flat","size":0})");
  auto envs = drain(q);
  ASSERT_EQ(envs.size(), 2u);
  std::map<std::string, std::string> byTopic;
  for (const auto& e : envs) byTopic[e.topic] = e.payload;
  // Each route's message carries that route's own taker fee.
  EXPECT_EQ(byTopic["position.lv.r-a.ETH-USDC"],
            R"({"symbol":"ETH-USDC","side":"flat","size":0,"fee_percent":0.02})");
  EXPECT_EQ(byTopic["position.lv.r-b.ETH-USDC"], R"({"symbol":"ETH-USDC","side":"flat","size":0})");

  // Every entry again, flat ones too; a symbol without a route publishes nothing.
  PositionState state;
  state["ETH-USDC"] = flat;
  state["HYPE"] = {.symbol = "HYPE", .side = "long", .size = 1, .fee = 0.25, .feePercent = 9};
  state["SOL"] = {.symbol = "SOL", .side = "short", .size = 3};
  runTask(
      [&]() -> asio::awaitable<void> { co_await republishPositionState(ctx, cfg, set, state, q); });
  byTopic.clear();
  for (const auto& e : drain(q)) byTopic[e.topic] = e.payload;
  EXPECT_EQ(byTopic.size(), 3u);
  EXPECT_EQ(byTopic["position.lv.r-c.HYPE"],
            R"({"symbol":"HYPE","side":"long","size":1,"fee":0.25})");
  EXPECT_EQ(byTopic.count("position.lv.r-a.ETH-USDC"), 1u);

  // Without routes both stay silent.
  routes::RouteSet none;
  runTask([&]() -> asio::awaitable<void> {
    co_await publishFlatPosition(ctx, cfg, none, eth, q);
    co_await republishPositionState(ctx, cfg, none, state, q);
  });
  EXPECT_TRUE(drain(q).empty());
  EXPECT_TRUE(log.lines().empty());
}

TEST(PositionPublishing, StopWhileTheQueueIsFullAbandonsTheEnvelopes) {
  auto cfg = testConfig();
  routes::RouteSet set;
  set.set(route("r1", "ETH-USDC"));
  set.set(route("r2", "HYPE"));
  AccountPositions records;
  records["0"] = *decodeAccountPosition(R"({"sign":1,"position":"1"})");
  records["24"] = *decodeAccountPosition(R"({"sign":-1,"position":"2"})");
  // A queue of one, already full, and a cancelled context, so no position envelope can be put.
  hub::EnvelopeQueue q(1);
  ASSERT_TRUE(q.try_put(hub::Envelope{}));
  auto stop = util::Context::background().withCancel();
  stop.cancel();

  FeeLedger ledger;
  std::map<std::string, PositionPayload> result;
  runTask([&]() -> asio::awaitable<void> {
    result = co_await publishPositions(stop, cfg, set, records, ledger, q);
  });
  // The caller still gets every payload for its state.
  EXPECT_EQ(result.size(), 2u);
  EXPECT_EQ(drain(q).size(), 1u);
}
