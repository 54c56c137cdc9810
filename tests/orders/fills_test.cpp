// Order updates and trades from the exchange's account channels, turned into order events.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "net/testing.h"
#include "orders/orders.h"
#include "testdata.h"
#include "util/log.h"

namespace {

namespace asio = boost::asio;
using hub::OrderPayload;

// Topic under which tracked orders sit; each event goes to it plus a status suffix such as
// ".filled".
constexpr const char* kTopic = "order.lighter.acct.ETH-USDC";
// Account the manager is built for; a trade counts only where one of its sides names this account.
constexpr int64_t kAccount = 1001;

class FillsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg_.name = "lighter";
    // Fees are size × price × rate: a 0.25 trade at 1500 costs 0.25 × 1500 × 0.0002 = 0.075.
    state_->feeRate = 0.0002;
    // No REST client and no books: these tests feed account-channel messages straight to
    // processAccountMsg and never reach an exchange.
    manager_ = std::make_shared<orders::OrderManager>(cfg_, kAccount, "acct", nullptr, send_,
                                                      orders::BooksTable{}, state_);
    // Every log line is appended under logMu_, which log() also takes, so tests can search the
    // text for expected lines.
    util::setLogObserver([this](std::string_view line) {
      std::lock_guard lk(logMu_);
      log_ += std::string(line) + "\n";
    });
  }
  // The observer captures this, so it is cleared before the fixture is destroyed.
  void TearDown() override { util::setLogObserver({}); }

  // Enters a live order before any task of the account runs.
  void track(int64_t cloid, const std::string& id, double qty, double price = 2500) {
    OrderPayload p;
    p.orderID = id;
    p.accountID = "acct";
    p.symbol = "ETH-USDC";
    p.side = "buy";
    p.qty = qty;
    p.price = price;
    p.status = "new";
    state_->live.track(orders::ActiveOrder{kTopic, p, cloid, price <= 0, 0, {}});
  }
  // What one message produced: positions holds a map only when the message carried positions that
  // parsed, and events and topics are index-aligned in publish order.
  struct Applied {
    std::optional<std::map<std::string, std::string>> positions;
    std::vector<OrderPayload> events;
    std::vector<std::string> topics;
  };
  Applied apply(const std::string& raw) {
    Applied out;
    out.positions = loop_.runOn(strand_, manager_->processAccountMsg(stop_, raw));
    while (auto e = send_.try_take()) {
      out.topics.push_back(e->topic);
      auto p = hub::decodeOrderPayload(e->payload);
      EXPECT_TRUE(p) << e->payload;
      // An undecodable payload still adds a default entry, keeping events aligned with topics.
      out.events.push_back(p ? *p : OrderPayload{});
    }
    return out;
  }
  static std::string trade(const std::string& size, const std::string& price, int64_t askAccount,
                           int64_t askCloid, int64_t bidAccount, int64_t bidCloid) {
    // One trade on market 0 between the given ask and bid accounts and client ids; the doubled
    // braces are fmt escapes for literal braces.
    return fmt::format(
        R"({{"trades":{{"0":[{{"market_id":0,"size":"{}","price":"{}","ask_account_id":{},)"
        R"("ask_client_id":{},"bid_account_id":{},"bid_client_id":{}}}]}}}})",
        size, price, askAccount, askCloid, bidAccount, bidCloid);
  }
  static std::string update(int64_t cloid, const std::string& status, const std::string& initial,
                            const std::string& remaining, const std::string& filled,
                            const std::string& extra = "") {
    // One order update; extra is spliced in right after filled_base_amount, so it must begin with
    // a comma.
    return fmt::format(
        R"({{"orders":[{{"client_order_index":{},"status":"{}","initial_base_amount":"{}",)"
        R"("remaining_base_amount":"{}","filled_base_amount":"{}"{}}}]}})",
        cloid, status, initial, remaining, filled, extra);
  }
  bool tracked(int64_t cloid) { return state_->live.find(cloid) != nullptr; }
  std::string log() {
    std::lock_guard lk(logMu_);
    return log_;
  }

  net::testing::EventLoop loop_;
  asio::any_io_executor strand_ = asio::make_strand(loop_.executor());
  util::Context stop_ = util::Context::background().withCancel();
  config::Config cfg_;
  hub::EnvelopeQueue send_{256};
  std::shared_ptr<orders::AccountState> state_ = std::make_shared<orders::AccountState>();
  std::shared_ptr<orders::OrderManager> manager_;
  std::mutex logMu_;
  std::string log_;
};

TEST_F(FillsTest, TradesFillTheOrderInPartsWithTheirFees) {
  track(7, "o7", 1);
  // Ask account 999 is not ours and the bid is kAccount with cloid 7, so this is a 0.25 buy of an
  // order for 1: filled 0.25, leaves 0.75.
  auto first = apply(trade("0.25", "1500", 999, 1, kAccount, 7));
  ASSERT_EQ(first.events.size(), 1u);
  EXPECT_EQ(first.topics[0], std::string(kTopic) + ".filled");  // a partial goes on ".filled"
  EXPECT_EQ(first.events[0].status, "partial");
  EXPECT_EQ(first.events[0].qty, 0.25);
  EXPECT_EQ(first.events[0].filledQty, 0.25);
  EXPECT_EQ(first.events[0].leavesQty, 0.75);
  EXPECT_EQ(first.events[0].price, 1500);
  EXPECT_DOUBLE_EQ(first.events[0].fee, 0.25 * 1500 * 0.0002);

  // More than what is left completes it at the order quantity.
  auto second = apply(trade("2", "1500", 999, 1, kAccount, 7));
  ASSERT_EQ(second.events.size(), 1u);
  EXPECT_EQ(second.events[0].status, "filled");
  EXPECT_EQ(second.events[0].qty, 1);
  EXPECT_EQ(second.events[0].filledQty, 1);
  // The event's fee is the order's running total and uses the trade's full size, (0.25 + 2) × 1500
  // × 0.0002 = 0.675, even though filledQty stops at 1.
  EXPECT_DOUBLE_EQ(second.events[0].fee, 2.25 * 1500 * 0.0002);
  EXPECT_DOUBLE_EQ(state_->feeLedger["ETH-USDC"], 2.25 * 1500 * 0.0002);
  EXPECT_FALSE(tracked(7));
  EXPECT_NE(log().find("lighter: trade order=o7 cloid=7 filled=0.25/1 price=1500"),
            std::string::npos);

  // Trades that are not this account's, or name no live order, change nothing.
  track(8, "o8", 1);
  // In the first trade neither side is kAccount; in the second the ask is kAccount but cloid 99 is
  // not live, and the bid is another account.
  for (const auto& raw : {trade("1", "1500", 5, 8, 6, 8), trade("1", "1500", kAccount, 99, 6, 8)}) {
    EXPECT_TRUE(apply(raw).events.empty()) << raw;
  }
  EXPECT_EQ(state_->live.find(8)->filledQty, 0);
  // Both sides the account's: the ask side's order counts.
  track(9, "o9", 1);
  // Both sides name kAccount: ask cloid 9 takes the fill and the bid's order 8 stays at 0.
  auto both = apply(trade("1", "1500", kAccount, 9, kAccount, 8));
  ASSERT_EQ(both.events.size(), 1u);
  EXPECT_EQ(both.events[0].orderID, "o9");
  EXPECT_EQ(state_->live.find(8)->filledQty, 0);
}

TEST_F(FillsTest, OrderUpdatesByStatus) {
  struct Case {
    const char* name;
    std::string raw;
    std::string wantStatus;  // empty: no event
    double wantQty, wantFilled, wantLeaves, wantPrice;
    bool stillTracked;
  } cases[] = {
      {"filled keeps the order's price", update(1, "filled", "1", "0", "1"), "filled", 1, 1, 0,
       2500, false},
      {"filled with the quote amount gives the average price",
       update(1, "filled", "1", "0", "1", R"(,"filled_quote_amount":"2510.5")"), "filled", 1, 1, 0,
       2510.5, false},
      {"canceled with a reason", update(1, "canceled-post-only", "1", "0.6", "0.4"), "cancelled",
       0.6, 0.4, 0.6, 2500, false},
      {"open, filled from the difference", update(1, "open", "1", "0.6", "0"), "partial", 0.4, 0.4,
       0.6, 2500, true},
      {"open, nothing filled", update(1, "open", "1", "1", "0"), "", 0, 0, 0, 0, true},
      {"pending", update(1, "pending", "1", "1", "0"), "", 0, 0, 0, 0, true},
      {"the exchange never writes two l's", update(1, "cancelled", "1", "1", "0"), "", 0, 0, 0, 0,
       true},
  };
  // Each case starts from cloid 1 with qty 1 at 2500 and untracks it afterwards; an "open" update
  // with 0.6 of 1 remaining reports partial with 1 − 0.6 = 0.4 filled even though
  // filled_base_amount says 0, and a "canceled-…" status reports the remaining 0.6 as leaves.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    track(1, "o1", 1);
    auto got = apply(c.raw);
    EXPECT_EQ(tracked(1), c.stillTracked);
    state_->live.untrack(1);
    if (c.wantStatus.empty()) {
      EXPECT_TRUE(got.events.empty());
      continue;
    }
    ASSERT_EQ(got.events.size(), 1u);
    const auto& p = got.events[0];
    EXPECT_EQ(p.status, c.wantStatus);
    EXPECT_DOUBLE_EQ(p.qty, c.wantQty);
    EXPECT_DOUBLE_EQ(p.filledQty, c.wantFilled);
    EXPECT_DOUBLE_EQ(p.leavesQty, c.wantLeaves);
    EXPECT_DOUBLE_EQ(p.price, c.wantPrice);
  }
  // Only the double-l spelling is logged as an unhandled status.
  EXPECT_NE(log().find(R"(lighter: unhandled order status "cancelled" for cloid=1)"),
            std::string::npos);
}

// A reconnection replays open orders, and a fill comes both as its trade and as the order's
// update, in either order: each fill is told once.
TEST_F(FillsTest, EachFillIsToldOnce) {
  track(3, "o3", 1);
  // The first report of 0.4 filled is told, the identical repeat is not, and the move to 0.7 is
  // told as a further fill.
  EXPECT_EQ(apply(update(3, "open", "1", "0.6", "0.4")).events.size(), 1u);
  EXPECT_TRUE(apply(update(3, "open", "1", "0.6", "0.4")).events.empty());
  EXPECT_EQ(apply(update(3, "open", "1", "0.3", "0.7")).events.size(), 1u);

  track(6, "o6", 1);
  // The trade tells 0.4 first, so the update reporting the same 0.4 adds nothing; the update to
  // 0.7 then tells the extra 0.3.
  EXPECT_EQ(apply(trade("0.4", "1500", 999, 1, kAccount, 6)).events.size(), 1u);
  EXPECT_TRUE(apply(update(6, "open", "1", "0.6", "0.4")).events.empty());
  EXPECT_EQ(apply(update(6, "open", "1", "0.3", "0.7")).events.size(), 1u);
  // This trade is the 0.3 the update already told: no event, but its fee is booked, so the ledger
  // holds (0.4 + 0.3) × 1500 × 0.0002 = 0.21.
  auto late = apply(trade("0.3", "1500", 999, 1, kAccount, 6));
  EXPECT_TRUE(late.events.empty());
  EXPECT_DOUBLE_EQ(state_->feeLedger["ETH-USDC"], 0.7 * 1500 * 0.0002);  // both trades cost
  // One more 0.3 brings the trades to 1, the whole order, which ends it as filled.
  auto last = apply(trade("0.3", "1500", 999, 1, kAccount, 6));
  ASSERT_EQ(last.events.size(), 1u);
  EXPECT_EQ(last.events[0].status, "filled");
}

// The order's end and its last trade come on two channels, in either order: the trade's fee
// counts, and nothing else is told.
TEST_F(FillsTest, TheLastTradeAfterTheEndStillCountsItsFee) {
  track(4, "o4", 1);
  auto filled = apply(update(4, "filled", "1", "0", "1"));
  ASSERT_EQ(filled.events.size(), 1u);
  auto late = apply(trade("1", "2000", 999, 1, kAccount, 4));
  EXPECT_TRUE(late.events.empty());
  // The update had already ended the order, yet the trade's fee 1 × 2000 × 0.0002 = 0.4 still
  // enters the ledger.
  EXPECT_DOUBLE_EQ(state_->feeLedger["ETH-USDC"], 2000 * 0.0002);

  // One message with both: the update ends the order, its trade's fee is still counted.
  track(5, "o5", 1);
  std::string both = R"({"orders":[{"client_order_index":5,"status":"filled",)"
                     R"("initial_base_amount":"1","remaining_base_amount":"0",)"
                     R"("filled_base_amount":"1"}],"trades":{"0":[{"size":"1","price":"2000",)"
                     R"("ask_account_id":999,"bid_account_id":1001,"bid_client_id":5}]}})";
  auto got = apply(both);
  ASSERT_EQ(got.events.size(), 1u);
  EXPECT_EQ(got.events[0].status, "filled");
  // o5's 0.4 is added to o4's 0.4 from above, giving 2 × 2000 × 0.0002 = 0.8.
  EXPECT_DOUBLE_EQ(state_->feeLedger["ETH-USDC"], 2 * 2000 * 0.0002);
}

TEST_F(FillsTest, MessagesAsTheExchangeSendsThem) {
  // The live order channel keys orders by market.
  track(0, "live", 1, 40);
  auto filled = apply(testdata::sample("stream-account_all_orders-update-filled.json"));
  ASSERT_EQ(filled.events.size(), 1u);
  EXPECT_EQ(filled.events[0].status, "filled");
  EXPECT_DOUBLE_EQ(filled.events[0].price, 40.1342);  // 40.134200 quote for 1.00 base
  // An orders-only message gives no positions at all, not an empty map.
  EXPECT_FALSE(filled.positions);

  auto withPositions = apply(testdata::sample("stream-account_all-update-position.json"));
  ASSERT_TRUE(withPositions.positions);
  EXPECT_FALSE(withPositions.positions->empty());

  // Four malformed messages, a truncated one and an empty positions array among them, each give no
  // positions and no events, and a parse error is logged.
  for (const char* bad : {"{", R"({"orders":{"0":{"client_order_index":1}}})",
                          R"({"trades":{"0":[{"size":1}]}})", R"({"positions":[]})"}) {
    SCOPED_TRACE(bad);
    auto got = apply(bad);
    EXPECT_FALSE(got.positions);
    EXPECT_TRUE(got.events.empty());
  }
  EXPECT_NE(log().find("lighter: account_all parse: "), std::string::npos);
}

}  // namespace
