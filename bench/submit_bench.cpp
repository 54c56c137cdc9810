// Order submission as the order manager does it: sign a create-order transaction and POST it to
// a local HTTPS sendTx over the pooled kept-alive connection, against posting the same kind of
// transaction text without signing. Median and 99th percentile per request come out as counters
// (microseconds), and the sign+submit run reports the share of its time spent signing.

#include <algorithm>
#include <chrono>
#include <fstream>
#include <optional>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "config/config.h"
#include "exchange/lighter_client.h"
#include "exchange/lighter_exchange.h"
#include "net/certs.h"
#include "net/http.h"
#include "net/server/server.h"
#include "net/testing.h"
#include "net/tls.h"

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

constexpr const char* kKey =
    "0b8e0f63c24d8baacd9d29ad4e9a4b73c4a8d2bb8b16dc4fa9d7c2e1d3a8b1f0e8d3a4c5b6e7f001";

// A TLS exchange stand-in for the whole run: nonces from 1, every transaction accepted.
struct Backend {
  Backend() {
    auto certs = net::makeTestCertificates({"127.0.0.1"});
    caFile = "/tmp/submit_bench_ca.pem";
    std::ofstream(caFile) << certs->caPem;
    auto tls = net::makeServerTlsContext(certs->certChainPem, certs->keyPem);
    server.emplace(loop.executor(), *tls);
    server->handle("/api/v1/nextNonce",
                   [](net::HttpRequest) -> asio::awaitable<net::ServerResponse> {
                     co_return net::ServerResponse{200, {}, R"({"code":200,"nonce":1})", {}};
                   });
    server->handle("/api/v1/sendTx", [](net::HttpRequest) -> asio::awaitable<net::ServerResponse> {
      co_return net::ServerResponse{
          200,
          {{"Content-Type", "application/json"}},
          R"({"code":200,"message":"{\"ratelimit\": \"Ratelimit is off\"}","tx_hash":"e38dd4f2150419f1b407d1aaa4d494c71ac4cb0d1c1735fa54408b1b1275bf3357c853b0a9b826af","predicted_execution_time_ms":1785431671831})",
          {}};
    });
    (void)server->listen("127.0.0.1", 0);
    url = "https://127.0.0.1:" + std::to_string(server->port());
  }
  net::testing::EventLoop loop{1};
  std::optional<net::Server> server;
  std::string caFile, url;
};

Backend& backend() {
  static Backend* b = new Backend();
  return *b;
}

// One account's signer and REST client over a pooled client of their own, driven on a local
// event loop one request at a time.
struct Account {
  Account() : http(options()) {
    cfg.lighterRestURL = backend().url;
    config::AccountConfig acc{"bench", 7, "", 3, kKey};
    signer = exchange::createSigner(cfg, acc, &http).value();
    client.emplace(signer, cfg.lighterRestURL, &http);
  }
  static net::HttpClientOptions options() {
    net::HttpClientOptions o;
    o.tls.caFile = backend().caFile;
    o.proxy = net::ProxyConfig{};
    return o;
  }
  template <class T>
  T run(asio::awaitable<T> task) {
    std::optional<T> out;
    asio::co_spawn(io, std::move(task),
                   [&](std::exception_ptr, T r) { out.emplace(std::move(r)); });
    io.restart();
    io.run();
    return std::move(*out);
  }

  asio::io_context io;
  net::HttpClient http;
  config::Config cfg;
  std::shared_ptr<exchange::Signer> signer;
  std::optional<exchange::RestClient> client;
  util::Context ctx = util::Context::background();
};

double percentileUs(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  size_t i = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())));
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(i), v.end());
  return v[i];
}

void report(benchmark::State& state, std::vector<double>& us) {
  state.counters["p50_us"] = percentileUs(us, 0.50);
  state.counters["p99_us"] = percentileUs(us, 0.99);
}

void BM_SignAndSubmit(benchmark::State& state) {
  Account a;
  // Warm up: the nonce lookup and the TLS handshake happen once, outside the timing.
  (void)a.run(a.signer->reserveNonce(a.ctx));
  std::vector<double> total, signing;
  int failures = 0;
  int64_t cloid = 1;
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto tx = a.run(a.signer->signCreateOrder(a.ctx, 1, cloid++, 1000, 405000, false, false, true));
    auto t1 = Clock::now();
    if (!tx) {
      ++failures;
      continue;
    }
    auto r = a.run(a.client->postTx(a.ctx, tx->txType, std::move(tx->txInfo)));
    auto t2 = Clock::now();
    if (!r) ++failures;
    signing.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    total.push_back(std::chrono::duration<double, std::micro>(t2 - t0).count());
  }
  if (failures) state.SkipWithError("submission failed");
  double signSum = 0, totalSum = 0;
  for (double v : signing) signSum += v;
  for (double v : total) totalSum += v;
  state.counters["sign_share_pct"] = totalSum > 0 ? 100 * signSum / totalSum : 0;
  state.counters["sign_p50_us"] = percentileUs(signing, 0.50);
  report(state, total);
}

void BM_SubmitWithoutSigning(benchmark::State& state) {
  Account a;
  auto signed_ = a.run(a.signer->signCreateOrder(a.ctx, 1, 1, 1000, 405000, false, false, true));
  if (!signed_) {
    state.SkipWithError("signing failed");
    return;
  }
  std::vector<double> total;
  int failures = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto r = a.run(a.client->doPostTx(a.ctx, signed_->txType, signed_->txInfo));
    total.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    if (!r) ++failures;
  }
  if (failures) state.SkipWithError("submission failed");
  report(state, total);
}

BENCHMARK(BM_SignAndSubmit)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_SubmitWithoutSigning)->UseRealTime()->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
