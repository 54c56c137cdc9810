#include "util/context.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace util {

namespace {

// Deadline entries are keyed by time and a unique number, so an entry can be dropped by key
// from either side without sharing iterators.
using DeadlineKey = std::pair<Clock::time_point, uint64_t>;

}  // namespace

class ContextState {
 public:
  ~ContextState();

  std::mutex mu;
  std::condition_variable callbackDone;
  bool ended = false;
  Error error;
  std::optional<Clock::time_point> deadline;
  std::optional<DeadlineKey> deadlineKey;  // while waiting on the deadline thread
  uint64_t nextID = 1;
  std::map<uint64_t, std::function<void()>> callbacks;
  uint64_t running = 0;  // the callback end() is running now, if any
  std::thread::id runningThread;
  Registration parentReg;  // keeps this state hooked to its parent until it ends or dies

  void end(Error why);
};

namespace {

// One thread ends contexts whose deadlines pass; simpler than tying every context to an
// executor. A context that ends earlier takes its entry out at once.
class DeadlineThread {
 public:
  static DeadlineThread& instance() {
    static DeadlineThread* t = new DeadlineThread();  // never destroyed: lives for the process
    return *t;
  }

  DeadlineKey add(Clock::time_point at, std::weak_ptr<ContextState> s) {
    DeadlineKey key{at, nextKey_.fetch_add(1, std::memory_order_relaxed)};
    bool sooner;
    {
      std::lock_guard lk(mu_);
      due_.emplace(key, std::move(s));
      // The thread is woken only when it would otherwise sleep past this deadline. Most
      // deadlines (a request's time limit) come after the one it waits for, or after the time
      // it will wake anyway to look again: adding them wakes no one.
      sooner = at < wakeAt_;
      if (sooner) wakeAt_ = at;
    }
    if (sooner) cv_.notify_one();
    return key;
  }

  void remove(const DeadlineKey& key) {
    std::lock_guard lk(mu_);
    due_.erase(key);
  }

  size_t size() {
    std::lock_guard lk(mu_);
    return due_.size();
  }

 private:
  DeadlineThread() {
    std::thread([this] { run(); }).detach();
  }

  // Entries taken out early leave the thread's wake-up where it was; it then wakes, finds
  // nothing due and sleeps again until the first that is left.
  void run() {
    std::unique_lock lk(mu_);
    for (;;) {
      if (due_.empty()) {
        wakeAt_ = Clock::time_point::max();
        cv_.wait(lk);
        continue;
      }
      auto first = due_.begin();
      // A copy: the entry may be erased while this thread waits.
      Clock::time_point when = first->first.first;
      if (when > Clock::now()) {
        wakeAt_ = when;
        cv_.wait_until(lk, when);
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
  std::map<DeadlineKey, std::weak_ptr<ContextState>> due_;
  // When the thread will next look at the entries unless woken: the deadline it waits for, or
  // the end of time while it has none. Starts at the end of time: the thread may not have
  // started yet, and a first entry must wake it.
  Clock::time_point wakeAt_ = Clock::time_point::max();
  std::atomic<uint64_t> nextKey_{1};
};

// Moving the expiry into the past ends a pending wait and also one that has not begun yet, so a
// stop that lands just before the wait starts is not lost.
void expireNow(asio::steady_timer& t) {
  t.expires_at(asio::steady_timer::time_point::min());
}

// Marks an io_context as shutting down for LoopPoster. Services shut down in reverse order of
// creation, so this one goes down before the io_context's scheduler.
class LoopGuardService : public asio::execution_context::service {
 public:
  using key_type = LoopGuardService;
  static inline asio::execution_context::id id;

  explicit LoopGuardService(asio::execution_context& ctx)
      : service(ctx), guard(std::make_shared<LoopPoster::Guard>()) {}

  void shutdown() override {
    std::lock_guard lk(guard->mu);
    guard->down = true;
  }

  std::shared_ptr<LoopPoster::Guard> guard;
};

}  // namespace

ContextState::~ContextState() {
  if (deadlineKey) DeadlineThread::instance().remove(*deadlineKey);
}

void ContextState::end(Error why) {
  std::unique_lock lk(mu);
  if (ended) return;
  ended = true;
  error = std::move(why);
  auto key = std::exchange(deadlineKey, std::nullopt);
  lk.unlock();
  if (key) DeadlineThread::instance().remove(*key);

  lk.lock();
  while (!callbacks.empty()) {
    auto it = callbacks.begin();
    auto fn = std::move(it->second);
    running = it->first;
    runningThread = std::this_thread::get_id();
    callbacks.erase(it);
    lk.unlock();
    fn();
    fn = nullptr;
    lk.lock();
    running = 0;
    callbackDone.notify_all();
  }
  // An ended child needs nothing more from its parent.
  Registration toParent = std::move(parentReg);
  lk.unlock();
  toParent.reset();
}

size_t pendingDeadlines() {
  return DeadlineThread::instance().size();
}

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
    std::unique_lock lk(s->mu);
    if (s->callbacks.erase(id_) == 0 && s->running == id_ &&
        s->runningThread != std::this_thread::get_id()) {
      s->callbackDone.wait(lk, [&] { return s->running != id_; });
    }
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
  auto reg = onDone([weakChild, weakParent] {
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
  {
    std::lock_guard lk(child->mu);
    if (!child->ended) child->parentReg = std::move(reg);
  }
  return Context(child);
}

Context Context::withDeadline(Clock::time_point deadline) const {
  Context child = withCancel();
  auto& s = *child.state_;
  bool sooner;
  {
    std::lock_guard lk(s.mu);
    sooner = !s.ended && (!s.deadline || deadline < *s.deadline);
    if (sooner) s.deadline = deadline;
  }
  if (!sooner) return child;
  if (deadline <= Clock::now()) {
    s.end(Error::deadlineExceeded());
    return child;
  }
  auto key = DeadlineThread::instance().add(deadline, child.state_);
  bool endedMeanwhile;
  {
    std::lock_guard lk(s.mu);
    endedMeanwhile = s.ended;
    if (!endedMeanwhile) s.deadlineKey = key;
  }
  if (endedMeanwhile) DeadlineThread::instance().remove(key);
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

size_t Context::registeredCallbacks() const {
  std::lock_guard lk(state_->mu);
  return state_->callbacks.size();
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

namespace {

// Waits on a timer that the context's end expires early.
asio::awaitable<void> waitTimer(const Context& ctx, asio::steady_timer::time_point until) {
  auto ex = co_await asio::this_coro::executor;
  auto timer = std::make_shared<asio::steady_timer>(ex, until);
  LoopPoster poster(ex);
  Registration reg = ctx.onDone([poster, weak = std::weak_ptr(timer)] {
    poster.post([weak] {
      if (auto t = weak.lock()) expireNow(*t);
    });
  });
  co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
}

}  // namespace

asio::awaitable<void> Context::wait() const {
  if (done()) co_return;
  co_await waitTimer(*this, asio::steady_timer::time_point::max());
}

asio::awaitable<Status> Context::sleep(Clock::duration d) const {
  if (done()) co_return std::unexpected(err());
  co_await waitTimer(*this, Clock::now() + d);
  if (done()) co_return std::unexpected(err());
  co_return Status{};
}

namespace {

std::optional<asio::io_context::executor_type> loopOf(const asio::any_io_executor& ex) {
  using Plain = asio::io_context::executor_type;
  if (auto* e = ex.target<Plain>()) return *e;
  if (auto* s = ex.target<asio::strand<Plain>>()) return s->get_inner_executor();
  if (auto* s = ex.target<asio::strand<asio::any_io_executor>>()) {
    const asio::any_io_executor inner = s->get_inner_executor();  // a copy: target() points into it
    if (auto* e = inner.target<Plain>()) return *e;
  }
  return std::nullopt;
}

}  // namespace

LoopPoster::LoopPoster(asio::any_io_executor ex)
    : ex_(std::move(ex)),
      guard_(asio::use_service<LoopGuardService>(asio::query(ex_, asio::execution::context)).guard),
      loop_(loopOf(ex_)) {}

}  // namespace util
