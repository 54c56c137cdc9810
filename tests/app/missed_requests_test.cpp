// Requests the hub took while the link was down: after a reconnection each is answered once,
// and a request the service did read is left to the intake that holds it.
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
  auto publish = [&](const std::string& id, const std::string& status) {
    std::string body = fmt::format(
        R"({{"type":"order","version":"1.1","source":"trader","durable":true,"topic":"{}",)"
        R"("payload":{{"order_id":"{}","symbol":"ETH-USDC","side":"buy","qty":1,"price":2500,)"
        R"("status":"{}"}}}})",
        kTopic, id, status);
    ASSERT_EQ(httpRequest(loop, "POST", hub.url("/publish"), body).body, "accepted\n");
  };
  publish("missed", "new");
  publish("read", "new");      // read by the service, still in its intake
  publish("answered", "new");  // answered by the service before the link dropped
  std::string answered = fmt::format(
      R"({{"type":"order","version":"1.1","source":"lighter","durable":true,"topic":"{}.relaying",)"
      R"("payload":{{"order_id":"answered","symbol":"ETH-USDC","side":"buy","qty":1,)"
      R"("status":"relaying"}}}})",
      kTopic);
  ASSERT_EQ(httpRequest(loop, "POST", hub.url("/publish"), answered).body, "accepted\n");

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
  link->noteReceived("read");
  loop.run(app::answerMissedRequests(util::Context::background().withTimeout(30s), cfg, link,
                                     app::AccountSessions{{"a", session}}));

  ASSERT_EQ(link->refusals.size(), 1u);
  auto answer = *link->refusals.try_take();
  EXPECT_EQ(answer.topic, std::string(kTopic) + ".exception");
  auto p = hub::decodeOrderPayload(answer.payload);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->orderID, "missed");
  EXPECT_EQ(p->accountID, "a");
  EXPECT_EQ(p->meta.at("action"), R"("place")");
  EXPECT_NE(p->meta.at("message").find("while the service was disconnected"), std::string::npos);
  // Answered: a later reconnection does not answer it again.
  EXPECT_TRUE(link->receivedLately("missed"));
}

}  // namespace
