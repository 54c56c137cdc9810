#include "util/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace util {

class ContextState : public std::enable_shared_from_this<ContextState> {
 public:
  std::mutex mu;
  bool ended = false;
  Error error;
  std::optional<Clock::time_point> deadline;
  uint64_t nextID = 1;
  std::map<uint64_t, std::function<void()>> callbacks;
  Registration parentReg;  // keeps this state hooked to its parent until it dies

  void end(Error why) {
    std::map<uint64_t, std::function<void()>> run;
    {
      std::lock_guard lk(mu);
      if (ended) return;
      ended = true;
      error = std::move(why);
      run.swap(callbacks);
    }
    for (auto& [id, fn] : run) fn();
  }
};

namespace {

// One thread ends contexts whose deadlines pass; simpler than tying every context to an
// executor, and deadlines are few.
class DeadlineThread {
 public:
  static DeadlineThread& instance() {
    static DeadlineThread* t = new DeadlineThread();  // never destroyed: lives for the process
    return *t;
  }

  void add(Clock::time_point at, std::weak_ptr<ContextState> s) {
    {
      std::lock_guard lk(mu_);
      due_.emplace(at, std::move(s));
    }
    cv_.notify_one();
  }

 private:
  DeadlineThread() {
    std::thread([this] { run(); }).detach();
  }

  void run() {
    std::unique_lock lk(mu_);
    for (;;) {
      if (due_.empty()) {
        cv_.wait(lk);
        continue;
      }
      auto first = due_.begin();
      if (first->first > Clock::now()) {
        cv_.wait_until(lk, first->first);
        continue;
      }
      auto weak = std::move(first->second);
      due_.erase(first);
      lk.unlock();
      if (auto s = weak.lock()) s->end(Error::deadlineExceeded());
      lk.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<Clock::time_point, std::weak_ptr<ContextState>> due_;
};

// Moving the expiry into the past ends a pending wait and also one that has not begun yet, so a
// stop that lands just before the wait starts is not lost.
void expireNow(asio::steady_timer& t) {
  t.expires_at(asio::steady_timer::time_point::min());
}

}  // namespace

Registration& Registration::operator=(Registration&& o) noexcept {
  if (this != &o) {
    reset();
    state_ = std::move(o.state_);
    id_ = o.id_;
    o.id_ = 0;
  }
  return *this;
}

void Registration::reset() {
  if (id_ == 0) return;
  if (auto s = state_.lock()) {
    std::lock_guard lk(s->mu);
    s->callbacks.erase(id_);
  }
  id_ = 0;
  state_.reset();
}

Context Context::background() {
  return Context(std::make_shared<ContextState>());
}

Context Context::withCancel() const {
  auto child = std::make_shared<ContextState>();
  {
    std::lock_guard lk(state_->mu);
    child->deadline = state_->deadline;
  }
  std::weak_ptr<ContextState> weakChild = child;
  std::weak_ptr<ContextState> weakParent = state_;
  child->parentReg = onDone([weakChild, weakParent] {
    auto c = weakChild.lock();
    auto p = weakParent.lock();
    if (!c) return;
    Error why = Error::canceled();
    if (p) {
      std::lock_guard lk(p->mu);
      why = p->error;
    }
    c->end(std::move(why));
  });
  return Context(child);
}

Context Context::withDeadline(Clock::time_point deadline) const {
  Context child = withCancel();
  auto& s = *child.state_;
  bool sooner;
  {
    std::lock_guard lk(s.mu);
    sooner = !s.deadline || deadline < *s.deadline;
    if (sooner) s.deadline = deadline;
  }
  if (sooner) {
    if (deadline <= Clock::now()) {
      s.end(Error::deadlineExceeded());
    } else {
      DeadlineThread::instance().add(deadline, child.state_);
    }
  }
  return child;
}

void Context::cancel() const {
  state_->end(Error::canceled());
}

bool Context::done() const {
  std::lock_guard lk(state_->mu);
  return state_->ended;
}

Error Context::err() const {
  std::lock_guard lk(state_->mu);
  return state_->ended ? state_->error : Error();
}

std::optional<Clock::time_point> Context::deadline() const {
  std::lock_guard lk(state_->mu);
  return state_->deadline;
}

Registration Context::onDone(std::function<void()> fn) const {
  {
    std::lock_guard lk(state_->mu);
    if (!state_->ended) {
      uint64_t id = state_->nextID++;
      state_->callbacks.emplace(id, std::move(fn));
      return Registration(state_, id);
    }
  }
  fn();
  return Registration();
}

asio::awaitable<void> Context::wait() const {
  if (done()) co_return;
  auto ex = co_await asio::this_coro::executor;
  auto timer = std::make_shared<asio::steady_timer>(ex, asio::steady_timer::time_point::max());
  Registration reg = onDone([timer, ex] { asio::post(ex, [timer] { expireNow(*timer); }); });
  co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
}

asio::awaitable<Status> Context::sleep(Clock::duration d) const {
  if (done()) co_return std::unexpected(err());
  auto ex = co_await asio::this_coro::executor;
  auto timer = std::make_shared<asio::steady_timer>(ex, d);
  Registration reg = onDone([timer, ex] { asio::post(ex, [timer] { expireNow(*timer); }); });
  co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
  if (done()) co_return std::unexpected(err());
  co_return Status{};
}

CancelScope::CancelScope(const Context& ctx, asio::any_io_executor ex)
    : signal_(std::make_shared<asio::cancellation_signal>()) {
  reg_ = ctx.onDone([sig = signal_, ex] {
    asio::post(ex, [sig] { sig->emit(asio::cancellation_type::terminal); });
  });
}

}  // namespace util
