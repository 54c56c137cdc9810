#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "util/channel.h"
#include "util/context.h"
#include "util/format.h"
#include "util/json.h"
#include "util/task.h"

using namespace std::chrono_literals;
namespace asio = boost::asio;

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
  EXPECT_FALSE(util::json::read((*doc)["s"], i));
  EXPECT_TRUE(util::json::read((*doc)["i"], d));
  EXPECT_EQ(d, 7);
  EXPECT_FALSE(util::json::read((*doc)["d"], i));
  EXPECT_FALSE(util::json::read((*doc)["big"], small));
  EXPECT_TRUE(util::json::read((*doc)["b"], b));
  EXPECT_FALSE(util::json::parse("{nope"));
}

TEST(Error, WrappingKeepsTheCauseInspectable) {
  auto e = util::Error::wrap("dial", util::Error("refused", util::ErrorCode::http_status, 409));
  auto outer = util::Error::wrap("connect", e);
  EXPECT_EQ(outer.message(), "connect: dial: refused");
  EXPECT_EQ(outer.httpStatus(), 409);
  EXPECT_FALSE(outer.isContextError());
  EXPECT_TRUE(util::Error::wrap("read", util::Error::canceled()).is(util::ErrorCode::canceled));
}

TEST(Context, ChildrenEndWithParentAndDeadlinesFire) {
  auto root = util::Context::background();
  auto child = root.withCancel();
  auto grandchild = child.withTimeout(1h);
  EXPECT_FALSE(grandchild.done());
  root.cancel();
  EXPECT_TRUE(grandchild.done());
  EXPECT_EQ(grandchild.err().message(), "context canceled");

  auto timed = util::Context::background().withTimeout(20ms);
  std::atomic<bool> fired = false;
  auto reg = timed.onDone([&] { fired = true; });
  for (int i = 0; i < 200 && !fired; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(fired);
  EXPECT_EQ(timed.err().message(), "context deadline exceeded");
  // A child cannot outlive its parent's deadline.
  auto parent = util::Context::background().withTimeout(1s);
  EXPECT_EQ(parent.withTimeout(1h).deadline(), parent.deadline());
}

// Runs a task on a small pool until it finishes.
template <class F>
void runTask(F f) {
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

TEST(Channel, BoundedPutTakeAndCancellation) {
  runTask([]() -> asio::awaitable<void> {
    util::Channel<int> ch(2);
    auto ctx = util::Context::background();
    EXPECT_TRUE(ch.try_put(1));
    EXPECT_TRUE(ch.try_put(2));
    EXPECT_FALSE(ch.try_put(3));  // full
    auto r = co_await ch.take(ctx);
    EXPECT_EQ(*r, 1);
    EXPECT_TRUE((co_await ch.put(ctx, 3)).has_value());
    EXPECT_EQ(*(co_await ch.take(ctx)), 2);
    EXPECT_EQ(*(co_await ch.take(ctx)), 3);

    // A take on an empty queue ends with its context, and a value put afterwards stays queued.
    auto short_ctx = ctx.withTimeout(30ms);
    auto timed_out = co_await ch.take(short_ctx);
    EXPECT_FALSE(timed_out);
    EXPECT_EQ(timed_out.error().message(), "context deadline exceeded");
    EXPECT_TRUE(ch.try_put(9));
    EXPECT_EQ(ch.size(), 1u);

    // A put waiting for room ends with its context too.
    EXPECT_TRUE(ch.try_put(10));
    auto stopped = ctx.withCancel();
    stopped.cancel();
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

TEST(Context, SleepEndsAtStop) {
  runTask([]() -> asio::awaitable<void> {
    auto ctx = util::Context::background().withCancel();
    auto start = std::chrono::steady_clock::now();
    std::thread stopper([ctx] {
      std::this_thread::sleep_for(20ms);
      ctx.cancel();
    });
    auto r = co_await ctx.sleep(1h);
    stopper.join();
    EXPECT_FALSE(r);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  });
}
