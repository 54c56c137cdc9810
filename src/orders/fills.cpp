// Order updates and trades: what the exchange reports about the account's orders, turned into
// "partial", "filled" and "cancelled" events and counted into fees.

#include <chrono>

#include <boost/asio/this_coro.hpp>

#include "exchange/book.h"
#include "orders/account_msg.h"
#include "orders/orders.h"
#include "util/format.h"
#include "util/log.h"
#include "util/task.h"

namespace orders {

// Reads the account stream's order lists and turns the exchange's order updates and trades for the
// account's live orders into hub events. read takes either one flat array or an object of
// per-market arrays whose null members are skipped; one undecodable entry fails the whole read and
// leaves whatever was appended before it in out. write always emits one flat array.
// processAccountMsg applies a message's order updates before its trades. Both paths find the live
// order by cloid, share partialAnnounced so a fill is announced once, and the first path to see an
// order end untracks it.
bool OrderEntries::read(util::json::Element e, std::vector<AccountOrder>& out) {
  out.clear();
  auto append = [&out](util::json::Element list) {
    simdjson::dom::array entries;
    if (list.get_array().get(entries)) return false;
    for (util::json::Element entry : entries) {
      AccountOrder o;
      if (!util::json::decode(entry, o)) return false;
      out.push_back(std::move(o));
    }
    return true;
  };
  if (e.is_array()) return append(e);
  simdjson::dom::object byMarket;
  if (e.get_object().get(byMarket)) return false;
  for (auto [market, list] : byMarket) {
    if (!list.is_null() && !append(list)) return false;
  }
  return true;
}

void OrderEntries::write(util::json::Writer& w, const std::vector<AccountOrder>& orders) {
  w.beginArray();
  for (const auto& o : orders) w.raw(util::json::encode(o));
  w.endArray();
}

asio::awaitable<std::optional<std::map<std::string, std::string>>> OrderManager::processAccountMsg(
    const util::Context& ctx, std::string_view raw) {
  auto msg = util::json::decode<AccountMsg>(raw);
  if (!msg) {
    util::logf("lighter: account_all parse: {}", msg.error());
    co_return std::nullopt;
  }
  // A fresh subscription follows a new stream connection: what the exchange did while there was
  // none never comes as a message. Looked up beside the listener, on the same strand.
  if (msg->type == "subscribed/account_all") {
    // The resync runs as a task of its own, so this message's updates and trades are applied
    // without waiting for its lookups.
    util::spawnOn(co_await asio::this_coro::executor, resyncLiveOrders(ctx), "resync");
  }
  for (const AccountOrder& o : msg->orders) co_await processOrderUpdate(ctx, o);
  for (const auto& [market, trades] : msg->trades) {
    for (const AccountTrade& t : trades) co_await processTrade(ctx, t);
  }
  co_return std::move(msg->positions);
}

asio::awaitable<void> OrderManager::processTrade(const util::Context& ctx, const AccountTrade& t) {
  int64_t cloid = 0;
  // The account can be either side of a trade; if both sides are the account, only the ask side's
  // client id is used.
  if (t.askAccountID == accountIndex_) {
    cloid = t.askClientID;
  } else if (t.bidAccountID == accountIndex_) {
    cloid = t.bidClientID;
  } else {
    co_return;  // not the account's
  }
  const double size = exchange::parseFloatOrZero(t.size);
  const double price = exchange::parseFloatOrZero(t.price);
  // Worked example: size 2 at price 100 with a feeRate of 0.0004 gives 0.08. A negative result
  // still enters the ledger, but only a positive one is added to the fee statistics.
  const double fee = size * price * state_->feeRate;
  ActiveOrder* live = state_->live.find(cloid);
  if (!live) {
    // The order's end may have come first on the other channel: its last trade still costs.
    if (auto symbol = state_->live.endedSymbol(cloid, std::chrono::steady_clock::now())) {
      stats_->fills.add();
      if (fee != 0) state_->feeLedger[*symbol] += fee;
      if (fee > 0) stats_->fees.add(fee);
    }
    co_return;
  }
  stats_->fills.add();
  live->filledQty += size;
  if (fee != 0) {
    live->orig.fee += fee;
    state_->feeLedger[live->orig.symbol] += fee;
  }
  if (fee > 0) stats_->fees.add(fee);
  util::logf("lighter: trade order={} cloid={} filled={}/{} price={}", live->orig.orderID, cloid,
             util::formatG(live->filledQty), util::formatG(live->orig.qty), util::formatG(price));
  hub::Envelope env;
  // For an order of 1 filled by trades of 0.4 and 0.6, the second brings filledQty to 1.0, which
  // ends the order and reports its full quantity at this trade's price.
  if (live->filledQty >= live->orig.qty) {
    auto ended = state_->live.untrack(cloid);
    env = hub::buildUpdate(cfg_.name, ended->baseTopic, ended->orig, hub::kStatusFilled,
                           ended->orig.qty, price);
  } else {
    // processOrderUpdate also raises partialAnnounced, so whichever channel reports a fill amount
    // first announces it and the other stays silent.
    if (live->filledQty <= live->partialAnnounced) co_return;  // the order's update told it
    live->partialAnnounced = live->filledQty;
    env = hub::buildUpdate(cfg_.name, live->baseTopic, live->orig, hub::kStatusPartial,
                           live->filledQty, price);
  }
  co_await publish(ctx, std::move(env));
}

asio::awaitable<void> OrderManager::processOrderUpdate(const util::Context& ctx,
                                                       const AccountOrder& wo) {
  const int64_t cloid = wo.clientOrderIndex;
  ActiveOrder* live = state_->live.find(cloid);
  if (!live) co_return;
  const double initial = exchange::parseFloatOrZero(wo.initialBaseAmount);
  const double remaining = exchange::parseFloatOrZero(wo.remainingBaseAmount);
  const double reportedFilled = exchange::parseFloatOrZero(wo.filledBaseAmount);
  // Without a reported amount the fill is derived: initial 5 and remaining 3 give 2.
  const double filled = reportedFilled > 0 ? reportedFilled : initial - remaining;
  const AppliedUpdate update{wo.status, filled};
  if (live->lastUpdate == update) co_return;  // a replay of what was already applied
  // Stored before the status is examined, so even an ignored status such as pending suppresses an
  // identical repeat.
  live->lastUpdate = update;
  // With the quote amount the exchange tells the average price of what executed.
  double avgPx = 0;
  if (!wo.filledQuoteAmount.empty() && reportedFilled > 0) {
    // A quote amount of 250 over a reported 2 gives 125; when the fill was only derived, the price
    // stays 0.
    avgPx = exchange::parseFloatOrZero(wo.filledQuoteAmount) / reportedFilled;
  }

  hub::Envelope env;
  if (wo.status == "filled") {
    auto ended = state_->live.untrack(cloid);
    util::logf("lighter: fill order={} cloid={}", ended->orig.orderID, cloid);
    env = hub::buildUpdate(cfg_.name, ended->baseTopic, ended->orig, hub::kStatusFilled,
                           ended->orig.qty, avgPx);
  } else if (wo.status.starts_with("canceled")) {
    auto ended = state_->live.untrack(cloid);
    env = hub::buildUpdate(cfg_.name, ended->baseTopic, ended->orig, hub::kStatusCancelled,
                           remaining, 0);
  } else if (wo.status == "open") {
    // The negated comparison also stops a NaN fill.
    if (!(filled > 0) || filled <= live->partialAnnounced) co_return;  // nothing new filled
    live->partialAnnounced = filled;
    env = hub::buildUpdate(cfg_.name, live->baseTopic, live->orig, hub::kStatusPartial, filled,
                           avgPx);
  } else if (wo.status == "in-progress" || wo.status == "pending") {
    co_return;
  } else {
    util::logf("lighter: unhandled order status {} for cloid={}", util::quote(wo.status), cloid);
    co_return;
  }
  co_await publish(ctx, std::move(env));
}

}  // namespace orders
