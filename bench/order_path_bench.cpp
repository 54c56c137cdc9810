// The order path end to end over loopback: order envelopes published to the stand-in hub, taken
// by the service (a real child process), signed and submitted, and admitted by the stand-in
// exchange, which runs in this process so that publish and admission are read off one clock.
// 10,000 limit orders at a steady rate; the median and 99th percentile of (admission − publish)
// come out as counters in microseconds, beside the signing time measured in the same run.
// The fill path runs the other way: a resting order filled at the stand-in exchange, from the
// exchange's first account frame about it to the "filled" event read at the stand-in hub.
// A second benchmark reports the service's resident memory, idle with 10 markets and 5
// accounts against the stand-ins.

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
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
#include "hub/events.h"
#include "hub/wire.h"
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
  // `prepare` sees the stand-in exchange before it starts (to set its observers).
  Rig(int markets, int accounts, std::function<void(exchangesim::Sim&)> prepare = {},
      int makerLevels = 20, int walkPct = 0, bool admin = false) {
    exchangesim::SimConfig sc;
    sc.makerLevels = makerLevels;
    sc.deltaMs = 50;
    sc.walkPct = walkPct;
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
      ac.apiKeys.push_back({3, signing::PrivateKey::parse(kKeys[a % 5])->publicKeyHex(), 1});
      sc.accounts.push_back(ac);
    }
    sim.emplace(sc);
    sim->onSendTxReceived([this] { received.add(); });
    sim->onAdmission([this] { admitted.add(); });
    if (prepare) prepare(*sim);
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
    if (admin) cfg += "admin_listen: 127.0.0.1:0\n";
    cfg += "accounts:\n";
    for (int a = 0; a < accounts; ++a) {
      cfg += fmt::format(
          "  - {{account_id: a{}, account_index: {}, api_key_index: 3, private_key_hex: \"{}\"}}\n",
          a, 1001 + a, kKeys[a % 5]);
    }
    service.emplace(kLighter, std::vector<std::string>{"-config", dir.write("lighter.yml", cfg)});
    ready = service->waitForStderr("velmora: connected") &&
            service->waitForStderr("lighter_ws: connected");
    if (admin) {
      constexpr std::string_view kListening = "admin: listening on 127.0.0.1:";
      const std::string err = service->stderrText();
      if (auto at = err.find(kListening); at != std::string::npos) {
        adminPort = std::atoi(err.c_str() + at + kListening.size());
      }
      ready = ready && adminPort > 0;
    }
  }
  // The stand-in exchange's tasks run on the loop's threads, and the exchange dies before the
  // loop does: the loop stops first, or a maker step may still be walking its books as they go.
  ~Rig() {
    if (service) service->signal(SIGTERM), service->wait();
    if (sim) sim->stop();
    loop.join();
  }

  // Times read off this process's clock as things happen elsewhere.
  struct Times {
    void add(Clock::time_point when = Clock::now()) {
      std::lock_guard lk(mu);
      at.push_back(when);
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
  int adminPort = 0;  // with the admin listener
  bool ready = false;
};

// Reads the service's metrics page every second, as a Prometheus server would, until stopped.
class Scraper {
 public:
  Scraper(Rig& rig, std::string url) {
    thread_ = std::thread([this, &rig, url = std::move(url)] {
      std::unique_lock lk(mu_);
      while (!cv_.wait_for(lk, 1s, [this] { return stop_; })) {
        lk.unlock();
        auto page = rig.loop.run([](std::string url) -> asio::awaitable<bool> {
          auto r = co_await net::HttpClient::shared().request(util::Context::background(), "GET",
                                                              url, {}, "");
          co_return r && r->status == 200 && !r->body.empty();
        }(url));
        lk.lock();
        if (page) ++scrapes_;
      }
    });
  }
  ~Scraper() { stopNow(); }
  // Stops scraping; the count of pages read.
  int stopNow() {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
    return scrapes_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  int scrapes_ = 0;
  std::thread thread_;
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

// Dials `url` (naming itself `name` to a hub when given), writes `frames`, then reads every
// message on a task of its own until `stop`, handing each to `onMessage` with the time it was
// read. Empty when it cannot connect.
std::shared_ptr<net::WebSocket> watch(
    Rig& rig, std::string url, std::string name, std::vector<std::string> frames,
    std::function<void(std::string_view, Clock::time_point)> onMessage, util::Context stop) {
  return rig.loop.run([](std::string url, std::string name, std::vector<std::string> frames,
                         std::function<void(std::string_view, Clock::time_point)> onMessage,
                         util::Context stop) -> asio::awaitable<std::shared_ptr<net::WebSocket>> {
    net::Headers headers;
    if (!name.empty()) headers.emplace_back("X-Service-Name", name);
    auto ws = co_await net::WebSocket::dial(stop, url, std::move(headers));
    if (!ws) co_return nullptr;
    for (const auto& f : frames) {
      if (!co_await (*ws)->writeText(f)) co_return nullptr;
    }
    util::spawn(
        co_await asio::this_coro::executor,
        [](std::shared_ptr<net::WebSocket> ws,
           std::function<void(std::string_view, Clock::time_point)> onMessage,
           util::Context stop) -> asio::awaitable<void> {
          (void)co_await ws->readLoop(
              stop, std::nullopt, [&](std::string_view m, bool) { onMessage(m, Clock::now()); });
        }(*ws, std::move(onMessage), stop),
        "bench watcher");
    co_return *ws;
  }(std::move(url), std::move(name), std::move(frames), std::move(onMessage), std::move(stop)));
}

std::string subFrame(const std::string& topic) {
  return fmt::format(R"({{"cmd":"sub","topic":"{}"}})", topic);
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
  const bool scraped = state.range(3) != 0;
  constexpr int kWarmup = 100;
  Rig rig(1, 1, {}, 20, 0, scraped);
  if (!rig.ready) {
    state.SkipWithError("the service did not connect");
    return;
  }
  std::optional<Scraper> scraper;
  if (scraped) scraper.emplace(rig, fmt::format("http://127.0.0.1:{}/metrics", rig.adminPort));
  // A second subscriber of the order topic sees each request when the service does: it splits
  // the hub's leg from the service's.
  Rig::Times atHub;
  auto watchStop = util::Context::background().withCancel();
  const bool watching =
      watch(
          rig, rig.hub->wsUrl("/ws"), "bench-watch", {subFrame("order.lighter.a0.M0")},
          [&atHub](std::string_view m, Clock::time_point at) {
            if (m.find(R"("status":"new")") != std::string_view::npos) atHub.add(at);
          },
          watchStop) != nullptr;
  std::this_thread::sleep_for(500ms);  // the subscription settles, the book arrives
  const std::string publishURL = rig.hub->url("/publish");
  std::vector<Clock::time_point> published;
  std::vector<double> hubRoundTrips;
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
  if (scraper) state.counters["scrapes"] = scraper->stopNow();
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
// 10,000 orders at 500 a second, with and without the metrics page read every second.
BENCHMARK(BM_OrderPathLatency)
    ->ArgNames({"orders", "period_us", "market", "scraped"})
    ->Args({1000, 10000, 0, 0})
    ->Args({10000, 2000, 1, 0})
    ->Args({10000, 2000, 1, 1})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

// The fill path: one resting order at a time is filled at the stand-in exchange; from the
// account frame with the fill's trade, as the exchange publishes it, to the "filled" event read by
// a second subscriber of the hub. The hub's own leg (a publish frame written to it until its
// delivery to a subscriber) is measured in the same run with probes, and subtracted for the
// service's leg.
void BM_FillPathLatency(benchmark::State& state) {
  const int fills = static_cast<int>(state.range(0));
  constexpr int kWarmup = 20;
  struct Seen {
    std::mutex mu;
    std::condition_variable changed;
    std::map<std::string, std::string> openCloid;  // order id -> cloid
    std::map<std::string, Clock::time_point> filled, probes;
    std::optional<Clock::time_point> exchangeFrame, frameRead;
    bool armed = false, armedRead = false;
  } seen;
  Rig rig(1, 1, [&seen](exchangesim::Sim& sim) {
    sim.onPublish([&seen](const std::string& channel) {
      // A fill reaches the account first as a trades-only account_all update; the order's own
      // channel (account_all_orders) also carries its booking, which is not the fill.
      if (!channel.starts_with("account_all:")) return;
      std::lock_guard lk(seen.mu);
      if (!seen.armed) return;
      seen.armed = false;
      seen.exchangeFrame = Clock::now();
    });
  });
  if (!rig.ready) {
    state.SkipWithError("the service did not connect");
    return;
  }
  auto watchStop = util::Context::background().withCancel();
  auto hubWatcher = watch(
      rig, rig.hub->wsUrl("/ws"), "bench-fills",
      {subFrame("order.lighter.a0.M0.>"), subFrame("bench.probe")},
      [&seen](std::string_view m, Clock::time_point at) {
        auto env = hub::decodeEnvelope(m);
        if (!env) return;
        std::lock_guard lk(seen.mu);
        if (env->topic == "bench.probe") {
          seen.probes[env->id] = at;
        } else if (auto p = hub::decodeOrderPayload(env->payload)) {
          if (p->status == "filled") seen.filled[p->orderID] = at;
          if (p->status == "open") {
            auto cloid = env->payload.find(R"("cloid":)");
            if (cloid != std::string::npos) {
              auto from = cloid + 8;
              seen.openCloid[p->orderID] =
                  env->payload.substr(from, env->payload.find('}', from) - from);
            }
          }
        }
        seen.changed.notify_all();
      },
      watchStop);
  // A reader of the exchange's stream beside the service: it sees the fill's frame when the
  // service does.
  auto exchangeReader = watch(
      rig, fmt::format("ws://127.0.0.1:{}/stream", rig.server->port()), "",
      {R"({"type":"subscribe","channel":"account_all/1001"})"},
      [&seen](std::string_view m, Clock::time_point at) {
        if (m.find(R"("trades":{"0":[)") == std::string_view::npos) return;
        std::lock_guard lk(seen.mu);
        if (!seen.armedRead) return;
        seen.armedRead = false;
        seen.frameRead = at;
      },
      watchStop);
  auto prober = watch(
      rig, rig.hub->wsUrl("/ws"), "bench-probe", {}, [](std::string_view, Clock::time_point) {},
      watchStop);
  const bool watching = hubWatcher && exchangeReader && prober;
  if (!watching) {
    state.SkipWithError("the watcher did not connect");
    return;
  }
  std::this_thread::sleep_for(500ms);
  const std::string publishURL = rig.hub->url("/publish");
  const std::string fillURL = fmt::format("http://127.0.0.1:{}/sim/fill", rig.server->port());
  auto post = [&](const std::string& url, const std::string& body) {
    return rig.loop.run([](std::string url, std::string body) -> asio::awaitable<int> {
      auto r = co_await net::HttpClient::shared().request(util::Context::background(), "POST", url,
                                                          {}, std::move(body));
      co_return r ? r->status : 0;
    }(url, body));
  };
  // Waits until `ready` holds under the lock; false after 10 s.
  auto waitUntil = [&](auto ready) {
    std::unique_lock lk(seen.mu);
    return seen.changed.wait_for(lk, 10s, [&] { return ready(); });
  };
  std::vector<double> total, fromRead, hubLeg;
  for (auto _ : state) {
    for (int i = 0; i < fills + kWarmup; ++i) {
      const std::string id = fmt::format("b-{}", i);
      if (post(publishURL, orderEnvelope(i, false)) != 202 ||
          !waitUntil([&] { return seen.openCloid.contains(id); })) {
        state.SkipWithError(fmt::format("order {} did not open", id).c_str());
        return;
      }
      std::string cloid;
      {
        std::lock_guard lk(seen.mu);
        cloid = seen.openCloid[id];
        seen.armed = seen.armedRead = true;
        seen.exchangeFrame.reset();
        seen.frameRead.reset();
      }
      const std::string fill = fmt::format(
          R"({{"account_index":1001,"market_index":0,"client_order_index":{},"size":"0.0001"}})",
          cloid);
      // The exchange answers a sendTx before its sequencer books the order: until then the
      // fill control does not find it.
      int status = 0;
      for (int tries = 0; tries < 200 && (status = post(fillURL, fill)) == 404; ++tries) {
        std::this_thread::sleep_for(1ms);
      }
      if (status != 200 || !waitUntil([&] { return seen.filled.contains(id); })) {
        state.SkipWithError(
            fmt::format("order {} (cloid {}) was not filled (status {})", id, cloid, status)
                .c_str());
        return;
      }
      // A probe through the hub alone, between fills.
      hub::Envelope probe = hub::newEnvelope("bench", "probe", "bench.probe", "{}");
      const std::string frame = hub::encodePubFrame(probe);
      const auto sent = Clock::now();
      (void)rig.loop.run(
          [](std::shared_ptr<net::WebSocket> ws, std::string frame) -> asio::awaitable<bool> {
            co_return bool(co_await ws->writeText(frame));
          }(prober, frame));
      const bool probed = waitUntil([&] { return seen.probes.contains(probe.id); });
      if (i < kWarmup) continue;
      std::lock_guard lk(seen.mu);
      auto micros = [](Clock::time_point a, Clock::time_point b) {
        return std::chrono::duration<double, std::micro>(b - a).count();
      };
      if (seen.exchangeFrame) total.push_back(micros(*seen.exchangeFrame, seen.filled[id]));
      if (seen.frameRead) fromRead.push_back(micros(*seen.frameRead, seen.filled[id]));
      if (probed) {
        hubLeg.push_back(
            std::chrono::duration<double, std::micro>(seen.probes[probe.id] - sent).count());
      }
    }
  }
  watchStop.cancel();
  state.counters["median_us"] = percentile(total, 0.5);
  state.counters["p99_us"] = percentile(total, 0.99);
  state.counters["hub_leg_us"] = percentile(hubLeg, 0.5);
  // From the fill's frame as a reader of the stream gets it to the hub's delivery, less the
  // hub's own leg: what the service itself adds.
  state.counters["service_leg_us"] = percentile(fromRead, 0.5) - percentile(hubLeg, 0.5);
  state.counters["stream_leg_us"] = percentile(total, 0.5) - percentile(fromRead, 0.5);
  state.counters["fills"] = static_cast<double>(total.size());
}
BENCHMARK(BM_FillPathLatency)->Arg(500)->Iterations(1)->Unit(benchmark::kSecond);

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
  const bool watching = watch(
                            rig, rig.hub->wsUrl("/ws"), "bench-acks",
                            {subFrame("order.lighter.a0.M0.>"), subFrame("market.lighter.>")},
                            [&seen](std::string_view m, Clock::time_point at) {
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
                                seen.relaying[i] = at;
                              } else if (m.find(R"("status":"open")") != std::string_view::npos) {
                                seen.opened[i] = at;
                              }
                            },
                            watchStop) != nullptr;
  if (!watching) {
    state.SkipWithError("the watcher did not connect");
    return;
  }
  std::this_thread::sleep_for(2s);  // books arrive, publishers reach their pace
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

// CPU time (user + system) the process has used, in seconds, from /proc.
double cpuSeconds(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Fields after the command name, which is in parentheses and may hold blanks.
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::stod(field);
  }
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// One service at scale: 100 markets with books of about 4,000 levels (2,000 a side) and a delta
// every 50 ms, 20 accounts whose market orders fill once a second each, and one account's limit
// orders at 10 a second timed from publish to "open" at the hub, for `seconds`.
void BM_ScaleRun(benchmark::State& state) {
  const int seconds = static_cast<int>(state.range(0));
  constexpr int kMarkets = 100, kAccounts = 20;
  std::atomic<int64_t> bookFrames{0};
  // Declared before the rig: the watcher's task may still be reading when the rig goes.
  struct Seen {
    std::mutex mu;
    std::map<std::string, Clock::time_point> open;
    int64_t snapshots = 0, tickers = 0, fills = 0;
  } seen;
  Rig rig(
      kMarkets, kAccounts,
      [&bookFrames](exchangesim::Sim& sim) {
        sim.onPublish([&bookFrames](const std::string& channel) {
          if (channel.starts_with("order_book:")) bookFrames.fetch_add(1);
        });
      },
      2000, 20);
  if (!rig.ready) {
    state.SkipWithError("the service did not connect");
    return;
  }
  auto watchStop = util::Context::background().withCancel();
  // Two readers, so that the order events are not read behind the market data.
  auto orderWatcher = watch(
      rig, rig.hub->wsUrl("/ws"), "bench-scale-orders", {subFrame("order.lighter.>")},
      [&seen](std::string_view m, Clock::time_point at) {
        const bool open = m.find(R"("status":"open")") != std::string_view::npos;
        const bool filled = m.find(R"("status":"filled")") != std::string_view::npos;
        if (!open && !filled) return;
        auto env = hub::decodeEnvelope(m);
        if (!env) return;
        std::lock_guard lk(seen.mu);
        if (filled) {
          ++seen.fills;
        } else if (auto p = hub::decodeOrderPayload(env->payload)) {
          seen.open[p->orderID] = at;
        }
      },
      watchStop);
  auto marketWatcher = watch(
      rig, rig.hub->wsUrl("/ws"), "bench-scale-market", {subFrame("market.>")},
      [&seen](std::string_view m, Clock::time_point) {
        const bool ticker = m.find(R"("type":"ticker")") != std::string_view::npos;
        std::lock_guard lk(seen.mu);
        (ticker ? seen.tickers : seen.snapshots) += 1;
      },
      watchStop);
  if (!orderWatcher || !marketWatcher) {
    state.SkipWithError("the watcher did not connect");
    return;
  }
  std::this_thread::sleep_for(3s);  // every book's first snapshot
  const std::string publishURL = rig.hub->url("/publish");
  const pid_t pid = rig.service->pid();
  const int64_t framesBefore = bookFrames.load();
  const double cpuBefore = cpuSeconds(pid);
  const auto start = Clock::now();
  std::vector<Clock::time_point> published;
  for (auto _ : state) {
    published = rig.loop.run(
        [](std::string url, int seconds) -> asio::awaitable<std::vector<Clock::time_point>> {
          std::vector<Clock::time_point> out;
          auto ctx = util::Context::background();
          const auto begin = Clock::now();
          for (int tick = 0; tick < seconds * 10; ++tick) {
            auto at = begin + tick * 100ms;
            if (auto wait = at - Clock::now(); wait > 0s) (void)co_await ctx.sleep(wait);
            out.push_back(Clock::now());
            auto r = co_await net::HttpClient::shared().request(ctx, "POST", url, {},
                                                                orderEnvelope(tick, false));
            if (!r || r->status != 202) break;
            // Once a second every other account trades at the market.
            if (tick % 10 != 0) continue;
            for (int a = 1; a < kAccounts; ++a) {
              std::string body = fmt::format(
                  R"({{"type":"order","version":"1.1","source":"bench","topic":"order.lighter.a{0}.M{1}",)"
                  R"("payload":{{"order_id":"f-{0}-{2}","account_id":"a{0}","symbol":"M{1}",)"
                  R"("side":"{3}","qty":0.0001,"status":"new"}}}})",
                  a, a % kMarkets, tick, tick % 20 ? "buy" : "sell");
              (void)co_await net::HttpClient::shared().request(ctx, "POST", url, {}, body);
            }
          }
          co_return out;
        }(publishURL, seconds),
        std::chrono::minutes(30));
  }
  std::this_thread::sleep_for(1s);
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  const double cpu = cpuSeconds(pid) - cpuBefore;
  watchStop.cancel();
  const std::string log = rig.service->stderrText();
  size_t gaps = 0;
  for (auto at = log.find("lighter_ws: book gap"); at != std::string::npos;
       at = log.find("lighter_ws: book gap", at + 1))
    ++gaps;
  std::lock_guard lk(seen.mu);
  std::vector<double> openUs;
  for (size_t i = 0; i < published.size(); ++i) {
    auto it = seen.open.find(fmt::format("b-{}", i));
    if (it != seen.open.end())
      openUs.push_back(
          std::chrono::duration<double, std::micro>(it->second - published[i]).count());
  }
  state.counters["cpu_pct_of_core"] = 100.0 * cpu / elapsed;
  state.counters["rss_mb"] = residentMB(pid);
  state.counters["book_frames_sent"] = static_cast<double>(bookFrames.load() - framesBefore);
  state.counters["book_gaps"] = static_cast<double>(gaps);
  state.counters["snapshots"] = static_cast<double>(seen.snapshots);
  state.counters["tickers"] = static_cast<double>(seen.tickers);
  state.counters["fills"] = static_cast<double>(seen.fills);
  state.counters["orders_open"] = static_cast<double>(openUs.size());
  state.counters["open_median_us"] = percentile(openUs, 0.5);
  state.counters["open_p99_us"] = percentile(openUs, 0.99);
}
BENCHMARK(BM_ScaleRun)->Arg(120)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
