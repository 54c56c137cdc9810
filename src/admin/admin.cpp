/*
 * Serves the operator's pages (status HTML, liveness, readiness, Prometheus text and status JSON)
 * by reading figures owned by other components. listen registers every page through route, which
 * refuses non-GET methods and reaches the Admin through a weak reference. The account list is
 * swapped whole through an atomic shared pointer, so each page works from one consistent list.
 * Envelopes for the page come from the hub link through recorder into a bounded channel, which
 * runRecorder drains into the trail. metricsText and statusJSON both take queue figures from
 * queueFigures, so the two pages agree on which queues exist.
 */
#include "admin/admin.h"

#include <chrono>
#include <limits>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "util/json.h"
#include "util/log.h"
#include "util/metrics.h"

namespace admin {

namespace asio = boost::asio;
using util::metrics::Exposition;
using util::metrics::Type;

// The status page, built in from status_page.html.
extern const std::string_view kStatusPage;

namespace {

// A page view is one operator's; more clients than this are refused.
constexpr size_t kMaxConnections = 64;

// Only the connection cap is changed; every other server option keeps its default.
net::ServerOptions serverOptions() {
  net::ServerOptions o;
  o.maxConnections = kMaxConnections;
  return o;
}

// bookAge subtracts this from BookStats::lastFrameAt, so that stamp must come from the same clock
// in the same units.
int64_t steadyNanos() {
  return std::chrono::steady_clock::now().time_since_epoch().count();
}

// Seconds since the book's last applied frame; empty before the first.
std::optional<double> bookAge(const exchange::BookStats& stats) {
  // A stamp of zero means no frame was ever applied. For example, a stamp taken 2.5e9 ns before
  // now yields 2.5 s.
  int64_t last = stats.lastFrameAt.load(std::memory_order_relaxed);
  if (last == 0) return std::nullopt;
  return static_cast<double>(steadyNanos() - last) / 1e9;
}

// Every response is marked no-store, so a browser or proxy fetches the live figures again instead
// of showing a cached page.
net::ServerResponse respond(int status, std::string contentType, std::string body) {
  net::ServerResponse r;
  r.status = status;
  r.headers = {{"Content-Type", std::move(contentType)}, {"Cache-Control", "no-store"}};
  r.body = std::move(body);
  return r;
}

constexpr std::string_view kJSON = "application/json";

// The live orders of an account, copied on its strand, where they are plain data.
asio::awaitable<std::vector<orders::ActiveOrder>> liveOrdersOf(const AccountView& a) {
  // The copy runs on the account's strand and the caller resumes when it is done. The manager is
  // passed as a coroutine parameter, not a capture, because parameters are stored in the coroutine
  // frame, while captures live in the temporary closure, which is gone before the coroutine runs.
  co_return co_await asio::co_spawn(
      a.strand,
      [](std::shared_ptr<orders::OrderManager> m)
          -> asio::awaitable<std::vector<orders::ActiveOrder>> {
        std::vector<orders::ActiveOrder> out;
        // Each live order is copied by value, so the result stays valid after the strand moves on.
        for (const auto& [cloid, order] : m->state().live.all()) out.push_back(order);
        co_return out;
      }(a.orders),
      asio::use_awaitable);
}

// A queue's figures as the page and the metrics show them.
struct QueueFigures {
  std::string name;
  std::string account;  // empty for the hub link's queues
  size_t depth = 0;
  size_t capacity = 0;
  std::optional<uint64_t> dropped;  // empty for a queue that waits instead of dropping
};

}  // namespace

// accounts_ starts as an empty list rather than null, so accounts() can be dereferenced before
// setAccounts is ever called.
Admin::Admin(asio::any_io_executor ex, Sources sources)
    : sources_(std::move(sources)),
      server_(std::move(ex), nullptr, serverOptions()),
      accounts_(std::make_shared<const std::vector<AccountView>>()) {}

// Stopping the server here ends serving before the members the pages read are destroyed.
Admin::~Admin() {
  stop();
}

// Routes capture weak_from_this(), so the Admin must already be owned by a shared_ptr when this
// runs; otherwise the weak reference is empty and every page answers 503.
util::Status Admin::listen(const config::ListenAddress& at) {
  route("/", [](const Admin&) -> asio::awaitable<net::ServerResponse> {
    co_return respond(200, "text/html; charset=utf-8", std::string(kStatusPage));
  });
  route("/healthz", [](const Admin&) -> asio::awaitable<net::ServerResponse> {
    co_return respond(200, std::string(kJSON), "{\"status\":\"ok\"}\n");
  });
  // Not-ready answers 503 with one JSON object per failing check, one per line. For example, a hub
  // that is down plus one stale book gives two lines.
  route("/readyz", [](const Admin& self) -> asio::awaitable<net::ServerResponse> {
    auto failing = self.readiness();
    if (failing.empty()) co_return respond(200, std::string(kJSON), "{\"status\":\"ready\"}\n");
    std::string body;
    for (const auto& f : failing) {
      util::json::Writer w;
      w.beginObject().field("check", f.check).field("reason", f.reason).endObject();
      body += w.take();
      body += '\n';
    }
    co_return respond(503, std::string(kJSON), std::move(body));
  });
  route("/metrics", [](const Admin& self) -> asio::awaitable<net::ServerResponse> {
    co_return respond(200, "text/plain; version=0.0.4; charset=utf-8", self.metricsText());
  });
  route("/status.json", [](const Admin& self) -> asio::awaitable<net::ServerResponse> {
    // Named, not built inside the co_return: g++ 12 destroys such argument temporaries twice.
    std::string body = co_await self.statusJSON();
    co_return respond(200, std::string(kJSON), std::move(body));
  });
  // Routes are registered before binding, so no request can arrive for a path that is not yet
  // handled.
  return server_.listen(at.host, at.port);
}

uint16_t Admin::port() const {
  return server_.port();
}

void Admin::stop() {
  server_.stop();
}

void Admin::route(const std::string& path,
                  std::function<asio::awaitable<net::ServerResponse>(const Admin&)> page) {
  // The method check comes before locking the Admin, so a wrong method gets 405 even while the
  // Admin is stopping.
  server_.handle(path,
                 [weak = weak_from_this(), page = std::move(page)](
                     net::HttpRequest req) -> asio::awaitable<net::ServerResponse> {
                   if (req.method != "GET") {
                     // The Allow header names GET as the only method accepted.
                     net::ServerResponse r{405, {{"Allow", "GET"}}, "405 method not allowed\n", {}};
                     co_return r;
                   }
                   // The strong reference is held across the page's co_await, so the Admin
                   // outlives the page's coroutine; once the Admin is gone, every page answers
                   // 503.
                   auto self = weak.lock();
                   if (!self) co_return net::ServerResponse{503, {}, "stopping\n", {}};
                   co_return co_await page(*self);
                 });
}

// A new immutable list replaces the old one in a single store; a page still holding the old
// pointer keeps using it until it finishes.
void Admin::setAccounts(std::vector<AccountView> accounts) {
  accounts_.store(std::make_shared<const std::vector<AccountView>>(std::move(accounts)));
}

std::shared_ptr<const std::vector<AccountView>> Admin::accounts() const {
  return accounts_.load();
}

// Only order and account envelopes are kept; all others are ignored. The callable captures the
// queue and the counter, not this. When try_put fails because the queue is full, the envelope is
// dropped and counted instead of waiting.
std::function<void(hub::Envelope&&)> Admin::recorder() {
  return [queue = recordQueue_, dropped = recordDropped_](hub::Envelope&& env) mutable {
    if (env.type != "order" && env.type != "account") return;
    if (!queue.try_put(std::move(env))) dropped->add();
  };
}

// take waits for an envelope or the stop signal; an empty result means stop, which ends the task.
asio::awaitable<void> Admin::runRecorder(util::Context stop) {
  for (;;) {
    auto env = co_await recordQueue_.take(stop);
    if (!env) co_return;
    trail_.record(*env);
  }
}

// The hub link, the exchange stream and every market's book are checked, and each failure becomes
// one entry. An empty exchange status is reported as "not started".
std::vector<NotReady> Admin::readiness() const {
  std::vector<NotReady> out;
  if (!sources_.hub->state().connected) out.push_back({"hub", "hub link not connected"});
  if (auto [status, since] = sources_.stream->status(); status != "connected") {
    out.push_back(
        {"exchange", fmt::format("exchange stream {}", status.empty() ? "not started" : status)});
  }
  // With kBookFreshness at 10 s, a book last updated 12.3 s ago is reported as "last frame 12.3 s
  // ago". A book with no frame at all also counts as not ready.
  const double limit = std::chrono::duration<double>(kBookFreshness).count();
  for (const auto& m : sources_.markets) {
    auto age = bookAge(*m.bookStats);
    if (!age) {
      out.push_back({"book", fmt::format("book {}: no frame yet", m.symbol)});
    } else if (*age > limit) {
      out.push_back({"book", fmt::format("book {}: last frame {:.1f} s ago", m.symbol, *age)});
    }
  }
  return out;
}

namespace {

// The list holds the four hub-link queues, then up to three queues per account (only those whose
// optional is set), then the admin's own record queue. The hub's order queue has no drop count.
std::vector<QueueFigures> queueFigures(const Sources& src, const std::vector<AccountView>& accounts,
                                       const util::Channel<hub::Envelope>& records,
                                       uint64_t recordsDropped) {
  hub::Link& link = *src.hub;
  std::vector<QueueFigures> out;
  out.push_back({"hub_orders", "", link.send.size(), link.send.capacity(), std::nullopt});
  out.push_back({"hub_refusals", "", link.refusals.size(), link.refusals.capacity(),
                 link.stats().refusalsDropped.value()});
  out.push_back({"hub_market", "", link.marketLane.queue().size(),
                 link.marketLane.queue().capacity(), link.marketLane.dropped()});
  out.push_back({"hub_changes", "", link.changesCh.size(), link.changesCh.capacity(),
                 link.stats().changesDropped.value()});
  for (const auto& a : accounts) {
    if (a.intake) {
      out.push_back({"orders", a.name, a.intake->size(), a.intake->capacity(),
                     link.orderQueueDrops(a.accountID)});
    }
    // Drop counts come from the stream client by account index, even for an account whose queues
    // are not shown.
    auto drops = src.stream->accountDrops(a.accountIndex);
    if (a.accountAll) {
      out.push_back({"account_all", a.name, a.accountAll->size(), a.accountAll->capacity(),
                     drops.accountAll});
    }
    if (a.userStats) {
      out.push_back(
          {"user_stats", a.name, a.userStats->size(), a.userStats->capacity(), drops.userStats});
    }
  }
  out.push_back({"admin_records", "", records.size(), records.capacity(), recordsDropped});
  return out;
}

}  // namespace

// The account list is loaded once, so every family lists the same accounts even if setAccounts
// runs mid-scrape. Each family header is written even when it has no samples.
std::string Admin::metricsText() const {
  const std::string& venue = sources_.cfg->venue;
  const auto accounts = this->accounts();
  Exposition x;

  // Links.
  const bool hubUp = sources_.hub->state().connected;
  // Only the status text is compared; its paired time is not used here.
  const bool streamUp = sources_.stream->status().first == "connected";
  x.family("lighter_link_up", "Whether the link is connected (1) or not (0).", Type::gauge);
  x.sample({{"venue", venue}, {"link", "hub"}}, hubUp ? 1.0 : 0.0);
  x.sample({{"venue", venue}, {"link", "exchange"}}, streamUp ? 1.0 : 0.0);
  x.family("lighter_link_reconnects_total", "Connection attempts after the first.", Type::counter);
  x.sample({{"venue", venue}, {"link", "hub"}}, sources_.hub->stats().reconnects.value());
  x.sample({{"venue", venue}, {"link", "exchange"}}, sources_.stream->reconnects().value());

  // Markets.
  auto perMarket = [&](std::string_view name, std::string_view help, Type type, auto value) {
    x.family(name, help, type);
    for (const auto& m : sources_.markets)
      x.sample({{"venue", venue}, {"market", m.symbol}}, value(m));
  };
  perMarket("lighter_book_frames_total", "Order book frames applied.", Type::counter,
            [](const MarketView& m) { return m.bookStats->frames.value(); });
  perMarket("lighter_book_nonce_gaps_total", "Book deltas that broke the nonce chain.",
            Type::counter, [](const MarketView& m) { return m.bookStats->gaps.value(); });
  perMarket("lighter_book_resyncs_total",
            "Fresh book snapshots asked for after a nonce gap or a refused book.", Type::counter,
            [](const MarketView& m) { return m.bookStats->resyncs.value(); });
  // Reporting +Inf before the first frame makes an age threshold alert fire for a book that never
  // started.
  perMarket("lighter_book_last_frame_age_seconds",
            "Seconds since the last applied book frame (+Inf before the first).", Type::gauge,
            [](const MarketView& m) {
              return bookAge(*m.bookStats).value_or(std::numeric_limits<double>::infinity());
            });
  perMarket("lighter_snapshots_published_total", "Book snapshots queued for the hub.",
            Type::counter, [](const MarketView& m) { return m.published->snapshots.value(); });
  perMarket("lighter_tickers_published_total", "Tickers queued for the hub.", Type::counter,
            [](const MarketView& m) { return m.published->tickers.value(); });
  perMarket("lighter_market_data_dropped_total",
            "Snapshots and tickers dropped because the hub's market lane was full.", Type::counter,
            [](const MarketView& m) { return m.published->dropped.value(); });

  // Accounts.
  auto perAccount = [&](std::string_view name, std::string_view help, Type type, auto value) {
    x.family(name, help, type);
    for (const auto& a : *accounts) x.sample({{"venue", venue}, {"account", a.name}}, value(a));
  };
  perAccount("lighter_orders_received_total", "Order requests taken from the account's queue.",
             Type::counter,
             [](const AccountView& a) { return a.orders->stats()->received.value(); });
  perAccount("lighter_orders_placed_total", "Placements the exchange took.", Type::counter,
             [](const AccountView& a) { return a.orders->stats()->placed.value(); });
  x.family("lighter_orders_refused_total", "Order requests refused before signing, by reason.",
           Type::counter);
  // Every refusal reason gets a sample for each account, zeros included, so each series exists
  // from the first scrape.
  for (const auto& a : *accounts) {
    auto stats = a.orders->stats();
    for (size_t r = 0; r < orders::kRefusalReasons; ++r) {
      x.sample({{"venue", venue},
                {"account", a.name},
                {"reason", orders::refusalLabel(static_cast<orders::RefusalReason>(r))}},
               stats->refused[r].value());
    }
  }
  x.family("lighter_sendtx_rejected_total",
           "Transactions the exchange refused, by its code (http_NNN: refused with that HTTP "
           "status).",
           Type::counter);
  // Exchange codes and HTTP statuses share the code label; HTTP statuses carry an http_ prefix so
  // the two cannot collide.
  for (const auto& a : *accounts) {
    const auto& s = a.exchange->stats();
    for (const auto& e : s.rejectedByCode.entries()) {
      x.sample({{"venue", venue}, {"account", a.name}, {"code", std::to_string(e.code)}}, e.count);
    }
    for (const auto& e : s.rejectedByHttp.entries()) {
      x.sample({{"venue", venue}, {"account", a.name}, {"code", fmt::format("http_{}", e.code)}},
               e.count);
    }
    // Counts beyond what each table keeps are summed into one "other" sample, written only when
    // nonzero. For example, 2 from the code table and 1 from the HTTP table give other 3.
    if (uint64_t other = s.rejectedByCode.other() + s.rejectedByHttp.other(); other > 0) {
      x.sample({{"venue", venue}, {"account", a.name}, {"code", "other"}}, other);
    }
  }
  perAccount("lighter_sendtx_outcome_unknown_total",
             "Transactions whose outcome the exchange's answer did not tell (looked up after).",
             Type::counter,
             [](const AccountView& a) { return a.exchange->stats().outcomeUnknown.value(); });
  perAccount("lighter_cancels_total", "Cancels the exchange took.", Type::counter,
             [](const AccountView& a) { return a.orders->stats()->cancels.value(); });
  perAccount("lighter_modifies_total", "Reprices and resizes the exchange took.", Type::counter,
             [](const AccountView& a) { return a.orders->stats()->modifies.value(); });
  perAccount("lighter_fills_total", "Executions of the account's orders.", Type::counter,
             [](const AccountView& a) { return a.orders->stats()->fills.value(); });
  perAccount("lighter_fees_total", "Fees of the account's executions, in the quote currency.",
             Type::counter, [](const AccountView& a) { return a.orders->stats()->fees.value(); });
  perAccount(
      "lighter_nonce_lookups_total", "Transaction nonces asked of the exchange.", Type::counter,
      [](const AccountView& a) { return a.exchange->signer().stats().nonceLookups.value(); });
  perAccount("lighter_nonce_lookup_failures_total", "Nonce lookups that failed.", Type::counter,
             [](const AccountView& a) {
               return a.exchange->signer().stats().nonceLookupFailures.value();
             });
  x.family("lighter_order_path_seconds",
           "Time from the hub link reading a request to the exchange answering its transaction.",
           Type::histogram);
  // One histogram per account and transaction kind, labelled with the kind's action name.
  for (const auto& a : *accounts) {
    auto stats = a.orders->stats();
    for (size_t k = 0; k < orders::kTxKinds; ++k) {
      x.histogram({{"venue", venue},
                   {"account", a.name},
                   {"action", orders::txKindLabel(static_cast<orders::TxKind>(k))}},
                  stats->orderPath[k].snapshot());
    }
  }
  x.family("lighter_signing_seconds", "Time to sign one transaction.", Type::histogram);
  for (const auto& a : *accounts) {
    x.histogram({{"venue", venue}, {"account", a.name}},
                a.exchange->signer().stats().signing.snapshot());
  }

  // Queues.
  const auto queues = queueFigures(sources_, *accounts, recordQueue_, recordDropped_->value());
  auto perQueue = [&](std::string_view name, std::string_view help, Type type, auto value,
                      bool droppingOnly) {
    x.family(name, help, type);
    for (const auto& q : queues) {
      // droppingOnly skips queues without a drop count, which keeps the dereference in the dropped
      // family valid.
      if (droppingOnly && !q.dropped) continue;
      // Hub-link and admin queues have no account, so they get no account label.
      if (q.account.empty()) {
        x.sample({{"venue", venue}, {"queue", q.name}}, value(q));
      } else {
        x.sample({{"venue", venue}, {"account", q.account}, {"queue", q.name}}, value(q));
      }
    }
  };
  perQueue(
      "lighter_queue_depth", "Items waiting in the queue.", Type::gauge,
      [](const QueueFigures& q) { return static_cast<uint64_t>(q.depth); }, false);
  perQueue(
      "lighter_queue_capacity", "Items the queue holds at most.", Type::gauge,
      [](const QueueFigures& q) { return static_cast<uint64_t>(q.capacity); }, false);
  perQueue(
      "lighter_queue_dropped_total", "Items dropped because the queue was full.", Type::counter,
      [](const QueueFigures& q) { return *q.dropped; }, true);
  x.family("lighter_log_lines_dropped_total",
           "Log lines dropped because standard error did not keep up.", Type::counter);
  // Dropped log lines are counted process-wide, so this sample carries only the venue label.
  x.sample({{"venue", venue}}, util::logLinesDropped());
  return x.take();
}

// Live orders are copied first, awaiting each account's strand in turn; live[i] then belongs to
// accounts[i]. The trail is read after the copies, and the JSON is written without any further
// suspension.
asio::awaitable<std::string> Admin::statusJSON() const {
  const auto accounts = this->accounts();
  std::vector<std::vector<orders::ActiveOrder>> live;
  live.reserve(accounts->size());
  for (const auto& a : *accounts) live.push_back(co_await liveOrdersOf(a));
  const auto published = trail_.accounts();
  const auto events = trail_.events();

  util::json::Writer w;
  w.beginObject();
  w.field("name", sources_.cfg->name).field("venue", sources_.cfg->venue);
  w.field("now", hub::nowNanos());

  w.key("links").beginArray();
  const auto hub = sources_.hub->state();
  w.beginObject().field("name", "hub").field("state", hub.connected ? "connected" : "disconnected");
  w.field("since", hub.since).endObject();
  auto [status, since] = sources_.stream->status();
  // An empty stream status shows as "starting" here and as "not started" in readiness.
  w.beginObject().field("name", "exchange").field("state", status.empty() ? "starting" : status);
  w.field("since", since).endObject();
  w.endArray();

  w.key("markets").beginArray();
  for (const auto& m : sources_.markets) {
    auto [bid, ask] = m.book->bestBidAsk();
    w.beginObject().field("symbol", m.symbol).field("market_index", m.marketIndex);
    w.field("best_bid", bid).field("best_ask", ask);
    w.key("spread");
    // A spread is given only when both best prices are positive; otherwise it is null. For
    // example, bid 100 and ask 100.5 give 0.5.
    if (bid > 0 && ask > 0) {
      w.value(ask - bid);
    } else {
      w.null();
    }
    w.key("book_age_seconds");
    if (auto age = bookAge(*m.bookStats)) {
      w.value(*age);
    } else {
      w.null();
    }
    w.field("frames", m.bookStats->frames.value()).field("gaps", m.bookStats->gaps.value());
    w.field("resyncs", m.bookStats->resyncs.value());
    w.endObject();
  }
  w.endArray();

  w.key("accounts").beginArray();
  for (size_t i = 0; i < accounts->size(); ++i) {
    const AccountView& a = (*accounts)[i];
    w.beginObject().field("account", a.name).field("account_index", a.accountIndex);
    w.key("open_orders").beginArray();
    for (const auto& o : live[i]) {
      w.beginObject().field("order_id", o.orig.orderID).field("symbol", o.orig.symbol);
      w.field("side", o.orig.side).field("qty", o.orig.qty).field("filled_qty", o.filledQty);
      w.field("price", o.orig.price).field("cloid", o.cloid);
      // The page's status is derived from the fill: any filled quantity shows "partial", none
      // shows "open".
      w.field("status", o.filledQty > 0 ? "partial" : "open").endObject();
    }
    w.endArray();
    auto it = published.find(a.name);
    // The stored payload is inserted as raw JSON, not as a quoted string; an account with no
    // payload gets an empty view.
    w.fieldRaw("published", it == published.end() ? std::string_view{} : it->second);
    w.endObject();
  }
  w.endArray();

  w.key("events").beginArray();
  for (const auto& e : events) {
    w.beginObject().field("ts", e.ts).field("topic", e.topic).field("order_id", e.orderID);
    w.field("account_id", e.accountID).field("symbol", e.symbol).field("side", e.side);
    w.field("status", e.status).field("qty", e.qty).field("filled_qty", e.filledQty);
    w.field("price", e.price).field("action", e.action).field("message", e.message);
    w.endObject();
  }
  w.endArray();

  w.key("drops").beginArray();
  // Only queues with a drop count are listed, then every market's market-data drops, then dropped
  // log lines.
  for (const auto& q : queueFigures(sources_, *accounts, recordQueue_, recordDropped_->value())) {
    if (!q.dropped) continue;
    w.beginObject().field("queue", q.name).field("account", q.account);
    w.field("count", *q.dropped).endObject();
  }
  for (const auto& m : sources_.markets) {
    w.beginObject().field("queue", "market_data " + m.symbol).field("account", "");
    w.field("count", m.published->dropped.value()).endObject();
  }
  w.beginObject().field("queue", "log_lines").field("account", "");
  w.field("count", util::logLinesDropped()).endObject();
  w.endArray();

  w.endObject();
  co_return w.take();
}

}  // namespace admin
