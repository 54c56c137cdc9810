#pragma once

// Support for tests of code built on this layer: an event loop on a few threads and a way to
// run one coroutine to completion with a guard, so that a hung test fails instead of hanging.

#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "util/task.h"

namespace net::testing {

namespace asio = boost::asio;

class EventLoop {
 public:
  explicit EventLoop(int threads = 2) : work_(asio::make_work_guard(io_)) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~EventLoop() { join(); }
  // Stops the loop and waits for its threads: no handler runs after this returns. An owner whose
  // tasks use objects that die before the loop calls it first, so that no task is halfway
  // through one of them when it goes.
  void join() {
    work_.reset();
    io_.stop();
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
  }
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  asio::io_context& context() { return io_; }
  asio::any_io_executor executor() { return io_.get_executor(); }

  // Runs `task` as a task of its own (on a strand) and returns its result. A task still running
  // after `guard` ends the process with a message: it would otherwise hang the whole suite.
  template <class T>
  T run(asio::awaitable<T> task,
        std::chrono::steady_clock::duration guard = std::chrono::seconds(60)) {
    std::promise<T> done;
    auto fut = done.get_future();
    util::spawn(executor(), settle(std::move(task), done), "test");
    return await(fut, guard);
  }
  // The same on a given strand, serialised with the other tasks of its owner.
  template <class T>
  T runOn(asio::any_io_executor strand, asio::awaitable<T> task,
          std::chrono::steady_clock::duration guard = std::chrono::seconds(60)) {
    std::promise<T> done;
    auto fut = done.get_future();
    util::spawnOn(std::move(strand), settle(std::move(task), done), "test");
    return await(fut, guard);
  }

 private:
  template <class T>
  static asio::awaitable<void> settle(asio::awaitable<T> t, std::promise<T>& p) {
    try {
      if constexpr (std::is_void_v<T>) {
        co_await std::move(t);
        p.set_value();
      } else {
        p.set_value(co_await std::move(t));
      }
    } catch (...) {
      p.set_exception(std::current_exception());
    }
  }
  template <class T>
  static T await(std::future<T>& fut, std::chrono::steady_clock::duration guard) {
    if (fut.wait_for(guard) != std::future_status::ready) {
      std::fprintf(stderr, "test task did not finish within its guard time\n");
      std::abort();
    }
    return fut.get();
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

// Accepts TCP connections on 127.0.0.1 (a free port) and hands each to `fn` on a strand of its
// own: a peer that misbehaves below HTTP and WebSocket (garbage, silence, cut-off answers).
class RawTcpServer {
 public:
  using tcp = asio::ip::tcp;
  using Fn = std::function<asio::awaitable<void>(tcp::socket)>;

  RawTcpServer(asio::any_io_executor ex, Fn fn) : s_(std::make_shared<State>(ex, std::move(fn))) {
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    s_->acceptor.open(ep.protocol());
    s_->acceptor.bind(ep);
    s_->acceptor.listen();
    port_ = s_->acceptor.local_endpoint().port();
    asio::co_spawn(s_->strand, loop(s_), asio::detached);
  }
  ~RawTcpServer() {
    asio::post(s_->strand, [s = s_] { s->acceptor.close(); });
  }
  RawTcpServer(const RawTcpServer&) = delete;
  RawTcpServer& operator=(const RawTcpServer&) = delete;

  uint16_t port() const { return port_; }
  int accepted() const { return s_->accepted; }

 private:
  struct State {
    State(asio::any_io_executor e, Fn f)
        : ex(e), strand(asio::make_strand(e)), acceptor(strand), fn(std::move(f)) {}
    asio::any_io_executor ex;
    asio::strand<asio::any_io_executor> strand;
    tcp::acceptor acceptor;
    Fn fn;
    std::atomic<int> accepted{0};
  };
  static asio::awaitable<void> loop(std::shared_ptr<State> s) {
    for (;;) {
      auto [ec, sock] = co_await s->acceptor.async_accept(asio::make_strand(s->ex),
                                                          asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      ++s->accepted;
      auto ex = sock.get_executor();
      asio::co_spawn(ex, s->fn(std::move(sock)), asio::detached);
    }
  }
  std::shared_ptr<State> s_;
  uint16_t port_ = 0;
};

// A TCP client with blocking calls on 127.0.0.1, for speaking broken or slow HTTP to a server.
// A read that gets nothing for `guard` gives up, so that a server that never answers fails the
// test instead of hanging it.
class RawClient {
 public:
  explicit RawClient(uint16_t port, std::chrono::milliseconds guard = std::chrono::seconds(10))
      : sock_(io_) {
    boost::system::error_code ec;
    sock_.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
    connected_ = !ec;
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(guard.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>(guard.count() % 1000 * 1000);
    ::setsockopt(sock_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }

  bool connected() const { return connected_; }

  // False when the server has already dropped the connection.
  bool send(std::string_view data) {
    boost::system::error_code ec;
    asio::write(sock_, asio::buffer(data), ec);
    return !ec;
  }

  struct Received {
    std::string data;
    bool closed = false;  // the server closed (or reset) the connection; false: guard ran out
  };

  // Reads until the server closes the connection, or until `until` shows up in what came.
  Received read(std::string_view until = {}) {
    Received r;
    char buf[16384];
    for (;;) {
      ssize_t n = ::recv(sock_.native_handle(), buf, sizeof buf, 0);
      if (n > 0) {
        r.data.append(buf, static_cast<size_t>(n));
        if (!until.empty() && r.data.find(until) != std::string::npos) return r;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      r.closed = n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
      return r;
    }
  }

 private:
  asio::io_context io_;
  asio::ip::tcp::socket sock_;
  bool connected_ = false;
};

}  // namespace net::testing
