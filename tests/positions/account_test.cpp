// Account messages: balances from the exchange's statistics, the position state's figures, and
// the envelope the hub keeps.
#include <gtest/gtest.h>

#include "hub/harness.h"
#include "positions/account.h"
#include "positions/support.h"
#include "testdata.h"
#include "util/json.h"

using namespace positions;
using postest::drain;
using postest::runTask;
using postest::testConfig;

// Each sample file must parse into the three figures listed for it, compared in order.
TEST(UserStatsParsing, SamplesAndFailures) {
  struct Case {
    const char* sample;
    UserStats want;
  } samples[] = {
      {"stream-user_stats-update.json", {"998.931800", "998.935700", "990.909640"}},
      {"stream-user_stats-subscribed.json", {"998.931800", "998.931800", "998.931800"}},
      {"stream-user_stats-subscribed-doc.json", {"40.000000", "40.000000", "40.000000"}},
  };
  for (const auto& c : samples) {
    SCOPED_TRACE(c.sample);
    auto got = parseUserStats(testdata::sample(c.sample));
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, c.want);
  }

  // Whatever the type and channel say, and with no figures at all, the message is read.
  EXPECT_EQ(parseUserStats(R"({"type":"other","stats":{"collateral":"5"}})"),
            (UserStats{"5", "", ""}));
  // A message with no stats object parses successfully into an all-empty UserStats, not a failure.
  EXPECT_EQ(parseUserStats(R"({"type":"update/user_stats"})"), UserStats{});

  struct Bad {
    const char* raw;
    const char* logged;
  } bad[] = {
      {"not json", "lighter: user_stats parse: "},
      {R"({"stats":{"collateral":1000}})",
       "lighter: user_stats parse: user stats message: key stats.collateral has the wrong type"},
      {R"([1])", "lighter: user_stats parse: user stats message: "},
  };
  // Every bad input must return nothing and log exactly one line.
  for (const auto& c : bad) {
    SCOPED_TRACE(c.raw);
    // The capture is created inside the loop, so only the lines logged by the current case are
    // counted.
    LogCapture log;
    EXPECT_FALSE(parseUserStats(c.raw));
    auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    // rfind with position 0 is a prefix match, so whatever the parser appends after the listed
    // text is not checked.
    EXPECT_EQ(lines[0].rfind(c.logged, 0), 0u) << lines[0];
  }
}

// Every case goes through the same testConfig, so each expected string starts with venue "lv",
// slippage_pct 0.5 and book_depth 25. When the account id is empty the payload uses "account-1",
// and when the address is empty the wallet is the numeric index 42 written as a string.
TEST(AccountPublishing, Payloads) {
  // These two fees add up to the expected total_fee: 0.5 + 0.25 = 0.75.
  PositionPayload eth{.symbol = "ETH-USDC", .side = "long", .size = 2, .fee = 0.5};
  PositionPayload hype{.symbol = "HYPE", .side = "short", .size = 1, .fee = 0.25};
  struct Case {
    const char* name;
    std::string accountID;
    std::string address;
    UserStats stats;
    double unrealized;
    std::vector<PositionPayload> open;
    const char* want;
  } cases[] = {
      {"no id and no address: account-1 and the index",
       "",
       "",
       {},
       0,
       {},
       R"({"account_id":"account-1","venue":"lv","wallet":"42","slippage_pct":0.5,)"
       R"("book_depth":25})"},
      {"balances from the statistics",
       "acc",
       "0xabc",
       {"1000", "1200", "800"},
       -25,
       {},
       R"({"account_id":"acc","venue":"lv","wallet":"0xabc","slippage_pct":0.5,"book_depth":25,)"
       R"("equity":975,"balance":1000,"margin_used":200,"available_balance":800,)"
       R"("unrealized_pnl":-25})"},
      {"no statistics: equity is the unrealized sum",
       "acc",
       "",
       {},
       12.5,
       {},
       R"({"account_id":"acc","venue":"lv","wallet":"42","slippage_pct":0.5,"book_depth":25,)"
       R"("equity":12.5,"unrealized_pnl":12.5})"},
      {"unreadable statistics count as 0",
       "acc",
       "",
       {"n/a", "", "1e999"},
       0,
       {},
       R"({"account_id":"acc","venue":"lv","wallet":"42","slippage_pct":0.5,"book_depth":25})"},
      {"positions listed as given, fees summed",
       "acc",
       "",
       {"100", "", "100"},
       0,
       {eth, hype},
       R"({"account_id":"acc","venue":"lv","wallet":"42","slippage_pct":0.5,"book_depth":25,)"
       R"("equity":100,"balance":100,"available_balance":100,"positions":[)"
       R"({"symbol":"ETH-USDC","side":"long","size":2,"fee":0.5},)"
       R"({"symbol":"HYPE","side":"short","size":1,"fee":0.25}],"total_fee":0.75})"},
  };
  auto cfg = testConfig();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // In the balances case the unrealized sum is added to the first figure, so equity is 1000 +
    // (-25) = 975 and available_balance is the third figure, 800. The fourth case shows that
    // figures which cannot be read are left out like zero ones.
    auto p = buildAccountPayload(cfg, c.accountID, 42, c.address, c.stats, c.unrealized, c.open);
    EXPECT_EQ(util::json::encode(p), c.want);
  }

  // The configured figures as they are; zero ones are left out.
  cfg.marketOrderSlippage = 0.01;
  cfg.bookDepth = 0;
  EXPECT_EQ(util::json::encode(buildAccountPayload(cfg, "acc", 7, "", {}, 0, {})),
            R"({"account_id":"acc","venue":"lv","wallet":"7","slippage_pct":1})");
}

// The ttl survives only on durable envelopes; the live case passes 3600 and expects 0. The topic
// is "account.lv." followed by the account id, or "account-1" when the id is empty.
TEST(AccountPublishing, EnvelopesAndDurability) {
  struct Case {
    const char* name;
    std::string accountID;
    bool durable;
    int64_t ttlSeconds;
    const char* topic;
    int64_t wantTTL;
  } cases[] = {
      {"live", "acc", false, 3600, "account.lv.acc", 0},
      {"durable with a time to live", "acc", true, 3600, "account.lv.acc", 3600},
      {"durable without one", "", true, 0, "account.lv.account-1", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = testConfig();
    cfg.accountTTLSeconds = c.ttlSeconds;
    hub::EnvelopeQueue q(4);
    // Arguments of a co_await are named: g++ 12 destroys argument temporaries there twice.
    auto ctx = util::Context::background();
    UserStats noStats;
    std::vector<PositionPayload> noPositions;
    runTask([&]() -> asio::awaitable<void> {
      co_await publishAccount(ctx, cfg, c.accountID, 42, "", noStats, 0, noPositions, c.durable, q);
    });
    // A single publish must put exactly one envelope on the queue.
    auto envs = drain(q);
    ASSERT_EQ(envs.size(), 1u);
    const auto& e = envs[0];
    EXPECT_EQ(e.type, "account");
    EXPECT_EQ(e.version, "1.1");
    EXPECT_EQ(e.source, "svc");
    // Only the length of the generated id is checked, not its value.
    EXPECT_EQ(e.id.size(), 20u);
    EXPECT_EQ(e.topic, c.topic);
    EXPECT_EQ(e.durable, c.durable);
    EXPECT_EQ(e.ttl, c.wantTTL);
    // The payload is decoded again to confirm that the account-1 default reaches the body as well
    // as the topic.
    EXPECT_EQ(util::json::decode<AccountPayload>(e.payload)->accountID,
              c.accountID.empty() ? "account-1" : c.accountID);
    // Durable without a time to live leaves the key out on the wire.
    EXPECT_EQ(hub::encodeEnvelope(e).find("\"ttl\"") != std::string::npos, c.wantTTL != 0);
  }
}

// Only positions whose market has stats with a positive mark, and whose side is long or short,
// have their profit recomputed. The remaining cases keep the template's mark of 99 and profit of
// -2.
TEST(PositionState, RefreshMarkPrices) {
  // A fixed instant makes the expected funding time from nextHourlyFunding repeatable.
  auto now = std::chrono::sys_days{std::chrono::year{2024} / 3 / 5} + std::chrono::hours(10);
  int64_t nextHour = nextHourlyFunding(now);
  auto stats = [](double mark, bool funding) {
    auto s = std::make_shared<exchange::MarketStatsState>();
    s->set(mark);
    if (funding) s->setFunding(0.0001, 0);
    return s;
  };
  // Market 1 has a zero mark but funding set, market 2 has no stats object, market 3 has a
  // negative mark, and market 9 is absent from the table.
  MarketStatsTable table{
      {0, stats(110, false)}, {1, stats(0, true)}, {2, nullptr}, {3, stats(-5, false)}};
  std::map<std::string, int16_t> symbolToMarket{{"LONG", 0},   {"SHORT", 0},     {"ODD", 0},
                                                {"NOMARK", 1}, {"NULLSTATS", 2}, {"NEG", 3},
                                                {"FLAT", 0},   {"NOSTATS", 9}};

  PositionState state;
  // The template gives every position size 2, entry 100, mark 99 and profit -2, so any untouched
  // field still shows those values afterwards.
  auto entry = [](std::string side) {
    return PositionPayload{.symbol = "",
                           .side = std::move(side),
                           .size = 2,
                           .entryPrice = 100,
                           .markPrice = 99,
                           .unrealizedPnL = -2};
  };
  for (auto [symbol, side] : {std::pair{"LONG", "long"},
                              {"SHORT", "short"},
                              {"ODD", "sideways"},
                              {"NOMARK", "long"},
                              {"NULLSTATS", "long"},
                              {"NEG", "long"},
                              {"FLAT", "flat"},
                              {"NOSTATS", "long"},
                              {"UNMAPPED", "long"}}) {
    state[symbol] = entry(side);
    // operator[] creates the entry, and the symbol is filled in afterwards because the template
    // leaves it empty.
    state[symbol].symbol = symbol;
  }
  refreshMarkPrices(state, symbolToMarket, table, now);

  struct Want {
    const char* symbol;
    double mark;
    double pnl;
    int64_t fundingTime;
  } wants[] = {
      {"LONG", 110, 20, 0},         {"SHORT", 110, -20, 0},  {"ODD", 110, -2, 0},
      {"NOMARK", 99, -2, nextHour},  // funding set, mark and profit kept
      {"NULLSTATS", 99, -2, 0},     {"NEG", 99, -2, 0},      {"FLAT", 99, -2, 0},
      {"NOSTATS", 99, -2, 0},       {"UNMAPPED", 99, -2, 0},
  };
  for (const auto& w : wants) {
    SCOPED_TRACE(w.symbol);
    const auto& p = state.at(w.symbol);
    EXPECT_EQ(p.markPrice, w.mark);
    EXPECT_EQ(p.unrealizedPnL, w.pnl);
    EXPECT_EQ(p.nextFundingTime, w.fundingTime);
  }
  // The funding estimate used the kept mark price, the index being 0.
  EXPECT_DOUBLE_EQ(state.at("NOMARK").nextFundingAmount, -2 * 99 * 0.0001);
}

TEST(PositionState, OpenPositionsAndUnrealizedSum) {
  PositionState state;
  // Inserted out of order; byte order puts capitals first and UTF-8 letters last.
  for (auto [symbol, side, pnl] : {std::tuple{"\xc3\xa9TH", "long", 1.5},
                                   {"eth", "short", 2.0},
                                   {"BTC", "long", -4.0},
                                   {"ADA", "flat", 0.25},
                                   {"Zed", "sideways", 1.0}}) {
    // Taken together the profits are 1.5 + 2 - 4 + 0.25 + 1 = 0.75.
    state[symbol] = PositionPayload{.symbol = symbol, .side = side, .unrealizedPnL = pnl};
  }
  std::vector<std::string> symbols;
  for (const auto& p : openPositions(state)) symbols.push_back(p.symbol);
  // Only the flat entry is dropped; "sideways" still counts as open. The list comes back in byte
  // order of the symbol, not in insertion order.
  EXPECT_EQ(symbols, (std::vector<std::string>{"BTC", "Zed", "eth", "\xc3\xa9TH"}));
  // Flat entries count too.
  EXPECT_DOUBLE_EQ(sumUnrealizedPnLFromState(state), 0.75);

  PositionState onlyFlat{{"ETH-USDC", {.symbol = "ETH-USDC", .side = "flat"}}};
  EXPECT_TRUE(openPositions(onlyFlat).empty());
  // With no open positions the payload leaves out both the positions list and total_fee, instead
  // of writing an empty list and a zero.
  auto p = buildAccountPayload(testConfig(), "acc", 1, "", {}, 0, openPositions(onlyFlat));
  EXPECT_EQ(util::json::encode(p).find("positions"), std::string::npos);
  EXPECT_EQ(util::json::encode(p).find("total_fee"), std::string::npos);
}
