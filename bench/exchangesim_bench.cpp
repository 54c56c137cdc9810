// The stand-in exchange under load, served as the exchangesim binary serves it (its own thread
// pool) on loopback:
// - sendTx admissions per second: create-order transactions signed beforehand with the demo
//   key (so the figure is the simulator's: decoding, signature check, nonce, queueing), posted
//   back to back over kept-alive connections, one API key per connection so nonces stay exact;
// - the order book stream one client receives with ten markets at 50 ms deltas, in messages and
//   bytes per second.
// The client runs in the same process and shares the machine's cores with the simulator.

#include <algorithm>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "config.h"
#include "net/http.h"
#include "net/server/server.h"
#include "net/websocket.h"
#include "signing/signer.h"
#include "sim.h"
#include "standin_process.h"

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// The demo key of the README; the bench registers it under several key indexes.
constexpr const char* kDemoKey =
    "7721e89163810ef9969f27ba4fa4580322305285af0cbcbabca9fb1d85158b8d1c7a60f3cf089058";
constexpr int64_t kAccount = 1001;
constexpr int kFirstKey = 10, kKeys = 8;
constexpr int kMarkets = 10;

int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// One simulator for the whole run: ten markets with the default maker (50 levels, 50 ms) and
// the demo account with extra keys. Never torn down, like the process it stands for.
struct Running {
  static exchangesim::SimConfig config() {
    exchangesim::SimConfig c = exchangesim::defaultConfig();
    c.markets.clear();
    for (int m = 0; m < kMarkets; ++m)
      c.markets.push_back(
          exchangesim::MarketConfig{m, fmt::format("M{}", m), 4, 2, 100000 + 50000 * m, 2000});
    for (int k = 0; k < kKeys; ++k)
      c.accounts[0].apiKeys.push_back(
          exchangesim::ApiKeyConfig{kFirstKey + k, exchangesim::kDemoPublicKey, 1});
    return c;
  }
  Running() : sim(config()), server(ioc.get_executor()) {
    sim.install(server);
    if (!server.listen("127.0.0.1", 0)) std::abort();
    sim.start(ioc.get_executor());
    unsigned threads = std::max(2u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < threads; ++i) pool.emplace_back([this] { ioc.run(); });
    base = fmt::format("127.0.0.1:{}", server.port());
  }
  asio::io_context ioc;
  exchangesim::Sim sim;
  net::Server server;
  std::vector<std::thread> pool;
  std::string base;
  int64_t nextNonce[kKeys] = {1, 1, 1, 1, 1, 1, 1, 1};
  int64_t nextCloid = 1;
};

Running& sim() {
  static Running* r = new Running();
  return *r;
}

// The client's own event loop, on one thread.
struct ClientLoop {
  ClientLoop() : guard(asio::make_work_guard(io)), thread([this] { io.run(); }) {}
  ~ClientLoop() {
    guard.reset();
    io.stop();
    thread.join();
  }
  template <class T>
  T run(asio::awaitable<T> task) {
    return asio::co_spawn(io, std::move(task), asio::use_future).get();
  }
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> guard;
  std::thread thread;
};

// Immediate-or-cancel buys far below the book: each is admitted, then cancels unfilled, so the
// book and the account's order count stay as they are however long the run.
std::vector<std::string> signedForms(int key, int count) {
  static const signing::PrivateKey pk = *signing::PrivateKey::parse(kDemoKey);
  Running& r = sim();
  std::vector<std::string> out;
  int64_t expiredAt = nowMs() + 599'000;
  for (int i = 0; i < count; ++i) {
    signing::CreateOrder o;
    o.marketIndex = static_cast<int16_t>(i % kMarkets);
    o.clientOrderIndex = r.nextCloid++;
    o.baseAmount = 10;
    o.price = 5000;
    o.isAsk = 0;
    o.type = signing::kOrderTypeLimit;
    o.timeInForce = 0;
    signing::TxHeader h{304, kAccount, static_cast<uint8_t>(kFirstKey + key), r.nextNonce[key] + i,
                        expiredAt};
    auto tx = signing::signTx(pk, h, o);
    if (!tx) std::abort();
    out.push_back(sendTxForm(tx->txInfo, tx->txType));
  }
  return out;
}

struct PostResult {
  int64_t admitted = 0, refused = 0;
  std::vector<double> latencyUs;
};

asio::awaitable<PostResult> postAll(std::vector<std::string> forms) {
  net::HttpClient http;  // its own pool: one kept-alive connection for this key
  std::string url = "http://" + sim().base + "/api/v1/sendTx";
  auto ctx = util::Context::background();
  const net::Headers form{{"Content-Type", "application/x-www-form-urlencoded"}};
  PostResult out;
  out.latencyUs.reserve(forms.size());
  for (auto& f : forms) {
    auto t0 = Clock::now();
    auto r = co_await http.request(ctx, "POST", url, form, f);
    out.latencyUs.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    if (r && r->status == 200)
      ++out.admitted;
    else
      ++out.refused;
  }
  co_return out;
}

double percentile(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  size_t i = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())));
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(i), v.end());
  return v[i];
}

// Argument: connections (each with its own API key) posting at once.
void BM_SendTxAdmissions(benchmark::State& state) {
  const int conns = static_cast<int>(state.range(0));
  const int perConn = 3000;
  Running& r = sim();
  ClientLoop client;
  int64_t admitted = 0, refused = 0;
  std::vector<double> latency;
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<std::vector<std::string>> forms;
    for (int k = 0; k < conns; ++k) forms.push_back(signedForms(k, perConn));
    state.ResumeTiming();
    std::vector<std::future<PostResult>> running;
    for (int k = 0; k < conns; ++k)
      running.push_back(asio::co_spawn(client.io, postAll(std::move(forms[k])), asio::use_future));
    for (int k = 0; k < conns; ++k) {
      PostResult res = running[k].get();
      admitted += res.admitted;
      refused += res.refused;
      r.nextNonce[k] += res.admitted;
      latency.insert(latency.end(), res.latencyUs.begin(), res.latencyUs.end());
    }
  }
  if (refused) state.SkipWithError(fmt::format("{} transactions refused", refused).c_str());
  state.counters["admissions_per_s"] =
      benchmark::Counter(static_cast<double>(admitted), benchmark::Counter::kIsRate);
  state.counters["p50_us"] = percentile(latency, 0.50);
  state.counters["p99_us"] = percentile(latency, 0.99);
}
BENCHMARK(BM_SendTxAdmissions)
    ->ArgName("connections")
    ->Arg(1)
    ->Arg(4)
    ->Arg(8)
    ->Iterations(2)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// One client subscribed to every market's order book for a few seconds (snapshots excluded).
void BM_OrderBookStream(benchmark::State& state) {
  ClientLoop client;
  const auto window = std::chrono::seconds(5);
  int64_t messages = 0, bytes = 0, lost = 0;
  for (auto _ : state) {
    lost += client.run([&]() -> asio::awaitable<int64_t> {
      auto ctx = util::Context::background();
      const net::Headers none;
      auto ws = co_await net::WebSocket::dial(ctx, "ws://" + sim().base + "/stream", none);
      if (!ws) co_return 1;
      auto& c = **ws;
      if (!co_await c.read(ctx)) co_return 1;  // connected
      for (int m = 0; m < kMarkets; ++m)
        co_await c.writeText(fmt::format(R"({{"type":"subscribe","channel":"order_book/{}"}})", m));
      for (int snapshots = 0; snapshots < kMarkets;) {
        auto msg = co_await c.read(ctx);
        if (!msg) co_return 1;
        if (msg->data.find("subscribed/order_book") != std::string::npos) ++snapshots;
      }
      auto until = Clock::now() + window;
      while (Clock::now() < until) {
        auto msg = co_await c.read(ctx, until);
        if (!msg) break;
        ++messages;
        bytes += static_cast<int64_t>(msg->data.size());
      }
      c.close();
      co_return 0;
    }());
  }
  if (lost) state.SkipWithError("stream failed");
  state.counters["messages_per_s"] =
      benchmark::Counter(static_cast<double>(messages), benchmark::Counter::kIsRate);
  state.counters["bytes_per_s"] =
      benchmark::Counter(static_cast<double>(bytes), benchmark::Counter::kIsRate);
  state.counters["expected_per_s"] = kMarkets * 1000.0 / 50;
}
BENCHMARK(BM_OrderBookStream)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
