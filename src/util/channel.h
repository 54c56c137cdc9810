#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "util/context.h"
#include "util/error.h"

namespace util {

// A bounded multi-producer multi-consumer queue for tasks.
//
// Hand-over and cancellation happen under one lock: once a waiting take() has been ended by its
// context, no value can reach it any more, so a consumer whose context ended never takes a value
// it will not handle (the hub writer relies on this to leave envelopes for the next connection).
template <class T>
class Channel {
 public:
  explicit Channel(size_t capacity) : state_(std::make_shared<State>(capacity)) {}

  size_t capacity() const { return state_->capacity; }
  size_t size() const {
    std::lock_guard lk(state_->mu);
    return state_->items.size();
  }

  // Never waits: false when the queue is full or closed.
  bool try_put(T v) { return state_->tryPut(v); }

  // Non-waiting take: empty when nothing is queued.
  std::optional<T> try_take() { return state_->tryTake(); }

  // Waits for room or for the context to end (then returns the context's error).
  asio::awaitable<Status> put(const Context& ctx, T v) {
    auto s = state_;
    if (s->tryPut(v)) co_return Status{};
    std::optional<Registration> reg;
    Status res = co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(Status)>(
        [&](auto handler) {
          auto ex = asio::get_associated_executor(handler);
          auto it = s->addPutter(ex, std::move(v), Complete<Status>(std::move(handler)));
          if (!it) return;  // completed at once
          reg.emplace(ctx.onDone([s, id = *it, ctx] { s->cancelPutter(id, ctx.err()); }));
        },
        asio::use_awaitable);
    co_return res;
  }

  // Waits for a value or for the context to end (then returns the context's error). A closed,
  // drained queue returns an error too.
  asio::awaitable<Result<T>> take(const Context& ctx) {
    auto s = state_;
    if (auto v = s->tryTake()) co_return std::move(*v);
    std::optional<Registration> reg;
    Result<T> res = co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(Result<T>)>(
        [&](auto handler) {
          auto ex = asio::get_associated_executor(handler);
          auto it = s->addTaker(ex, Complete<Result<T>>(std::move(handler)));
          if (!it) return;
          reg.emplace(ctx.onDone([s, id = *it, ctx] { s->cancelTaker(id, ctx.err()); }));
        },
        asio::use_awaitable);
    co_return std::move(res);
  }

  // Ends every waiting take and put; later puts fail, takes drain what is left.
  void close() { state_->close(); }

 private:
  template <class R>
  using Complete = std::move_only_function<void(R)>;

  struct Taker {
    uint64_t id;
    asio::any_io_executor ex;
    Complete<Result<T>> done;
  };
  struct Putter {
    uint64_t id;
    asio::any_io_executor ex;
    T value;
    Complete<Status> done;
  };

  struct State {
    explicit State(size_t cap) : capacity(cap) {}
    const size_t capacity;
    mutable std::mutex mu;
    std::deque<T> items;
    std::list<Taker> takers;
    std::list<Putter> putters;
    bool closed = false;
    uint64_t nextID = 1;

    template <class R>
    static void finish(asio::any_io_executor ex, Complete<R> done, R r) {
      asio::post(ex, [done = std::move(done), r = std::move(r)]() mutable { done(std::move(r)); });
    }

    // Caller holds mu. Hands v to a waiting taker or queues it; false when full.
    bool offerLocked(T& v) {
      if (!takers.empty()) {
        Taker t = std::move(takers.front());
        takers.pop_front();
        finish<Result<T>>(t.ex, std::move(t.done), std::move(v));
        return true;
      }
      if (items.size() < capacity) {
        items.push_back(std::move(v));
        return true;
      }
      return false;
    }

    bool tryPut(T& v) {
      std::lock_guard lk(mu);
      if (closed) return false;
      return offerLocked(v);
    }

    std::optional<T> tryTake() {
      std::lock_guard lk(mu);
      if (items.empty()) return std::nullopt;
      T v = std::move(items.front());
      items.pop_front();
      // A freed slot lets the oldest waiting putter in.
      if (!putters.empty()) {
        Putter p = std::move(putters.front());
        putters.pop_front();
        items.push_back(std::move(p.value));
        finish<Status>(p.ex, std::move(p.done), Status{});
      }
      return v;
    }

    std::optional<uint64_t> addPutter(asio::any_io_executor ex, T v, Complete<Status> done) {
      std::lock_guard lk(mu);
      if (closed) {
        finish<Status>(ex, std::move(done), std::unexpected(Error("channel closed")));
        return std::nullopt;
      }
      if (offerLocked(v)) {
        finish<Status>(ex, std::move(done), Status{});
        return std::nullopt;
      }
      uint64_t id = nextID++;
      putters.push_back(Putter{id, ex, std::move(v), std::move(done)});
      return id;
    }

    std::optional<uint64_t> addTaker(asio::any_io_executor ex, Complete<Result<T>> done) {
      std::lock_guard lk(mu);
      if (!items.empty()) {
        T v = std::move(items.front());
        items.pop_front();
        if (!putters.empty()) {
          Putter p = std::move(putters.front());
          putters.pop_front();
          items.push_back(std::move(p.value));
          finish<Status>(p.ex, std::move(p.done), Status{});
        }
        finish<Result<T>>(ex, std::move(done), std::move(v));
        return std::nullopt;
      }
      if (closed) {
        finish<Result<T>>(ex, std::move(done), std::unexpected(Error("channel closed")));
        return std::nullopt;
      }
      uint64_t id = nextID++;
      takers.push_back(Taker{id, ex, std::move(done)});
      return id;
    }

    void cancelTaker(uint64_t id, Error why) {
      std::lock_guard lk(mu);
      for (auto it = takers.begin(); it != takers.end(); ++it) {
        if (it->id == id) {
          finish<Result<T>>(it->ex, std::move(it->done), std::unexpected(std::move(why)));
          takers.erase(it);
          return;
        }
      }
    }

    void cancelPutter(uint64_t id, Error why) {
      std::lock_guard lk(mu);
      for (auto it = putters.begin(); it != putters.end(); ++it) {
        if (it->id == id) {
          finish<Status>(it->ex, std::move(it->done), std::unexpected(std::move(why)));
          putters.erase(it);
          return;
        }
      }
    }

    void close() {
      std::lock_guard lk(mu);
      closed = true;
      for (auto& t : takers) {
        finish<Result<T>>(t.ex, std::move(t.done), std::unexpected(Error("channel closed")));
      }
      takers.clear();
      for (auto& p : putters) {
        finish<Status>(p.ex, std::move(p.done), std::unexpected(Error("channel closed")));
      }
      putters.clear();
    }
  };

  std::shared_ptr<State> state_;
};

}  // namespace util
