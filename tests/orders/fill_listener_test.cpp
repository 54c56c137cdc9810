// The fill listener's own rules: positions kept and published per route, the reduce-only view,
// and when account snapshots are durable.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "net/testing.h"
#include "orders/fill_listener.h"
#include "testdata.h"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Fixture with one configured HYPE market, one route r1 for account "acct", and an OrderManager
// and a FillListener built over the same AccountState and outbound queue, so a test reads
// positions and fee ledgers straight from state_ and collects every published envelope from send_.
class FillListenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg_.name = "lighter";
    cfg_.venue = "lighter";
    cfg_.markets = {{24, "HYPE", 100, 10000}};
    routes::RouteConfig route;
    route.routeID = "r1";
    route.accountID = "acct";
    route.symbol = "HYPE";
    route.venue = "lighter";
    route.topics.order = "order.lighter.r1.HYPE";
    routes_->set(route);
    manager_ = std::make_shared<orders::OrderManager>(cfg_, 225671, "acct", nullptr, send_,
                                                      orders::BooksTable{}, state_);
    orders::FillListenerSetup setup;
    setup.cfg = &cfg_;
    setup.accountID = "acct";
    setup.accountIndex = 225671;
    setup.routes = routes_;
    // The listener's clock reads now_ through this pointer, so a test moves time by adding to now_
    // instead of sleeping; the durable-tick test depends on it.
    setup.now = [this] { return now_; };
    listener_ = std::make_unique<orders::FillListener>(setup, send_, manager_, state_);
  }
  // Runs one step of the listener on the account's strand; the envelopes it published, by type.
  std::vector<hub::Envelope> step(asio::awaitable<void> task) {
    // runOn returns only after the task has finished on the strand, so the drain below collects
    // everything the step published and each step starts with an empty queue.
    loop_.runOn(strand_, std::move(task));
    std::vector<hub::Envelope> out;
    while (auto e = send_.try_take()) out.push_back(std::move(*e));
    return out;
  }
  static size_t count(const std::vector<hub::Envelope>& envs, const std::string& type,
                      bool durable) {
    size_t n = 0;
    // A bool adds as 0 or 1, so only envelopes matching both the type and the durable flag count;
    // the position checks add both flags to stay indifferent to durability.
    for (const auto& e : envs) n += e.type == type && e.durable == durable;
    return n;
  }

  net::testing::EventLoop loop_;
  asio::any_io_executor strand_ = asio::make_strand(loop_.executor());
  util::Context ctx_ = util::Context::background().withCancel();
  config::Config cfg_;
  hub::EnvelopeQueue send_{256};
  std::shared_ptr<routes::RouteSet> routes_ = std::make_shared<routes::RouteSet>();
  std::shared_ptr<orders::AccountState> state_ = std::make_shared<orders::AccountState>();
  std::shared_ptr<orders::OrderManager> manager_;
  std::unique_ptr<orders::FillListener> listener_;
  // A fixed starting instant, so the 900 s quiet spell is measured from a known point.
  std::chrono::system_clock::time_point now_{std::chrono::seconds(1'800'000'000)};
};

TEST_F(FillListenerTest, PositionsOpenAndCloseAndTheReduceOnlyViewFollows) {
  // Starting the listener publishes one non-durable account envelope before any message arrives.
  EXPECT_EQ(count(step(listener_->start(ctx_)), "account", false), 1u);

  const std::string open = testdata::sample("stream-account_all-update-position.json");
  auto opened = step(listener_->onAccountMessage(ctx_, open));
  EXPECT_EQ(count(opened, "position", false) + count(opened, "position", true), 1u);
  EXPECT_EQ(count(opened, "account", false), 1u);
  ASSERT_TRUE(state_->positions.contains("HYPE"));
  EXPECT_EQ(state_->positions["HYPE"], -1);  // short one
  // The ledger is seeded by hand so the flat message below can be seen clearing it.
  state_->feeLedger["HYPE"] = 0.5;

  const std::string flat = testdata::sample("stream-account_all-update-position-flat.json");
  auto closed = step(listener_->onAccountMessage(ctx_, flat));
  EXPECT_EQ(count(closed, "position", false) + count(closed, "position", true),
            1u);  // the flat one
  // Going flat sets the position to 0 and resets the symbol's fee ledger, so fees of the closed
  // position do not carry into the next one.
  EXPECT_EQ(state_->positions["HYPE"], 0);
  EXPECT_EQ(state_->feeLedger["HYPE"], 0);
  // Flat again: nothing more to publish for it.
  auto again = step(listener_->onAccountMessage(ctx_, flat));
  EXPECT_EQ(count(again, "position", false) + count(again, "position", true), 0u);
}

TEST_F(FillListenerTest, DurableSnapshotsWhileOpenOrAfterAQuietSpell) {
  // No position: the first tick writes one, then only after 900 s.
  EXPECT_EQ(count(step(listener_->onDurableTick(ctx_)), "account", true), 1u);
  now_ += 60s;
  EXPECT_EQ(count(step(listener_->onDurableTick(ctx_)), "account", true), 0u);
  // 60 + 839 = 899 s since the last durable write, one short of 900, so still nothing.
  now_ += 839s;
  EXPECT_EQ(count(step(listener_->onDurableTick(ctx_)), "account", true), 0u);
  // At exactly 900 s the snapshot is written: the quiet spell counts as reached at 900 s, not
  // after it.
  now_ += 1s;
  EXPECT_EQ(count(step(listener_->onDurableTick(ctx_)), "account", true), 1u);
  // An open position: every tick.
  const std::string open = testdata::sample("stream-account_all-update-position.json");
  step(listener_->onAccountMessage(ctx_, open));
  for (int i = 0; i < 2; ++i) {
    // Ticks only 60 s apart, far below 900 s, each write a durable snapshot while the position is
    // open.
    now_ += 60s;
    EXPECT_EQ(count(step(listener_->onDurableTick(ctx_)), "account", true), 1u);
  }
}

TEST(SignedQty, BySide) {
  // The side decides the sign, so short 3 gives -3; flat gives 0 whatever quantity is passed.
  EXPECT_EQ(orders::signedQty("flat", 3), 0);
  EXPECT_EQ(orders::signedQty("short", 3), -3);
  EXPECT_EQ(orders::signedQty("long", 3), 3);
}

}  // namespace
