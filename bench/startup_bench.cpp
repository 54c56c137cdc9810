// Start-up after a crash at a realistic size: 5 accounts × 10 routes, 100 orders the hub holds
// as open and that rest on the exchange, and a position in every account. Each iteration
// launches the service and times it to "velmora: connected": the route seed, the reconciliation
// of every route, the fee seeding of every symbol (with the hub replays where a position is
// open), and the first hub connection. The stand-ins run as child processes, as in production.

#include <signal.h>

#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "fixtures.h"
#include "net/testing.h"
#include "signing/signer.h"
#include "standin_process.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

const std::string kLighter = LIGHTER_BINARY_DIR "/src/app/lighter";
// The stand-in's public demo key, registered for every account.
constexpr const char* kKey =
    "7721e89163810ef9969f27ba4fa4580322305285af0cbcbabca9fb1d85158b8d1c7a60f3cf089058";
constexpr int kAccounts = 5, kMarkets = 10, kOrdersPerRoute = 2;

std::string orderTopic(int a, int m) {
  return fmt::format("order.lighter.a{}.M{}-USDC", a, m);
}

struct Scene {
  Scene() {
    std::string sim = "chain_id: 304\nmarkets:\n";
    std::string svc;
    for (int m = 0; m < kMarkets; ++m) {
      sim += fmt::format(
          "  - {{market_index: {0}, symbol: M{0}, size_decimals: 4, price_decimals: 2, "
          "mid_price: 3000}}\n",
          m);
      svc += fmt::format(
          "  - {{market_index: {0}, symbol: M{0}-USDC, base_scale: 10000, price_scale: 100}}\n", m);
    }
    sim += "accounts:\n";
    const std::string pub = signing::PrivateKey::parse(kKey)->publicKeyHex();
    std::string routes = "[";
    std::string accounts;
    for (int a = 0; a < kAccounts; ++a) {
      sim += fmt::format(
          "  - {{account_index: {}, collateral: 10000000, user_tier: plus, "
          "api_keys: [{{api_key_index: 3, public_key: \"{}\"}}]}}\n",
          1001 + a, pub);
      accounts += fmt::format(
          "  - {{account_id: a{}, account_index: {}, api_key_index: 3, private_key_hex: \"{}\"}}\n",
          a, 1001 + a, kKey);
      for (int m = 0; m < kMarkets; ++m) {
        routes += fmt::format(
            R"({}{{"route_id":"r{}-{}","account_id":"a{}","symbol":"M{}-USDC","venue":"lighter",)"
            R"("topics":{{"order":"{}"}}}})",
            routes.size() > 1 ? "," : "", a, m, a, m, orderTopic(a, m));
      }
    }
    routes += "]";
    sim +=
        "maker: {levels: 10, delta_ms: 100, walk_pct: 0}\nspeed_bump: {taker_ms: 0, maker_ms: 0}\n";
    exchange.emplace("exchangesim", std::vector<std::string>{}, sim);
    hub.emplace("hubsim", std::vector<std::string>{"-data", dir.path(), "-routes",
                                                   dir.write("routes.json", routes)});
    config = dir.write(
        "lighter.yml",
        fmt::format("name: lighter\nvenue: lighter\nvelmora_ws_url: ws://127.0.0.1:{}/ws\n"
                    "lighter_rest_url: http://127.0.0.1:{}\nlighter_ws_url: "
                    "ws://127.0.0.1:{}/stream\nmarkets:\n{}accounts:\n{}",
                    hub->port(), exchange->port(), exchange->port(), svc, accounts));
  }

  // The first run places every order and fills part of one per account, then crashes.
  // Empty when it is ready, else what went wrong.
  std::string prepare() {
    ChildProcess first(kLighter, {"-config", config});
    if (!first.waitForStderr("velmora: connected")) return first.stderrText();
    std::vector<std::string> ids;
    for (int a = 0; a < kAccounts; ++a) {
      for (int m = 0; m < kMarkets; ++m) {
        for (int k = 0; k < kOrdersPerRoute; ++k) {
          std::string id = fmt::format("o-{}-{}-{}", a, m, k);
          std::string body = fmt::format(
              R"({{"type":"order","version":"1.1","source":"trader","durable":true,"topic":"{}",)"
              R"("payload":{{"order_id":"{}","account_id":"a{}","symbol":"M{}-USDC","side":"buy",)"
              R"("qty":0.01,"price":{},"status":"new"}}}})",
              orderTopic(a, m), id, a, m, 2500 - k);
          if (httpRequest(loop, "POST", hub->url("/publish"), body).status != 202) return "publish";
          ids.push_back(std::move(id));
        }
      }
    }
    std::set<std::string> open;
    for (int tries = 0; tries < 1000 && open.size() < ids.size(); ++tries) {
      for (const auto& id : ids) {
        if (open.contains(id)) continue;
        auto h = httpRequest(loop, "POST", hub->url("/orders/replay"),
                             R"({"order_id":")" + id + R"("})");
        if (h.body.find(R"("status":"open")") != std::string::npos) open.insert(id);
      }
      std::this_thread::sleep_for(10ms);
    }
    if (open.size() != ids.size())
      return fmt::format("{} of {} orders open", open.size(), ids.size());
    // A position in every account, so that fee seeding replays the hub's history.
    for (int a = 0; a < kAccounts; ++a) {
      std::string fill =
          fmt::format(R"({{"account_index":{},"market_index":0,"order_index":{},"size":"0.005"}})",
                      1001 + a, firstOrderIndex(1001 + a));
      auto filled = httpRequest(loop, "POST", exchange->url("/sim/fill"), fill);
      if (filled.status != 200) return "fill: " + filled.body;
    }
    std::this_thread::sleep_for(500ms);
    first.signal(SIGKILL);
    first.wait();
    return {};
  }

  // The exchange's index of the account's first resting order in market 0.
  int64_t firstOrderIndex(int64_t account) {
    auto state = httpRequest(loop, "GET", exchange->url("/sim/state")).body;
    auto at = state.find(fmt::format(R"("account_index":{})", account));
    at = state.find(R"("order_index":)", at);
    return at == std::string::npos ? -1 : std::stoll(state.substr(at + 14));
  }

  TempDir dir{"startup"};
  net::testing::EventLoop loop;
  std::optional<StandIn> exchange, hub;
  std::string config;
};

void BM_StartupAfterACrash(benchmark::State& state) {
  Scene scene;
  if (!scene.exchange->started() || !scene.hub->started()) {
    state.SkipWithError(("a stand-in did not start: " + scene.exchange->process().stderrText() +
                         scene.hub->process().stderrText())
                            .c_str());
    return;
  }
  if (std::string why = scene.prepare(); !why.empty()) {
    state.SkipWithError(("the scene could not be prepared: " + why).c_str());
    return;
  }
  for (auto _ : state) {
    const auto launched = Clock::now();
    ChildProcess service(kLighter, {"-config", scene.config});
    bool connected = false;
    while (Clock::now() - launched < 30s) {
      if (service.stderrText().find("velmora: connected") != std::string::npos) {
        connected = true;
        break;
      }
      std::this_thread::sleep_for(1ms);
    }
    const auto took = Clock::now() - launched;
    if (!connected) {
      state.SkipWithError("the service did not connect");
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(took).count());
    const std::string log = service.stderrText();
    state.counters["reconciled_routes"] = 0;
    for (auto at = log.find("Velmora-open order(s)"); at != std::string::npos;
         at = log.find("Velmora-open order(s)", at + 1)) {
      state.counters["reconciled_routes"] += 1;
    }
    service.signal(SIGTERM);
    service.wait();
  }
}
BENCHMARK(BM_StartupAfterACrash)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
