#include "hub/conn.h"

#include <algorithm>
#include <random>

#include "net/websocket.h"
#include "util/format.h"
#include "util/log.h"
#include "util/task.h"

namespace hub {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

constexpr auto kHandshakeReadLimit = 5s;
constexpr auto kWriteLimit = 5s;
constexpr auto kStableConnection = 10s;

// 90-110 % of the back-off, so restarted services do not reconnect in lockstep.
std::chrono::milliseconds jittered(int64_t backoffMs) {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  double u = std::uniform_real_distribution<double>(0.0, 1.0)(rng);
  return std::chrono::milliseconds(
      static_cast<int64_t>((u * 0.2 + 0.9) * static_cast<double>(backoffMs)));
}

// Waits for the stop signal (or the end of its connection) and then drops the socket, which
// ends a blocked read.
asio::awaitable<void> watch(util::Context connCtx, std::shared_ptr<net::WebSocket> ws) {
  co_await connCtx.wait();
  ws->close();
}

// Takes envelopes from the shared outbound queue only while its connection lives: the take is
// bound to the connection's context, so once the connection ends no envelope is taken from the
// queue and everything still queued waits for the next connection.
asio::awaitable<void> writeLoop(util::Context connCtx, std::shared_ptr<net::WebSocket> ws,
                                EnvelopeQueue out) {
  for (;;) {
    auto env = co_await out.take(connCtx);
    if (!env) {
      ws->close();
      co_return;
    }
    std::string frame = encodePubFrame(*env);
    auto written = co_await ws->writeText(std::move(frame), util::Clock::now() + kWriteLimit);
    if (!written) {
      util::logf("velmora: write: {}", written.error());
      ws->close();  // the reader then fails and ends the connection
      co_return;
    }
  }
}

}  // namespace

lighterConn::lighterConn() = default;

std::shared_ptr<lighterConn> newLighterConn() {
  return std::make_shared<lighterConn>();
}

void lighterConn::addAccountRoute(const std::string& accountID, EnvelopeQueue ch) {
  accountRoutes_.insert_or_assign(accountID, std::move(ch));
}

asio::awaitable<void> lighterConn::reconnectLoop(util::Context ctx, const config::Config& cfg) {
  int64_t backoff = cfg.ReconnectBaseMs;
  for (;;) {
    if (ctx.done()) co_return;
    auto started = util::Clock::now();
    auto result = co_await connect(ctx, cfg);
    if (!result && !ctx.done()) {
      util::logf("velmora: {} — reconnecting in {}ms", result.error(), backoff);
    }
    if (ctx.done()) co_return;
    if (util::Clock::now() - started > kStableConnection) backoff = cfg.ReconnectBaseMs;
    if (!co_await ctx.sleep(jittered(backoff))) co_return;
    backoff = std::min(backoff * 2, cfg.ReconnectMaxMs);
  }
}

asio::awaitable<util::Status> lighterConn::connect(util::Context ctx, const config::Config& cfg) {
  auto headers = ConnectHeaders(cfg.VelmoraAPIKey, cfg.Name, currentCid_);
  auto dialed = co_await net::WebSocket::dial(ctx, cfg.VelmoraWSURL, std::move(headers));
  if (!dialed) {
    int status = dialed.error().httpStatus();
    if (status == 409 || status == 400) {
      util::logf(
          "velmora: REJECTED ({}): dial refused for service {} — check for a duplicate process or "
          "a "
          "misconfigured name; will keep retrying",
          status, util::quote(cfg.Name));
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
    std::string topic = fmt::format("{}.{}.>", kind, cfg.Venue);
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
  util::spawn(ex, watch(connCtx, ws), "velmora watcher");
  util::spawn(ex, writeLoop(connCtx, ws, send), "velmora writer");

  for (;;) {
    auto msg = co_await ws->read(connCtx);
    if (!msg) {
      connCtx.cancel();
      ws->close();
      if (ctx.done()) co_return util::Status{};
      co_return util::fail(util::Error::wrap("read", msg.error()));
    }
    auto env = decodeEnvelope(msg->data);
    if (!env) continue;
    if (env->Type == "order" || env->Type == "order.sync") {
      routeOrder(*env);
    } else if (env->Type == "changes") {
      (void)changesCh.try_put(std::move(*env));
    } else if (env->Type == "control.error") {
      util::logf("velmora: control.error: {}", env->Payload);
    }
  }
}

void lighterConn::routeOrder(const Envelope& env) {
  auto payload = decodeOrderPayload(env.Payload);
  if (payload && !payload->AccountID.empty()) {
    auto it = accountRoutes_.find(payload->AccountID);
    if (it == accountRoutes_.end()) {
      util::logf("velmora: no account for account_id={} — check accounts config",
                 payload->AccountID);
      return;
    }
    (void)it->second.try_put(env);
    return;
  }
  if (auto it = accountRoutes_.find(""); it != accountRoutes_.end()) {
    (void)it->second.try_put(env);
  } else if (accountRoutes_.size() == 1) {
    (void)accountRoutes_.begin()->second.try_put(env);
  } else if (accountRoutes_.size() >= 2) {
    util::logf("velmora: order on {} has no account_id — ambiguous across {} accounts, discarded",
               env.Topic, accountRoutes_.size());
  }
}

}  // namespace hub
