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

std::atomic<int64_t> cloidCounter{unixMillis()};

constexpr std::string_view kNotTracked = "order not tracked — may have filled or service restarted";
constexpr std::string_view kActiveNotFound = "active order not found — may have filled";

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

}  // namespace

int64_t nextCLOID() {
  return cloidCounter.fetch_add(1, std::memory_order_relaxed) + 1;
}

Classified classifyTopic(std::string_view topic) {
  auto without = [&](std::string_view suffix) {
    return std::string(topic.substr(0, topic.size() - suffix.size()));
  };
  if (topic.ends_with(".sync")) return {Command::sync, without(".sync")};
  if (topic.starts_with("expiry.")) {
    return {Command::expiry, "order." + std::string(topic.substr(7))};
  }
  if (topic.ends_with(".cancel")) return {Command::cancel, without(".cancel")};
  if (topic.ends_with(".reprice")) return {Command::reprice, without(".reprice")};
  if (topic.ends_with(".resize")) return {Command::resize, without(".resize")};
  return {Command::place, std::string(topic)};
}

std::string checkReduceOnly(const hub::OrderPayload& p,
                            const util::ConcurrentMap<std::string, double>& positions) {
  if (!p.ReduceOnly) return "";
  auto pos = positions.get(p.Symbol);
  if (!pos) return "";
  if (*pos == 0)
    return fmt::format("reduce_only rejected: no open position on {} to reduce", p.Symbol);
  if (p.Side == "sell" && *pos < 0) {
    return fmt::format(
        "reduce_only rejected: position on {} is already short, a sell would increase it",
        p.Symbol);
  }
  if (p.Side == "buy" && *pos > 0) {
    return fmt::format(
        "reduce_only rejected: position on {} is already long, a buy would increase it", p.Symbol);
  }
  return "";
}

orderManager::orderManager(const config::Config& cfg, int64_t accountIndex, std::string accountID,
                           std::string accountAddress, std::shared_ptr<positions::routeSet> routes,
                           std::shared_ptr<exchange::exchangeClient> exchange,
                           hub::EnvelopeQueue send, BooksTable books, StatsTable marketStats,
                           double feeRate)
    : cfg(cfg),
      accountIndex(accountIndex),
      accountID(std::move(accountID)),
      accountAddress(std::move(accountAddress)),
      routes(std::move(routes)),
      exchange(std::move(exchange)),
      send(std::move(send)),
      books(std::move(books)),
      marketStats(std::move(marketStats)),
      feeRate(feeRate) {}

std::shared_ptr<orderManager> newOrderManager(const config::Config& cfg, int64_t accountIndex,
                                              std::string accountID, std::string accountAddress,
                                              std::shared_ptr<positions::routeSet> routes,
                                              std::shared_ptr<exchange::exchangeClient> exchange,
                                              hub::EnvelopeQueue send, BooksTable books,
                                              StatsTable marketStats, double feeRate) {
  return std::make_shared<orderManager>(
      cfg, accountIndex, std::move(accountID), std::move(accountAddress), std::move(routes),
      std::move(exchange), std::move(send), std::move(books), std::move(marketStats), feeRate);
}

std::string orderManager::checkReduceOnly(const hub::OrderPayload& p) const {
  return orders::checkReduceOnly(p, positions);
}

asio::awaitable<void> orderManager::run(util::Context ctx, hub::EnvelopeQueue orders) {
  for (;;) {
    auto env = co_await orders.take(ctx);
    if (!env) co_return;
    co_await handle(ctx, *env);
  }
}

asio::awaitable<void> orderManager::handle(const util::Context& ctx, const hub::Envelope& env) {
  auto decoded = hub::decodeOrderPayload(env.Payload);
  if (!decoded) co_return;
  hub::OrderPayload p = std::move(*decoded);
  if (p.AccountID.empty()) p.AccountID = accountID;

  Classified c = classifyTopic(env.Topic);
  switch (c.command) {
    case Command::sync: {
      // Resolution waits on the exchange; the intake goes on with the next envelope.
      auto ex = co_await asio::this_coro::executor;
      util::spawn(
          ex,
          [](std::shared_ptr<orderManager> self, util::Context ctx, std::string topic,
             hub::OrderPayload p) -> asio::awaitable<void> {
            co_await self->syncOrder(ctx, std::move(topic), std::move(p));
          }(shared_from_this(), ctx, c.baseTopic, p),
          "sync order");
      co_return;
    }
    case Command::cancel:
    case Command::expiry:
      co_await cancel(ctx, c, p);
      co_return;
    case Command::reprice:
    case Command::resize:
      co_await amend(ctx, c, p);
      co_return;
    case Command::place:
      if (p.Status == hub::kStatusNew) co_await placeNew(ctx, c.baseTopic, p);
      co_return;
  }
}

util::Result<uint32_t> orderManager::marketOrderPrice(const config::MarketConfig& market,
                                                      bool isAsk) const {
  auto it = books.find(market.MarketIndex);
  if (it == books.end() || !it->second) {
    return util::failf("no book for market {}", market.MarketIndex);
  }
  auto [bid, ask] = it->second->bestBidAsk();
  double slippage = cfg.MarketOrderSlippage > 0 ? cfg.MarketOrderSlippage : 0.005;
  double ref = isAsk ? bid * (1 - slippage) : ask * (1 + slippage);
  if (!(ref > 0)) {
    return util::failf("no liquidity in book for market order (bid={} ask={})", util::formatG(bid),
                       util::formatG(ask));
  }
  int64_t scaled = scalePrice(ref, market.PriceScale);
  if (auto bad = checkScaledPrice(ref, market.PriceScale, scaled)) return util::fail(*bad);
  return scaled == 0 ? uint32_t{1} : static_cast<uint32_t>(scaled);
}

asio::awaitable<void> orderManager::publish(const util::Context& ctx, hub::Envelope env) {
  co_await hub::sendOrderEnv(ctx, send, std::move(env));
}

asio::awaitable<void> orderManager::exception(const util::Context& ctx, std::string_view baseTopic,
                                              const hub::OrderPayload& p, hub::Meta meta) {
  auto env = exceptionEnv(baseTopic, p, meta);
  co_await publish(ctx, std::move(env));
}

hub::Envelope orderManager::exceptionEnv(std::string_view baseTopic, const hub::OrderPayload& p,
                                         const hub::Meta& meta) const {
  return hub::buildException(cfg.Name, baseTopic, p, meta);
}

void orderManager::track(const std::string& orderID, hub::activeOrder rec) {
  int64_t cloid = rec.cloid;
  orderMap.set(cloid, std::make_shared<liveOrder>(std::move(rec)));
  cloidMap.set(orderID, cloid);
}

void orderManager::untrack(const std::string& orderID, int64_t cloid) {
  orderMap.erase(cloid);
  cloidMap.erase(orderID);
}

asio::awaitable<void> orderManager::placeNew(const util::Context& ctx, const std::string& topic,
                                             const hub::OrderPayload& p) {
  auto refuse = [&](std::string message) {
    return exception(ctx, topic, p,
                     {{"action", hub::metaText("place")}, {"message", hub::metaText(message)}});
  };
  if (auto why = checkReduceOnly(p); !why.empty()) {
    co_await refuse(why);
    co_return;
  }
  auto market = config::marketBySymbol(cfg, p.Symbol);
  if (!market) {
    util::logf("lighter: {}", market.error());
    co_await refuse(market.error().message());
    co_return;
  }
  const config::MarketConfig& m = **market;
  const bool isAsk = p.isAsk();
  const int64_t cloid = nextCLOID();
  const int64_t baseAmount = scaleBase(p.Qty, m.BaseScale);
  if (auto bad = checkScaledQty(p.Qty, m.BaseScale, baseAmount, p.ReduceOnly)) {
    co_await refuse(*bad);
    co_return;
  }
  const bool isMarket = p.Price <= 0;
  uint32_t price = 0;
  if (isMarket) {
    auto worst = marketOrderPrice(m, isAsk);
    if (!worst) {
      co_await refuse(worst.error().message());
      co_return;
    }
    price = *worst;
  } else {
    int64_t scaled = scalePrice(p.Price, m.PriceScale);
    if (auto bad = checkScaledPrice(p.Price, m.PriceScale, scaled)) {
      co_await refuse(*bad);
      co_return;
    }
    price = static_cast<uint32_t>(scaled);
  }

  util::logf(
      "lighter: place order={} symbol={} side={} qty={} price={} baseAmount={} scaledPrice={} "
      "market={} cloid={}",
      p.OrderID, p.Symbol, p.Side, util::formatG(p.Qty), util::formatG(p.Price), baseAmount, price,
      isMarket, cloid);
  // Registered before submitting, so that fills the stream reports during the call find it.
  track(p.OrderID, hub::activeOrder{topic, p, cloid, isMarket, 0});
  auto relaying = hub::buildRelaying(
      cfg.Name, topic, p, {{"action", hub::metaText("place")}, {"cloid", hub::metaInt(cloid)}});
  co_await publish(ctx, std::move(relaying));

  // g++ 12 mishandles co_await inside a conditional expression, so the two calls stay apart.
  util::Result<std::string> placed;
  if (isMarket) {
    placed = co_await exchange->placeMarketOrder(ctx, m.MarketIndex, cloid, baseAmount, price,
                                                 isAsk, p.ReduceOnly);
  } else {
    placed = co_await exchange->placeOrder(ctx, m.MarketIndex, cloid, baseAmount, price, isAsk,
                                           p.ReduceOnly, p.PostOnly);
  }
  if (!placed) {
    untrack(p.OrderID, cloid);
    util::logf("lighter: place order {}: {}", p.OrderID, placed.error());
    co_await refuse(placed.error().message());
    co_return;
  }
  util::logf("lighter: placed order={} cloid={} tx={} market={}", p.OrderID, cloid, *placed,
             isMarket);
  if (isMarket) co_return;  // its fills tell the rest
  auto opened = hub::buildUpdate(cfg.Name, topic, p, hub::kStatusOpen, p.Qty, 0,
                                 hub::Meta{{"cloid", hub::metaInt(cloid)}});
  co_await publish(ctx, std::move(opened));
}

asio::awaitable<void> orderManager::cancel(const util::Context& ctx, const Classified& c,
                                           const hub::OrderPayload& cmd) {
  const std::string action(actionOf(c.command));
  const std::string requestedBy = c.command == Command::expiry ? "ttl" : "user";
  const std::string& topic = c.baseTopic;
  auto cloid = cloidMap.get(cmd.OrderID);
  if (!cloid) {
    util::logf("lighter: {} for unknown order {}", action, cmd.OrderID);
    auto env = exceptionEnv(
        topic, cmd, {{"action", hub::metaText(action)}, {"message", hub::metaText(kNotTracked)}});
    co_await publish(ctx, std::move(env));
    co_return;
  }
  auto market = config::marketBySymbol(cfg, cmd.Symbol);
  if (!market) {
    auto env = exceptionEnv(
        topic, cmd,
        {{"action", hub::metaText(action)}, {"message", hub::metaText(market.error().message())}});
    co_await publish(ctx, std::move(env));
    co_return;
  }
  if (auto live = orderMap.get(*cloid)) {
    auto env = hub::buildRelaying(cfg.Name, topic, (*live)->get().orig,
                                  {{"action", hub::metaText(action)},
                                   {"cloid", hub::metaInt(*cloid)},
                                   {"requested_by", hub::metaText(requestedBy)}});
    co_await publish(ctx, std::move(env));
  }
  auto done = co_await exchange->cancelOrder(ctx, (*market)->MarketIndex, *cloid);
  if (!done) {
    util::logf("lighter: {} order {} (cloid={}): {}", action, cmd.OrderID, *cloid, done.error());
    if (auto live = orderMap.get(*cloid)) {
      auto env = exceptionEnv(topic, (*live)->get().orig,
                              {{"action", hub::metaText(action)},
                               {"message", hub::metaText(done.error().message())},
                               {"cloid", hub::metaInt(*cloid)}});
      co_await publish(ctx, std::move(env));
    }
    co_return;
  }
  util::logf("lighter: {} sent order={} cloid={}", action, cmd.OrderID, *cloid);
  auto live = orderMap.erase(*cloid);
  if (!live) co_return;  // the fill listener ended it first
  cloidMap.erase(cmd.OrderID);
  hub::activeOrder rec = (*live)->get();
  auto env = hub::buildUpdate(cfg.Name, topic, rec.orig, hub::kStatusCancelled, rec.orig.Qty, 0);
  co_await publish(ctx, std::move(env));
}

asio::awaitable<void> orderManager::amend(const util::Context& ctx, const Classified& c,
                                          const hub::OrderPayload& cmd) {
  const bool reprice = c.command == Command::reprice;
  const std::string action(actionOf(c.command));
  const std::string& topic = c.baseTopic;
  auto refuse = [&](const hub::OrderPayload& p, std::string_view message) {
    return exception(ctx, topic, p,
                     {{"action", hub::metaText(action)}, {"message", hub::metaText(message)}});
  };
  auto cloid = cloidMap.get(cmd.OrderID);
  if (!cloid) {
    util::logf("lighter: {} for unknown order {}", action, cmd.OrderID);
    co_await refuse(cmd, kNotTracked);
    co_return;
  }
  auto market = config::marketBySymbol(cfg, cmd.Symbol);
  if (!market) {
    co_await refuse(cmd, market.error().message());
    co_return;
  }
  const config::MarketConfig& m = **market;
  auto live = orderMap.get(*cloid);
  if (!live) {
    co_await refuse(cmd, kActiveNotFound);
    co_return;
  }
  const hub::activeOrder rec = (*live)->get();
  double value = 0;
  if (!hub::metaGetNumber(cmd.Meta_, reprice ? "new_price" : "new_qty", value) || !(value > 0)) {
    co_await refuse(rec.orig, reprice ? "missing or invalid new_price in meta"
                                      : "missing or invalid new_qty in meta");
    co_return;
  }
  const double newPrice = reprice ? value : rec.orig.Price;
  const double newQty = reprice ? rec.orig.Qty : value;
  const int64_t scaledPrice = scalePrice(newPrice, m.PriceScale);
  const int64_t baseAmount = scaleBase(newQty, m.BaseScale);
  if (auto bad = checkScaledPrice(newPrice, m.PriceScale, scaledPrice)) {
    co_await refuse(rec.orig, *bad);
    co_return;
  }
  if (auto bad = checkScaledQty(newQty, m.BaseScale, baseAmount, rec.orig.ReduceOnly)) {
    co_await refuse(rec.orig, *bad);
    co_return;
  }

  auto relaying =
      hub::buildRelaying(cfg.Name, topic, rec.orig,
                         {{"action", hub::metaText(action)}, {"cloid", hub::metaInt(*cloid)}});
  co_await publish(ctx, std::move(relaying));
  auto tx = co_await exchange->amendOrder(ctx, m.MarketIndex, *cloid,
                                          static_cast<uint32_t>(scaledPrice), baseAmount);
  if (!tx) {
    util::logf("lighter: {} order {} (cloid={}): {}", action, cmd.OrderID, *cloid, tx.error());
    auto env = exceptionEnv(topic, rec.orig,
                            {{"action", hub::metaText(action)},
                             {"message", hub::metaText(tx.error().message())},
                             {"cloid", hub::metaInt(*cloid)}});
    co_await publish(ctx, std::move(env));
    co_return;
  }
  hub::activeOrder now;
  (*live)->update([&](hub::activeOrder& r) {
    if (reprice) {
      r.orig.Price = newPrice;
    } else {
      r.orig.Qty = newQty;
    }
    now = r;
  });
  if (reprice) {
    util::logf("lighter: repriced order={} cloid={} tx={} new_price={}", cmd.OrderID, *cloid, *tx,
               util::formatG(newPrice));
  } else {
    util::logf("lighter: resized order={} cloid={} tx={} new_qty={}", cmd.OrderID, *cloid, *tx,
               util::formatG(newQty));
  }
  auto opened = hub::buildUpdate(
      cfg.Name, topic, now.orig, hub::kStatusOpen, now.orig.Qty, 0,
      hub::Meta{{"action", hub::metaText(action)}, {"cloid", hub::metaInt(*cloid)}});
  co_await publish(ctx, std::move(opened));
}

}  // namespace orders
