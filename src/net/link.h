#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "net/websocket.h"
#include "util/context.h"
#include "util/error.h"
#include "util/metrics.h"

namespace net {

// A long-lived link's retry rule: the back-off bounds and the area its reconnect line names.
struct ReconnectPolicy {
  std::string logPrefix;  // "<logPrefix>: <error> — reconnecting in <n>ms"
  int64_t baseMs = 0;
  int64_t maxMs = 0;
  // Counts every attempt after the first, when set.
  util::metrics::Counter* reconnects = nullptr;
};

// One connection attempt from dial to end; no error only when it ended because ctx did.
using ConnectAttempt = std::function<asio::awaitable<util::Status>(util::Context ctx)>;
// Runs after a failed attempt has been logged, before the back-off wait.
using AfterFailure = std::function<asio::awaitable<void>(util::Context ctx)>;

// Runs attempt after attempt until ctx ends, then returns. A failed attempt is logged with the
// back-off that follows; each wait is a jittered 90-110 % of the back-off, which doubles up to
// maxMs and starts again from baseMs after a connection that stayed up for a while. The wait
// ends at once with ctx.
asio::awaitable<void> reconnectLoop(util::Context ctx, ReconnectPolicy policy,
                                    ConnectAttempt attempt, AfterFailure afterFailure = {});

// What runs around one established connection. Every task gets the connection's own context,
// which ends with ctx or when the connection ends.
//
// A task made by `writer` or a helper outlives this record when the connection outlives it
// briefly, so each function must return a task that keeps what it needs in its own frame
// (a coroutine lambda's captures die with the lambda object).
struct ConnectionTasks {
  // Task names: "<name> watcher", "<name> writer".
  std::string name;
  // No message for this long fails the read with "i/o timeout"; none: reads wait without limit.
  std::optional<Clock::duration> readIdle;
  // Each message read, on the reading task, in order.
  WebSocket::MessageHandler onMessage;
  // The connection's writer. The connection ends only once it has: what it holds is settled
  // before the next connection starts.
  std::function<asio::awaitable<void>(util::Context connCtx)> writer;
  // Further tasks of the connection (keep-alive pings), with their names; not waited for.
  std::vector<std::pair<std::string, std::function<asio::awaitable<void>(util::Context connCtx)>>>
      helpers;
  // Called once the read has ended and the connection's context with it, before the socket is
  // dropped and the writer waited for.
  std::function<void()> onReadEnd;
};

// Runs one connection to its end: a watcher that drops the socket when the connection's context
// ends (which ends a blocked read or write), the writer and helpers as tasks of their own, and
// the read loop on the calling task. Returns no error when ctx ended, otherwise "read: <error>".
asio::awaitable<util::Status> runConnection(util::Context ctx, std::shared_ptr<WebSocket> ws,
                                            ConnectionTasks tasks);

}  // namespace net
