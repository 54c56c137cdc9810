#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include "util/error.h"

namespace util {

namespace asio = boost::asio;

using Clock = std::chrono::steady_clock;

class ContextState;

// Unregisters a context callback when destroyed. Move-only.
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
  // on the thread that ends it. fn must be quick and must hold shared ownership of whatever it
  // touches, since it may run while the returned registration is being destroyed.
  [[nodiscard]] Registration onDone(std::function<void()> fn) const;

  // Suspends until the context ends.
  asio::awaitable<void> wait() const;

  // Suspends for `d`; returns the context's error when it ends first.
  asio::awaitable<Status> sleep(Clock::duration d) const;

 private:
  explicit Context(std::shared_ptr<ContextState> s) : state_(std::move(s)) {}
  std::shared_ptr<ContextState> state_;
};

// Connects a context to one asynchronous operation through Asio's per-operation cancellation:
// bind slot() to the operation; when the context ends, a terminal cancellation is emitted on
// `ex`, which must be the strand the operation's task runs on.
class CancelScope {
 public:
  CancelScope(const Context& ctx, asio::any_io_executor ex);
  asio::cancellation_slot slot() { return signal_->slot(); }

 private:
  std::shared_ptr<asio::cancellation_signal> signal_;
  Registration reg_;
};

}  // namespace util
