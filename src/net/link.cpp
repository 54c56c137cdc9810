/*
 * Keeps a long-lived link up. reconnectLoop retries an attempt with a growing, jittered back-off
 * until ctx ends. runConnection runs one connection, reading on the calling task while the
 * watcher, helpers and writer run on a child context that is cancelled when the read ends. The
 * writer's return is signalled through a one-slot channel that runConnection waits on before it
 * returns.
 */
#include "net/link.h"

#include <algorithm>

#include <boost/asio/this_coro.hpp>

#include "util/backoff.h"
#include "util/channel.h"
#include "util/log.h"
#include "util/task.h"

namespace net {

namespace {

// Finishes only when connCtx ends; closing the socket then ends any read or write blocked on it.
asio::awaitable<void> watch(util::Context connCtx, std::shared_ptr<WebSocket> ws) {
  co_await connCtx.wait();
  ws->close();
}

asio::awaitable<void> runWriter(asio::awaitable<void> writer,
                                std::shared_ptr<util::Channel<bool>> finished) {
  // This put tells runConnection the writer has returned; it is the channel's only put, so its one
  // slot always has room.
  co_await std::move(writer);
  (void)finished->try_put(true);
}

}  // namespace

asio::awaitable<void> reconnectLoop(util::Context ctx, ReconnectPolicy policy,
                                    ConnectAttempt attempt, AfterFailure afterFailure) {
  int64_t backoff = policy.baseMs;
  for (bool first = true;; first = false) {
    if (ctx.done()) co_return;
    if (!first && policy.reconnects) policy.reconnects->add();
    auto started = util::Clock::now();
    auto result = co_await attempt(ctx);
    if (!result && !ctx.done()) {
      util::logf("{}: {} — reconnecting in {}ms", policy.logPrefix, result.error(), backoff);
      if (afterFailure) co_await afterFailure(ctx);
    }
    if (ctx.done()) co_return;
    if (util::Clock::now() - started > util::kStableConnection) backoff = policy.baseMs;
    if (!co_await ctx.sleep(util::jitteredBackoff(backoff))) co_return;
    // With baseMs 500 and maxMs 4000 the waits run about 500, 1000, 2000, 4000, 4000 ms.
    backoff = std::min(backoff * 2, policy.maxMs);
  }
}

asio::awaitable<util::Status> runConnection(util::Context ctx, std::shared_ptr<WebSocket> ws,
                                            ConnectionTasks tasks) {
  util::Context connCtx = ctx.withCancel();
  auto ex = co_await asio::this_coro::executor;
  auto writerDone = std::make_shared<util::Channel<bool>>(1);
  util::spawn(ex, watch(connCtx, ws), tasks.name + " watcher");
  for (auto& [name, helper] : tasks.helpers) util::spawn(ex, helper(connCtx), name);
  util::spawn(ex, runWriter(tasks.writer(connCtx), writerDone), tasks.name + " writer");

  // The socket's buffer is reused from message to message: the handler copies what it keeps.
  auto ended = co_await ws->readLoop(connCtx, tasks.readIdle, tasks.onMessage);
  // Cancelling ends the watcher, the helpers and the writer's context, so the wait for the writer
  // below cannot hang on a live connection.
  connCtx.cancel();
  if (tasks.onReadEnd) tasks.onReadEnd();
  ws->close();
  (void)co_await writerDone->take(util::Context::background());
  // An ended ctx means shutdown was asked for, so the read error is not reported.
  if (ctx.done()) co_return util::Status{};
  co_return util::fail(util::Error::wrap("read", ended.error()));
}

}  // namespace net
