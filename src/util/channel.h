#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>

#include <tuple>
#include <utility>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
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
// To wait on several queues at once use a QueueSet (below), never `a.take(ctx) || b.take(ctx)`
// (or a take raced against a timer): Asio's operators run each side as a task of its own, and a
// side that has already resumed with a value when the other wins cannot be cancelled any more,
// so its value would be dropped.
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
  // The same, but v is moved from only when it was put (a refused item stays with the caller),
  // and a taker waiting for the value resumes on this thread before the call returns
  // when the caller runs the taker's loop and the taker's strand is free (otherwise it is posted,
  // as for every other put). For a hand-over whose latency matters: it saves the hop between
  // threads, and the taker's work runs on the caller's time until it next waits.
  bool try_hand_over(T& v) { return state_->tryPut(v, true); }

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

  // From now on `ring` is called after every value that is queued (not handed straight to a
  // waiting take) and when the queue closes: what lets one consumer wait on several queues
  // (QueueSet). One hook per queue; a later call replaces it. It must be quick and must not use
  // this queue.
  void onQueued(std::function<void()> ring) {
    std::lock_guard lk(state_->mu);
    state_->ring = std::make_shared<const std::function<void()>>(std::move(ring));
  }

  // Closed and nothing left to take.
  bool drained() const {
    std::lock_guard lk(state_->mu);
    return state_->closed && state_->items.empty() && state_->putters.empty();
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
    std::shared_ptr<const std::function<void()>> ring;  // see onQueued

    // Caller holds mu. Decides a waiter's outcome and posts its completion; the slot is
    // cleared on delivery, when no cancellation can race it any more.
    template <class W, class R>
    void settleLocked(const std::shared_ptr<W>& w, R r) {
      decideLocked(w, std::move(r));
      w->poster.post([self = this->shared_from_this(), w] { self->deliver(w); });
    }
    // Caller holds mu. Decides a waiter's outcome; the caller sees to its delivery.
    template <class W, class R>
    void decideLocked(const std::shared_ptr<W>& w, R r) {
      w->waiting = false;
      w->outcome.emplace(std::move(r));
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
    // (or when `force`, for a value that was already accepted once). `queued` tells which.
    bool offerLocked(T& v, bool force = false, bool front = false, bool* queued = nullptr) {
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
        if (queued) *queued = true;
        return true;
      }
      return false;
    }

    // Called without mu, after a value was queued or the queue closed.
    static void ringBell(const std::shared_ptr<const std::function<void()>>& ring) {
      if (ring) (*ring)();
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

    bool tryPut(T& v, bool handOver = false) {
      std::shared_ptr<const std::function<void()>> toRing;
      std::shared_ptr<Taker> taker;
      {
        std::lock_guard lk(mu);
        if (closed) return false;
        if (handOver && !takers.empty()) {
          taker = std::move(takers.front());
          takers.pop_front();
          decideLocked(taker, Result<T>(std::move(v)));
        } else {
          bool queued = false;
          if (!offerLocked(v, false, false, &queued)) return false;
          if (queued) toRing = ring;
        }
      }
      // Outside the lock: the taker may run right here, and may use this queue again.
      if (taker)
        taker->poster.dispatch([self = this->shared_from_this(), taker] { self->deliver(taker); });
      ringBell(toRing);
      return true;
    }

    std::optional<T> tryTake() {
      std::lock_guard lk(mu);
      return popLocked();
    }

    // True when the putter waits; otherwise its outcome is already decided.
    bool addPutter(const std::shared_ptr<Putter>& p) {
      std::shared_ptr<const std::function<void()>> toRing;
      bool waits = false;
      {
        std::lock_guard lk(mu);
        bool queued = false;
        if (closed) {
          settleLocked(p, Status(std::unexpected(Error("channel closed"))));
        } else if (offerLocked(p->value, false, false, &queued)) {
          settleLocked(p, Status{});
        } else {
          p->waiting = true;
          putters.push_back(p);
          waits = true;
          queued = true;  // a rendezvous value: a consumer that only looks must learn of it
        }
        if (queued) toRing = ring;
      }
      ringBell(toRing);
      return waits;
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
      std::shared_ptr<const std::function<void()>> toRing;
      {
        std::lock_guard lk(mu);
        closeLocked();
        toRing = ring;
      }
      ringBell(toRing);
    }

    void closeLocked() {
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

// One consumer's wait on several queues at once. The consumer looks at the queues in their
// order and takes the first value it finds; only when all are empty does it wait, on a bell that
// each queue rings when a value is queued. Nothing is taken on a consumer's behalf while it
// waits, so nothing can be lost when the wait ends. Each queue must have this set as its only
// consumer (the set takes each queue's onQueued hook).
template <class... T>
class QueueSet {
 public:
  explicit QueueSet(Channel<T>... queues) : queues_(std::move(queues)...) {
    std::apply(
        [this](auto&... q) { (q.onQueued([bell = bell_] { (void)bell->try_put(Ring{}); }), ...); },
        queues_);
  }

  // The first value found, as the alternative of its queue's index; a closed, drained queue
  // gives its error at its index; an ended context gives the context's error at index 0.
  asio::awaitable<std::variant<Result<T>...>> take(const Context& ctx) {
    for (;;) {
      if (auto found = lookIn(std::index_sequence_for<T...>{})) co_return std::move(*found);
      auto rung = co_await bell_->take(ctx);
      if (!rung)
        co_return std::variant<Result<T>...>(std::in_place_index<0>, std::unexpected(rung.error()));
    }
  }

 private:
  struct Ring {};
  using Taken = std::variant<Result<T>...>;

  template <size_t... I>
  std::optional<Taken> lookIn(std::index_sequence<I...>) {
    std::optional<Taken> found;
    (void)((found = lookAt<I>()).has_value() || ...);
    return found;
  }

  template <size_t I>
  std::optional<Taken> lookAt() {
    auto& q = std::get<I>(queues_);
    if (auto v = q.try_take()) return Taken(std::in_place_index<I>, std::move(*v));
    if (q.drained()) {
      return Taken(std::in_place_index<I>, std::unexpected(Error("channel closed")));
    }
    return std::nullopt;
  }

  std::shared_ptr<Channel<Ring>> bell_ = std::make_shared<Channel<Ring>>(1);
  std::tuple<Channel<T>...> queues_;
};

}  // namespace util
