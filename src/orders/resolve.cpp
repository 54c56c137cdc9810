// Venue order resolution: brings the hub's view of one order in line with what the exchange
// reports for its client order index.

#include "orders/resolve.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>

#include <fmt/format.h>

#include "exchange/book.h"
#include "orders/orders.h"
#include "util/log.h"

namespace orders {

namespace {

constexpr std::string_view kNoCloid = "no cloid in meta — cannot sync without cloid";
constexpr std::string_view kNotOnExchange =
    "order not found on exchange — may have expired or service restarted";

// Pauses before each lookup after an unknown outcome: the exchange executes a transaction a few
// hundred milliseconds after admitting it, so the first look waits that long.
constexpr std::array<std::chrono::milliseconds, 4> kLookupPauses{
    std::chrono::milliseconds(300), std::chrono::milliseconds(600), std::chrono::milliseconds(1200),
    std::chrono::milliseconds(2400)};

// Statuses of an order still working on the exchange.
bool resting(const exchange::RestOrder& o) {
  return o.status == "open" || o.status == "pending" || o.status == "in-progress";
}

double parseOrZero(std::string_view text) {
  double v = 0;
  return exchange::parseFloat(text, v) ? v : 0;
}

}  // namespace

std::optional<int64_t> cloidFromMeta(const hub::Meta& meta) {
  double v = 0;
  if (!hub::metaGetNumber(meta, "cloid", v) || v == 0) return std::nullopt;
  double t = std::trunc(v);
  if (!(t > -9223372036854775808.0 && t < 9223372036854775808.0) || t == 0) return std::nullopt;
  return static_cast<int64_t>(t);
}

asio::awaitable<void> OrderManager::syncOrder(util::Context ctx, std::string baseTopic,
                                              hub::OrderPayload payload) {
  auto refuse = [&](std::string_view message) {
    return exception(ctx, baseTopic, payload,
                     {{"action", hub::metaText("sync")}, {"message", hub::metaText(message)}});
  };
  auto cloid = cloidFromMeta(payload.meta);
  if (!cloid) {
    co_await refuse(kNoCloid);
    co_return;
  }
  auto market = config::marketBySymbol(cfg_, payload.symbol);
  if (!market) {
    co_await refuse(market.error().message());
    co_return;
  }
  util::logf("lighter: sync query order={} cloid={}", payload.orderID, *cloid);
  auto limited = ctx.withTimeout(requestTimeout_);
  auto found =
      co_await exchange_->queryOrderByCloid(limited, accountIndex_, (*market)->marketIndex, *cloid);
  limited.cancel();
  if (!found) {
    co_await refuse(found.error().message());
    co_return;
  }
  co_await resolveVenueOrder(ctx, baseTopic, *cloid, *found, "sync", payload);
}

asio::awaitable<void> OrderManager::resolveVenueOrder(const util::Context& ctx,
                                                      const std::string& baseTopic, int64_t cloid,
                                                      const std::optional<exchange::RestOrder>& rec,
                                                      std::string_view source,
                                                      const hub::OrderPayload& hubPayload) {
  hub::OrderPayload p = hubPayload;
  p.status = hub::kStatusNew;
  // The newest event of an order may be a "partial", whose `qty` is the amount filled so far:
  // the order's own quantity is then in `orig_qty`, and the events below are built from it.
  if (p.origQty > 0) p.qty = p.origQty;
  if (!rec) {
    hub::Meta meta{{"action", hub::metaText(source)}, {"message", hub::metaText(kNotOnExchange)}};
    co_await exception(ctx, baseTopic, p, std::move(meta));
    co_return;
  }
  util::logf("lighter: {} order={} cloid={} status={}", source, p.orderID, cloid, rec->status);
  const double filled = parseOrZero(rec->filledBaseAmount);
  const double price = parseOrZero(rec->price);
  const std::string& status = rec->status;
  if (status == "open") {
    // Fills the exchange made while nobody followed the order count towards its end.
    state_->live.track(ActiveOrder{baseTopic, p, cloid, false, filled, {}, filled});
    // A reconciliation says nothing of an order the hub already holds as open. One whose
    // placement was never answered (the process ended between its "relaying" and its "open")
    // gets its answer now.
    const bool unanswered =
        hubPayload.status == hub::kStatusRelaying || hubPayload.status == hub::kStatusNew;
    if (source == "sync" || unanswered) {
      auto env = hub::buildUpdate(
          cfg_.name, baseTopic, p, hub::kStatusOpen, p.qty, 0,
          hub::Meta{{"cloid", hub::metaInt(cloid)}, {"source", hub::metaText(source)}});
      co_await publish(ctx, std::move(env));
    }
  } else if (status == "filled") {
    state_->live.untrack(cloid);
    auto env = hub::buildUpdate(cfg_.name, baseTopic, p, hub::kStatusFilled, filled, price,
                                hub::Meta{{"source", hub::metaText(source)}});
    co_await publish(ctx, std::move(env));
  } else if (status.starts_with("canceled")) {
    state_->live.untrack(cloid);
    const double remaining = parseOrZero(rec->initialBaseAmount) - filled;
    auto env = hub::buildUpdate(
        cfg_.name, baseTopic, p, hub::kStatusCancelled, remaining, 0,
        hub::Meta{{"source", hub::metaText(source)}, {"cancel_reason", hub::metaText(status)}});
    co_await publish(ctx, std::move(env));
  } else {
    hub::Meta meta{{"action", hub::metaText(source)},
                   {"message", hub::metaText("unhandled status: " + status)}};
    co_await exception(ctx, baseTopic, p, std::move(meta));
  }
}

asio::awaitable<std::optional<exchange::RestOrder>> OrderManager::lookUpAfterUnknown(
    const util::Context& ctx, int16_t marketIndex, int64_t cloid,
    bool (*settled)(const exchange::RestOrder&), std::optional<util::Error>& lastError) {
  std::optional<exchange::RestOrder> seen;
  for (auto pause : kLookupPauses) {
    if (!co_await ctx.sleep(pause)) co_return seen;
    auto limited = ctx.withTimeout(requestTimeout_);
    auto found = co_await exchange_->queryOrderByCloid(limited, accountIndex_, marketIndex, cloid);
    limited.cancel();
    if (!found) {
      lastError = std::move(found.error());
      continue;
    }
    if (!*found) continue;
    seen = std::move(**found);
    if (settled(*seen)) co_return seen;
  }
  co_return seen;
}

asio::awaitable<void> OrderManager::resolvePlacement(util::Context ctx, std::string baseTopic,
                                                     hub::OrderPayload p, int64_t cloid,
                                                     int16_t marketIndex, util::Error cause) {
  std::optional<util::Error> lookupError;
  auto found = co_await lookUpAfterUnknown(
      ctx, marketIndex, cloid, [](const exchange::RestOrder&) { return true; }, lookupError);
  if (ctx.done()) co_return;
  // A command or the exchange's stream may have answered the order in the meantime.
  const ActiveOrder* live = state_->live.find(cloid);
  if (!live) co_return;
  if (!found) {
    state_->live.untrack(cloid);
    std::string message =
        fmt::format("{} (not found on the exchange by cloid {})", cause.message(), cloid);
    if (lookupError) message += fmt::format("; last lookup: {}", lookupError->message());
    util::logf("lighter: place order {}: {}", p.orderID, message);
    hub::Meta meta{{"action", hub::metaText("place")}, {"message", hub::metaText(message)}};
    co_await exception(ctx, baseTopic, p, std::move(meta));
    co_return;
  }
  util::logf("lighter: place order={} cloid={}: the exchange has it as {}", p.orderID, cloid,
             found->status);
  if (resting(*found)) {
    // Taken after all: the answer a successful submission gives.
    if (live->isMarket) co_return;
    auto opened = hub::buildUpdate(cfg_.name, baseTopic, p, hub::kStatusOpen, p.qty, 0,
                                   hub::Meta{{"cloid", hub::metaInt(cloid)}});
    co_await publish(ctx, std::move(opened));
    co_return;
  }
  co_await resolveVenueOrder(ctx, baseTopic, cloid, found, "place", p);
  // An exchange status without a rule of its own still ends the request.
  state_->live.untrack(cloid);
}

asio::awaitable<void> OrderManager::resolveCancel(util::Context ctx, Classified c,
                                                  hub::OrderPayload cmd, int64_t cloid,
                                                  int16_t marketIndex, util::Error cause) {
  const std::string action(actionOf(c.command));
  std::optional<util::Error> lookupError;
  auto found = co_await lookUpAfterUnknown(
      ctx, marketIndex, cloid, [](const exchange::RestOrder& o) { return !resting(o); },
      lookupError);
  if (ctx.done()) co_return;
  const ActiveOrder* live = state_->live.find(cloid);
  if (!live) co_return;  // ended meanwhile; whoever ended it answered
  if (found && found->status.starts_with("canceled")) {
    util::logf("lighter: {} sent order={} cloid={}", action, cmd.orderID, cloid);
    auto ended = state_->live.untrack(cloid);
    auto cancelled = hub::buildUpdate(cfg_.name, c.baseTopic, ended->orig, hub::kStatusCancelled,
                                      ended->orig.qty, 0);
    co_await publish(ctx, std::move(cancelled));
    co_return;
  }
  if (found && found->status == "filled") {
    const hub::OrderPayload orig = live->orig;
    co_await resolveVenueOrder(ctx, c.baseTopic, cloid, found, action, orig);
    co_return;
  }
  // Still working, or not to be found: the cancel is not known to have happened.
  util::logf("lighter: {} order {} (cloid={}): {}", action, cmd.orderID, cloid, cause);
  const hub::OrderPayload orig = live->orig;
  co_await refuseCommand(ctx, c, orig, cause.message(), cloid);
}

namespace {

// A trader's command (a cancel, a reprice, ...) and the service's refusal of one are not states of
// the order: their payloads hold little more than its id. Taken as the newest state, a cancel
// sent while the service was down would hide that the placement itself was never answered.
bool isCommandOrItsRefusal(const hub::Envelope& env) {
  if (classifyTopic(env.topic).command != Command::place) return true;
  if (!env.topic.ends_with(".exception")) return false;
  auto p = hub::decodeOrderPayload(env.payload);
  std::string action;
  if (!p || !hub::metaGetText(p->meta, "action", action)) return false;
  return action == actionOf(Command::cancel) || action == actionOf(Command::expiry) ||
         action == actionOf(Command::reprice) || action == actionOf(Command::resize);
}

}  // namespace

LatestOrderState latestOrderState(const std::vector<hub::Envelope>& history) {
  auto newest = std::find_if(history.rbegin(), history.rend(),
                             [](const hub::Envelope& env) { return !isCommandOrItsRefusal(env); });
  if (newest == history.rend()) return {};
  auto last = hub::decodeOrderPayload(newest->payload);
  if (!last) return {};
  LatestOrderState out{std::move(*last), 0, true};
  for (const auto& env : history) {
    auto p = hub::decodeOrderPayload(env.payload);
    if (!p) continue;
    if (auto c = cloidFromMeta(p->meta)) {
      out.cloid = *c;
      break;
    }
  }
  return out;
}

}  // namespace orders
