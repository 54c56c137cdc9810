/*
 * Turns one account's exchange feeds into published position and account snapshots. run() waits on
 * three queues (account messages, user stats, fee deltas), with each wait bounded by the nearer of
 * two timers, and hands each item or tick to one handler. The handlers share the position state,
 * the last reported positions and the set of open symbols, and write fee ledgers and signed sizes
 * into the shared AccountState. Each handler ends by publishing an account snapshot built from the
 * position state and the last stats.
 */
#include "orders/fill_listener.h"

#include "exchange/book.h"
#include "util/log.h"

namespace orders {

// Example: side short with size 2.5 gives -2.5, flat gives 0 whatever the size, and any other side
// keeps 2.5.
double signedQty(std::string_view side, double size) {
  if (side == positions::kSideFlat) return 0;
  if (side == positions::kSideShort) return -size;
  return size;
}

FillListener::FillListener(FillListenerSetup setup, hub::EnvelopeQueue send,
                           std::shared_ptr<OrderManager> orders,
                           std::shared_ptr<AccountState> state)
    : setup_(std::move(setup)),
      send_(std::move(send)),
      orders_(std::move(orders)),
      account_(std::move(state)) {
  // In configuration order: a later market with the same index or symbol replaces the earlier.
  for (const auto& m : setup_.cfg->markets) {
    byMarket_[m.marketIndex] = m.symbol;
    symbolToMarket_[m.symbol] = m.marketIndex;
  }
}

asio::awaitable<void> FillListener::publishAccount(const util::Context& ctx, bool durable) {
  // Unrealized PnL and the open positions are derived from state_ at each call, not cached.
  const double unrealized = positions::sumUnrealizedPnLFromState(state_);
  std::vector<positions::PositionPayload> open = positions::openPositions(state_);
  co_await positions::publishAccount(ctx, *setup_.cfg, setup_.accountID, setup_.accountIndex,
                                     setup_.accountAddress, lastStats_, unrealized, std::move(open),
                                     durable, send_);
}

asio::awaitable<void> FillListener::start(const util::Context& ctx) {
  co_await publishAccount(ctx, false);
}

asio::awaitable<void> FillListener::onAccountMessage(const util::Context& ctx,
                                                     const std::string& raw) {
  // The order manager handles the message first; an empty result means there are no positions to
  // apply, and nothing is published.
  auto reported = co_await orders_->processAccountMsg(ctx, raw);
  if (!reported) co_return;
  // Created on the first positions report, so the publish below always has a map.
  if (!lastPositions_) lastPositions_.emplace();
  for (const auto& [key, entry] : *reported) {
    auto market = positions::parseMarketKey(key);
    // Keys that are not market ids, and markets absent from the configuration, are skipped.
    if (!market) continue;
    auto symbol = byMarket_.find(*market);
    if (symbol == byMarket_.end()) continue;
    const std::string& s = symbol->second;
    auto position = positions::decodeAccountPosition(entry);
    double size = 0;
    // An unreadable size counts as 0 and takes the flat branch below.
    if (position && !exchange::parseFloat(position->position, size)) size = 0;
    if (position && size != 0) {
      openSymbols_.insert(s);
      (*lastPositions_)[key] = std::move(*position);
      continue;
    }
    // Flat (or unreadable): the ledger starts again and the reduce-only check sees flat.
    account_->feeLedger[s] = 0;
    account_->positions[s] = 0;
    // A flat position is published only for a symbol that was open, so markets that were flat all
    // along send nothing.
    if (openSymbols_.contains(s)) {
      const std::string flatSymbol = s;
      state_[s] = co_await positions::publishFlatPosition(ctx, *setup_.cfg, *setup_.routes,
                                                          flatSymbol, send_);
    }
    openSymbols_.erase(s);
    lastPositions_->erase(key);
  }
  // Publishes every position still held, not only those in this message, with their fee totals.
  auto published = co_await positions::publishPositions(
      ctx, *setup_.cfg, *setup_.routes, *lastPositions_, account_->feeLedger, send_);
  for (auto& [symbol, payload] : published) {
    // Each published payload also sets the signed size in the shared account state.
    account_->positions[symbol] = signedQty(payload.side, payload.size);
    state_[symbol] = std::move(payload);
  }
  co_await publishAccount(ctx, false);
}

asio::awaitable<void> FillListener::onFeeDelta(const util::Context& ctx, const FeeDelta& fee) {
  // The ledger grows even for a symbol without position state yet; publishPositions receives the
  // whole ledger when that position is published.
  const double total = (account_->feeLedger[fee.symbol] += fee.delta);
  if (auto it = state_.find(fee.symbol); it != state_.end()) {
    it->second.fee = total;
    // The route snapshot and a copy of the payload are taken before the await.
    const std::vector<routes::RouteConfig> routes = setup_.routes->snapshot();
    const positions::PositionPayload payload = it->second;
    co_await positions::publishOnePosition(ctx, *setup_.cfg, routes, fee.symbol, payload, send_);
  }
  co_await publishAccount(ctx, false);
}

asio::awaitable<void> FillListener::onUserStats(const util::Context& ctx, const std::string& raw) {
  // Unparsable stats are dropped and the previous ones kept.
  auto stats = positions::parseUserStats(raw);
  if (!stats) co_return;
  lastStats_ = std::move(*stats);
  co_await publishAccount(ctx, false);
}

asio::awaitable<void> FillListener::onLiveTick(const util::Context& ctx) {
  // Mark prices are refreshed from the market stats table at the injected clock's time before the
  // positions go out again.
  positions::refreshMarkPrices(state_, symbolToMarket_, setup_.marketStats, setup_.now());
  co_await positions::republishPositionState(ctx, *setup_.cfg, *setup_.routes, state_, send_);
  co_await publishAccount(ctx, false);
}

asio::awaitable<void> FillListener::onDurableTick(const util::Context& ctx) {
  const bool anyOpen = !positions::openPositions(state_).empty();
  // Example: with no open positions and the last durable write 600 s ago the tick returns; at 900
  // s or more it writes. With positions open, every durable tick writes, about once a minute.
  const bool quietLongEnough =
      !lastDurableWrite_ || setup_.now() - *lastDurableWrite_ >= kDurableQuietEvery;
  if (!anyOpen && !quietLongEnough) co_return;
  co_await publishAccount(ctx, true);
  lastDurableWrite_ = setup_.now();
}

asio::awaitable<void> FillListener::run(util::Context ctx, exchange::RawMessageQueue accountCh,
                                        exchange::RawMessageQueue statsCh, FeeSeedQueue feeSeeds) {
  // The first account snapshot goes out before any queue is read.
  co_await start(ctx);
  util::QueueSet<std::string, std::string, FeeDelta> queues(accountCh, statsCh, feeSeeds);
  auto nextLive = util::Clock::now() + kLiveRefreshEvery;
  auto nextDurable = util::Clock::now() + kDurableTickEvery;
  while (!ctx.done()) {
    // The nearer timer bounds the wait on the three queues.
    const auto due = std::min(nextLive, nextDurable);
    // A child context that ends at the nearer timer; it is cancelled right after the take.
    auto limited = ctx.withDeadline(due);
    auto woke = co_await queues.take(limited);
    limited.cancel();
    if (ctx.done()) break;
    // Each slot holds one take result; only a slot that holds a value is dispatched.
    if (auto* msg = std::get_if<0>(&woke); msg && *msg) {
      co_await onAccountMessage(ctx, **msg);
      continue;
    }
    if (auto* msg = std::get_if<1>(&woke); msg && *msg) {
      co_await onUserStats(ctx, **msg);
      continue;
    }
    if (auto* fee = std::get_if<2>(&woke); fee && *fee) {
      co_await onFeeDelta(ctx, **fee);
      continue;
    }
    // Nothing taken: a timer is due, or a queue has closed (the service is stopping).
    const bool tick = std::visit(
        [](const auto& r) { return r.error().is(util::ErrorCode::deadline_exceeded); }, woke);
    // Any error other than the deadline, such as a closed queue, ends the run.
    if (!tick) break;
    const auto now = util::Clock::now();
    if (now >= nextLive) {
      nextLive += kLiveRefreshEvery;
      // After a stall longer than one period the live timer restarts from now instead of firing
      // once per missed second.
      if (nextLive < now) nextLive = now + kLiveRefreshEvery;
      co_await onLiveTick(ctx);
    }
    if (now >= nextDurable) {
      // Unlike the live timer, this one is not resynced to now.
      nextDurable += kDurableTickEvery;
      co_await onDurableTick(ctx);
    }
  }
}

}  // namespace orders
