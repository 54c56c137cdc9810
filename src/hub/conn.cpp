#include "hub/conn.h"

#include <iterator>
#include <map>
#include <unordered_set>
#include <variant>

#include "hub/query.h"
#include "net/link.h"
#include "net/websocket.h"
#include "util/format.h"
#include "util/log.h"

namespace hub {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

constexpr auto kHandshakeReadLimit = 5s;
constexpr auto kWriteLimit = 5s;
// For looking up what the hub holds after a connection ended, all topics together.
constexpr auto kConfirmLimit = 5s;
constexpr int kConfirmMargin = 64;

}  // namespace

void RecentOrderIds::add(const std::string& id) {
  std::lock_guard lk(mu_);
  arrival_.push_back(id);
  ++counts_[id];
  if (arrival_.size() > capacity_) {
    auto it = counts_.find(arrival_.front());
    if (--it->second == 0) counts_.erase(it);
    arrival_.pop_front();
  }
}

bool RecentOrderIds::contains(const std::string& id) const {
  std::lock_guard lk(mu_);
  return counts_.contains(id);
}

Link::Link() : since_(nowNanos()) {}

void Link::addAccountRoute(const std::string& accountID, OrderRequestQueue ch) {
  accountRoutes_.insert_or_assign(accountID, AccountRoute{std::move(ch)});
}

uint64_t Link::orderQueueDrops(const std::string& accountID) const {
  auto it = accountRoutes_.find(accountID);
  return it == accountRoutes_.end() ? 0 : it->second.dropped->value();
}

void Link::setConnected(bool up) {
  if (connected_.exchange(up, std::memory_order_relaxed) == up) return;
  since_.store(nowNanos(), std::memory_order_relaxed);
}

asio::awaitable<std::optional<Envelope>> Link::nextEnvelope(const util::Context& connCtx) {
  auto woke = co_await lanes_.take(connCtx);
  auto& got = woke.index() == 0   ? std::get<0>(woke)
              : woke.index() == 1 ? std::get<1>(woke)
                                  : std::get<2>(woke);
  if (!got) co_return std::nullopt;
  co_return std::move(*got);
}

// Takes envelopes from the lanes only while its connection lives: the takes are bound to the
// connection's context, so once the connection ends nothing more is taken and everything still
// queued waits for the next connection. An envelope whose write failed is kept and goes out
// first on the next connection, with its id unchanged, so a hub can tell the repeat.
asio::awaitable<void> Link::writeLoop(util::Context connCtx, std::shared_ptr<net::WebSocket> ws) {
  for (;;) {
    if (unsent_.empty()) {
      auto env = co_await nextEnvelope(connCtx);
      if (!env) break;
      unsent_.push_back(std::move(*env));
    }
    auto written =
        co_await ws->writeText(encodePubFrame(unsent_.front()), util::Clock::now() + kWriteLimit);
    if (!written) {
      util::logf("velmora: write: {}", written.error());
      break;
    }
    noteWritten(unsent_.front());
    if (onWritten_) onWritten_(std::move(unsent_.front()));
    unsent_.pop_front();
  }
  ws->close();  // the reader then fails and ends the connection
  pruneWritten(util::Clock::now());
}

void Link::pruneWritten(util::Clock::time_point now) {
  while (!written_.empty() && (written_.size() > kUnconfirmedCapacity ||
                               written_.front().at < now - kUnconfirmedWindow)) {
    written_.pop_front();
  }
}

void Link::noteWritten(const Envelope& env) {
  // Order events are the answers nothing else repeats; the rest is published again anyway.
  if (env.type != "order" || !env.durable || env.id.empty()) return;
  const auto now = util::Clock::now();
  written_.push_back({env, now});
  pruneWritten(now);
}

asio::awaitable<void> Link::sendAgainWhatTheHubLacks(const util::Context& ctx,
                                                     const ConnSettings& cfg) {
  std::deque<WrittenEvent> written;
  written.swap(written_);
  if (written.empty()) co_return;
  // The hub's newest envelopes of each topic hold this connection's last ones if it read them;
  // the margin covers other publishers of a topic.
  std::map<std::string, int> perTopic;
  for (const auto& w : written) ++perTopic[w.env.topic];
  std::unordered_set<std::string> held;
  auto limited = ctx.withTimeout(kConfirmLimit);
  for (const auto& [topic, count] : perTopic) {
    auto stored =
        co_await replayTopic(limited, cfg.wsURL, cfg.apiKey, topic, count + kConfirmMargin);
    if (stored.error) {
      // Unknown: sent again, as a repeat is better than an answer lost.
      util::logf("velmora: checking what the hub holds of {}: {}", topic, *stored.error);
      continue;
    }
    for (const auto& e : stored.envelopes) held.insert(e.id);
  }
  limited.cancel();
  std::deque<Envelope> lacking;
  for (auto& w : written) {
    if (!held.contains(w.env.id)) lacking.push_back(std::move(w.env));
  }
  if (lacking.empty()) co_return;
  util::logf(
      "velmora: {} order event(s) written as the last connection ended did not reach the "
      "hub — sending them again",
      lacking.size());
  // Older than an envelope whose write failed as the connection ended.
  unsent_.insert(unsent_.begin(), std::make_move_iterator(lacking.begin()),
                 std::make_move_iterator(lacking.end()));
}

asio::awaitable<void> Link::reconnectLoop(util::Context ctx, const ConnSettings& cfg) {
  // Named, not built inside the co_await: g++ 12 destroys such argument temporaries twice.
  net::ReconnectPolicy policy{"velmora", cfg.reconnectBaseMs, cfg.reconnectMaxMs,
                              &stats_.reconnects};
  net::ConnectAttempt attempt = [this, &cfg](util::Context c) { return connect(c, cfg); };
  co_await net::reconnectLoop(ctx, std::move(policy), std::move(attempt));
}

asio::awaitable<util::Status> Link::connect(util::Context ctx, const ConnSettings& cfg) {
  auto headers = connectHeaders(cfg.apiKey, cfg.name, currentCid_);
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
  if (!ack || ack->type != "control.ack") {
    ws->close();
    co_return util::failf("expected control.ack, got type={}", util::quote(ack ? ack->type : ""));
  }
  if (ack->ack) currentCid_ = ack->ack->reason;

  for (const char* kind : {"order", "changes", "expiry"}) {
    std::string topic = fmt::format("{}.{}.>", kind, cfg.venue);
    auto sub = co_await ws->writeText(encodeSubFrame(topic), util::Clock::now() + kWriteLimit);
    if (!sub) {
      ws->close();
      co_return util::fail(util::Error::wrap(fmt::format("subscribe {}", topic), sub.error()));
    }
  }
  // Before anything else is written, and before the check for requests missed while the link
  // was down reads the hub's store.
  co_await sendAgainWhatTheHubLacks(ctx, cfg);
  util::logf("velmora: connected cid={}", currentCid_);
  setConnected(true);
  if (const bool first = connections_++ == 0; onConnected_) onConnected_(first);

  net::ConnectionTasks tasks;
  tasks.name = "velmora";
  tasks.onMessage = [this](std::string_view msg, bool) { dispatch(msg); };
  // The connection ends only after its writer: the next one starts once it has settled what it
  // holds.
  tasks.writer = [this, ws](util::Context connCtx) { return writeLoop(connCtx, ws); };
  auto ended = co_await net::runConnection(ctx, ws, std::move(tasks));
  setConnected(false);
  co_return ended;
}

void Link::dispatch(std::string_view message) {
  const auto readAt = std::chrono::steady_clock::now();
  auto env = decodeEnvelope(message);
  if (!env) return;
  if (env->type == "order" || env->type == "order.sync") {
    env->readAt = readAt;
    routeOrder(std::move(*env));
  } else if (env->type == "changes") {
    std::string id = env->id, topic = env->topic;
    if (!changesCh.try_put(std::move(*env))) {
      stats_.changesDropped.add();
      util::logf("velmora: changes queue full, dropped {} on {}", id, topic);
      if (onChangesDropped_) onChangesDropped_();
    }
  } else if (env->type == "control.error") {
    util::logf("velmora: control.error: {}", util::clipRemote(env->payload));
  }
}

void Link::refuse(const Envelope& request, std::string_view why, std::string_view accountID,
                  bool logged) {
  if (!request.id.empty()) recent_.add(request.id);
  std::optional<Envelope> answer;
  if (refusal_) answer = refusal_(request, why, accountID);
  if (!logged) {
    util::logf("velmora: order envelope {} on {} {}: {}", request.id, request.topic,
               answer ? "refused" : "not handled", why);
  }
  if (!answer) return;
  if (!refusals.try_put(std::move(*answer))) {
    stats_.refusalsDropped.add();
    util::logf("velmora: order envelope {} on {} not handled ({}), and no room to answer it",
               request.id, request.topic, why);
  }
}

void Link::routeOrder(Envelope env) {
  std::optional<OrderPayload> decoded;
  auto deliver = [this, &env, &decoded](const std::string& account, AccountRoute& route) {
    OrderRequest request{std::move(env), std::move(*decoded)};
    // The account's intake usually waits for it, and then takes it over on this thread: the
    // order reaches the exchange without a hop between threads.
    if (!route.queue.try_hand_over(request)) {
      route.dropped->add();
      util::logf("velmora: order queue full for account {}, dropped {}", util::quote(account),
                 request.envelope.id);
      refuse(request.envelope,
             fmt::format("order queue full for account {}: request dropped", util::quote(account)),
             account, true);
    }
  };
  if (env.payload.size() > kMaxOrderPayloadBytes) {
    refuse(env,
           fmt::format("payload of {} bytes is over the limit of {} bytes", env.payload.size(),
                       kMaxOrderPayloadBytes),
           "");
    return;
  }
  auto payload = decodeOrderPayload(env.payload);
  if (!payload) {
    refuse(env, describePayloadError(payload.error()), "");
    return;
  }
  decoded = std::move(*payload);
  if (!env.id.empty()) recent_.add(env.id);
  if (!decoded->accountID.empty()) {
    auto it = accountRoutes_.find(decoded->accountID);
    if (it == accountRoutes_.end()) {
      util::logf("velmora: no account for account_id={} — check accounts config",
                 decoded->accountID);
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
               env.topic, accountRoutes_.size());
  }
}

}  // namespace hub
