/*
 * Runs a local HTTP server on the test's executor in which every route, known or unknown, goes
 * through one responder. The responder logs each request, counts nextNonce lookups, and answers
 * from a per-path script the test sets. Without a script it answers nextNonce from a counter,
 * accepts sendTx, and returns 404 for anything else. One mutex guards the scripts, log, counter
 * and nonce, so a test can script answers and read the log from its own thread. Fixture puts one
 * such exchange on an event loop and points a pooled HTTP client, plus one account's signer and
 * REST client, at it.
 */
#pragma once

// A stand-in for the exchange's REST API whose answers each test scripts: it records every
// request, counts nonce lookups and answers them from a counter the test sets.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "config/config.h"
#include "exchange/lighter_client.h"
#include "exchange/lighter_exchange.h"
#include "net/http.h"
#include "net/server/server.h"
#include "net/testing.h"
#include "testdata.h"

namespace exchange_test {

namespace asio = boost::asio;

// A valid API private key and its public key.
inline constexpr const char* kKey =
    "0b8e0f63c24d8baacd9d29ad4e9a4b73c4a8d2bb8b16dc4fa9d7c2e1d3a8b1f0e8d3a4c5b6e7f001";
inline constexpr const char* kPub =
    "2c4fbfa7d45258fb02da89eaaf8a3af8eb62106ddd86cd98886e0fadcd7fcacf6f8fd2af3ca004f5";

// Builds a response from a status and body; both the default answers and the fixed-body scripts
// use it.
inline net::ServerResponse answer(int status, std::string body) {
  net::ServerResponse r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

class ScriptedExchange {
 public:
  using Script = std::function<net::ServerResponse(const net::HttpRequest&)>;

  // Each known path and the not-found fallback get the same handler, so every request passes
  // through respond() and lands in the log. Listening on port 0 lets the OS pick a free port,
  // which url() and port() read back. A failed listen is recorded as a test failure, but
  // construction still completes.
  explicit ScriptedExchange(asio::any_io_executor ex) : server_(ex) {
    for (const char* path :
         {"/api/v1/nextNonce", "/api/v1/apikeys", "/api/v1/sendTx", "/api/v1/accountActiveOrders",
          "/api/v1/accountInactiveOrders", "/api/v1/account", "/api/v1/accountLimits"}) {
      server_.handle(path, [this](net::HttpRequest req) -> asio::awaitable<net::ServerResponse> {
        net::ServerResponse r = respond(req);
        co_return r;
      });
    }
    server_.handleNotFound([this](net::HttpRequest req) -> asio::awaitable<net::ServerResponse> {
      net::ServerResponse r = respond(req);
      co_return r;
    });
    EXPECT_TRUE(server_.listen("127.0.0.1", 0));
  }

  std::string url() const { return fmt::format("http://127.0.0.1:{}", server_.port()); }
  uint16_t port() const { return server_.port(); }

  // Answers for a path; without one: nextNonce from the counter, sendTx accepted, 404 else.
  void script(const std::string& path, Script s) {
    std::lock_guard lk(mu_);
    scripts_[path] = std::move(s);
  }
  // The lambda copies status and body, so every call of the script returns the same answer
  // whatever the request.
  void script(const std::string& path, int status, std::string body) {
    script(path, [=](const net::HttpRequest&) { return answer(status, body); });
  }
  // Only the default nextNonce answer reads this; once a script is set for that path, the value is
  // ignored.
  void setNextNonce(int64_t n) {
    std::lock_guard lk(mu_);
    nonce_ = n;
  }
  // Counts nextNonce requests whether a script or the default answered them.
  int lookups() {
    std::lock_guard lk(mu_);
    return lookups_;
  }
  // Returns a copy taken under the lock, so the caller can iterate it while the server keeps
  // appending.
  std::vector<net::HttpRequest> requests() {
    std::lock_guard lk(mu_);
    return requests_;
  }
  // Filters one snapshot from requests() by exact path equality.
  std::vector<net::HttpRequest> requests(const std::string& path) {
    std::vector<net::HttpRequest> out;
    for (auto& r : requests()) {
      if (r.path() == path) out.push_back(r);
    }
    return out;
  }
  // Only the log is cleared; the lookup count, the scripts and the nonce stay as they were.
  void clearRequests() {
    std::lock_guard lk(mu_);
    requests_.clear();
  }

 private:
  // Logging, counting and choosing the answer happen under one lock. The chosen script is copied
  // out and run only after the lock is released, so a script can call script(), lookups() or
  // requests() without deadlocking on the non-recursive mutex.
  net::ServerResponse respond(const net::HttpRequest& req) {
    Script s;
    {
      std::lock_guard lk(mu_);
      requests_.push_back(req);
      if (req.path() == "/api/v1/nextNonce") ++lookups_;
      auto it = scripts_.find(req.path());
      if (it != scripts_.end()) {
        s = it->second;
      } else if (req.path() == "/api/v1/nextNonce") {
        // The counter is read but not advanced. With nonce_ at 10, every lookup gets
        // {"code":200,"nonce":10} until setNextNonce changes it.
        return answer(200, fmt::format(R"({{"code":200,"nonce":{}}})", nonce_));
      } else if (req.path() == "/api/v1/sendTx") {
        return answer(200, R"({"code":200,"message":"ok","tx_hash":"0xabc"})");
      } else {
        return answer(404, "404 page not found");
      }
    }
    return s(req);
  }

  net::Server server_;
  std::mutex mu_;
  std::map<std::string, Script> scripts_;
  std::vector<net::HttpRequest> requests_;
  // The default nonce until the test calls setNextNonce.
  int64_t nonce_ = 10;
  int lookups_ = 0;
};

// An event loop, a scripted exchange, a direct (no proxy) pooled client, and one account's
// signer and REST client on top.
struct Fixture {
  // Members initialise in declaration order: loop, then exchange, then http. That order lets
  // exchange.url() be used in the body. An empty restURL targets the scripted exchange; any other
  // URL is used as given. The .value() call assumes createSigner succeeds.
  explicit Fixture(std::string restURL = "", size_t maxBody = net::kDefaultMaxMessageSize)
      : exchange(loop.executor()), http(options(maxBody)) {
    cfg.lighterRestURL = restURL.empty() ? exchange.url() : restURL;
    account.accountID = "acc";
    account.accountIndex = 7;
    account.apiKeyIndex = 3;
    account.privateKeyHex = kKey;
    signer = exchange::createSigner(cfg, account, &http).value();
    client = std::make_unique<exchange::RestClient>(signer, cfg.lighterRestURL, &http);
  }

  // An empty ProxyConfig means no proxy. maxBody caps the size of response bodies the client
  // accepts.
  static net::HttpClientOptions options(size_t maxBody) {
    net::HttpClientOptions o;
    o.proxy = net::ProxyConfig{};
    o.maxBodySize = maxBody;
    return o;
  }

  // Runs one coroutine on the loop and returns its result.
  template <class F>
  auto await(F f) {
    // f must return an awaitable. loop.run drives that awaitable to completion and hands back its
    // result.
    return loop.run(f());
  }

  net::testing::EventLoop loop;
  ScriptedExchange exchange;
  net::HttpClient http;
  config::Config cfg;
  config::AccountConfig account;
  std::shared_ptr<exchange::Signer> signer;
  std::unique_ptr<exchange::RestClient> client;
  util::Context ctx = util::Context::background();
};

}  // namespace exchange_test
