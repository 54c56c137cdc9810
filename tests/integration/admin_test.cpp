// The admin listener of the real service, started against the real stand-ins: metrics checked
// with promtool, health and readiness, the status page's data, and the page itself in a headless
// browser.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fixtures.h"
#include "net/testing.h"
#include "signing/signer.h"
#include "standin_process.h"
#include "util/json.h"

namespace {

using namespace std::chrono_literals;

const std::string kLighter = LIGHTER_BINARY_DIR "/src/app/lighter";
// The stand-in exchange's public demo key (account 1001, API key 3).
constexpr const char* kDemoKey =
    "7721e89163810ef9969f27ba4fa4580322305285af0cbcbabca9fb1d85158b8d1c7a60f3cf089058";

// The first program of these names found on PATH, or empty.
std::string findProgram(std::initializer_list<const char*> names) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  for (const char* name : names) {
    size_t start = 0;
    while (start <= dirs.size()) {
      size_t end = dirs.find(':', start);
      if (end == std::string::npos) end = dirs.size();
      std::string candidate = dirs.substr(start, end - start) + "/" + name;
      if (access(candidate.c_str(), X_OK) == 0) return candidate;
      start = end + 1;
    }
  }
  return "";
}

// The stand-ins, and the service with its admin listener on a free loopback port.
class AdminListener : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string simCfg = fmt::format(R"(chain_id: 304
markets:
  - {{market_index: 0, symbol: ETH, size_decimals: 4, price_decimals: 2, mid_price: 3000}}
accounts:
  - account_index: 1001
    collateral: 100000
    user_tier: plus
    api_keys: [{{api_key_index: 3, public_key: "{}"}}]
maker: {{levels: 10, delta_ms: 50, walk_pct: 0}}
speed_bump: {{taker_ms: 0, maker_ms: 0}}
seed: 5
)",
                                     signing::PrivateKey::parse(kDemoKey)->publicKeyHex());
    exchange_ = std::make_unique<StandIn>("exchangesim", std::vector<std::string>{}, simCfg);
    const std::string routes = dir_.write("routes.json", R"([
  {"route_id": "ra", "account_id": "a", "symbol": "ETH-USDC", "venue": "lighter",
   "topics": {"order": "order.lighter.a.ETH-USDC"}}
])");
    hub_ = std::make_unique<StandIn>("hubsim", std::vector<std::string>{"-routes", routes});
    ASSERT_TRUE(exchange_->started() && hub_->started());
    startService(fmt::format("ws://127.0.0.1:{}/ws", hub_->port()), exchange_->url(),
                 exchange_->wsUrl("/stream"), "127.0.0.1:0");
  }
  void TearDown() override {
    if (!service_) return;
    service_->signal(SIGTERM);
    EXPECT_EQ(service_->wait(), 0) << service_->stderrText();
  }

  void startService(const std::string& hubURL, const std::string& restURL, const std::string& wsURL,
                    const std::string& adminListen) {
    const std::string cfg =
        dir_.write("lighter.yml", fmt::format(R"(name: lighter
venue: lighter
velmora_ws_url: {}
lighter_rest_url: {}
lighter_ws_url: {}
reconnect_base_ms: 100
reconnect_max_ms: 1000
markets:
  - {{market_index: 0, symbol: ETH-USDC, base_scale: 10000, price_scale: 100}}
accounts:
  - {{account_id: a, account_index: 1001, api_key_index: 3, private_key_hex: "{}"}}
admin_listen: "{}"
)",
                                              hubURL, restURL, wsURL, kDemoKey, adminListen));
    service_ = std::make_unique<ChildProcess>(kLighter, std::vector<std::string>{"-config", cfg});
    const std::string host = adminListen.substr(0, adminListen.rfind(':'));
    const std::string marker = "admin: listening on " + host + ":";
    ASSERT_TRUE(service_->waitForStderr(marker)) << service_->stderrText();
    const std::string err = service_->stderrText();
    adminPort_ = std::stoi(err.substr(err.find(marker) + marker.size()));
  }

  std::string admin(std::string_view path) const {
    return fmt::format("http://127.0.0.1:{}{}", adminPort_, path);
  }
  net::HttpResponse get(const std::string& url, const std::string& method = "GET") {
    return httpRequest(loop_, method, url);
  }
  // Polls `url` until its answer has `status` and holds every one of `parts` (a minute at most:
  // the machine may be busy); returns the last answer.
  net::HttpResponse waitFor(const std::string& url, int status,
                            const std::vector<std::string>& parts = {}) {
    net::HttpResponse r;
    for (int i = 0; i < 600; ++i) {
      r = get(url);
      bool all = r.status == status;
      for (const auto& p : parts) all = all && r.body.find(p) != std::string::npos;
      if (all) break;
      std::this_thread::sleep_for(100ms);
    }
    return r;
  }
  void publish(const std::string& payload) {
    std::string body =
        fmt::format(R"({{"type":"order","version":"1.1","source":"trader","durable":true,)"
                    R"("topic":"order.lighter.a.ETH-USDC","payload":{}}})",
                    payload);
    ASSERT_EQ(httpRequest(loop_, "POST", hub_->url("/publish"), body).body, "accepted\n");
  }
  // The cloid the service gave an order, from its "placed" log line.
  std::string cloidOf(const std::string& orderID) {
    const std::string marker = "lighter: placed order=" + orderID + " cloid=";
    if (!service_->waitForStderr(marker, 60s)) return "";
    const std::string err = service_->stderrText();
    auto at = err.find(marker) + marker.size();
    return err.substr(at, err.find(' ', at) - at);
  }

  TempDir dir_;
  net::testing::EventLoop loop_;
  std::unique_ptr<StandIn> exchange_, hub_;
  std::unique_ptr<ChildProcess> service_;
  int adminPort_ = 0;
};

TEST_F(AdminListener, MetricsStatusAndReadinessFollowAnOrder) {
  auto ready = waitFor(admin("/readyz"), 200);
  ASSERT_EQ(ready.status, 200) << ready.body;
  EXPECT_EQ(ready.body, "{\"status\":\"ready\"}\n");
  EXPECT_EQ(get(admin("/healthz")).status, 200);
  EXPECT_EQ(get(admin("/metrics"), "POST").status, 405);
  EXPECT_EQ(get(admin("/nowhere")).status, 404);

  publish(R"({"order_id":"adm-1","account_id":"a","symbol":"ETH-USDC","side":"buy","qty":0.02,)"
          R"("price":2500,"status":"new"})");
  const std::string cloid = cloidOf("adm-1");
  ASSERT_FALSE(cloid.empty()) << service_->stderrText();
  const std::string fill = R"({"account_index":1001,"market_index":0,"client_order_index":)" +
                           cloid + R"(,"size":"0.01"})";
  ASSERT_NE(httpRequest(loop_, "POST", exchange_->url("/sim/fill"), fill).body.find("ok"),
            std::string::npos);

  // The order rests half filled; the page's data says so, with its events and the account's
  // published figures.
  // An open order's record ends with its status; an event's goes on (the event is recorded once
  // written to the hub, which may be a little after the order's state changed).
  auto status = waitFor(admin("/status.json"), 200,
                        {R"("status":"partial"})", R"("status":"partial","qty")",
                         R"("published":{"account_id":"a")"});
  auto doc = util::json::parse(status.body);
  ASSERT_TRUE(doc) << status.body;
  simdjson::dom::array accounts = (*doc)["accounts"];
  ASSERT_EQ(accounts.size(), 1u);
  simdjson::dom::array open = accounts.at(0)["open_orders"];
  ASSERT_EQ(open.size(), 1u) << status.body;
  EXPECT_EQ(std::string_view(open.at(0)["order_id"]), "adm-1");
  EXPECT_EQ(std::string_view(open.at(0)["side"]), "buy");
  EXPECT_EQ(double(open.at(0)["qty"]), 0.02);
  EXPECT_EQ(double(open.at(0)["price"]), 2500);
  EXPECT_EQ(std::string_view(open.at(0)["status"]), "partial");
  // Newest first: the partial fill after "open" after "relaying".
  std::vector<std::string_view> statuses;
  for (auto e : simdjson::dom::array((*doc)["events"])) statuses.push_back(e["status"]);
  EXPECT_EQ(statuses, (std::vector<std::string_view>{"partial", "open", "relaying"}));
  simdjson::dom::object market = simdjson::dom::array((*doc)["markets"]).at(0);
  EXPECT_GT(double(market["best_bid"]), 0);
  EXPECT_GT(double(market["best_ask"]), double(market["best_bid"]));
  for (auto link : simdjson::dom::array((*doc)["links"])) {
    EXPECT_EQ(std::string_view(link["state"]), "connected");
  }

  auto metrics = get(admin("/metrics"));
  ASSERT_EQ(metrics.status, 200);
  const std::string& page = metrics.body;
  for (const char* line : {
           R"(lighter_link_up{venue="lighter",link="hub"} 1)",
           R"(lighter_link_up{venue="lighter",link="exchange"} 1)",
           R"(lighter_orders_received_total{venue="lighter",account="a"} 1)",
           R"(lighter_orders_placed_total{venue="lighter",account="a"} 1)",
           R"(lighter_fills_total{venue="lighter",account="a"} 1)",
           R"(lighter_orders_refused_total{venue="lighter",account="a",reason="side"} 0)",
           R"(lighter_order_path_seconds_count{venue="lighter",account="a",action="place"} 1)",
           R"(lighter_signing_seconds_count{venue="lighter",account="a"} 1)",
           R"(lighter_nonce_lookups_total{venue="lighter",account="a"} 1)",
           R"(lighter_queue_capacity{venue="lighter",account="a",queue="orders"} 256)",
           R"(lighter_queue_dropped_total{venue="lighter",queue="hub_market"} 0)",
       }) {
    EXPECT_EQ(count(page, std::string(line) + "\n"), 1u) << line << "\n" << page;
  }
  // 0.01 at 2500 with the plus tier's 0.005 %.
  EXPECT_NE(page.find("lighter_fees_total{venue=\"lighter\",account=\"a\"} 0.00125"),
            std::string::npos)
      << page;
  EXPECT_EQ(page.find("lighter_book_frames_total{venue=\"lighter\",market=\"ETH-USDC\"} 0\n"),
            std::string::npos)
      << page;

  const std::string promtool = findProgram({"promtool"});
  if (promtool.empty()) GTEST_SKIP() << "promtool not installed (Debian package prometheus)";
  ChildProcess check(promtool, {"check", "metrics"}, {}, page);
  EXPECT_EQ(check.wait(60s), 0) << check.stdoutText() << check.stderrText() << page;
}

// Without a hub or an exchange to reach, readiness names each failing condition, one JSON line
// each, while health stays good; an address off loopback is warned about.
TEST(AdminListenerAlone, ReadyzNamesEachFailingCondition) {
  TempDir dir;
  const std::string cfg = dir.write("lighter.yml", fmt::format(R"(name: lighter
velmora_ws_url: ws://127.0.0.1:1/ws
lighter_rest_url: http://127.0.0.1:1
lighter_ws_url: ws://127.0.0.1:1/stream
markets:
  - {{market_index: 0, symbol: ETH-USDC, base_scale: 10000, price_scale: 100}}
account_index: 1001
api_key_index: 3
private_key_hex: "{}"
admin_listen: 0.0.0.0:0
)",
                                                               kDemoKey));
  ChildProcess service(kLighter, {"-config", cfg});
  const std::string marker = "admin: listening on 0.0.0.0:";
  ASSERT_TRUE(service.waitForStderr(marker)) << service.stderrText();
  // The warning follows the listening line and may reach standard error a little later.
  EXPECT_TRUE(service.waitForStderr("admin: WARNING — 0.0.0.0:")) << service.stderrText();
  const std::string err = service.stderrText();
  const int port = std::stoi(err.substr(err.find(marker) + marker.size()));
  net::testing::EventLoop loop;
  const std::string base = fmt::format("http://127.0.0.1:{}", port);
  EXPECT_EQ(httpRequest(loop, "GET", base + "/healthz").status, 200);
  net::HttpResponse r;
  for (int i = 0; i < 300; ++i) {
    r = httpRequest(loop, "GET", base + "/readyz");
    if (r.body.find("exchange stream reconnecting") != std::string::npos) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body,
            "{\"check\":\"hub\",\"reason\":\"hub link not connected\"}\n"
            "{\"check\":\"exchange\",\"reason\":\"exchange stream reconnecting\"}\n"
            "{\"check\":\"book\",\"reason\":\"book ETH-USDC: no frame yet\"}\n");
  service.signal(SIGTERM);
  EXPECT_EQ(service.wait(), 0) << service.stderrText();
}

TEST(AdminListenerAlone, AnAddressInUseEndsTheStart) {
  StandIn hub("hubsim");
  ASSERT_TRUE(hub.started());
  TempDir dir;
  const std::string cfg = dir.write("lighter.yml", fmt::format(R"(name: lighter
velmora_ws_url: ws://127.0.0.1:1/ws
lighter_rest_url: http://127.0.0.1:1
lighter_ws_url: ws://127.0.0.1:1/stream
account_index: 1001
private_key_hex: "{}"
admin_listen: 127.0.0.1:{}
)",
                                                               kDemoKey, hub.port()));
  ChildProcess service(kLighter, {"-config", cfg});
  EXPECT_EQ(service.wait(60s), 1) << service.stderrText();
  EXPECT_NE(service.stderrText().find(
                fmt::format("lighter: admin listener: listen tcp 127.0.0.1:{}: ", hub.port())),
            std::string::npos)
      << service.stderrText();
}

// The page in a real browser: once the order rests, the page's own script has put it and the
// book's best bid into the document.
TEST_F(AdminListener, StatusPageShowsTheOrderAndTheBestBidInABrowser) {
  const std::string chromium = findProgram({"chromium", "chromium-browser"});
  if (chromium.empty()) GTEST_SKIP() << "chromium not installed (Debian package chromium)";
  // A request that reaches the hub before the service does is answered, not placed.
  ASSERT_EQ(waitFor(admin("/readyz"), 200).status, 200);
  publish(R"({"order_id":"ui-1","account_id":"a","symbol":"ETH-USDC","side":"sell","qty":0.01,)"
          R"("price":3900,"status":"new"})");
  auto status =
      waitFor(admin("/status.json"), 200, {R"("order_id":"ui-1","symbol")", R"("status":"open"})"});
  ASSERT_NE(status.body.find(R"("order_id":"ui-1","symbol")"), std::string::npos) << status.body;

  // A cold browser start on a busy machine takes a while: a few tries, each with time to spare.
  std::string dom;
  TempDir profile("chromium");
  for (int attempt = 0; attempt < 3; ++attempt) {
    ChildProcess browser(chromium,
                         {"--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
                          "--user-data-dir=" + profile.path(), "--virtual-time-budget=5000",
                          "--dump-dom", admin("/")},
                         {"HOME=" + profile.path()});
    browser.wait(120s);
    dom = browser.stdoutText();
    if (dom.find(R"(data-order="ui-1")") != std::string::npos) break;
  }
  ASSERT_NE(dom.find(R"(<tr data-order="ui-1"><td>ui-1</td>)"), std::string::npos) << dom;
  EXPECT_NE(dom.find(R"(<td class="side-sell">sell</td>)"), std::string::npos) << dom;

  // The best bid cell holds the book's price: near the stand-in's mid of 3000, below the ask.
  auto cell = [&dom](const std::string& field) -> std::optional<double> {
    const std::string marker = R"(data-field=")" + field + R"(">)";
    auto at = dom.find(marker);
    if (at == std::string::npos) return std::nullopt;
    at += marker.size();
    return std::strtod(dom.substr(at, dom.find('<', at) - at).c_str(), nullptr);
  };
  auto bid = cell("best_bid"), ask = cell("best_ask");
  ASSERT_TRUE(bid && ask) << dom;
  EXPECT_GT(*bid, 2700);
  EXPECT_LT(*bid, 3000);
  EXPECT_GT(*ask, *bid);
  EXPECT_NE(dom.find(R"(<tr data-market="ETH-USDC">)"), std::string::npos) << dom;
}

}  // namespace
