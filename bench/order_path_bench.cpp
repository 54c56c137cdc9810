// The order path end to end over loopback: order envelopes published to the stand-in hub, taken
// by the service (a real child process), signed and submitted, and admitted by the stand-in
// exchange, which runs in this process so that publish and admission are read off one clock.
// 10,000 limit orders at a steady rate; the median and 99th percentile of (admission − publish)
// come out as counters in microseconds, beside the signing time measured in the same run.
// A second benchmark reports the service's resident memory, idle with 10 markets and 5
// accounts against the stand-ins.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "config.h"
#include "fixtures.h"
#include "net/http.h"
#include "net/server/server.h"
#include "net/testing.h"
#include "net/websocket.h"
#include "signing/signer.h"
#include "signing/tx.h"
#include "sim.h"
#include "standin_process.h"
#include "util/task.h"

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

const std::string kLighter = LIGHTER_BINARY_DIR "/src/app/lighter";

// The stand-in's public demo key and four more made-up keys for the memory run.
const char* const kKeys[] = {
    "7721e89163810ef9969f27ba4fa4580322305285af0cbcbabca9fb1d85158b8d1c7a60f3cf089058",
    "1b2c3d4e5f60718293a4b5c6d7e8f90112233445566778899aabbccddeeff0011223344556677889",
    "2b2c3d4e5f60718293a4b5c6d7e8f90112233445566778899aabbccddeeff0011223344556677889",
    "3b2c3d4e5f60718293a4b5c6d7e8f90112233445566778899aabbccddeeff0011223344556677889",
    "4b2c3d4e5f60718293a4b5c6d7e8f90112233445566778899aabbccddeeff0011223344556677889",
};

// The stand-in exchange in this process, the stand-in hub and the service as child processes.
struct Rig {
  Rig(int markets, int accounts) {
    exchangesim::SimConfig sc;
    sc.makerLevels = 20;
    sc.deltaMs = 50;
    sc.walkPct = 0;
    sc.takerDelayMs = 0;
    sc.makerDelayMs = 0;
    sc.seed = 3;
    for (int m = 0; m < markets; ++m) {
      sc.markets.push_back({m, fmt::format("M{}", m), 4, 2, 300000, 2000});
    }
    for (int a = 0; a < accounts; ++a) {
      exchangesim::AccountConfig ac;
      ac.accountIndex = 1001 + a;
      ac.collateral = int64_t{1'000'000'000'000};
      ac.apiKeys.push_back({3, signing::PrivateKey::parse(kKeys[a])->publicKeyHex(), 1});
      sc.accounts.push_back(ac);
    }
    sim.emplace(sc);
    sim->onSendTxReceived([this] { received.add(); });
    sim->onAdmission([this] { admitted.add(); });
    server.emplace(loop.executor());
    sim->install(*server);
    (void)server->listen("127.0.0.1", 0);
    sim->start(loop.executor());

    hub.emplace("hubsim");
    hubPort = hub->port();

    std::string cfg = fmt::format(
        "name: lighter\nvenue: lighter\nvelmora_ws_url: ws://127.0.0.1:{0}/ws\n"
        "lighter_rest_url: http://127.0.0.1:{1}\nlighter_ws_url: ws://127.0.0.1:{1}/stream\n"
        "markets:\n",
        hubPort, server->port());
    for (int m = 0; m < markets; ++m) {
      cfg += fmt::format(
          "  - {{market_index: {0}, symbol: M{0}, base_scale: 10000, price_scale: 100}}\n", m);
    }
    cfg += "accounts:\n";
    for (int a = 0; a < accounts; ++a) {
      cfg += fmt::format(
          "  - {{account_id: a{}, account_index: {}, api_key_index: 3, private_key_hex: \"{}\"}}\n",
          a, 1001 + a, kKeys[a]);
    }
    service.emplace(kLighter, std::vector<std::string>{"-config", dir.write("lighter.yml", cfg)});
    ready = service->waitForStderr("velmora: connected") &&
            service->waitForStderr("lighter_ws: connected");
  }
  ~Rig() {
    if (service) service->signal(SIGTERM), service->wait();
    if (sim) sim->stop();
  }

  // Times read off this process's clock as things happen elsewhere.
  struct Times {
    void add() {
      auto now = Clock::now();
      std::lock_guard lk(mu);
      at.push_back(now);
    }
    std::vector<Clock::time_point> take() {
      std::lock_guard lk(mu);
      return at;
    }
    size_t size() {
      std::lock_guard lk(mu);
      return at.size();
    }
    std::mutex mu;
    std::vector<Clock::time_point> at;
  };
  Times received, admitted;  // sendTx requests read by the exchange, and admitted

  TempDir dir{"order-path-bench"};
  net::testing::EventLoop loop{2};
  std::optional<exchangesim::Sim> sim;
  std::optional<net::Server> server;
  std::optional<StandIn> hub;
  std::optional<ChildProcess> service;
  int hubPort = 0;
  bool ready = false;
};

struct PublishRun {
  std::vector<Clock::time_point> published;
  std::vector<double> hubRoundTripUs;
};

// A small buy: a limit order far below the book, which rests, or a market order, which the
// service prices from the streamed book and the exchange fills at once, so that a long run does
// not pile resting orders up in the stand-in exchange (whose every match then walks them).
std::string orderEnvelope(int i, bool market) {
  return fmt::format(
      R"({{"type":"order","version":"1.1","source":"bench","topic":"order.lighter.a0.M0",)"
      R"("payload":{{"order_id":"b-{}","account_id":"a0","symbol":"M0","side":"buy",)"
      R"("qty":0.0001,{}"status":"new"}}}})",
      i, market ? "" : R"("price":1000,)");
}

double percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))];
}

// The median times to sign one create-order transaction, and to check its signature as the
// exchange does before it admits the transaction, on this machine.
struct SigningCost {
  double signUs = 0;
  double verifyUs = 0;
};
SigningCost signingCost() {
  auto key = signing::PrivateKey::parse(kKeys[0]);
  std::vector<double> sign, check;
  for (int i = 0; i < 2000; ++i) {
    signing::CreateOrder o;
    o.marketIndex = 0;
    o.clientOrderIndex = 1000 + i;
    o.baseAmount = 1;
    o.price = 100000;
    o.type = signing::kOrderTypeLimit;
    o.timeInForce = 1;
    o.orderExpiry = 1'900'000'000'000;
    signing::TxHeader h{304, 1001, 3, i + 1, 1'900'000'000'000};
    auto t0 = Clock::now();
    auto tx = signing::signTx(*key, h, o);
    auto t1 = Clock::now();
    benchmark::DoNotOptimize(signing::verify(key->publicKey(), tx->txHash, tx->signature));
    auto t2 = Clock::now();
    sign.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    check.push_back(std::chrono::duration<double, std::micro>(t2 - t1).count());
  }
  return {percentile(sign, 0.5), percentile(check, 0.5)};
}

void BM_OrderPathLatency(benchmark::State& state) {
  const int orders = static_cast<int>(state.range(0));
  const auto period = std::chrono::microseconds(state.range(1));
  const bool market = state.range(2) != 0;
  constexpr int kWarmup = 100;
  Rig rig(1, 1);
  if (!rig.ready) {
    state.SkipWithError("the service did not connect");
    return;
  }
  // A second subscriber of the order topic sees each request when the service does: it splits
  // the hub's leg from the service's.
  Rig::Times atHub;
  auto watchStop = util::Context::background().withCancel();
  bool watching =
      rig.loop.run([](int port, Rig::Times& atHub, util::Context stop) -> asio::awaitable<bool> {
        net::Headers headers;
        headers.emplace_back("X-Service-Name", "bench-watch");
        auto ws = co_await net::WebSocket::dial(stop, fmt::format("ws://127.0.0.1:{}/ws", port),
                                                std::move(headers));
        if (!ws) co_return false;
        if (!co_await (*ws)->writeText(R"({"cmd":"sub","topic":"order.lighter.a0.M0"})"))
          co_return false;
        util::spawn(
            co_await asio::this_coro::executor,
            [](std::shared_ptr<net::WebSocket> ws, Rig::Times& atHub,
               util::Context stop) -> asio::awaitable<void> {
              (void)co_await ws->readLoop(stop, std::nullopt, [&](std::string_view m, bool) {
                if (m.find(R"("status":"new")") != std::string_view::npos) atHub.add();
              });
            }(*ws, atHub, stop),
            "bench hub watcher");
        co_return true;
      }(rig.hubPort, atHub, watchStop));
  std::this_thread::sleep_for(500ms);  // the subscription settles, the book arrives
  const std::string publishURL = rig.hub->url("/publish");
  std::vector<Clock::time_point> published;
  std::vector<double> hubRoundTrips;
  // The service logs two lines per order; its standard error is a pipe to this process, which
  // must keep reading it or the service would block on a full pipe.
  std::atomic<bool> running{true};
  std::thread drain([&] {
    while (running) {
      (void)rig.service->stderrText();
      std::this_thread::sleep_for(20ms);
    }
  });
  for (auto _ : state) {
    auto run = rig.loop.run(
        [](std::string url, int n, std::chrono::microseconds period,
           bool market) -> asio::awaitable<PublishRun> {
          PublishRun out;
          auto ctx = util::Context::background();
          auto start = Clock::now();
          for (int i = 0; i < n; ++i) {
            auto at = start + i * period;
            if (auto wait = at - Clock::now(); wait > 0s) (void)co_await ctx.sleep(wait);
            auto t0 = Clock::now();
            out.published.push_back(t0);
            auto r = co_await net::HttpClient::shared().request(ctx, "POST", url, {},
                                                                orderEnvelope(i, market));
            if (!r || r->status != 202) break;
            out.hubRoundTripUs.push_back(
                std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
          }
          co_return out;
        }(publishURL, orders + kWarmup, period, market),
        std::chrono::minutes(10));
    published = std::move(run.published);
    hubRoundTrips = std::move(run.hubRoundTripUs);
  }
  for (int i = 0; i < 2000 && rig.admitted.size() < published.size(); ++i) {
    std::this_thread::sleep_for(5ms);
  }
  running = false;
  drain.join();
  watchStop.cancel();
  auto admitted = rig.admitted.take();
  auto received = rig.received.take();
  auto hubArrived = atHub.take();
  if (admitted.size() != published.size()) {
    // Show what the service said about the orders that did not get through.
    std::istringstream log(rig.service->stderrText());
    for (std::string line; std::getline(log, line);) {
      if (line.find("placed order=") == std::string::npos &&
          line.find("place order=") == std::string::npos)
        std::fprintf(stderr, "%s\n", line.c_str());
    }
    state.SkipWithError(
        fmt::format("published {} but the exchange admitted {}", published.size(), admitted.size())
            .c_str());
    return;
  }
  auto micros = [](Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::micro>(b - a).count();
  };
  std::vector<double> us, hubLeg, serviceLeg, exchangeLeg;
  for (size_t i = kWarmup; i < published.size(); ++i) {
    us.push_back(micros(published[i], admitted[i]));
    if (received.size() == published.size())
      exchangeLeg.push_back(micros(received[i], admitted[i]));
    if (watching && hubArrived.size() == published.size()) {
      hubLeg.push_back(micros(published[i], hubArrived[i]));
      if (received.size() == published.size())
        serviceLeg.push_back(micros(hubArrived[i], received[i]));
    }
  }
  // Medians of the three legs: publish to delivery by the hub, delivery to the exchange reading
  // the sendTx request, and that request to its admission.
  state.counters["hub_leg_us"] = percentile(hubLeg, 0.5);
  state.counters["service_leg_us"] = percentile(serviceLeg, 0.5);
  state.counters["exchange_leg_us"] = percentile(exchangeLeg, 0.5);
  state.counters["median_us"] = percentile(us, 0.5);
  state.counters["p99_us"] = percentile(us, 0.99);
  auto cost = signingCost();
  state.counters["sign_us"] = cost.signUs;
  state.counters["exchange_verify_us"] = cost.verifyUs;
  // The floor the stand-in hub sets: one publish request answered, with no service involved.
  state.counters["hub_publish_rtt_us"] = percentile(hubRoundTrips, 0.5);
  state.counters["orders"] = static_cast<double>(us.size());
}
// 10,000 orders at 500 a second.
BENCHMARK(BM_OrderPathLatency)
    ->Args({1000, 10000, 0})
    ->Args({10000, 2000, 1})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

// Order acknowledgements beside market data: the service streams 100 markets, each published
// about 5 times a second (a snapshot and a ticker per tick), while limit orders arrive at a steady
// rate. Each order's "relaying" and "open" events are timed from publish to their arrival at a
// second subscriber of the hub; both ride the same hub link as the market data.
void BM_OrderAckLatencyBesideMarketData(benchmark::State& state) {
  const int markets = static_cast<int>(state.range(0));
  const int orders = static_cast<int>(state.range(1));
  const auto period = std::chrono::microseconds(state.range(2));
  constexpr int kWarmup = 100;
  const int total = orders + kWarmup;
  Rig rig(markets, 1);
  if (!rig.ready) {
    state.SkipWithError("the service did not connect");
    return;
  }
  struct Seen {
    std::mutex mu;
    std::vector<std::optional<Clock::time_point>> relaying, opened;
    uint64_t marketEnvelopes = 0;
  } seen;
  seen.relaying.resize(total);
  seen.opened.resize(total);
  auto watchStop = util::Context::background().withCancel();
  bool watching =
      rig.loop.run([](int port, Seen& seen, util::Context stop) -> asio::awaitable<bool> {
        net::Headers headers;
        headers.emplace_back("X-Service-Name", "bench-acks");
        auto ws = co_await net::WebSocket::dial(stop, fmt::format("ws://127.0.0.1:{}/ws", port),
                                                std::move(headers));
        if (!ws) co_return false;
        for (const char* topic : {"order.lighter.a0.M0.>", "market.lighter.>"}) {
          auto sub = fmt::format(R"({{"cmd":"sub","topic":"{}"}})", topic);
          if (!co_await (*ws)->writeText(sub)) co_return false;
        }
        util::spawn(
            co_await asio::this_coro::executor,
            [](std::shared_ptr<net::WebSocket> ws, Seen& seen,
               util::Context stop) -> asio::awaitable<void> {
              (void)co_await ws->readLoop(stop, std::nullopt, [&](std::string_view m, bool) {
                auto now = Clock::now();
                std::lock_guard lk(seen.mu);
                if (m.find(R"("topic":"market.)") != std::string_view::npos) {
                  ++seen.marketEnvelopes;
                  return;
                }
                auto id = m.find(R"("order_id":"b-)");
                if (id == std::string_view::npos) return;
                size_t i = std::strtoul(m.data() + id + 14, nullptr, 10);
                if (i >= seen.relaying.size()) return;
                if (m.find(R"("status":"relaying")") != std::string_view::npos) {
                  seen.relaying[i] = now;
                } else if (m.find(R"("status":"open")") != std::string_view::npos) {
                  seen.opened[i] = now;
                }
              });
            }(*ws, seen, stop),
            "bench ack watcher");
        co_return true;
      }(rig.hubPort, seen, watchStop));
  if (!watching) {
    state.SkipWithError("the watcher did not connect");
    return;
  }
  std::this_thread::sleep_for(2s);  // books arrive, publishers reach their pace
  std::atomic<bool> running{true};
  std::thread drain([&] {
    while (running) {
      (void)rig.service->stderrText();
      std::this_thread::sleep_for(20ms);
    }
  });
  const std::string publishURL = fmt::format("http://127.0.0.1:{}/publish", rig.hubPort);
  std::vector<Clock::time_point> published;
  uint64_t marketBefore = 0;
  Clock::time_point runStart;
  for (auto _ : state) {
    {
      std::lock_guard lk(seen.mu);
      marketBefore = seen.marketEnvelopes;
    }
    runStart = Clock::now();
    auto run = rig.loop.run(
        [](std::string url, int n,
           std::chrono::microseconds period) -> asio::awaitable<PublishRun> {
          PublishRun out;
          auto ctx = util::Context::background();
          auto start = Clock::now();
          for (int i = 0; i < n; ++i) {
            auto at = start + i * period;
            if (auto wait = at - Clock::now(); wait > 0s) (void)co_await ctx.sleep(wait);
            out.published.push_back(Clock::now());
            auto r = co_await net::HttpClient::shared().request(ctx, "POST", url, {},
                                                                orderEnvelope(i, false));
            if (!r || r->status != 202) break;
          }
          co_return out;
        }(publishURL, total, period),
        std::chrono::minutes(10));
    published = std::move(run.published);
  }
  auto complete = [&] {
    std::lock_guard lk(seen.mu);
    for (size_t i = 0; i < published.size(); ++i) {
      if (!seen.relaying[i] || !seen.opened[i]) return false;
    }
    return true;
  };
  for (int i = 0; i < 2000 && !complete(); ++i) std::this_thread::sleep_for(5ms);
  double seconds = std::chrono::duration<double>(Clock::now() - runStart).count();
  running = false;
  drain.join();
  watchStop.cancel();
  std::lock_guard lk(seen.mu);
  std::vector<double> relaying, opened;
  for (size_t i = kWarmup; i < published.size(); ++i) {
    auto us = [&](const std::optional<Clock::time_point>& at) {
      return std::chrono::duration<double, std::micro>(*at - published[i]).count();
    };
    if (seen.relaying[i]) relaying.push_back(us(seen.relaying[i]));
    if (seen.opened[i]) opened.push_back(us(seen.opened[i]));
  }
  if (published.size() != static_cast<size_t>(total) ||
      opened.size() != static_cast<size_t>(orders)) {
    state.SkipWithError(
        fmt::format("published {}, acknowledged {} of {}", published.size(), opened.size(), orders)
            .c_str());
    return;
  }
  state.counters["relaying_median_us"] = percentile(relaying, 0.5);
  state.counters["relaying_p99_us"] = percentile(relaying, 0.99);
  state.counters["open_median_us"] = percentile(opened, 0.5);
  state.counters["open_p99_us"] = percentile(opened, 0.99);
  state.counters["market_envelopes_per_s"] =
      static_cast<double>(seen.marketEnvelopes - marketBefore) / seconds;
}
// 1,000 limit orders at 100 a second beside 100 markets (and beside none, for reference).
BENCHMARK(BM_OrderAckLatencyBesideMarketData)
    ->Args({100, 1000, 10000})
    ->Args({1, 1000, 10000})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

// Resident memory of the service process, from /proc.
double residentMB(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

void BM_IdleResidentMemory(benchmark::State& state) {
  Rig rig(10, 5);
  if (!rig.ready) {
    state.SkipWithError("the service did not connect");
    return;
  }
  for (auto _ : state) std::this_thread::sleep_for(5s);  // books fill, publishers tick
  state.counters["rss_mb"] = residentMB(rig.service->pid());
}
BENCHMARK(BM_IdleResidentMemory)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
