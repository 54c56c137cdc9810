/*
 * Keeps the latest account payload for each account id and a bounded, newest-first list of order
 * events, all under one mutex; readers get copies.
 */
#include "admin/trail.h"

#include "hub/events.h"

namespace admin {

void Trail::record(const hub::Envelope& env) {
  if (env.type == "account") {
    // A newer account payload replaces the one stored under the same id.
    std::string id = hub::peekText(env.payload, "account_id");
    std::lock_guard lk(mu_);
    accounts_[std::move(id)] = env.payload;
    return;
  }
  if (env.type != "order") return;
  auto p = hub::decodeOrderPayload(env.payload);
  // Decoding happens outside the lock; a payload that fails to decode is dropped.
  if (!p) return;
  TrailEvent e;
  e.ts = env.ts;
  e.topic = env.topic;
  e.orderID = std::move(p->orderID);
  e.accountID = std::move(p->accountID);
  e.symbol = std::move(p->symbol);
  e.side = std::move(p->side);
  e.status = std::move(p->status);
  e.qty = p->qty;
  e.filledQty = p->filledQty;
  e.price = p->price;
  (void)hub::metaGetText(p->meta, "action", e.action);
  (void)hub::metaGetText(p->meta, "message", e.message);
  std::lock_guard lk(mu_);
  events_.push_front(std::move(e));
  // Once the list passes kTrailEvents, the oldest event is removed.
  if (events_.size() > kTrailEvents) events_.pop_back();
}

std::vector<TrailEvent> Trail::events() const {
  std::lock_guard lk(mu_);
  return {events_.begin(), events_.end()};
}

std::map<std::string, std::string> Trail::accounts() const {
  std::lock_guard lk(mu_);
  return accounts_;
}

}  // namespace admin
