#include "hub/conn.h"

#include <algorithm>

#include "net/websocket.h"
#include "util/backoff.h"
#include "util/format.h"
#include "util/log.h"
#include "util/task.h"

namespace hub {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

constexpr auto kHandshakeReadLimit = 5s;
constexpr auto kWriteLimit = 5s;

// Waits for the stop signal (or the end of its connection) and then drops the socket, which
// ends a blocked read.
asio::awaitable<void> watch(util::Context connCtx, std::shared_ptr<net::WebSocket> ws) {
  co_await connCtx.wait();
  ws->close();
}

}  // namespace

lighterConn::lighterConn() = default;

std::shared_ptr<lighterConn> newLighterConn() {
  return std::make_shared<lighterConn>();
}

void lighterConn::addAccountRoute(const std::string& accountID, EnvelopeQueue ch) {
  accountRoutes_.insert_or_assign(accountID, std::move(ch));
}

// Takes envelopes from the shared outbound queue only while its connection lives: the take is
// bound to the connection's context, so once the connection ends no envelope is taken from the
// queue and everything still queued waits for the next connection. An envelope whose write
// failed is kept and goes out first on the next connection, with its id unchanged, so a hub can
// tell the repeat.
asio::awaitable<void> lighterConn::writeLoop(util::Context connCtx,
                                             std::shared_ptr<net::WebSocket> ws,
                                             std::shared_ptr<util::Channel<bool>> finished) {
  for (;;) {
    if (!unsent_) {
      auto env = co_await send.take(connCtx);
      if (!env) break;
      unsent_ = std::move(*env);
    }
    auto written =
        co_await ws->writeText(encodePubFrame(*unsent_), util::Clock::now() + kWriteLimit);
    if (!written) {
      util::logf("velmora: write: {}", written.error());
      break;
    }
    unsent_.reset();
  }
  ws->close();  // the reader then fails and ends the connection
  (void)finished->try_put(true);
}

asio::awaitable<void> lighterConn::reconnectLoop(util::Context ctx, const ConnSettings& cfg) {
  int64_t backoff = cfg.reconnectBaseMs;
  for (;;) {
    if (ctx.done()) co_return;
    auto started = util::Clock::now();
    auto result = co_await connect(ctx, cfg);
    if (!result && !ctx.done()) {
      util::logf("velmora: {} — reconnecting in {}ms", result.error(), backoff);
    }
    if (ctx.done()) co_return;
    if (util::Clock::now() - started > util::kStableConnection) backoff = cfg.reconnectBaseMs;
    if (!co_await ctx.sleep(util::jitteredBackoff(backoff))) co_return;
    backoff = std::min(backoff * 2, cfg.reconnectMaxMs);
  }
}

asio::awaitable<util::Status> lighterConn::connect(util::Context ctx, const ConnSettings& cfg) {
  auto headers = ConnectHeaders(cfg.apiKey, cfg.name, currentCid_);
  auto dialed = co_await net::WebSocket::dial(ctx, cfg.wsURL, std::move(headers));
  if (!dialed) {
    int status = dialed.error().httpStatus();
    if (status == 409 || status == 400) {
      util::logf(
          "velmora: REJECTED ({}): dial refused for service {} — check for a duplicate process or "
          "a "
          "misconfigured name; will keep retrying",
          status, util::quote(cfg.name));
    }
    co_return util::fail(util::Error::wrap("dial", dialed.error()));
  }
  std::shared_ptr<net::WebSocket> ws = std::move(*dialed);

  auto first = co_await ws->read(ctx, util::Clock::now() + kHandshakeReadLimit);
  if (!first) {
    ws->close();
    co_return util::fail(util::Error::wrap("handshake", first.error()));
  }
  auto ack = decodeEnvelope(first->data);
  if (!ack || ack->Type != "control.ack") {
    ws->close();
    co_return util::failf("expected control.ack, got type={}", util::quote(ack ? ack->Type : ""));
  }
  if (ack->Ack) currentCid_ = ack->Ack->Reason;

  for (const char* kind : {"order", "changes", "expiry"}) {
    std::string topic = fmt::format("{}.{}.>", kind, cfg.venue);
    auto sub = co_await ws->writeText(encodeSubFrame(topic), util::Clock::now() + kWriteLimit);
    if (!sub) {
      ws->close();
      co_return util::fail(util::Error::wrap(fmt::format("subscribe {}", topic), sub.error()));
    }
  }
  util::logf("velmora: connected cid={}", currentCid_);

  // The connection's own context: ends with the stop signal, or when this connection ends,
  // which releases the writer and the watcher.
  util::Context connCtx = ctx.withCancel();
  auto ex = co_await asio::this_coro::executor;
  auto writerDone = std::make_shared<util::Channel<bool>>(1);
  util::spawn(ex, watch(connCtx, ws), "velmora watcher");
  util::spawn(ex, writeLoop(connCtx, ws, writerDone), "velmora writer");

  auto ended = co_await ws->readLoop(connCtx, std::nullopt,
                                     [this](std::string_view msg, bool) { dispatch(msg); });
  connCtx.cancel();
  ws->close();
  // The next connection may start only once this writer has settled what it holds.
  (void)co_await writerDone->take(util::Context::background());
  if (ctx.done()) co_return util::Status{};
  co_return util::fail(util::Error::wrap("read", ended.error()));
}

void lighterConn::dispatch(std::string_view message) {
  auto env = decodeEnvelope(message);
  if (!env) return;
  if (env->Type == "order" || env->Type == "order.sync") {
    routeOrder(*env);
  } else if (env->Type == "changes") {
    std::string id = env->ID, topic = env->Topic;
    if (!changesCh.try_put(std::move(*env))) {
      util::logf("velmora: changes queue full, dropped {} on {}", id, topic);
    }
  } else if (env->Type == "control.error") {
    util::logf("velmora: control.error: {}", env->Payload);
  }
}

void lighterConn::routeOrder(const Envelope& env) {
  auto deliver = [&env](const std::string& account, EnvelopeQueue& queue) {
    if (!queue.try_put(Envelope(env))) {
      util::logf("velmora: order queue full for account {}, dropped {}", util::quote(account),
                 env.ID);
    }
  };
  auto payload = decodeOrderPayload(env.Payload);
  if (payload && !payload->AccountID.empty()) {
    auto it = accountRoutes_.find(payload->AccountID);
    if (it == accountRoutes_.end()) {
      util::logf("velmora: no account for account_id={} — check accounts config",
                 payload->AccountID);
      return;
    }
    deliver(it->first, it->second);
    return;
  }
  if (auto it = accountRoutes_.find(""); it != accountRoutes_.end()) {
    deliver(it->first, it->second);
  } else if (accountRoutes_.size() == 1) {
    deliver(accountRoutes_.begin()->first, accountRoutes_.begin()->second);
  } else if (accountRoutes_.size() >= 2) {
    util::logf("velmora: order on {} has no account_id — ambiguous across {} accounts, discarded",
               env.Topic, accountRoutes_.size());
  }
}

}  // namespace hub
