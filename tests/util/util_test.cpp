/*
 * Checks the util layer's text formatting, JSON writing and typed reading, error wrapping, and
 * Context cancellation and deadline bookkeeping. It then checks Channel and QueueSet hand-offs
 * between coroutines and threads, and where spawn places child tasks. Coroutine tests go through
 * runTask, which runs one task on an io_context served by two threads and asserts that it
 * finished. Several Channel tests pass the channel by value into spawned tasks and still see
 * values cross between them, so copies of a Channel share one queue.
 */
#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "util/channel.h"
#include "util/context.h"
#include "util/format.h"
#include "util/json.h"
#include "util/task.h"

using namespace std::chrono_literals;
namespace asio = boost::asio;

// Quote and backslash get a backslash, while tab and newline become \t and \n. Other control bytes
// become \xNN. Valid UTF-8 such as "é" passes through unchanged, but a lone 0xff byte is escaped.
TEST(Format, QuoteEscapesLikeTheLogTextsExpect) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"ETH-USDC", R"("ETH-USDC")"},           {"a\"b\\c", R"("a\"b\\c")"},
      {"tab\there\nnl", R"("tab\there\nnl")"}, {std::string("\x01\x7f", 2), R"("\x01\x7f")"},
      {"h\xc3\xa9", "\"h\xc3\xa9\""},          {"\xff", R"("\xff")"},
  };
  for (const auto& c : cases) EXPECT_EQ(util::quote(c.in), c.want) << c.in;
}

// formatG keeps just enough digits to round-trip, not six: 123456789 gives 1.23456789e+08. It
// switches to exponent form from 1e6 upward and below 1e-4.
TEST(Format, ShortestFloatForms) {
  struct Case {
    double v;
    const char *g, *v21;
  } cases[] = {
      {100000, "100000", "100000"}, {1e6, "1e+06", "1e+06"},
      {0.0001, "0.0001", "0.0001"}, {1.5e-5, "1.5e-05", "1.5e-05"},
      {0.1, "0.1", "0.1"},          {123456789, "1.23456789e+08", "1.23456789e+08"},
      {-2.5, "-2.5", "-2.5"},       {0, "0", "0"},
  };
  for (const auto& c : cases) EXPECT_EQ(util::formatG(c.v), c.g) << c.v;
  EXPECT_EQ(util::formatV(123456789), "123456789");
  // formatV writes whole numbers in full up to 1e21, where it too switches to exponent form.
  EXPECT_EQ(util::formatV(1e21), "1e+21");
  EXPECT_EQ(util::formatList(std::vector<int>{1, 2, 3}), "[1 2 3]");
  EXPECT_EQ(util::formatList(std::vector<std::string>{}), "[]");
}

TEST(Json, WriterEscapesAndOmitsEmpty) {
  util::json::Writer w;
  w.beginObject()
      .field("a", "<x>&\"\n\x01")
      .fieldOmitEmpty("skip", std::string())
      .fieldOmitEmpty("zero", int64_t{0})
      .field("n", int64_t{-5})
      .field("d", 0.5)
      .fieldRaw("raw", R"({"k":[1,2]})")
      .fieldRaw("none", "")
      .key("list")
      .beginArray()
      .value(true)
      .value(1e-7)
      .value(1e21)
      .endArray()
      .field("m", std::map<std::string, std::string>{{"b", "2"}, {"a", "1"}})
      .endObject();
  // Doubles drop exponent zero padding, so 1e-7 stays 1e-7. Map entries come out in key order.
  EXPECT_EQ(w.str(),
            R"({"a":"\u003cx\u003e\u0026\"\n\u0001","n":-5,"d":0.5,"raw":{"k":[1,2]},"none":null,)"
            R"("list":[true,1e-7,1e+21],"m":{"a":"1","b":"2"}})");
}

TEST(Json, TypedReadsRejectWrongTypes) {
  auto doc = util::json::parse(R"({"s":"x","i":7,"d":1.5,"big":300,"b":true})");
  ASSERT_TRUE(doc);
  std::string s;
  int64_t i = 0;
  double d = 0;
  uint8_t small = 0;
  bool b = false;
  EXPECT_TRUE(util::json::read((*doc)["s"], s));
  // A string field read into an integer fails rather than parsing the text.
  EXPECT_FALSE(util::json::read((*doc)["s"], i));
  EXPECT_TRUE(util::json::read((*doc)["i"], d));
  EXPECT_EQ(d, 7);
  // An integer reads into a double, but a fractional value does not read into an integer.
  EXPECT_FALSE(util::json::read((*doc)["d"], i));
  // 300 does not fit a uint8_t, so the read fails instead of truncating.
  EXPECT_FALSE(util::json::read((*doc)["big"], small));
  EXPECT_TRUE(util::json::read((*doc)["b"], b));
  EXPECT_FALSE(util::json::parse("{nope"));
}

TEST(Error, WrappingKeepsTheCauseInspectable) {
  // Each wrap prefixes its message with "label: ", and the HTTP status 409 set on the innermost
  // error is still found through two wraps.
  auto e = util::Error::wrap("dial", util::Error("refused", util::ErrorCode::http_status, 409));
  auto outer = util::Error::wrap("connect", e);
  EXPECT_EQ(outer.message(), "connect: dial: refused");
  EXPECT_EQ(outer.httpStatus(), 409);
  EXPECT_FALSE(outer.isContextError());
  // is() finds the canceled code beneath a wrap.
  EXPECT_TRUE(util::Error::wrap("read", util::Error::canceled()).is(util::ErrorCode::canceled));
}

TEST(Context, ChildrenEndWithParentAndDeadlinesFire) {
  auto root = util::Context::background();
  auto child = root.withCancel();
  auto grandchild = child.withTimeout(1h);
  EXPECT_FALSE(grandchild.done());
  // Cancelling the root reaches the grandchild through the child.
  root.cancel();
  EXPECT_TRUE(grandchild.done());
  EXPECT_EQ(grandchild.err().message(), "context canceled");

  auto timed = util::Context::background().withTimeout(20ms);
  std::atomic<bool> fired = false;
  auto reg = timed.onDone([&] { fired = true; });
  // Polls for up to 200 × 5 ms = 1 s for the 20 ms deadline to run the callback.
  for (int i = 0; i < 200 && !fired; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(fired);
  EXPECT_EQ(timed.err().message(), "context deadline exceeded");
  // A child cannot outlive its parent's deadline.
  auto parent = util::Context::background().withTimeout(1s);
  // Asking for 1h under a 1s parent keeps the parent's earlier deadline.
  EXPECT_EQ(parent.withTimeout(1h).deadline(), parent.deadline());

  // Deadlines that come sooner than the one the deadline thread waits for, and after one that
  // ended early, still fire on time.
  auto later = util::Context::background().withTimeout(1h);
  auto ended = util::Context::background().withTimeout(10s);
  ended.cancel();
  // Each shorter timeout is created after a 1h one and a cancelled 10s one, and must still end
  // within 3 s.
  for (auto wait : {50ms, 20ms}) {
    auto sooner = util::Context::background().withTimeout(wait);
    auto start = std::chrono::steady_clock::now();
    while (!sooner.done() && std::chrono::steady_clock::now() - start < 3s) {
      std::this_thread::sleep_for(1ms);
    }
    EXPECT_TRUE(sooner.done()) << wait.count() << " ms";
  }
  EXPECT_FALSE(later.done());
}

// Runs a task on a small pool until it finishes.
template <class F>
void runTask(F f) {
  // run() returns on both threads once the spawned task is done and no work remains; finished
  // shows that the task ran to its end.
  asio::io_context ioc;
  std::atomic<bool> finished = false;
  util::spawn(
      ioc.get_executor(),
      [](F& f, std::atomic<bool>& finished) -> asio::awaitable<void> {
        co_await f();
        finished = true;
      }(f, finished),
      "test");
  std::thread t([&] { ioc.run(); });
  ioc.run();
  t.join();
  ASSERT_TRUE(finished);
}

// Capacity 2: the third try_put is refused until a take makes room.
TEST(Channel, BoundedPutTakeAndCancellation) {
  runTask([]() -> asio::awaitable<void> {
    util::Channel<int> ch(2);
    auto ctx = util::Context::background();
    EXPECT_TRUE(ch.try_put(1));
    EXPECT_TRUE(ch.try_put(2));
    EXPECT_FALSE(ch.try_put(3));  // full
    auto r = co_await ch.take(ctx);
    EXPECT_EQ(*r, 1);
    // put returns a Result, which holds a value when the item was queued.
    EXPECT_TRUE((co_await ch.put(ctx, 3)).has_value());
    EXPECT_EQ(*(co_await ch.take(ctx)), 2);
    EXPECT_EQ(*(co_await ch.take(ctx)), 3);

    // A take on an empty queue ends with its context, and a value put afterwards stays queued.
    auto short_ctx = ctx.withTimeout(30ms);
    // The take fails after 30 ms with the deadline error. The 9 put afterwards then sits in the
    // queue rather than going to the abandoned taker.
    auto timed_out = co_await ch.take(short_ctx);
    EXPECT_FALSE(timed_out);
    EXPECT_EQ(timed_out.error().message(), "context deadline exceeded");
    EXPECT_TRUE(ch.try_put(9));
    EXPECT_EQ(ch.size(), 1u);

    // A put waiting for room ends with its context too.
    EXPECT_TRUE(ch.try_put(10));
    auto stopped = ctx.withCancel();
    stopped.cancel();
    // The put fails at once because its context has already ended, and the queue keeps only 9 and
    // 10.
    EXPECT_FALSE(co_await ch.put(stopped, 11));
    EXPECT_EQ(ch.size(), 2u);
  });
}

TEST(Channel, WaitingTakerGetsValueFromAnotherTask) {
  runTask([]() -> asio::awaitable<void> {
    util::Channel<std::string> ch(1);
    auto ctx = util::Context::background();
    auto ex = co_await asio::this_coro::executor;
    util::spawn(
        ex,
        [](util::Channel<std::string> c) -> asio::awaitable<void> {
          // The 10 ms sleep lets the taker start waiting first. With capacity 1, the producer then
          // has to wait for room between takes.
          co_await util::Context::background().sleep(10ms);
          for (int i = 0; i < 5; ++i)
            co_await c.put(util::Context::background(), std::to_string(i));
        }(ch),
        "producer");
    std::string got;
    for (int i = 0; i < 5; ++i) got += *(co_await ch.take(ctx));
    EXPECT_EQ(got, "01234");
  });
}

// A hand-over from a thread that runs the taker's loop resumes the taker before it returns; one
// from any other thread is posted; a refused one leaves the value with the caller.
TEST(Channel, HandOverRunsAWaitingTakerOnTheCallersThread) {
  asio::io_context loop;
  util::Channel<std::string> ch(1);
  std::vector<std::string> taken;
  util::spawn(
      asio::make_strand(loop),
      [](util::Channel<std::string> ch, std::vector<std::string>& taken) -> asio::awaitable<void> {
        for (;;) {
          auto v = co_await ch.take(util::Context::background());
          if (!v) co_return;
          taken.push_back(*v);
        }
      }(ch, taken),
      "taker");
  // poll runs only ready handlers and does not block, so the taker stops at its first wait.
  loop.poll();  // the taker now waits
  std::vector<size_t> seenRightAfter;
  asio::post(loop, [&] {
    std::string v = "on the loop";
    // The hand-over happens on the loop's own thread, so the taker has already pushed the value
    // when try_hand_over returns.
    EXPECT_TRUE(ch.try_hand_over(v));
    seenRightAfter.push_back(taken.size());
  });
  loop.poll();
  EXPECT_EQ(seenRightAfter, std::vector<size_t>{1});

  std::thread other([&] {
    std::string v = "from another thread";
    EXPECT_TRUE(ch.try_hand_over(v));
    seenRightAfter.push_back(taken.size());
  });
  other.join();
  EXPECT_EQ(seenRightAfter.back(), 1u);  // posted, not run
  // Runs the handler posted by the other thread, which delivers the second value.
  loop.poll();
  EXPECT_EQ(taken, (std::vector<std::string>{"on the loop", "from another thread"}));

  // After close the waiting take returns an error, and the taker coroutine ends.
  ch.close();
  loop.poll();

  util::Channel<std::string> full(1);
  std::string first = "queued", second = "refused";
  EXPECT_TRUE(full.try_hand_over(first));
  // With no taker waiting and the one slot filled, the hand-over is refused and the caller's
  // string is left intact.
  EXPECT_FALSE(full.try_hand_over(second));
  EXPECT_EQ(second, "refused");
}

TEST(Context, SleepEndsAtStop) {
  runTask([]() -> asio::awaitable<void> {
    auto ctx = util::Context::background().withCancel();
    auto start = std::chrono::steady_clock::now();
    // Cancels from another thread after 20 ms, while the coroutine is parked in a one-hour sleep.
    std::thread stopper([ctx] {
      std::this_thread::sleep_for(20ms);
      ctx.cancel();
    });
    auto r = co_await ctx.sleep(1h);
    stopper.join();
    // The sleep returns a failed Result when its context ends.
    EXPECT_FALSE(r);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  });
}

TEST(Context, EndedContextsLeaveNoBookkeepingBehind) {
  auto root = util::Context::background();
  size_t before = util::pendingDeadlines();
  {
    std::vector<util::Context> children;
    // Each child with a timeout adds one pending deadline and registers one callback on the root.
    for (int i = 0; i < 1000; ++i) children.push_back(root.withTimeout(1h));
    EXPECT_EQ(util::pendingDeadlines(), before + 1000);
    EXPECT_EQ(root.registeredCallbacks(), 1000u);
    // Cancelling each child removes both its deadline entry and its callback on the root, even
    // though the vector still holds the child.
    for (auto& c : children) c.cancel();
    // Still referenced, but ended: nothing of them stays registered.
    EXPECT_EQ(util::pendingDeadlines(), before);
    EXPECT_EQ(root.registeredCallbacks(), 0u);
  }
  // Dropped without ending: the same.
  for (int i = 0; i < 1000; ++i) (void)root.withTimeout(1h);
  EXPECT_EQ(util::pendingDeadlines(), before);
  EXPECT_EQ(root.registeredCallbacks(), 0u);
}

TEST(Context, UnregisteringWaitsForACallbackRunningElsewhere) {
  auto ctx = util::Context::background().withCancel();
  std::atomic<bool> entered = false, left = false;
  auto reg = ctx.onDone([&] {
    entered = true;
    std::this_thread::sleep_for(100ms);
    left = true;
  });
  // The callback runs on the ender thread; the spin waits until it has begun.
  std::thread ender([ctx] { ctx.cancel(); });
  while (!entered) std::this_thread::yield();
  reg.reset();  // must not return while the callback still runs
  EXPECT_TRUE(left);
  ender.join();

  // From inside its own callback, unregistering does not wait for itself.
  auto ctx2 = util::Context::background().withCancel();
  std::optional<util::Registration> self;
  // A callback that resets its own registration must not wait for itself, or cancel() would never
  // return.
  self.emplace(ctx2.onDone([&] { self->reset(); }));
  ctx2.cancel();
}

TEST(Channel, TakeRacedAgainstATimerNeverSwallowsAValue) {
  using namespace boost::asio::experimental::awaitable_operators;
  runTask([]() -> asio::awaitable<void> {
    util::Channel<int> ch(4);
    auto ctx = util::Context::background();
    auto ex = co_await asio::this_coro::executor;
    // Nothing to take: the timer wins and the take leaves the queue cleanly.
    asio::steady_timer t(ex, 20ms);
    // awaitable_operators || yields a variant whose index names the winner: index 1 is the timer.
    auto r = co_await (ch.take(ctx) || t.async_wait(asio::use_awaitable));
    EXPECT_EQ(r.index(), 1u);
    // The put and take succeed, so the losing take left no waiter behind that could claim the
    // value.
    EXPECT_TRUE(ch.try_put(1));
    EXPECT_EQ(*ch.try_take(), 1);

    // The worst moment: a value is handed to the waiting take, and the take is cancelled before
    // it resumes. The value must go back to the queue, ahead of later ones.
    asio::cancellation_signal cancel;
    std::optional<util::Result<int>> outcome;
    // The take runs as its own coroutine, so the cancellation signal can hit it separately from
    // this task.
    asio::co_spawn(
        ex, ch.take(ctx),
        asio::bind_cancellation_slot(
            cancel.slot(), [&](std::exception_ptr, util::Result<int> r) { outcome = r; }));
    co_await util::Context::background().sleep(10ms);  // the take is now waiting
    EXPECT_TRUE(ch.try_put(7));                        // handed over...
    cancel.emit(asio::cancellation_type::terminal);    // ...and cancelled before it resumes
    EXPECT_TRUE(ch.try_put(8));
    co_await util::Context::background().sleep(10ms);
    // The cancelled take reports an error, and 7 is taken ahead of 8, so the handed value was
    // returned to the front of the queue.
    EXPECT_TRUE(outcome.has_value() && !*outcome);
    EXPECT_EQ(ch.try_take(), std::optional<int>(7));
    EXPECT_EQ(ch.try_take(), std::optional<int>(8));
  });
}

// The hub writer's shape: one task waits on two queues at once while other threads fill both.
// Whichever take wins, the value handed to the losing one must come back, never be dropped.
TEST(Channel, AQueueSetOfTwoBusyQueuesLosesNothing) {
  constexpr int kEach = 20000;
  util::Channel<int> a(64), b(64);
  util::QueueSet<int, int> both(a, b);
  std::atomic<int> got = 0;
  runTask([&]() -> asio::awaitable<void> {
    auto ctx = util::Context::background();
    std::vector<std::thread> producers;
    for (auto* ch : {&a, &b}) {
      producers.emplace_back([ch] {
        // Producers spin with try_put and yield until each of their 20000 values is accepted.
        for (int i = 0; i < kEach;) {
          if (ch->try_put(i)) {
            ++i;
          } else {
            std::this_thread::yield();
          }
        }
      });
    }
    auto until = std::chrono::steady_clock::now() + 30s;
    // The 30 s limit guards against a hang; a working consumer reaches 2 × 20000 well before that.
    while (got < 2 * kEach && std::chrono::steady_clock::now() < until) {
      // Non-blocking takes drain whatever is ready before paying for a wait on both queues.
      if (a.try_take() || b.try_take()) {
        ++got;
        continue;
      }
      auto limited = ctx.withTimeout(1s);
      auto woke = co_await both.take(limited);
      // Ends the per-round context once the wait is over, so its deadline bookkeeping does not
      // pile up across rounds.
      limited.cancel();
      // The variant index says which queue won; only a Result holding a value counts as a received
      // item.
      if (woke.index() == 0 ? bool(std::get<0>(woke)) : bool(std::get<1>(woke))) ++got;
    }
    for (auto& t : producers) t.join();
    // A queue that closes wakes the waiting consumer, and its error names it.
    util::spawn(
        co_await asio::this_coro::executor,
        [](util::Channel<int> b) -> asio::awaitable<void> {
          co_await util::Context::background().sleep(10ms);
          b.close();
        }(b),
        "closer");
    auto closed = co_await both.take(ctx);
    // b is the second queue, so the closed channel is reported at index 1 with an error.
    EXPECT_EQ(closed.index(), 1u);
    EXPECT_FALSE(std::get<1>(closed));
  });
  EXPECT_EQ(got, 2 * kEach);
}

TEST(Channel, CapacityZeroIsARendezvous) {
  runTask([]() -> asio::awaitable<void> {
    util::Channel<int> ch(0);
    auto ctx = util::Context::background();
    // With capacity 0, try_put succeeds only when a taker is already waiting.
    EXPECT_FALSE(ch.try_put(1));  // nobody waiting
    auto ex = co_await asio::this_coro::executor;
    util::spawn(
        ex,
        [](util::Channel<int> c) -> asio::awaitable<void> {
          for (int i = 0; i < 3; ++i) EXPECT_TRUE(co_await c.put(util::Context::background(), i));
        }(ch),
        "producer");
    for (int i = 0; i < 3; ++i) EXPECT_EQ(*(co_await ch.take(ctx)), i);
    // Each value passed straight from put to take, so nothing was ever stored.
    EXPECT_EQ(ch.size(), 0u);
  });
}

TEST(Spawn, TasksSpawnedFromATaskRunBesideIt) {
  runTask([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto started = std::make_shared<std::promise<void>>();
    auto fut = started->get_future();
    util::spawn(
        ex,
        [](std::shared_ptr<std::promise<void>> p) -> asio::awaitable<void> {
          p->set_value();
          co_return;
        }(started),
        "child");
    // Blocking here keeps this task's strand busy: a child on the same strand could not start.
    EXPECT_EQ(fut.wait_for(5s), std::future_status::ready);
  });
}
