#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "util/error.h"

namespace util {

namespace asio = boost::asio;

using Clock = std::chrono::steady_clock;

class ContextState;

// Unregisters a context callback when destroyed or reset. Like std::stop_callback: once reset()
// returns, the callback is not running and never will, so it may refer to whatever the owner of
// the registration keeps alive. Resetting from inside the callback itself does not wait.
class Registration {
 public:
  Registration() = default;
  Registration(std::weak_ptr<ContextState> state, uint64_t id)
      : state_(std::move(state)), id_(id) {}
  Registration(Registration&& o) noexcept : state_(std::move(o.state_)), id_(o.id_) { o.id_ = 0; }
  Registration& operator=(Registration&& o) noexcept;
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;
  ~Registration() { reset(); }
  void reset();

 private:
  std::weak_ptr<ContextState> state_;
  uint64_t id_ = 0;
};

// The stop signal and the time limits derived from it. A context ends once: cancelled by hand,
// by its parent ending, or by its deadline passing; its error then says which ("context
// canceled" / "context deadline exceeded"). Copies share the same state; cheap to pass by value.
class Context {
 public:
  // A context that never ends by itself.
  static Context background();

  // A child that ends with this context, or earlier through cancel().
  Context withCancel() const;
  // A child that also ends at the deadline (or this context's, whichever comes first).
  Context withDeadline(Clock::time_point deadline) const;
  Context withTimeout(Clock::duration timeout) const {
    return withDeadline(Clock::now() + timeout);
  }

  // Ends this context (and its children) with "context canceled". Idempotent.
  void cancel() const;

  bool done() const;
  // Why the context ended; an empty error while it has not.
  Error err() const;
  std::optional<Clock::time_point> deadline() const;

  // Runs fn once when the context ends: at once on this thread when it already has, otherwise
  // on the thread that ends it (possibly the deadline thread). fn must be quick. See
  // Registration for how long fn may run.
  [[nodiscard]] Registration onDone(std::function<void()> fn) const;

  // Suspends until the context ends.
  asio::awaitable<void> wait() const;

  // Suspends for `d`; returns the context's error when it ends first.
  asio::awaitable<Status> sleep(Clock::duration d) const;

  // Callbacks registered and not yet run or unregistered (children count as one each).
  size_t registeredCallbacks() const;

 private:
  explicit Context(std::shared_ptr<ContextState> s) : state_(std::move(s)) {}
  std::shared_ptr<ContextState> state_;
};

// Deadlines waiting on the deadline thread, process-wide (for tests of the bookkeeping).
size_t pendingDeadlines();

// A way back into an event loop from any thread: context callbacks run on whichever thread
// ends the context. Once the loop's io_context has begun to shut down, post() drops the
// function instead, so a late deadline never touches a loop that is being torn down. What a
// dropped function owns is then released on the posting thread.
class LoopPoster {
 public:
  explicit LoopPoster(asio::any_io_executor ex);

  template <class F>
  void post(F&& f) const {
    std::lock_guard lk(guard_->mu);
    if (guard_->down) return;
    asio::post(ex_, std::forward<F>(f));
  }

  // Runs f before returning when this thread runs the loop and the executor allows it (a strand
  // no other thread holds); posts it otherwise. A running loop is not being torn down, so the
  // guard is only needed on the posting path.
  template <class F>
  void dispatch(F&& f) const {
    if (loop_ && loop_->running_in_this_thread()) {
      asio::dispatch(ex_, std::forward<F>(f));
      return;
    }
    post(std::forward<F>(f));
  }

  const asio::any_io_executor& executor() const { return ex_; }

  struct Guard {
    std::mutex mu;
    bool down = false;
  };

 private:
  asio::any_io_executor ex_;
  std::shared_ptr<Guard> guard_;
  // The plain executor of the io_context the executor (or the strand it is) runs on; none for
  // other kinds of executor.
  std::optional<asio::io_context::executor_type> loop_;
};

}  // namespace util
