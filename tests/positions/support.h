#pragma once

// What the positions tests share: a configuration with two markets, routes, and a way to run
// one publishing call to its end and collect what it put on the outbound queue.

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "config/config.h"
#include "hub/events.h"
#include "routes/routes.h"

namespace postest {

inline config::Config testConfig() {
  config::Config cfg;
  cfg.name = "svc";
  cfg.venue = "lv";
  cfg.markets = {{0, "ETH-USDC", 1e4, 1e2}, {24, "HYPE", 1e2, 1e4}};
  return cfg;
}

inline routes::RouteConfig route(std::string id, std::string symbol, double takerFee = 0) {
  routes::RouteConfig r;
  r.routeID = std::move(id);
  r.symbol = std::move(symbol);
  r.venue = "lv";
  r.takerFeePercent = takerFee;
  return r;
}

// Runs the call on a loop of its own until nothing is left to do. A call still waiting then
// (for room on a full queue) fails the test instead of hanging it.
template <class F>
void runTask(F f) {
  boost::asio::io_context ioc;
  bool done = false;
  boost::asio::co_spawn(
      ioc,
      [&]() -> boost::asio::awaitable<void> {
        co_await f();
        done = true;
      },
      boost::asio::detached);
  ioc.run();
  ASSERT_TRUE(done) << "the call did not finish";
}

inline std::vector<hub::Envelope> drain(hub::EnvelopeQueue& q) {
  std::vector<hub::Envelope> out;
  while (auto e = q.try_take()) out.push_back(std::move(*e));
  return out;
}

}  // namespace postest
