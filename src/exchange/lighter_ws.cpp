#include "exchange/lighter_ws.h"

#include <algorithm>
#include <charconv>
#include <cstring>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "exchange/book_frame.h"
#include "net/link.h"
#include "net/websocket.h"
#include "util/format.h"
#include "util/log.h"
#include "util/task.h"

namespace exchange {

namespace asio = boost::asio;

namespace {

// Scratch room and the heap's free memory are given back after a refused book, once frames are
// back below this size.
constexpr size_t kKeptFrameRoom = size_t{1} << 20;

// {"channel":...,"type":"subscribe"}: keys in alphabetical order; `auth` only on private
// channels.
struct ChannelFrame {
  std::string channel;
  std::string type;
  std::string auth;
};
constexpr auto jsonRecord(const ChannelFrame*) {
  using namespace util::json;
  return record("channel frame", field("auth", &ChannelFrame::auth, omitEmpty),
                field("channel", &ChannelFrame::channel), field("type", &ChannelFrame::type));
}

// The exchange names the refused channel at the end of an error's text ("invalid auth: expired
// token: account_all_orders:5").
constexpr std::string_view kOrdersChannel = "account_all_orders:";
// Not a refusal: the channel is already in place on this socket.
constexpr int64_t kAlreadySubscribed = 30003;

struct PongFrame {
  std::string type = "pong";
};
constexpr auto jsonRecord(const PongFrame*) {
  using namespace util::json;
  return record("pong", field("type", &PongFrame::type));
}

// What the reader needs of a message before it knows what the message is, read by the rules of
// the StreamMessage record (a known key of the wrong type fails the message) without copying: the
// texts point into the parsed message, the payloads are its elements.
struct StreamHeader {
  std::string_view type;
  std::string_view channel;
  std::optional<StreamError> error;
  std::optional<util::json::Element> orderBook;
  std::optional<util::json::Element> marketStats;
};

bool readText(util::json::Element v, std::string_view& out) {
  if (v.is_null()) return true;  // leaves it as it is
  return !v.get_string().get(out);
}

bool readHeader(util::json::Element root, StreamHeader& h) {
  simdjson::dom::object obj;
  if (root.get_object().get(obj)) return false;
  for (auto [k, v] : obj) {
    bool ok = true;
    if (k == "type") {
      ok = readText(v, h.type);
    } else if (k == "channel") {
      ok = readText(v, h.channel);
    } else if (k == "order_book") {
      h.orderBook = v;
    } else if (k == "market_stats") {
      h.marketStats = v;
    } else if (k == "error") {
      if (v.is_null()) {
        h.error.reset();
      } else {
        StreamError e = h.error.value_or(StreamError{});
        ok = static_cast<bool>(util::json::decode(v, e));
        h.error = std::move(e);
      }
    }
    if (!ok) return false;
  }
  return true;
}

int64_t unixNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

template <class Subs>
std::vector<int64_t> indexes(const Subs& subs) {
  std::vector<int64_t> out;
  out.reserve(subs.size());
  for (const auto& s : subs) {
    if constexpr (requires { s.accountIndex; }) {
      out.push_back(s.accountIndex);
    } else {
      out.push_back(s.marketIndex);
    }
  }
  return out;
}

}  // namespace

util::Result<int64_t> parseChannelID(std::string_view channel) {
  auto colon = channel.rfind(':');
  if (colon == std::string_view::npos) {
    return util::failf("no ':' in channel {}", util::quote(channel));
  }
  std::string_view text = channel.substr(colon + 1);
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  bool allDigits = !digits.empty() && std::all_of(digits.begin(), digits.end(),
                                                  [](char c) { return c >= '0' && c <= '9'; });
  if (!allDigits) return util::failf("parsing {}: invalid syntax", util::quote(text));
  // Parsed with its sign so that the most negative value fits (from_chars takes a '-', not a
  // '+').
  const char* from = negative ? text.data() : digits.data();
  const char* end = text.data() + text.size();
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(from, end, v);
  if (ec != std::errc() || ptr != end) {
    return util::failf("parsing {}: value out of range", util::quote(text));
  }
  return v;
}

// What a connection's reader asks its writer to send, without ever waiting on it. A pong is
// owed or not: pings that arrive while one is owed are answered by that one, so a flood of pings
// costs one frame. Control frames wait in order, each at most once (the full subscription, one
// fresh snapshot per market), so no more can wait than there are markets plus one, and nothing
// the exchange sends pushes one out. They go before the owed pong: pings arriving faster than
// pongs can be written never hold a subscription back.
class StreamClient::PendingWrites {
 public:
  explicit PendingWrites(size_t markets) : wake_(1) { control_.reserve(markets + 1); }

  void owePong() {
    {
      std::lock_guard lk(mu_);
      pongOwed_ = true;
    }
    (void)wake_.try_put(Wake{});
  }

  void push(Action a) {
    {
      std::lock_guard lk(mu_);
      if (std::find(control_.begin(), control_.end(), a) != control_.end()) return;
      control_.push_back(a);
    }
    (void)wake_.try_put(Wake{});
  }

  // The next write, oldest control frame first, then the owed pong; an error once ctx ends.
  asio::awaitable<util::Result<Action>> next(const util::Context& ctx) {
    for (;;) {
      if (auto a = tryNext()) co_return *a;
      auto woke = co_await wake_.take(ctx);
      if (!woke) co_return util::fail(std::move(woke.error()));
    }
  }

 private:
  struct Wake {};

  std::optional<Action> tryNext() {
    std::lock_guard lk(mu_);
    if (!control_.empty()) {
      Action a = control_.front();
      control_.erase(control_.begin());
      return a;
    }
    if (!pongOwed_) return std::nullopt;
    pongOwed_ = false;
    return Action{Action::pong};
  }

  std::mutex mu_;
  bool pongOwed_ = false;
  std::vector<Action> control_;
  // Signals coalesce: one pending wakes the writer, which then takes all there is.
  util::Channel<Wake> wake_;
};

StreamClient::StreamClient(const config::Config& cfg, StatusSink onStatus)
    : cfg_(cfg), onStatus_(std::move(onStatus)) {}

void StreamClient::subscribeOrderBook(int marketIndex, std::shared_ptr<LocalBook> book,
                                      ChangeSignal notify) {
  bookSubs_.push_back(BookSub{marketIndex, std::move(book), std::move(notify)});
}

void StreamClient::subscribeMarketStats(int marketIndex, std::shared_ptr<MarketStatsState> stats) {
  marketStatsSubs_.push_back(MarketStatsSub{marketIndex, std::move(stats)});
}

void StreamClient::subscribeAccount(int64_t accountIndex, RawMessageQueue ch) {
  accountSubs_.push_back(AccountSub{accountIndex, std::move(ch)});
}

void StreamClient::subscribeUserStats(int64_t accountIndex, RawMessageQueue ch) {
  statsSubs_.push_back(AccountSub{accountIndex, std::move(ch)});
}

void StreamClient::subscribeAccountOrders(int64_t accountIndex, RawMessageQueue ch,
                                          TokenSource makeToken) {
  ordersSubs_.push_back(AccountOrdersSub{accountIndex, std::move(ch), std::move(makeToken)});
}

// ---- Connection ----------------------------------------------------------------------------

asio::awaitable<void> StreamClient::run(util::Context ctx) {
  co_await publishStatus(ctx, "reconnecting");
  auto ex = co_await asio::this_coro::executor;
  util::spawn(
      ex,
      [](std::shared_ptr<StreamClient> self, util::Context ctx) -> asio::awaitable<void> {
        co_await self->runStatusRepublisher(ctx);
      }(shared_from_this(), ctx),
      "lighter_ws status");
  // Named, not built inside the co_await: g++ 12 destroys such argument temporaries twice.
  net::ReconnectPolicy policy{"lighter_ws", cfg_.reconnectBaseMs, cfg_.reconnectMaxMs,
                              &reconnects_};
  net::ConnectAttempt attempt = [this](util::Context c) { return connect(c); };
  net::AfterFailure afterFailure = [this](util::Context c) {
    return publishStatus(c, "reconnecting");
  };
  co_await net::reconnectLoop(ctx, std::move(policy), std::move(attempt), std::move(afterFailure));
}

asio::awaitable<util::Status> StreamClient::connect(util::Context ctx) {
  net::Headers noHeaders;
  auto dialed = co_await net::WebSocket::dial(ctx, cfg_.lighterWSURL, std::move(noHeaders));
  if (!dialed) co_return util::fail(util::Error::wrap("dial", dialed.error()));
  std::shared_ptr<net::WebSocket> ws = std::move(*dialed);

  auto pending = std::make_shared<PendingWrites>(bookSubs_.size());
  {
    std::lock_guard lk(writeMu_);
    conn_ = ws;
    pending_ = pending;
    writeFailure_.reset();
  }
  std::optional<util::Error> writeFailure;
  net::ConnectionTasks tasks;
  tasks.name = "lighter_ws";
  tasks.readIdle = timings.readIdle;
  // The buffer is the socket's and is reused: whatever outlives the call is copied out.
  tasks.onMessage = [this](std::string_view msg, bool) { handleMessage(msg); };
  tasks.helpers.emplace_back("lighter_ws keep-alive",
                             [self = shared_from_this(), ws](util::Context connCtx) {
                               return keepAlive(self, connCtx, ws);
                             });
  // A status the writer is still publishing must land before run() publishes the next one: the
  // connection ends only after its writer.
  tasks.writer = [self = shared_from_this(), ctx, ws, pending](util::Context connCtx) {
    return runActions(self, ctx, connCtx, ws, pending);
  };
  tasks.onReadEnd = [this, &writeFailure] {
    std::lock_guard lk(writeMu_);
    conn_.reset();
    pending_.reset();
    writeFailure = std::move(writeFailure_);
  };
  auto result = co_await net::runConnection(ctx, ws, std::move(tasks));
  if (!result && writeFailure && !ctx.done()) co_return util::fail(std::move(*writeFailure));
  co_return result;
}

asio::awaitable<void> StreamClient::keepAlive(std::shared_ptr<StreamClient> self,
                                              util::Context connCtx,
                                              std::shared_ptr<net::WebSocket> ws) {
  for (;;) {
    if (!co_await connCtx.sleep(self->timings.keepAlive)) co_return;
    auto sent = co_await ws->ping("", util::Clock::now() + self->timings.pingWrite);
    if (!sent) {
      ws->close();  // the read then fails and the loop reconnects
      co_return;
    }
  }
}

// The connection's writer for what the reader asked: runs each write in order, so the reader
// never waits on the socket or on the hub queue. A failed write drops the socket and is
// reported as the connection's error.
asio::awaitable<void> StreamClient::runActions(std::shared_ptr<StreamClient> self,
                                               util::Context ctx, util::Context connCtx,
                                               std::shared_ptr<net::WebSocket> ws,
                                               std::shared_ptr<PendingWrites> pending) {
  for (;;) {
    auto a = co_await pending->next(connCtx);
    if (!a) break;
    util::Status st;
    if (a->kind == Action::pong) {
      PongFrame pong;
      std::string json = util::json::encode(pong);
      st = co_await self->writeJSON(std::move(json));
      if (!st) st = util::fail(util::Error::wrap("pong", st.error()));
    } else if (a->kind == Action::resubscribe) {
      st = co_await self->resubscribeAll();
      if (!st) st = util::fail(util::Error::wrap("resubscribe", st.error()));
      if (st) co_await self->publishStatus(ctx, "connected");
    } else {
      st = co_await self->resnapshot(a->marketIndex);
      if (!st) st = util::fail(util::Error::wrap("resubscribe", st.error()));
    }
    if (!st) {
      {
        std::lock_guard lk(self->writeMu_);
        if (self->conn_ == ws) self->writeFailure_ = st.error();
      }
      ws->close();
      break;
    }
  }
}

void StreamClient::queueAction(Action a) {
  std::shared_ptr<PendingWrites> pending;
  {
    std::lock_guard lk(writeMu_);
    pending = pending_;
  }
  if (pending) pending->push(a);
}

void StreamClient::owePong() {
  std::shared_ptr<PendingWrites> pending;
  {
    std::lock_guard lk(writeMu_);
    pending = pending_;
  }
  if (pending) pending->owePong();
}

asio::awaitable<util::Status> StreamClient::writeJSON(std::string json) {
  std::shared_ptr<net::WebSocket> ws;
  {
    std::lock_guard lk(writeMu_);
    ws = conn_;
  }
  if (!ws) co_return util::fail("not connected");
  json.push_back('\n');
  co_return co_await ws->writeText(std::move(json));
}

asio::awaitable<util::Status> StreamClient::resubscribeAll() {
  // Books, accounts, account orders, account statistics, market statistics, each in
  // registration order.
  std::vector<ChannelFrame> frames;
  auto add = [&frames](std::string channel, std::string auth = {}) {
    frames.push_back(ChannelFrame{std::move(channel), "subscribe", std::move(auth)});
  };
  for (const auto& s : bookSubs_) add(fmt::format("order_book/{}", s.marketIndex));
  for (const auto& s : accountSubs_) add(fmt::format("account_all/{}", s.accountIndex));
  for (const auto& s : ordersSubs_) {
    // A token of its own for every connection: the last one may have expired meanwhile.
    util::Result<std::string> token = util::fail("no token source");
    if (s.makeToken) token = s.makeToken();
    if (!token) {
      // The rest of the stream is worth having without this account's orders; the next
      // connection tries again.
      util::logf("lighter_ws: account={} account_all_orders: auth token: {} — not subscribed",
                 s.accountIndex, token.error());
      continue;
    }
    add(fmt::format("account_all_orders/{}", s.accountIndex), std::move(*token));
  }
  for (const auto& s : statsSubs_) add(fmt::format("user_stats/{}", s.accountIndex));
  for (const auto& s : marketStatsSubs_) add(fmt::format("market_stats/{}", s.marketIndex));
  for (auto& f : frames) {
    std::string json = util::json::encode(f);
    f.auth.clear();
    auto st = co_await writeJSON(std::move(json));
    // The error names the channel only: the frame carries a token.
    if (!st) co_return util::fail(util::Error::wrap(f.channel, st.error()));
  }
  co_return util::Status{};
}

// A second subscribe on the same socket is refused without a snapshot: the channel is left
// first.
asio::awaitable<util::Status> StreamClient::resnapshot(int marketIndex) {
  std::string channel = fmt::format("order_book/{}", marketIndex);
  for (const char* type : {"unsubscribe", "subscribe"}) {
    ChannelFrame f{channel, type, {}};
    std::string json = util::json::encode(f);
    auto st = co_await writeJSON(std::move(json));
    if (!st) co_return util::fail(util::Error::wrap(channel, st.error()));
  }
  co_return util::Status{};
}

// ---- Dispatch ------------------------------------------------------------------------------

void StreamClient::handleMessage(std::string_view message) {
  dispatchMessage(message);
  // An outsized frame's read buffer is gone by the next ordinary message.
  if (releaseDue_ && message.size() <= kKeptFrameRoom) releaseRoom();
}

void StreamClient::releaseRoom() {
  releaseDue_ = false;
  trimScratch(bookAsks_);
  trimScratch(bookBids_);
  releaseBookScratch();
#if defined(__GLIBC__)
  // The heap keeps what the refused book and its frames freed unless told to let go.
  malloc_trim(0);
#endif
}

void StreamClient::dispatchMessage(std::string_view message) {
  // Book frames, the most frequent and the largest, first try the one-pass reader; a message
  // that cannot be one is not offered to it.
  if (onePassBooks && message.find("order_book") != std::string_view::npos &&
      handleBookInOnePass(message)) {
    return;
  }
  auto root = util::json::parse(message);
  if (!root) return;
  StreamHeader h;
  if (!readHeader(*root, h)) return;
  if (h.error) {
    if (noteOrdersRefusal(*h.error)) return;
    util::logf("lighter_ws: server error: code={} message={}", h.error->code,
               util::quote(h.error->message));
    return;
  }
  std::string_view t = h.type;
  if (t == "subscribed/order_book" || t == "update/order_book") {
    dispatchBook(t == "subscribed/order_book", h.channel, h.orderBook);
  } else if (t == "subscribed/market_stats" || t == "update/market_stats") {
    dispatchMarketStats(h.channel, h.marketStats);
  } else if (t == "ping") {
    owePong();
  } else if (t == "connected") {
    util::logf("lighter_ws: connected — markets={} accounts={} stats={} marketStats={}",
               util::formatList(indexes(bookSubs_)), util::formatList(indexes(accountSubs_)),
               util::formatList(indexes(statsSubs_)), util::formatList(indexes(marketStatsSubs_)));
    queueAction(Action{Action::resubscribe});
  } else {
    bool all = t == "subscribed/account_all" || t == "update/account_all";
    bool stats = t == "subscribed/user_stats" || t == "update/user_stats";
    bool orders = t == "subscribed/account_all_orders" || t == "update/account_all_orders";
    if (!all && !stats && !orders) return;
    auto id = parseChannelID(h.channel);
    if (!id) return;
    // A full queue loses the message: a slow account must not hold up the stream.
    if (orders) {
      for (auto& s : ordersSubs_) {
        if (s.accountIndex != *id) continue;
        if (!s.ch.try_put(std::string(message))) s.dropped->add();
        return;
      }
      return;
    }
    for (auto& s : all ? accountSubs_ : statsSubs_) {
      if (s.accountIndex != *id) continue;
      if (!s.ch.try_put(std::string(message))) s.dropped->add();
      return;
    }
  }
}

bool StreamClient::noteOrdersRefusal(const StreamError& e) {
  if (e.code == kAlreadySubscribed) return false;
  size_t at = e.message.rfind(kOrdersChannel);
  if (at == std::string::npos) return false;
  auto id = parseChannelID(std::string_view(e.message).substr(at));
  if (!id) return false;
  for (const auto& s : ordersSubs_) {
    if (s.accountIndex != *id) continue;
    util::logf(
        "lighter_ws: account={} account_all_orders refused: code={} message={} — subscribing "
        "again on the next connection",
        s.accountIndex, e.code, util::quote(e.message));
    return true;
  }
  return false;
}

void StreamClient::dispatchBook(bool isSnapshot, std::string_view channel,
                                std::optional<util::json::Element> payload) {
  auto id = parseChannelID(channel);
  if (!id) {
    util::logf("lighter_ws: bad book channel {}: {}", util::quote(channel), id.error());
    return;
  }
  if (!payload) {
    util::logf("lighter_ws: book parse: unexpected end of JSON input");
    return;
  }
  BookMessageView view;
  if (auto st = decodeBookView(*payload, view); !st) {
    util::logf("lighter_ws: book parse: {}", st.error());
    return;
  }
  view.isSnapshot = isSnapshot;
  applyBook(*id, view);
}

bool StreamClient::handleBookInOnePass(std::string_view message) {
  trimScratch(bookAsks_);
  trimScratch(bookBids_);
  BookFrame frame;
  if (!readBookFrame(message, frame, bookAsks_, bookBids_)) return false;
  auto id = parseChannelID(frame.channel);
  if (!id) return false;
  frame.book.isSnapshot = frame.type == "subscribed/order_book";
  applyBook(*id, frame.book);
  ++booksReadInOnePass_;
  return true;
}

void StreamClient::applyBook(int64_t marketIndex, const BookMessageView& view) {
  for (auto& s : bookSubs_) {
    if (s.marketIndex != marketIndex) continue;
    auto merged = mergeBook(*s.book, view);
    if (merged.kind == MergeResult::applied) {
      s.stats->frames.add();
      s.stats->lastFrameAt.store(std::chrono::steady_clock::now().time_since_epoch().count(),
                                 std::memory_order_relaxed);
    } else if (merged.kind == MergeResult::gap) {
      s.stats->gaps.add();
      s.stats->resyncs.add();
      util::logf("lighter_ws: book gap market={} begin_nonce={} previous nonce={} — resubscribing",
                 s.marketIndex, *view.beginNonce, merged.previousNonce);
      queueAction(Action{Action::resnapshot, s.marketIndex});
    } else if (merged.kind == MergeResult::tooDeep) {
      s.stats->resyncs.add();
      util::logf("lighter_ws: book too deep market={} {}={} limit={} — resubscribing",
                 s.marketIndex, merged.bids ? "bids" : "asks", merged.levels, kMaxBookLevels);
      queueAction(Action{Action::resnapshot, s.marketIndex});
      releaseDue_ = true;
    }
    // Signals coalesce: one pending is enough.
    (void)s.notify.try_put(BookChanged{});
    return;
  }
}

void StreamClient::dispatchMarketStats(std::string_view channel,
                                       std::optional<util::json::Element> payload) {
  auto id = parseChannelID(channel);
  if (!id) {
    util::logf("lighter_ws: bad market_stats channel {}: {}", util::quote(channel), id.error());
    return;
  }
  if (!payload) {
    util::logf("lighter_ws: market_stats parse: unexpected end of JSON input");
    return;
  }
  MarketStatsPayload p;
  if (auto st = util::json::decode(*payload, p); !st) {
    util::logf("lighter_ws: market_stats parse: {}", st.error());
    return;
  }
  MarketStatsState* stats = nullptr;
  for (auto& s : marketStatsSubs_) {
    if (s.marketIndex == *id) {
      stats = s.stats.get();
      break;
    }
  }
  applyMarketStats(p, stats);
}

std::shared_ptr<const BookStats> StreamClient::bookStats(int marketIndex) const {
  for (const auto& s : bookSubs_) {
    if (s.marketIndex == marketIndex) return s.stats;
  }
  return nullptr;
}

StreamClient::AccountDrops StreamClient::accountDrops(int64_t accountIndex) const {
  AccountDrops d;
  for (const auto& s : accountSubs_) {
    if (s.accountIndex == accountIndex) d.accountAll += s.dropped->value();
  }
  for (const auto& s : ordersSubs_) {
    if (s.accountIndex == accountIndex) d.accountAll += s.dropped->value();
  }
  for (const auto& s : statsSubs_) {
    if (s.accountIndex == accountIndex) d.userStats += s.dropped->value();
  }
  return d;
}

// ---- Venue status --------------------------------------------------------------------------

std::pair<std::string, int64_t> StreamClient::status() const {
  std::lock_guard lk(statusMu_);
  return {status_, statusSince_};
}

asio::awaitable<void> StreamClient::publishStatus(util::Context ctx, std::string s) {
  int64_t since;
  {
    std::lock_guard lk(statusMu_);
    if (status_ == s) co_return;
    status_ = s;
    statusSince_ = unixNanos();
    since = statusSince_;
  }
  co_await reportStatus(ctx, std::move(s), since);
}

asio::awaitable<void> StreamClient::republishStatus(util::Context ctx) {
  auto [s, since] = status();
  if (s.empty()) co_return;
  co_await reportStatus(ctx, std::move(s), since);
}

asio::awaitable<void> StreamClient::reportStatus(util::Context ctx, std::string s, int64_t since) {
  if (!onStatus_) co_return;
  // May wait for room on the way to the hub; the stop signal drops the report.
  VenueStatus status{std::move(s), since};
  co_await onStatus_(ctx, std::move(status));
}

asio::awaitable<void> StreamClient::runStatusRepublisher(util::Context ctx) {
  auto next = util::Clock::now() + timings.republish;
  for (;;) {
    if (!co_await ctx.sleep(next - util::Clock::now())) co_return;
    co_await republishStatus(ctx);
    next += timings.republish;
    // Ticks missed while the hub queue was full are not made up.
    while (next <= util::Clock::now()) next += timings.republish;
  }
}

}  // namespace exchange
