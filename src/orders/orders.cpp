/*
 * Carries out the hub's order envelopes for one account: classifyTopic picks a command from the
 * topic, and handle passes it to placeNew, cancel or amend, or spawns syncOrder. Each exchange
 * path checks the request, publishes a relaying event, calls the exchange under requestTimeout_,
 * records the path time, then publishes an update or an exception. An outcome_unknown result goes
 * to resolvePlacement or resolveCancel on a task spawned on the same strand, which holds the
 * manager through shared_from_this. Live orders sit in state_->live, keyed by cloid and found by
 * order id, and are read again after awaits.
 */
#include "orders/orders.h"

#include <chrono>

#include <boost/asio/this_coro.hpp>

#include "orders/scale.h"
#include "util/format.h"
#include "util/log.h"
#include "util/task.h"

namespace orders {

namespace {

int64_t unixMillis() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// The counter starts at the process start time in milliseconds, and nextCLOID returns the value
// after the increment: started at T, the first index is T + 1, the next T + 2.
std::atomic<int64_t> cloidCounter{unixMillis()};

// Echoed as the message of a command's exception when commandTarget or amend cannot find the
// order.
constexpr std::string_view kNotTracked = "order not tracked — may have filled or service restarted";
constexpr std::string_view kActiveNotFound = "active order not found — may have filled";

}  // namespace

// No switch here has a default: the last enumerator falls through to the return below, which also
// answers any value outside the enum. The same holds for txKindLabel and actionOf.
std::string_view refusalLabel(RefusalReason r) {
  switch (r) {
    case RefusalReason::side:
      return "side";
    case RefusalReason::duplicateOrderId:
      return "duplicate_order_id";
    case RefusalReason::reduceOnly:
      return "reduce_only";
    case RefusalReason::unknownSymbol:
      return "unknown_symbol";
    case RefusalReason::size:
      return "size";
    case RefusalReason::price:
      return "price";
    case RefusalReason::marketPrice:
      break;
  }
  return "market_price";
}

std::string_view txKindLabel(TxKind k) {
  switch (k) {
    case TxKind::cancel:
      return "cancel";
    case TxKind::modify:
      return "modify";
    case TxKind::place:
      break;
  }
  return "place";
}

std::string_view actionOf(Command c) {
  switch (c) {
    case Command::cancel:
      return "cancel";
    case Command::expiry:
      return "expiry";
    case Command::reprice:
      return "reprice";
    case Command::resize:
      return "resize";
    case Command::sync:
      return "sync";
    case Command::place:
      break;
  }
  return "place";
}

// fetch_add alone makes each returned index distinct, so relaxed ordering is enough.
int64_t nextCLOID() {
  return cloidCounter.fetch_add(1, std::memory_order_relaxed) + 1;
}

// .sync is checked before the expiry prefix, and that prefix before the other suffixes:
// "order.a.cancel" gives cancel on "order.a", "expiry.a" gives expiry on "order.a",
// "expiry.a.sync" gives sync on "expiry.a", and a topic matching nothing is a place on the whole
// topic.
Classified classifyTopic(std::string_view topic) {
  auto without = [&](std::string_view suffix) {
    // Only called after ends_with matched, so the subtraction cannot wrap.
    return std::string(topic.substr(0, topic.size() - suffix.size()));
  };
  if (topic.ends_with(".sync")) return {Command::sync, without(".sync")};
  if (topic.starts_with("expiry.")) {
    // 7 is the length of "expiry.", whose remainder is put under "order.".
    return {Command::expiry, "order." + std::string(topic.substr(7))};
  }
  if (topic.ends_with(".cancel")) return {Command::cancel, without(".cancel")};
  if (topic.ends_with(".reprice")) return {Command::reprice, without(".reprice")};
  if (topic.ends_with(".resize")) return {Command::resize, without(".resize")};
  return {Command::place, std::string(topic)};
}

std::optional<hub::Envelope> refusalFor(std::string_view source, const hub::Envelope& request,
                                        std::string_view why, std::string_view accountID) {
  // Only this much of a refused request's text is echoed back: the refusal must stay small
  // whatever the request carried.
  constexpr size_t kEchoLimit = 256;
  const Classified c = classifyTopic(request.topic);
  hub::OrderPayload p;
  // A payload over the limit is not decoded at all and goes to the field-by-field fallback below.
  auto decoded = request.payload.size() <= hub::kMaxOrderPayloadBytes
                     ? hub::decodeOrderPayload(request.payload)
                     : util::Result<hub::OrderPayload>(util::fail("too large"));
  if (decoded) {
    p = std::move(*decoded);
    // The meta is dropped so that nothing unbounded from the request is echoed.
    p.meta.clear();
  } else {
    p.orderID = hub::peekText(request.payload, "order_id");
    p.accountID = hub::peekText(request.payload, "account_id");
    p.symbol = hub::peekText(request.payload, "symbol");
    p.side = hub::peekText(request.payload, "side");
    p.status = hub::peekText(request.payload, "status");
  }
  // A place envelope whose status is not new is an order's own event, not a request, and gets no
  // answer.
  if (c.command == Command::place && p.status != hub::kStatusNew) return std::nullopt;
  // An order id that is empty or over the limit yields no refusal; it is never shortened.
  if (p.orderID.empty() || p.orderID.size() > kEchoLimit) return std::nullopt;
  // Other oversized fields are emptied, not shortened; an emptied account id is then refilled from
  // accountID.
  for (std::string* text : {&p.accountID, &p.symbol, &p.side, &p.feeAsset}) {
    if (text->size() > kEchoLimit) text->clear();
  }
  if (p.accountID.empty()) p.accountID = accountID;
  return hub::buildException(
      source, c.baseTopic, p,
      {{"action", hub::metaText(actionOf(c.command))}, {"message", hub::metaText(why)}});
}

std::string checkReduceOnly(const hub::OrderPayload& p,
                            const std::map<std::string, double>& positions) {
  // A non-reduce-only order and a symbol absent from positions both pass. With a position of -2, a
  // sell is refused and a buy passes whatever its size, since only the sign is compared.
  if (!p.reduceOnly) return "";
  auto it = positions.find(p.symbol);
  if (it == positions.end()) return "";
  const double* pos = &it->second;
  if (*pos == 0)
    return fmt::format("reduce_only rejected: no open position on {} to reduce", p.symbol);
  if (p.side == "sell" && *pos < 0) {
    return fmt::format(
        "reduce_only rejected: position on {} is already short, a sell would increase it",
        p.symbol);
  }
  if (p.side == "buy" && *pos > 0) {
    return fmt::format(
        "reduce_only rejected: position on {} is already long, a buy would increase it", p.symbol);
  }
  return "";
}

OrderManager::OrderManager(const config::Config& cfg, int64_t accountIndex, std::string accountId,
                           std::shared_ptr<exchange::RestClient> exchange, hub::EnvelopeQueue send,
                           BooksTable books, std::shared_ptr<AccountState> state)
    : cfg_(cfg),
      accountIndex_(accountIndex),
      accountId_(std::move(accountId)),
      exchange_(std::move(exchange)),
      send_(std::move(send)),
      books_(std::move(books)),
      state_(std::move(state)),
      requestTimeout_(config::exchangeRequestTimeout(cfg)) {}

// Each request is awaited to its end before the next is taken, so one account's requests are
// handled in order; only syncs and unknown outcomes move to tasks of their own.
asio::awaitable<void> OrderManager::run(util::Context ctx, hub::OrderRequestQueue orders) {
  for (;;) {
    auto request = co_await orders.take(ctx);
    if (!request) co_return;
    co_await handle(ctx, std::move(*request));
  }
}

asio::awaitable<void> OrderManager::handle(const util::Context& ctx, hub::OrderRequest request) {
  const hub::Envelope& env = request.envelope;
  hub::OrderPayload& p = request.payload;
  // A request without an account id takes the manager's own, and the events and refusals built
  // from p carry it.
  if (p.accountID.empty()) p.accountID = accountId_;

  Classified c = classifyTopic(env.topic);
  switch (c.command) {
    case Command::sync: {
      // Resolution waits on the exchange; the intake goes on with the next envelope. The sync
      // runs on the account's strand like the intake, so both see one set of live orders.
      auto strand = co_await asio::this_coro::executor;
      util::spawnOn(
          strand,
          [](std::shared_ptr<OrderManager> self, util::Context ctx, std::string topic,
             hub::OrderPayload p) -> asio::awaitable<void> {
            co_await self->syncOrder(ctx, std::move(topic), std::move(p));
          }(shared_from_this(), ctx, c.baseTopic, p),
          "sync order");
      co_return;
    }
    case Command::cancel:
    case Command::expiry:
      co_await cancel(ctx, c, p, env.readAt);
      co_return;
    case Command::reprice:
    case Command::resize:
      co_await amend(ctx, c, p, env.readAt);
      co_return;
    case Command::place:
      // A place envelope whose status is not new is dropped silently, before it is counted as
      // received.
      if (p.status != hub::kStatusNew) co_return;
      stats_->received.add();
      co_await placeNew(ctx, c.baseTopic, p, env.readAt);
      co_return;
  }
}

util::Result<uint32_t> OrderManager::marketOrderPrice(const config::MarketConfig& market,
                                                      bool isAsk) const {
  auto it = books_.find(market.marketIndex);
  if (it == books_.end() || !it->second) {
    return util::failf("no book for market {}", market.marketIndex);
  }
  auto [bid, ask] = it->second->bestBidAsk();
  // A slippage of zero or below falls back to 0.005: with bid 100 and ask 101, a sell is priced at
  // 99.5 and a buy at 101.505, the worst price the order accepts.
  double slippage = cfg_.marketOrderSlippage > 0 ? cfg_.marketOrderSlippage : 0.005;
  double ref = isAsk ? bid * (1 - slippage) : ask * (1 + slippage);
  // The negated test fails a zero reference and also a NaN one.
  if (!(ref > 0)) {
    return util::failf("no liquidity in book for market order (bid={} ask={})", util::formatG(bid),
                       util::formatG(ask));
  }
  int64_t scaled = scalePrice(ref, market.priceScale);
  if (auto bad = checkScaledPrice(ref, market.priceScale, scaled)) return util::fail(*bad);
  // A valid price that scales to 0 is sent as 1, the smallest nonzero scaled price.
  return scaled == 0 ? uint32_t{1} : static_cast<uint32_t>(scaled);
}

asio::awaitable<void> OrderManager::publish(const util::Context& ctx, hub::Envelope env) {
  co_await hub::sendOrderEnv(ctx, send_, std::move(env));
}

asio::awaitable<void> OrderManager::exception(const util::Context& ctx, std::string_view baseTopic,
                                              const hub::OrderPayload& p, hub::Meta meta) {
  auto env = hub::buildException(cfg_.name, baseTopic, p, meta);
  co_await publish(ctx, std::move(env));
}

void OrderManager::observePath(const util::Context& ctx, TxKind kind,
                               util::Clock::time_point readAt) {
  // A default time point marks a request that the hub link did not stamp.
  if (readAt == util::Clock::time_point{} || ctx.done()) return;
  // One histogram per transaction kind, indexed by TxKind; the sample is in seconds.
  stats_->orderPath[static_cast<size_t>(kind)].observe(
      std::chrono::duration<double>(util::Clock::now() - readAt).count());
}

asio::awaitable<void> OrderManager::placeNew(const util::Context& ctx, const std::string& topic,
                                             const hub::OrderPayload& p,
                                             util::Clock::time_point readAt) {
  // refuse publishes the exception only; refuseUnsigned also counts the reason, and serves the
  // refusals made before anything is signed or sent.
  auto refuse = [&](std::string message) {
    return exception(ctx, topic, p,
                     {{"action", hub::metaText("place")}, {"message", hub::metaText(message)}});
  };
  auto refuseUnsigned = [&](RefusalReason reason, std::string message) {
    stats_->refuse(reason);
    return refuse(std::move(message));
  };
  // Anything but the two words would be signed as a buy: a sell typed "SELL" must not go out
  // as its opposite.
  if (p.side != "buy" && p.side != "sell") {
    co_await refuseUnsigned(
        RefusalReason::side,
        fmt::format("invalid side {}: want \"buy\" or \"sell\"", util::quote(p.side)));
    co_return;
  }
  // A second order under a live id would take the id over and leave the first beyond reach of
  // every later command.
  if (state_->live.cloidOf(p.orderID)) {
    co_await refuseUnsigned(RefusalReason::duplicateOrderId,
                            fmt::format("order_id {} is already live", util::quote(p.orderID)));
    co_return;
  }
  if (auto why = checkReduceOnly(p, state_->positions); !why.empty()) {
    co_await refuseUnsigned(RefusalReason::reduceOnly, why);
    co_return;
  }
  auto market = config::marketBySymbol(cfg_, p.symbol);
  if (!market) {
    util::logf("lighter: {}", market.error());
    co_await refuseUnsigned(RefusalReason::unknownSymbol, market.error().message());
    co_return;
  }
  const config::MarketConfig& m = **market;
  const bool isAsk = p.isAsk();
  // The cloid is drawn before the size and price checks, so a refused order still uses up an
  // index.
  const int64_t cloid = nextCLOID();
  const int64_t baseAmount = scaleBase(p.qty, m.baseScale);
  if (auto bad = checkScaledQty(p.qty, m.baseScale, baseAmount, p.reduceOnly)) {
    co_await refuseUnsigned(RefusalReason::size, *bad);
    co_return;
  }
  // A price of zero or below makes a market order, priced from the book instead of the request.
  const bool isMarket = p.price <= 0;
  uint32_t price = 0;
  if (isMarket) {
    auto worst = marketOrderPrice(m, isAsk);
    if (!worst) {
      co_await refuseUnsigned(RefusalReason::marketPrice, worst.error().message());
      co_return;
    }
    price = *worst;
  } else {
    int64_t scaled = scalePrice(p.price, m.priceScale);
    if (auto bad = checkScaledPrice(p.price, m.priceScale, scaled)) {
      co_await refuseUnsigned(RefusalReason::price, *bad);
      co_return;
    }
    price = static_cast<uint32_t>(scaled);
  }

  util::logf(
      "lighter: place order={} symbol={} side={} qty={} price={} baseAmount={} scaledPrice={} "
      "market={} cloid={}",
      p.orderID, p.symbol, p.side, util::formatG(p.qty), util::formatG(p.price), baseAmount, price,
      isMarket, cloid);
  // Registered before submitting, so that fills the stream reports during the call find it.
  state_->live.track(ActiveOrder{topic, p, cloid, isMarket, 0, {}});
  auto relaying = hub::buildRelaying(
      cfg_.name, topic, p, {{"action", hub::metaText("place")}, {"cloid", hub::metaInt(cloid)}});
  co_await publish(ctx, std::move(relaying));

  // g++ 12 mishandles co_await inside a conditional expression, so the two calls stay apart.
  util::Result<std::string> placed;
  auto limited = ctx.withTimeout(requestTimeout_);
  if (isMarket) {
    placed = co_await exchange_->placeMarketOrder(limited, m.marketIndex, cloid, baseAmount, price,
                                                  isAsk, p.reduceOnly);
  } else {
    placed = co_await exchange_->placeOrder(limited, m.marketIndex, cloid, baseAmount, price, isAsk,
                                            p.reduceOnly, p.postOnly);
  }
  limited.cancel();
  observePath(ctx, TxKind::place, readAt);
  // When the service is stopping, an unknown outcome takes the failure path below instead: the
  // order is untracked and refused.
  if (!placed && placed.error().is(util::ErrorCode::outcome_unknown) && !ctx.done()) {
    // The exchange may have taken it: the order stays registered, so commands still reach it,
    // and its fate is read back by its cloid on a task of its own while the intake goes on.
    util::logf("lighter: place order {}: {} — outcome unknown, looking up cloid={}", p.orderID,
               placed.error(), cloid);
    auto strand = co_await asio::this_coro::executor;
    util::spawnOn(
        strand,
        [](std::shared_ptr<OrderManager> self, util::Context ctx, std::string topic,
           hub::OrderPayload p, int64_t cloid, int16_t marketIndex,
           util::Error cause) -> asio::awaitable<void> {
          co_await self->resolvePlacement(ctx, topic, p, cloid, marketIndex, cause);
        }(shared_from_this(), ctx, topic, p, cloid, m.marketIndex, placed.error()),
        "resolve placement");
    co_return;
  }
  if (!placed) {
    // The registration made before submitting is undone, so later stream events and commands for
    // this cloid no longer find it.
    state_->live.untrack(cloid);
    util::logf("lighter: place order {}: {}", p.orderID, placed.error());
    co_await refuse(placed.error().message());
    co_return;
  }
  stats_->placed.add();
  util::logf("lighter: placed order={} cloid={} tx={} market={}", p.orderID, cloid, *placed,
             isMarket);
  if (isMarket) co_return;  // its fills tell the rest
  // The open event carries the full quantity, price 0 and the cloid in its meta.
  auto opened = hub::buildUpdate(cfg_.name, topic, p, hub::kStatusOpen, p.qty, 0,
                                 hub::Meta{{"cloid", hub::metaInt(cloid)}});
  co_await publish(ctx, std::move(opened));
}

asio::awaitable<void> OrderManager::refuseCommand(const util::Context& ctx, const Classified& c,
                                                  const hub::OrderPayload& p,
                                                  std::string_view message,
                                                  std::optional<int64_t> cloid) {
  hub::Meta meta{{"action", hub::metaText(actionOf(c.command))},
                 {"message", hub::metaText(message)}};
  // The cloid is added only once known; refusals from commandTarget go out without it.
  if (cloid) meta.emplace("cloid", hub::metaInt(*cloid));
  co_await exception(ctx, c.baseTopic, p, std::move(meta));
}

asio::awaitable<std::optional<OrderManager::CommandTarget>> OrderManager::commandTarget(
    const util::Context& ctx, const Classified& c, const hub::OrderPayload& cmd) {
  const auto cloid = state_->live.cloidOf(cmd.orderID);
  if (!cloid) {
    util::logf("lighter: {} for unknown order {}", actionOf(c.command), cmd.orderID);
    co_await refuseCommand(ctx, c, cmd, kNotTracked);
    co_return std::nullopt;
  }
  // The market comes from the command's symbol, not from the live order's.
  auto market = config::marketBySymbol(cfg_, cmd.symbol);
  if (!market) {
    co_await refuseCommand(ctx, c, cmd, market.error().message());
    co_return std::nullopt;
  }
  co_return CommandTarget{*cloid, *market};
}

asio::awaitable<void> OrderManager::cancel(const util::Context& ctx, const Classified& c,
                                           const hub::OrderPayload& cmd,
                                           util::Clock::time_point readAt) {
  const std::string action(actionOf(c.command));
  // An expiry is recorded as requested by ttl, every other cancel as by user.
  const std::string requestedBy = c.command == Command::expiry ? "ttl" : "user";
  const std::string& topic = c.baseTopic;
  auto target = co_await commandTarget(ctx, c, cmd);
  if (!target) co_return;
  const int64_t cloid = target->cloid;
  // The relaying event carries the live record's payload, not the command's.
  if (const ActiveOrder* live = state_->live.find(cloid)) {
    auto relaying = hub::buildRelaying(cfg_.name, topic, live->orig,
                                       {{"action", hub::metaText(action)},
                                        {"cloid", hub::metaInt(cloid)},
                                        {"requested_by", hub::metaText(requestedBy)}});
    co_await publish(ctx, std::move(relaying));
  }
  auto limited = ctx.withTimeout(requestTimeout_);
  auto done = co_await exchange_->cancelOrder(limited, target->market->marketIndex, cloid);
  limited.cancel();
  observePath(ctx, TxKind::cancel, readAt);
  if (!done && done.error().is(util::ErrorCode::outcome_unknown) && !ctx.done()) {
    util::logf("lighter: {} order {} (cloid={}): {} — outcome unknown, looking it up", action,
               cmd.orderID, cloid, done.error());
    auto strand = co_await asio::this_coro::executor;
    util::spawnOn(
        strand,
        [](std::shared_ptr<OrderManager> self, util::Context ctx, Classified c,
           hub::OrderPayload cmd, int64_t cloid, int16_t marketIndex,
           util::Error cause) -> asio::awaitable<void> {
          co_await self->resolveCancel(ctx, c, cmd, cloid, marketIndex, cause);
        }(shared_from_this(), ctx, c, cmd, cloid, target->market->marketIndex, done.error()),
        "resolve cancel");
    co_return;
  }
  // Other tasks of the account ran during the call: what is live is read afresh.
  if (!done) {
    util::logf("lighter: {} order {} (cloid={}): {}", action, cmd.orderID, cloid, done.error());
    // If the order ended during the call, the failure is only logged and no exception is
    // published.
    if (const ActiveOrder* live = state_->live.find(cloid)) {
      co_await refuseCommand(ctx, c, live->orig, done.error().message(), cloid);
    }
    co_return;
  }
  stats_->cancels.add();
  util::logf("lighter: {} sent order={} cloid={}", action, cmd.orderID, cloid);
  // Success ends the order here; if the stream's listener untracked it first, its own event
  // already went out and none is added.
  auto ended = state_->live.untrack(cloid);
  if (!ended) co_return;  // the fill listener ended it first
  // Unlike a cancel seen on the stream, which reports the remaining amount, this one reports the
  // original quantity.
  auto cancelled =
      hub::buildUpdate(cfg_.name, topic, ended->orig, hub::kStatusCancelled, ended->orig.qty, 0);
  co_await publish(ctx, std::move(cancelled));
}

asio::awaitable<void> OrderManager::amend(const util::Context& ctx, const Classified& c,
                                          const hub::OrderPayload& cmd,
                                          util::Clock::time_point readAt) {
  const bool reprice = c.command == Command::reprice;
  const std::string action(actionOf(c.command));
  const std::string& topic = c.baseTopic;
  auto refuse = [&](const hub::OrderPayload& p, std::string_view message) {
    return refuseCommand(ctx, c, p, message);
  };
  auto target = co_await commandTarget(ctx, c, cmd);
  if (!target) co_return;
  const int64_t cloid = target->cloid;
  const config::MarketConfig& m = *target->market;
  const ActiveOrder* live = state_->live.find(cloid);
  if (!live) {
    co_await refuse(cmd, kActiveNotFound);
    co_return;
  }
  // A copy: the record may be replaced or ended while the exchange call is out.
  const hub::OrderPayload before = live->orig;
  double value = 0;
  // The meta key follows the command; a missing or unreadable value, or one not above zero (NaN
  // included), is refused with the live payload.
  if (!hub::metaGetNumber(cmd.meta, reprice ? "new_price" : "new_qty", value) || !(value > 0)) {
    co_await refuse(before, reprice ? "missing or invalid new_price in meta"
                                    : "missing or invalid new_qty in meta");
    co_return;
  }
  // Only one field changes: repricing an order for 3 at 100 to 105 sends 105 for 3.
  const double newPrice = reprice ? value : before.price;
  const double newQty = reprice ? before.qty : value;
  const int64_t scaledPrice = scalePrice(newPrice, m.priceScale);
  const int64_t baseAmount = scaleBase(newQty, m.baseScale);
  // Both checks come before the relaying event, so a refused amendment publishes nothing but its
  // exception.
  if (auto bad = checkScaledPrice(newPrice, m.priceScale, scaledPrice)) {
    co_await refuse(before, *bad);
    co_return;
  }
  if (auto bad = checkScaledQty(newQty, m.baseScale, baseAmount, before.reduceOnly)) {
    co_await refuse(before, *bad);
    co_return;
  }

  auto relaying =
      hub::buildRelaying(cfg_.name, topic, before,
                         {{"action", hub::metaText(action)}, {"cloid", hub::metaInt(cloid)}});
  co_await publish(ctx, std::move(relaying));
  auto limited = ctx.withTimeout(requestTimeout_);
  auto tx = co_await exchange_->amendOrder(limited, m.marketIndex, cloid,
                                           static_cast<uint32_t>(scaledPrice), baseAmount);
  limited.cancel();
  observePath(ctx, TxKind::modify, readAt);
  // Amendments have no outcome-unknown branch: every failure is answered with an exception
  // carrying the payload from before the call.
  if (!tx) {
    util::logf("lighter: {} order {} (cloid={}): {}", action, cmd.orderID, cloid, tx.error());
    co_await refuseCommand(ctx, c, before, tx.error().message(), cloid);
    co_return;
  }
  stats_->modifies.add();
  // The change lands on whatever record is live now (a sync may have entered a fresh one
  // meanwhile); if the order ended during the call, its last known form is reported.
  hub::OrderPayload now = before;
  if (ActiveOrder* current = state_->live.find(cloid)) {
    (reprice ? current->orig.price : current->orig.qty) = value;
    now = current->orig;
  } else {
    (reprice ? now.price : now.qty) = value;
  }
  if (reprice) {
    util::logf("lighter: repriced order={} cloid={} tx={} new_price={}", cmd.orderID, cloid, *tx,
               util::formatG(newPrice));
  } else {
    util::logf("lighter: resized order={} cloid={} tx={} new_qty={}", cmd.orderID, cloid, *tx,
               util::formatG(newQty));
  }
  // The open event reports the amended form, with the action and cloid in its meta.
  auto opened = hub::buildUpdate(
      cfg_.name, topic, now, hub::kStatusOpen, now.qty, 0,
      hub::Meta{{"action", hub::metaText(action)}, {"cloid", hub::metaInt(cloid)}});
  co_await publish(ctx, std::move(opened));
}

}  // namespace orders
