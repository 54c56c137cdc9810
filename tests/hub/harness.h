#pragma once

#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "util/log.h"
#include "util/task.h"

// An io_context on two threads for the duration of a test, and a way to run one coroutine on it
// to completion from the test's thread.
class IoRunner {
 public:
  IoRunner() : work_(boost::asio::make_work_guard(ioc_)) {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { ioc_.run(); });
  }
  ~IoRunner() {
    work_.reset();
    ioc_.stop();
    for (auto& t : threads_) t.join();
  }
  boost::asio::any_io_executor executor() { return ioc_.get_executor(); }

  // Runs the task; fails the test (instead of hanging) when it takes longer than `limit`.
  template <class F>
  void run(F f, std::chrono::seconds limit = std::chrono::seconds(30)) {
    auto done = std::make_shared<std::promise<void>>();
    auto fut = done->get_future();
    util::spawn(
        executor(),
        [](F f, std::shared_ptr<std::promise<void>> done) -> boost::asio::awaitable<void> {
          co_await f();
          done->set_value();
        }(std::move(f), done),
        "test");
    ASSERT_EQ(fut.wait_for(limit), std::future_status::ready) << "test task did not finish";
  }

 private:
  boost::asio::io_context ioc_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

// Collects log lines while alive.
class LogCapture {
 public:
  LogCapture() {
    util::setLogObserver([this](std::string_view line) {
      std::lock_guard lk(mu_);
      lines_.emplace_back(line);
    });
  }
  ~LogCapture() { util::setLogObserver(nullptr); }
  std::vector<std::string> lines() {
    std::lock_guard lk(mu_);
    return lines_;
  }
  std::vector<std::string> matching(std::string_view part) {
    std::vector<std::string> out;
    for (auto& l : lines()) {
      if (l.find(part) != std::string::npos) out.push_back(l);
    }
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// ASSERT_* cannot be used inside a coroutine (they `return`); this ends the task instead.
#define CO_ASSERT(cond)                               \
  do {                                                \
    if (!(cond)) {                                    \
      ADD_FAILURE() << "assertion failed: " << #cond; \
      co_return;                                      \
    }                                                 \
  } while (0)
