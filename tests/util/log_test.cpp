#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "util/format.h"
#include "util/log.h"
#include "util/log_writer.h"
#include "util/task.h"

namespace {

// A sink that holds its first write until released, as a reader of standard error that has
// stopped reading would, and keeps everything written.
class StalledSink {
 public:
  util::LogWriter::Sink sink() {
    return [this](std::string_view text) {
      std::unique_lock lk(mu_);
      entered_ = true;
      cv_.notify_all();
      cv_.wait(lk, [&] { return released_; });
      out_ += text;
    };
  }
  void waitUntilEntered() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return entered_; });
  }
  void release() {
    std::lock_guard lk(mu_);
    released_ = true;
    cv_.notify_all();
  }
  std::string out() {
    std::lock_guard lk(mu_);
    return out_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool entered_ = false, released_ = false;
  std::string out_;
};

std::string bracketed(std::string_view text) {
  return "[" + std::string(text) + "]\n";
}

// Guards against a hang only; nothing here waits that long when the writer works.
constexpr auto kHangGuard = std::chrono::seconds(60);

}  // namespace

TEST(LogWriter, FullQueueDropsAndCountsThenReportsWhenRoomReturns) {
  StalledSink sink;
  util::LogWriter w(3, sink.sink(), bracketed);
  w.push("a\n");
  sink.waitUntilEntered();  // the writer holds "a" and the queue is empty
  for (const char* line : {"b\n", "c\n", "d\n", "e\n", "f\n"}) w.push(line);
  EXPECT_EQ(w.dropped(), 2u);  // "e" and "f"

  sink.release();
  ASSERT_TRUE(w.flush(kHangGuard));
  EXPECT_EQ(sink.out(), "a\nb\nc\nd\n[log: dropped 2 lines]\n");

  // Reported once; later lines flow again.
  w.push("g\n");
  ASSERT_TRUE(w.flush(kHangGuard));
  EXPECT_EQ(sink.out(), "a\nb\nc\nd\n[log: dropped 2 lines]\ng\n");
  EXPECT_EQ(w.dropped(), 2u);
}

TEST(LogWriter, StoppingWritesEverythingQueued) {
  StalledSink sink;
  auto w = std::make_unique<util::LogWriter>(2, sink.sink(), bracketed);
  w->push("a\n");
  sink.waitUntilEntered();
  for (const char* line : {"b\n", "c\n", "d\n"}) w->push(line);
  std::thread stopper([&] { w.reset(); });
  sink.release();
  stopper.join();
  EXPECT_EQ(sink.out(), "a\nb\nc\n[log: dropped 1 lines]\n");
}

// The process's own logger: lines logged just before the process ends reach standard error,
// whether it ends normally or through fatal() and _exit.
TEST(Log, LinesLoggedBeforeTheEndAreWritten) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        for (int i = 0; i < 1000; ++i) util::logf("test: line {}", i);
        std::exit(3);
      },
      testing::ExitedWithCode(3), "test: line 999\n$");
  EXPECT_EXIT(
      {
        for (int i = 0; i < 1000; ++i) util::logf("test: line {}", i);
        util::fatal("out of luck");
      },
      testing::ExitedWithCode(1), "test: line 999\n[0-9/]+ [0-9:]+ lighter: fatal: out of luck\n$");
}

// Text from outside (an order id, an error page) must not start a line of its own: a forged
// "lighter: stopped" line would mislead whoever reads the log.
TEST(Log, OneCallIsOneLineWhateverTheTextHolds) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        util::logf("lighter: place order={} symbol=x", "o1\n2026/01/01 00:00:00 lighter: stopped");
        std::exit(3);
      },
      testing::ExitedWithCode(3),
      "^[0-9/]+ [0-9:]+ lighter: place order=o1\\\\n2026/01/01 00:00:00 lighter: stopped "
      "symbol=x\n$");
}

TEST(Log, RemoteBodiesAreClippedWithTheirLength) {
  EXPECT_EQ(util::clipRemote("  short body \r\n"), "short body");
  std::string big(100000, 'x');
  std::string clipped = util::clipRemote(big);
  EXPECT_EQ(clipped, std::string(util::kRemoteTextLimit, 'x') + "… (100000 bytes)");
  // A cut never splits a UTF-8 sequence.
  std::string accents = std::string(util::kRemoteTextLimit - 1, 'x') + "é" + big;
  EXPECT_TRUE(
      util::clipRemote(accents).starts_with(std::string(util::kRemoteTextLimit - 1, 'x') + "…"));
  EXPECT_EQ(util::escapeControls("a\tb\x01\x7f"), "a\\tb\\x01\\x7f");
}
