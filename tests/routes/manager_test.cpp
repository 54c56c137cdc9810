// The routes manager: change notifications applied to the route sets, and the full listing
// applied again, from the real stand-in hub, when a change may have been missed.
#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "hub/wire.h"
#include "net/testing.h"
#include "routes/manager.h"
#include "standin_process.h"
#include "util/log.h"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using routes::RouteConfig;

// Builds a change notification on the changes topic. encodeChangesPayload packs the deleted flag
// with the route's text, so a test can also pass text that does not decode as a route.
hub::Envelope change(const std::string& route, bool deleted = false) {
  return hub::newEnvelope("hub", "changes", "changes.lighter",
                          hub::encodeChangesPayload({deleted, route}));
}

// Fills only the four fields that applyChange and the listing filter on. Doubled braces are fmt's
// literal braces, so routeJSON("r1","a","lighter","ETH") gives
// {"route_id":"r1","account_id":"a","venue":"lighter","symbol":"ETH"}.
std::string routeJSON(const std::string& id, const std::string& account, const std::string& venue,
                      const std::string& symbol) {
  return fmt::format(R"({{"route_id":"{}","account_id":"{}","venue":"{}","symbol":"{}"}})", id,
                     account, venue, symbol);
}

// Log lines written while it lives.
class LogLines {
 public:
  // Installs a process-wide observer, so only one LogLines should be alive at a time. The lock is
  // there because the manager test logs from the event loop's thread while the test thread reads
  // the lines.
  LogLines() {
    util::setLogObserver([this](std::string_view l) {
      std::lock_guard lk(mu_);
      lines_.emplace_back(l);
    });
  }
  // Clears the observer so no later log line reaches a destroyed object.
  ~LogLines() { util::setLogObserver({}); }
  // Hands back the lines seen since the last take and starts an empty list, so each case checks
  // only its own lines.
  std::vector<std::string> take() {
    std::lock_guard lk(mu_);
    return std::exchange(lines_, {});
  }
  bool has(const std::string& line) {
    std::lock_guard lk(mu_);
    return std::find(lines_.begin(), lines_.end(), line) != lines_.end();
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// The cases run in order on one shared set, so each expectation builds on the ones before it. r1
// is added as ETH, then replaced whole as BTC. The other-venue, unknown-account and undecodable
// cases leave r1:BTC as it was and log nothing. Only the last case empties the set.
TEST(RoutesManager, ChangesAddReplaceAndRemoveRoutesOfThisVenuesAccounts) {
  routes::RouteSets sets{{"a", std::make_shared<routes::RouteSet>()}};
  std::vector<std::string> added;
  auto note = [&](const RouteConfig& r) { added.push_back(r.routeID + ":" + r.symbol); };
  LogLines log;
  struct Case {
    const char* name;
    hub::Envelope env;
    std::vector<std::string> want;  // route id:symbol in the set afterwards
    std::vector<std::string> lines;
  } cases[] = {
      {"added",
       change(routeJSON("r1", "a", "lighter", "ETH")),
       {"r1:ETH"},
       {"positions: route r1 added/updated (account a)"}},
      {"the whole record replaced, symbol too",
       change(routeJSON("r1", "a", "lighter", "BTC")),
       {"r1:BTC"},
       {"positions: route r1 added/updated (account a)"}},
      {"another venue", change(routeJSON("r2", "a", "other", "ETH")), {"r1:BTC"}, {}},
      {"an account not run here", change(routeJSON("r2", "zz", "lighter", "ETH")), {"r1:BTC"}, {}},
      {"a payload that does not decode",
       hub::newEnvelope("hub", "changes", "changes.lighter", "[1]"),
       {"r1:BTC"},
       {}},
      {"a route that does not decode", change(R"({"route_id":7})"), {"r1:BTC"}, {}},
      {"an unknown id removed is still logged",
       change(routeJSON("r9", "a", "lighter", "X"), true),
       {"r1:BTC"},
       {"positions: route r9 removed (account a)"}},
      {"removed",
       change(routeJSON("r1", "a", "lighter", "BTC"), true),
       {},
       {"positions: route r1 removed (account a)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only account "a" has a set here, which is why the route for account "zz" is dropped. The
    // notify callback records what was added.
    routes::applyChange(c.env, "lighter", sets, note);
    std::vector<std::string> got;
    for (const auto& r : sets["a"]->snapshot()) got.push_back(r.routeID + ":" + r.symbol);
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(log.take(), c.lines);
  }
  // Only additions and replacements are told, for fee seeding.
  EXPECT_EQ(added, (std::vector<std::string>{"r1:ETH", "r1:BTC"}));
}

// The manager lists the routes when it starts, follows changes, and lists them again for a
// reason put on its reseed queue; the stop signal ends it.
TEST(RoutesManager, ListsFollowsChangesAndListsAgainAfterAMissedChange) {
  TempDir dir("routes-manager");
  StandIn hub("hubsim", {"-routes", dir.write("routes.json",
                                              "[" + routeJSON("r1", "a", "lighter", "ETH") + "]")});
  ASSERT_TRUE(hub.started());
  config::Config cfg;
  cfg.venue = "lighter";
  cfg.velmoraWSURL = hub.wsUrl("/ws");
  routes::RoutesManagerSetup setup;
  setup.cfg = &cfg;
  setup.sets = {{"a", std::make_shared<routes::RouteSet>()}};
  setup.changes = hub::EnvelopeQueue(64);
  std::vector<std::string> added;
  std::mutex addedMu;
  setup.added = [&](const RouteConfig& r) {
    std::lock_guard lk(addedMu);
    added.push_back(r.routeID);
  };
  // These handles are taken before setup is moved into the coroutine. The test later feeds the
  // manager through the queues and reads the routes through the set.
  auto set = setup.sets["a"];
  auto changes = setup.changes;
  auto reseeds = setup.reseeds;
  LogLines log;
  net::testing::EventLoop loop;
  auto stop = util::Context::background().withCancel();
  std::promise<void> ended;
  // The manager runs on the test loop's executor, away from the test thread. The promise is set
  // only once runRoutesManager returns.
  util::spawn(
      loop.executor(),
      [](util::Context stop, routes::RoutesManagerSetup setup,
         std::promise<void>& ended) -> asio::awaitable<void> {
        co_await routes::runRoutesManager(stop, std::move(setup));
        ended.set_value();
      }(stop, std::move(setup), ended),
      "routes manager");
  // Polls the log every 10 ms for up to 500 tries, about five seconds. It checks once more after
  // the loop, so a line that arrives on the last try still counts.
  auto waitFor = [&](const std::string& line) {
    for (int i = 0; i < 500 && !log.has(line); ++i) std::this_thread::sleep_for(10ms);
    return log.has(line);
  };
  ASSERT_TRUE(waitFor("positions: seeded route r1 → account a"));

  // try_put does not wait, so this fails if the queue of 64 is full rather than blocking.
  ASSERT_TRUE(changes.try_put(change(routeJSON("r2", "a", "lighter", "BTC"))));
  ASSERT_TRUE(waitFor("positions: route r2 added/updated (account a)"));

  // A route the hub added while its change was lost comes with the next listing.
  auto posted =
      httpRequest(loop, "POST", hub.url("/routes"), routeJSON("r3", "a", "lighter", "SOL"));
  ASSERT_EQ(posted.status, 200) << posted.body;
  // The reason text given here reappears in the log line awaited below.
  ASSERT_TRUE(reseeds.try_put("a dropped change"));
  ASSERT_TRUE(waitFor("positions: routes re-seeded after a dropped change"));
  // The three routes are r1 from the file, r2 from the change and r3 from the listing that follows
  // the POST.
  EXPECT_EQ(set->snapshot().size(), 3u);
  {
    std::lock_guard lk(addedMu);
    // The first listing is start-up's (its symbols are seeded there); later ones are told.
    EXPECT_EQ(added, (std::vector<std::string>{"r2", "r1", "r3"}));
  }

  // Cancelling the stop context must end runRoutesManager. The ten-second wait turns a manager
  // that never ends into a failure instead of a hang.
  stop.cancel();
  EXPECT_EQ(ended.get_future().wait_for(10s), std::future_status::ready);
}

}  // namespace
