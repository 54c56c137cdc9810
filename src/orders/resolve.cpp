// Venue order resolution: brings the hub's view of one order in line with what the exchange
// reports for its client order index.

#include <cmath>

#include "orders/resolve.h"

#include "exchange/book.h"
#include "orders/orders.h"
#include "util/log.h"

namespace orders {

namespace {

constexpr std::string_view kNoCloid = "no cloid in meta — cannot sync without cloid";
constexpr std::string_view kNotOnExchange =
    "order not found on exchange — may have expired or service restarted";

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
  auto found =
      co_await exchange_->queryOrderByCloid(ctx, accountIndex_, (*market)->marketIndex, *cloid);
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
    state_->live.track(ActiveOrder{baseTopic, p, cloid, false, 0});
    // A reconciliation publishes nothing: the hub already holds the order as open.
    if (source == "sync") {
      auto env = hub::buildUpdate(
          cfg_.name, baseTopic, p, hub::kStatusOpen, p.qty, 0,
          hub::Meta{{"cloid", hub::metaInt(cloid)}, {"source", hub::metaText("sync")}});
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

LatestOrderState latestOrderState(const std::vector<hub::Envelope>& history) {
  if (history.empty()) return {};
  auto last = hub::decodeOrderPayload(history.back().payload);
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
