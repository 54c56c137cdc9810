// Requests the hub took while the link was down: after a reconnection each is answered once,
// and a request the service did read is left to the intake that holds it.
#include <map>
#include <memory>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/wiring.h"
#include "hub/events.h"
#include "standin_process.h"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr const char* kTopic = "order.lighter.a.ETH-USDC";

TEST(MissedRequests, RequestsNeverReadAreAnsweredOnce) {
  TempDir data;
  StandIn hub("hubsim", {"-data", data.path()});
  ASSERT_TRUE(hub.started()) << hub.process().stderrText();
  net::testing::EventLoop loop;
  // Each envelope carries its own id, as the hub gives every envelope one.
  auto publish = [&](const std::string& source, const std::string& suffix, const std::string& id,
                     const std::string& payload) {
    std::string body =
        fmt::format(R"({{"id":"{}","type":"order","version":"1.1","source":"{}","durable":true,)"
                    R"("topic":"{}{}","payload":{}}})",
                    id, source, kTopic, suffix, payload);
    ASSERT_EQ(httpRequest(loop, "POST", hub.url("/publish"), body).body, "accepted\n");
  };
  auto request = [](const std::string& order) {
    return fmt::format(R"({{"order_id":"{}","symbol":"ETH-USDC","side":"buy","qty":1,"price":2500,)"
                       R"("status":"new"}})",
                       order);
  };
  auto event = [](const std::string& order, const std::string& status, const std::string& action) {
    return fmt::format(
        R"({{"order_id":"{}","symbol":"ETH-USDC","status":"{}","meta":{{"action":"{}"}}}})", order,
        status, action);
  };
  auto cancelOf = [](const std::string& order) {
    return fmt::format(R"({{"order_id":"{}","symbol":"ETH-USDC"}})", order);
  };
  publish("trader", "", "e1", request("missed"));
  publish("trader", "", "e2", request("read"));      // read by the service, still in its intake
  publish("trader", "", "e3", request("answered"));  // answered before the link dropped
  publish("lighter", ".relaying", "e4", event("answered", "relaying", "place"));
  // Placed and open; its cancel came while the link was down.
  publish("trader", "", "e5", request("open"));
  publish("lighter", ".open", "e6", event("open", "open", "place"));
  publish("trader", ".cancel", "e7", cancelOf("open"));
  // Never read; the cancel after it was, and was refused for an order the service never had.
  publish("trader", "", "e8", request("unplaced"));
  publish("trader", ".cancel", "e9", cancelOf("unplaced"));
  publish("lighter", ".exception", "e10", event("unplaced", "exception", "cancel"));
  // The process ended with its placement in flight and a cancel read but not carried out; the
  // restart's reconciliation answered the placement, which is no answer to the cancel.
  publish("trader", "", "e11", request("reconciled"));
  publish("lighter", ".relaying", "e12", event("reconciled", "relaying", "place"));
  publish("trader", ".cancel", "e13", cancelOf("reconciled"));
  publish("lighter", ".open", "e14",
          R"({"order_id":"reconciled","symbol":"ETH-USDC","status":"open",)"
          R"("meta":{"cloid":7,"source":"reconcile"}})");
  // A cancel the service relayed is answered, whatever came of it.
  publish("trader", "", "e15", request("relayed"));
  publish("lighter", ".open", "e16", event("relayed", "open", "place"));
  publish("trader", ".cancel", "e17", cancelOf("relayed"));
  publish("lighter", ".relaying", "e18", event("relayed", "relaying", "cancel"));

  config::Config cfg;
  cfg.name = "lighter";
  cfg.venue = "lighter";
  cfg.velmoraWSURL = hub.wsUrl("/ws");
  config::AccountConfig acct{"a", 1001, "", 3, ""};
  auto session = std::make_shared<app::AccountSession>(loop.executor(), cfg, acct, nullptr, 0,
                                                       hub::EnvelopeQueue(8), orders::BooksTable{});
  routes::RouteConfig route;
  route.routeID = "r1";
  route.accountID = "a";
  route.symbol = "ETH-USDC";
  route.venue = "lighter";
  route.topics.order = kTopic;
  session->routes()->set(route);

  auto link = std::make_shared<hub::Link>();
  link->noteReceived("e2");
  link->noteReceived("e9");
  auto check = [&] {
    loop.run(app::answerMissedRequests(util::Context::background().withTimeout(30s), cfg, link,
                                       app::AccountSessions{{"a", session}}));
  };
  check();

  std::map<std::string, std::string> answers;  // order id: action, message
  while (auto answer = link->refusals.try_take()) {
    EXPECT_EQ(answer->topic, std::string(kTopic) + ".exception");
    auto p = hub::decodeOrderPayload(answer->payload);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->accountID, "a");
    answers[p->orderID] = p->meta.at("action") + " " + p->meta.at("message");
  }
  EXPECT_EQ(
      answers,
      (std::map<std::string, std::string>{
          {"missed",
           R"("place" "order request arrived while the service was disconnected from the hub — not placed")"},
          {"open",
           R"("cancel" "order command arrived while the service was disconnected from the hub — not carried out")"},
          {"reconciled",
           R"("cancel" "order command arrived while the service was disconnected from the hub — not carried out")"},
          {"unplaced",
           R"("place" "order request arrived while the service was disconnected from the hub — not placed")"}}));
  // Answered: a later connection does not answer them again.
  check();
  EXPECT_EQ(link->refusals.size(), 0u);
}

}  // namespace
