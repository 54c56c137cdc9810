#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>

#include <array>
#include <tuple>
#include <utility>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "util/context.h"
#include "util/error.h"

namespace util {

// A bounded multi-producer multi-consumer queue for tasks.
//
// A waiting take() or put() ends early when its context ends or when Asio's per-operation
// cancellation fires. A value handed to a waiting taker that is cancelled before it resumes goes
// back to the front of the queue (or to the next waiting taker), so a consumer whose wait ended
// never swallows a value it will not handle (the hub writer relies on this to leave envelopes for
// the next connection).
//
// To wait on several queues at once use takeAny() below, never `a.take(ctx) || b.take(ctx)` (or
// a take raced against a timer): Asio's operators run each side as a task of its own, and a side
// that has already resumed with a value when the other wins cannot be cancelled any more, so its
// value would be dropped.
//
// Capacity 0 makes a rendezvous channel: put() waits until a taker takes the value.
//
// Executor requirement: a waiting operation completes through a post to its handler's
// associated executor (for a coroutine, the strand it runs on), and per-operation cancellation
// must be emitted on that same executor, as Asio's own operators do.
template <class T>
class Channel {
 public:
  explicit Channel(size_t capacity) : state_(std::make_shared<State>(capacity)) {}

  size_t capacity() const { return state_->capacity; }
  size_t size() const {
    std::lock_guard lk(state_->mu);
    return state_->items.size();
  }

  // Never waits: false when the queue is full or closed (v is then dropped).
  bool try_put(T v) { return state_->tryPut(v); }

  // Non-waiting take: empty when nothing is queued.
  std::optional<T> try_take() { return state_->tryTake(); }

  // Waits for room or for the context to end (then returns the context's error).
  asio::awaitable<Status> put(const Context& ctx, T v) {
    auto s = state_;
    if (s->tryPut(v)) co_return Status{};
    Registration reg;
    Status res = co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(Status)>(
        [&](auto handler) {
          auto w = std::make_shared<Putter>(handler, std::move(v));
          connectCancellation(handler, s, w);
          w->done = std::move(handler);
          if (s->addPutter(w)) {
            reg = ctx.onDone([s, weak = std::weak_ptr(w), ctx] {
              if (auto p = weak.lock()) s->cancel(p, ctx.err());
            });
          }
        },
        asio::use_awaitable);
    co_return res;
  }

  // Waits for a value or for the context to end (then returns the context's error). A closed,
  // drained queue returns an error too.
  asio::awaitable<Result<T>> take(const Context& ctx) {
    auto s = state_;
    if (auto v = s->tryTake()) co_return std::move(*v);
    Registration reg;
    Result<T> res = co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(Result<T>)>(
        [&](auto handler) {
          auto w = std::make_shared<Taker>(handler);
          connectCancellation(handler, s, w);
          w->done = std::move(handler);
          if (s->addTaker(w)) {
            reg = ctx.onDone([s, weak = std::weak_ptr(w), ctx] {
              if (auto t = weak.lock()) s->cancel(t, ctx.err());
            });
          }
        },
        asio::use_awaitable);
    co_return std::move(res);
  }

  // Ends every waiting take and put; later puts fail, takes drain what is left.
  void close() { state_->close(); }

  // Puts back a value that was taken but not handled: first in line, whatever the capacity,
  // even after close.
  void putBack(T v) {
    std::lock_guard lk(state_->mu);
    state_->offerLocked(v, /*force=*/true, /*front=*/true);
  }

 private:
  template <class R>
  struct Waiter {
    template <class Handler>
    explicit Waiter(const Handler& h)
        : poster(asio::get_associated_executor(h)),
          slot(asio::get_associated_cancellation_slot(h)) {}

    LoopPoster poster;
    asio::cancellation_slot slot;
    std::move_only_function<void(R)> done;
    bool waiting = false;      // in the waiting list
    std::optional<R> outcome;  // decided, delivery posted
  };

  struct Taker : Waiter<Result<T>> {
    template <class Handler>
    explicit Taker(const Handler& h) : Waiter<Result<T>>(h) {}
  };
  struct Putter : Waiter<Status> {
    template <class Handler>
    Putter(const Handler& h, T v) : Waiter<Status>(h), value(std::move(v)) {}
    T value;
  };

  static Error operationCanceled() { return Error("operation canceled", ErrorCode::canceled); }

  struct State;

  template <class Handler, class W>
  static void connectCancellation(const Handler& h, const std::shared_ptr<State>& s,
                                  const std::shared_ptr<W>& w) {
    auto slot = asio::get_associated_cancellation_slot(h);
    if (!slot.is_connected()) return;
    slot.assign([s, weak = std::weak_ptr(w)](asio::cancellation_type type) {
      if ((type & (asio::cancellation_type::terminal | asio::cancellation_type::partial |
                   asio::cancellation_type::total)) == asio::cancellation_type::none) {
        return;
      }
      if (auto p = weak.lock()) s->cancel(p, operationCanceled());
    });
  }

  struct State : std::enable_shared_from_this<State> {
    explicit State(size_t cap) : capacity(cap) {}
    const size_t capacity;
    mutable std::mutex mu;
    std::deque<T> items;
    std::list<std::shared_ptr<Taker>> takers;
    std::list<std::shared_ptr<Putter>> putters;
    bool closed = false;

    // Caller holds mu. Decides a waiter's outcome and posts its completion; the slot is
    // cleared on delivery, when no cancellation can race it any more.
    template <class W, class R>
    void settleLocked(const std::shared_ptr<W>& w, R r) {
      w->waiting = false;
      w->outcome.emplace(std::move(r));
      w->poster.post([self = this->shared_from_this(), w] { self->deliver(w); });
    }

    template <class W>
    void deliver(const std::shared_ptr<W>& w) {
      std::unique_lock lk(mu);
      if (!w->outcome) return;
      auto r = std::move(*w->outcome);
      w->outcome.reset();
      auto done = std::move(w->done);
      lk.unlock();
      if (w->slot.is_connected()) w->slot.clear();
      done(std::move(r));
    }

    // Caller holds mu. Hands v to the first waiting taker, or queues it when there is room
    // (or when `force`, for a value that was already accepted once).
    bool offerLocked(T& v, bool force = false, bool front = false) {
      if (!takers.empty()) {
        auto t = std::move(takers.front());
        takers.pop_front();
        settleLocked(t, Result<T>(std::move(v)));
        return true;
      }
      if (force || items.size() < capacity) {
        if (front) {
          items.push_front(std::move(v));
        } else {
          items.push_back(std::move(v));
        }
        return true;
      }
      return false;
    }

    // Caller holds mu. The oldest queued value, refilled from the oldest waiting putter; with
    // nothing queued (a rendezvous channel) straight from that putter.
    std::optional<T> popLocked() {
      std::optional<T> v;
      if (!items.empty()) {
        v.emplace(std::move(items.front()));
        items.pop_front();
      }
      if (!putters.empty()) {
        auto p = std::move(putters.front());
        putters.pop_front();
        if (v) {
          items.push_back(std::move(p->value));
        } else {
          v.emplace(std::move(p->value));
        }
        settleLocked(p, Status{});
      }
      return v;
    }

    bool tryPut(T& v) {
      std::lock_guard lk(mu);
      if (closed) return false;
      return offerLocked(v);
    }

    std::optional<T> tryTake() {
      std::lock_guard lk(mu);
      return popLocked();
    }

    // True when the putter waits; otherwise its outcome is already decided.
    bool addPutter(const std::shared_ptr<Putter>& p) {
      std::lock_guard lk(mu);
      if (closed) {
        settleLocked(p, Status(std::unexpected(Error("channel closed"))));
        return false;
      }
      if (offerLocked(p->value)) {
        settleLocked(p, Status{});
        return false;
      }
      p->waiting = true;
      putters.push_back(p);
      return true;
    }

    bool addTaker(const std::shared_ptr<Taker>& t) {
      std::lock_guard lk(mu);
      if (auto v = popLocked()) {
        settleLocked(t, Result<T>(std::move(*v)));
        return false;
      }
      if (closed) {
        settleLocked(t, Result<T>(std::unexpected(Error("channel closed"))));
        return false;
      }
      t->waiting = true;
      takers.push_back(t);
      return true;
    }

    void cancel(const std::shared_ptr<Taker>& t, Error why) {
      std::lock_guard lk(mu);
      if (t->waiting) {
        takers.remove(t);
      } else if (t->outcome && t->outcome->has_value()) {
        // Handed over but not yet resumed: the value goes back first in line.
        T v = std::move(**t->outcome);
        offerLocked(v, /*force=*/true, /*front=*/true);
      } else {
        return;  // already failed, or delivered
      }
      settleLocked(t, Result<T>(std::unexpected(std::move(why))));
    }

    void cancel(const std::shared_ptr<Putter>& p, Error why) {
      std::lock_guard lk(mu);
      if (!p->waiting) return;  // its value is already in; the put succeeded
      putters.remove(p);
      settleLocked(p, Status(std::unexpected(std::move(why))));
    }

    void close() {
      std::lock_guard lk(mu);
      closed = true;
      for (auto& t : takers) {
        settleLocked(t, Result<T>(std::unexpected(Error("channel closed"))));
      }
      takers.clear();
      for (auto& p : putters) {
        settleLocked(p, Status(std::unexpected(Error("channel closed"))));
      }
      putters.clear();
    }
  };

  std::shared_ptr<State> state_;
};

namespace detail {

template <size_t... I, class Results, class... T>
std::variant<Result<T>...> firstTaken(std::index_sequence<I...>, Results& results,
                                      Channel<T>&... chs) {
  const size_t winner = std::get<0>(results)[0];
  std::optional<std::variant<Result<T>...>> out;
  // Element 0 is the completion order; then an exception and a result per queue.
  (
      [&] {
        auto& r = std::get<2 + 2 * I>(results);
        if (I == winner) {
          out.emplace(std::in_place_index<I>, std::move(r));
        } else if (r) {
          chs.putBack(std::move(*r));
        }
      }(),
      ...);
  return std::move(*out);
}

}  // namespace detail

// Waits on several queues at once: the first value, as the alternative of its queue's index, or
// the context's error (a closed, drained queue gives its error too). A value that a losing take
// received before it could be cancelled goes back to the front of its queue.
template <class... T>
asio::awaitable<std::variant<Result<T>...>> takeAny(const Context& ctx, Channel<T>&... chs) {
  static_assert(sizeof...(T) >= 2);
  auto ex = co_await asio::this_coro::executor;
  auto results = co_await asio::experimental::make_parallel_group(
                     asio::co_spawn(ex, chs.take(ctx), asio::deferred)...)
                     .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  co_return detail::firstTaken(std::index_sequence_for<T...>{}, results, chs...);
}

}  // namespace util
