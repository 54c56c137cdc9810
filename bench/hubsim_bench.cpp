// The stand-in hub's own publish round trip on loopback, with hubsim run as a child process just
// as tests and benchmarks run it (its own thread pool, a data folder, so that its store writer
// thread writes every durable envelope to its file).
//
// One round trip: this process publishes a durable order envelope to the hub with a POST to
// /publish on the pooled HTTP client (a kept-alive connection), as tests and the order path
// benchmark publish order requests; a WebSocket subscriber of the envelope's topic, connected
// the way the service connects (named with X-Service-Name, subscribed with a `sub` frame, read
// by the connection's read loop), reads it. The round trip runs from the publish call until both
// the subscriber has read the envelope and the publisher has the hub's answer (202), whichever
// comes last. One round trip at a time; counters, in microseconds: the median, 90th and 99th
// percentiles of the round trip, and the medians of its two legs (to the subscriber's read, to
// the publisher's answer); per round trip, the hub process's CPU time (hub_cpu_us) and how often
// its threads went to sleep (hub_sleeps). Run with --benchmark_repetitions=5 for a spread.
//
// The second benchmark publishes the same way the service publishes its events: a `pub` frame
// on a WebSocket of its own, which the hub does not answer; the round trip ends at the
// subscriber's read.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "fixtures.h"
#include "net/http.h"
#include "net/testing.h"
#include "net/websocket.h"
#include "standin_process.h"
#include "util/channel.h"
#include "util/task.h"

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kRoundTrips = 3000;
constexpr int kWarmup = 200;
constexpr auto kGuard = 30s;
const std::string kTopic = "order.lighter.a0.M0";

std::string orderEnvelope(int i) {
  return fmt::format(
      R"({{"type":"order","version":"1.1","source":"bench","durable":true,"topic":"{}",)"
      R"("payload":{{"order_id":"b-{}","account_id":"a0","symbol":"M0","side":"buy",)"
      R"("qty":0.0001,"price":1000,"status":"new"}}}})",
      kTopic, i);
}

double percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))];
}

// What the hub process has used so far: CPU time (user and system) and the times its threads
// went to sleep waiting (voluntary context switches), read from /proc.
struct ProcessUse {
  double cpuUs = 0;
  double sleeps = 0;
};
ProcessUse processUse(pid_t pid) {
  ProcessUse u;
  std::ifstream stat(fmt::format("/proc/{}/stat", pid));
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // utime and stime are the 12th and 13th fields after the parenthesised command name.
  std::istringstream rest(text.substr(text.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 1; i <= 13 && rest >> field; ++i) {
    if (i >= 12) ticks += std::stod(field);
  }
  u.cpuUs = ticks * 1e6 / static_cast<double>(sysconf(_SC_CLK_TCK));
  for (const auto& task : std::filesystem::directory_iterator(fmt::format("/proc/{}/task", pid))) {
    std::ifstream status(task.path() / "status");
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("voluntary_ctxt_switches:")) u.sleeps += std::stod(line.substr(24));
    }
  }
  return u;
}

double micros(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::micro>(b - a).count();
}

// hubsim with a data folder, a subscriber of kTopic whose read loop hands the time of each
// envelope read to `reads`, and a client event loop of one thread.
struct Rig {
  Rig() : reads(kRoundTrips + kWarmup) {
    hub.emplace("hubsim", std::vector<std::string>{"-data", dir.path()});
    if (!hub->started()) return;
    subscriber = loop.run([](Rig& rig) -> asio::awaitable<std::shared_ptr<net::WebSocket>> {
      auto ctx = util::Context::background().withTimeout(kGuard);
      net::Headers named{{"X-Service-Name", "bench-sub"}};
      auto ws = co_await net::WebSocket::dial(ctx, rig.hub->wsUrl("/ws"), named);
      if (!ws) co_return nullptr;
      // The handshake's control.ack comes first.
      if (!co_await (*ws)->read(ctx)) co_return nullptr;
      if (!co_await (*ws)->writeText(fmt::format(R"({{"cmd":"sub","topic":"{}"}})", kTopic)))
        co_return nullptr;
      // The hub takes a connection's frames in order: once a probe published on this socket
      // comes back, the subscription is in place and no envelope of the run can miss it.
      if (!co_await (*ws)->writeText(
              fmt::format(R"({{"cmd":"pub","body":{{"type":"probe","source":"bench","topic":"{}",)"
                          R"("payload":{{}}}}}})",
                          kTopic)))
        co_return nullptr;
      if (!co_await (*ws)->read(ctx)) co_return nullptr;
      util::spawn(
          co_await asio::this_coro::executor,
          [](std::shared_ptr<net::WebSocket> ws, Rig& rig) -> asio::awaitable<void> {
            (void)co_await ws->readLoop(rig.stop, std::nullopt, [&rig](std::string_view, bool) {
              (void)rig.reads.try_put(Clock::now());
            });
          }(*ws, rig),
          "bench subscriber");
      co_return *ws;
    }(*this));
  }
  ~Rig() {
    stop.cancel();
    if (subscriber) subscriber->close();
  }
  bool ready() const { return subscriber != nullptr; }

  TempDir dir{"hubsim-bench"};
  std::optional<StandIn> hub;
  util::Context stop = util::Context::background().withCancel();
  util::Channel<Clock::time_point> reads;
  // Declared after what its tasks use, so that its threads are gone before those are.
  net::testing::EventLoop loop{1};
  std::shared_ptr<net::WebSocket> subscriber;
};

// One way to publish an envelope; false (with `error` set) when the hub did not take it.
using Publish = std::function<asio::awaitable<bool>(int i, std::string& error)>;

struct Trips {
  std::vector<double> roundTrip, toRead, toAnswer;
  ProcessUse hubBefore, hubAfter;  // over the measured round trips
  std::string error;
};

// kWarmup + kRoundTrips round trips, one at a time: `publish` returns once the publisher has
// the hub's answer (or at once when there is none), then the subscriber's read is awaited.
asio::awaitable<Trips> roundTrips(Rig& rig, Publish publish, bool answered) {
  Trips out;
  auto ctx = util::Context::background().withTimeout(kGuard);
  for (int i = 0; i < kWarmup + kRoundTrips; ++i) {
    if (i == kWarmup) out.hubBefore = processUse(rig.hub->process().pid());
    auto t0 = Clock::now();
    if (!co_await publish(i, out.error)) co_return out;
    auto t1 = Clock::now();
    auto read = co_await rig.reads.take(ctx);
    if (!read) {
      out.error = "the subscriber read nothing: " + read.error().message();
      co_return out;
    }
    if (i < kWarmup) continue;
    out.roundTrip.push_back(micros(t0, answered ? std::max(t1, *read) : *read));
    out.toRead.push_back(micros(t0, *read));
    if (answered) out.toAnswer.push_back(micros(t0, t1));
  }
  out.hubAfter = processUse(rig.hub->process().pid());
  co_return out;
}

void report(benchmark::State& state, const Trips& t) {
  if (!t.error.empty()) {
    state.SkipWithError(t.error.c_str());
    return;
  }
  state.counters["rtt_median_us"] = percentile(t.roundTrip, 0.5);
  state.counters["rtt_p90_us"] = percentile(t.roundTrip, 0.9);
  state.counters["rtt_p99_us"] = percentile(t.roundTrip, 0.99);
  state.counters["read_median_us"] = percentile(t.toRead, 0.5);
  if (!t.toAnswer.empty()) state.counters["answer_median_us"] = percentile(t.toAnswer, 0.5);
  // What one round trip costs the hub: CPU time, and how often its threads went to sleep (each
  // sleep is a wake-up paid later, a hand-off between threads or a wait for the network).
  const double n = static_cast<double>(t.roundTrip.size());
  state.counters["hub_cpu_us"] = (t.hubAfter.cpuUs - t.hubBefore.cpuUs) / n;
  state.counters["hub_sleeps"] = (t.hubAfter.sleeps - t.hubBefore.sleeps) / n;
}

void BM_HubPublishRoundTrip(benchmark::State& state) {
  Rig rig;
  if (!rig.ready()) {
    state.SkipWithError("hubsim did not start or the subscriber did not connect");
    return;
  }
  const std::string url = rig.hub->url("/publish");
  Publish post = [&url](int i, std::string& error) -> asio::awaitable<bool> {
    auto ctx = util::Context::background().withTimeout(kGuard);
    auto r = co_await net::HttpClient::shared().request(ctx, "POST", url, {}, orderEnvelope(i));
    if (r && r->status == 202) co_return true;
    error = r ? fmt::format("publish answered {}", r->status) : r.error().message();
    co_return false;
  };
  Trips trips;
  for (auto _ : state) trips = rig.loop.run(roundTrips(rig, post, true), 5min);
  report(state, trips);
}
BENCHMARK(BM_HubPublishRoundTrip)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_HubWsPublishRoundTrip(benchmark::State& state) {
  Rig rig;
  if (!rig.ready()) {
    state.SkipWithError("hubsim did not start or the subscriber did not connect");
    return;
  }
  auto pub = rig.loop.run([](Rig& rig) -> asio::awaitable<std::shared_ptr<net::WebSocket>> {
    auto ctx = util::Context::background().withTimeout(kGuard);
    net::Headers named{{"X-Service-Name", "bench-pub"}};
    auto ws = co_await net::WebSocket::dial(ctx, rig.hub->wsUrl("/ws"), named);
    if (!ws || !co_await (*ws)->read(ctx)) co_return nullptr;
    co_return *ws;
  }(rig));
  if (!pub) {
    state.SkipWithError("the publisher did not connect");
    return;
  }
  Publish frame = [&pub](int i, std::string& error) -> asio::awaitable<bool> {
    auto st =
        co_await pub->writeText(fmt::format(R"({{"cmd":"pub","body":{}}})", orderEnvelope(i)));
    if (!st) error = "publish: " + st.error().message();
    co_return st.has_value();
  };
  Trips trips;
  for (auto _ : state) trips = rig.loop.run(roundTrips(rig, frame, false), 5min);
  pub->close();
  report(state, trips);
}
BENCHMARK(BM_HubWsPublishRoundTrip)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
