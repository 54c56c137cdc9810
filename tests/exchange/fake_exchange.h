#pragma once

// A stream server for tests of the exchange link: greets each connection the way the exchange
// does (or stays silent), records every frame the client writes, and answers frames the way the
// test scripts it.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "net/server/server.h"
#include "util/context.h"

namespace exchange_test {

namespace asio = boost::asio;
using namespace std::chrono_literals;

inline constexpr const char* kConnected =
    R"({"session_id":"b23c70b2-9ef8-4080-8f02-4edf34138329","type":"connected"})";

struct FakeExchange {
  explicit FakeExchange(asio::any_io_executor ex) : server(ex) {
    server.handleWebSocket("/stream", nullptr, [this](std::shared_ptr<net::WsServerConn> c) {
      return session(std::move(c));
    });
    EXPECT_TRUE(server.listen("127.0.0.1", 0));
  }

  std::string url() const { return fmt::format("ws://127.0.0.1:{}/stream", server.port()); }

  asio::awaitable<void> session(std::shared_ptr<net::WsServerConn> c) {
    bool greet;
    {
      std::lock_guard lk(mu);
      ++connections;
      live = c;
      greet = !silent;
    }
    if (greet) c->send(kConnected);
    auto ctx = util::Context::background();
    for (;;) {
      auto m = co_await c->read(ctx);
      if (!m) co_return;
      std::function<void(const std::string&, net::WsServerConn&)> reply;
      {
        std::lock_guard lk(mu);
        frames.push_back(m->data);
        reply = onFrame;
      }
      if (reply) reply(m->data, *c);
    }
  }

  std::vector<std::string> framesSeen() {
    std::lock_guard lk(mu);
    return frames;
  }
  int connectionCount() {
    std::lock_guard lk(mu);
    return connections;
  }
  void push(const std::string& text) {
    std::lock_guard lk(mu);
    if (live) live->send(text);
  }
  void dropLive() {
    std::lock_guard lk(mu);
    if (live) live->close();
  }

  net::Server server;
  std::mutex mu;
  bool silent = false;
  int connections = 0;
  std::vector<std::string> frames;
  std::shared_ptr<net::WsServerConn> live;
  std::function<void(const std::string&, net::WsServerConn&)> onFrame;
};

// Polls on the test thread until cond holds; false after a limit only a broken build reaches.
template <class F>
inline bool eventually(F cond) {
  for (int i = 0; i < 1000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return cond();
}

}  // namespace exchange_test
