// REST reads: nonces, keys, the account, orders and limits, with the auth token checks of the
// private ones.
#include "exchange.h"

#include "signing/encoding.h"
#include "signing/fp5.h"
#include "util/json.h"
#include "util/json_record.h"

namespace exchangesim {

namespace {

using util::json::Writer;

// Parses an optional signed decimal query value. It returns nothing when the key is absent, when
// the text is empty, longer than 19 characters or only "-", or when it holds any non-digit. A
// leading "+" is refused. For example, "-42" yields -42 and "4a" yields nothing.
std::optional<int64_t> queryInt(const Exchange::Query& q, const std::string& key) {
  auto it = q.find(key);
  if (it == q.end()) return std::nullopt;
  const std::string& s = it->second;
  if (s.empty() || s.size() > 19) return std::nullopt;
  int64_t v = 0;
  size_t i = 0;
  bool neg = s[0] == '-';
  if (neg) i = 1;
  if (i == s.size()) return std::nullopt;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    v = v * 10 + (s[i] - '0');
  }
  return neg ? -v : v;
}

// Wraps the text taken from the writer in a 200 answer, so each read builds its body in one writer
// and hands it over here at the end.
Answer ok(Writer& w) {
  return Answer{200, w.take()};
}

}  // namespace

// Splits on every ':', so empty or extra fields still count as parts and exactly four are
// required. The first three must be unsigned decimals of at most 18 digits, with no sign allowed.
// The deadline is in seconds and must lie between now and eight hours ahead: at nowMs 1'000'000
// (nowS 1000), deadlines 1000 to 29800 pass. Then the account must match and exist and hold the
// key. The hex signature must decode to exactly 80 bytes and verify against the encoded auth hash
// of deadline, account and key.
std::optional<Exchange::TokenError> Exchange::checkToken(std::string_view token, int64_t account,
                                                         int64_t nowMs) const {
  // deadline:account:key:signature
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (size_t i = 0; i <= token.size(); ++i) {
    if (i == token.size() || token[i] == ':') {
      parts.push_back(token.substr(start, i - start));
      start = i + 1;
    }
  }
  auto num = [](std::string_view s, int64_t& out) {
    if (s.empty() || s.size() > 18) return false;
    out = 0;
    for (char c : s) {
      if (c < '0' || c > '9') return false;
      out = out * 10 + (c - '0');
    }
    return true;
  };
  int64_t deadline = 0, acc = 0, key = 0;
  if (parts.size() != 4 || !num(parts[0], deadline) || !num(parts[1], acc) || !num(parts[2], key))
    return TokenError{20013, "invalid auth: malformed token"};
  // Integer division truncates, so a deadline equal to the current second stays valid until the
  // next second begins.
  int64_t nowS = nowMs / 1000;
  if (deadline < nowS) return TokenError{20013, "invalid auth: expired token"};
  if (deadline > nowS + 8 * 3600) return TokenError{20013, "invalid auth: invalid deadline"};
  if (acc != account) return TokenError{20013, "invalid auth: token is for another account"};
  auto a = accounts_.find(acc);
  if (a == accounts_.end()) return TokenError{21100, "account not found"};
  auto k = a->second.keys.find(static_cast<int>(key));
  // The bound keeps the key index within the single byte the auth message takes below, so the
  // uint8_t cast cannot wrap; 255 is refused even if stored.
  if (key > 254 || k == a->second.keys.end())
    return TokenError{20013, "invalid auth: api key not found"};
  auto sig = signing::hexDecode(parts[3]);
  auto h = signing::fp5::encode(
      signing::authHash(signing::authMessage(deadline, acc, static_cast<uint8_t>(key))));
  if (!sig || sig->size() != 80 ||
      !signing::verify(k->second.pub, h, std::span<const uint8_t, 80>(sig->data(), 80)))
    return TokenError{20013, "invalid auth: invalid signature"};
  return std::nullopt;
}

// Shared gate of the private reads. It checks account_index, then a non-empty token, then the
// account's existence, then the token itself, in that order. It returns the answer to send, or
// nothing when the caller may go on. A token rejection with code 20013 becomes HTTP 401; other
// codes keep the status that reject gives.
std::optional<Answer> Exchange::tokenAnswer(const Query& q, const std::string& token, int64_t nowMs,
                                            int64_t& account) const {
  auto acc = queryInt(q, "account_index");
  if (!acc) return reject(20001, "invalid param : account_index");
  // Set before the token checks, so the caller holds the parsed index even when a rejection comes
  // back.
  account = *acc;
  if (token.empty())
    return reject(20001, "invalid param : auth query param and Authorization header are empty");
  if (!hasAccount(account)) return reject(21100, "account not found");
  if (auto bad = checkToken(token, account, nowMs)) {
    Answer a = reject(bad->code, bad->message);
    if (bad->code == 20013) a.status = 401;
    return a;
  }
  return std::nullopt;
}

// Both indices are required. An unknown account and an unknown key give different codes, and the
// nonce comes straight from the key's stored nextNonce.
Answer Exchange::nextNonce(const Query& q) const {
  auto acc = queryInt(q, "account_index");
  auto key = queryInt(q, "api_key_index");
  if (!acc || !key) return reject(20001, "invalid param : account_index and api_key_index");
  auto a = accounts_.find(*acc);
  if (a == accounts_.end()) return reject(21100, "account not found");
  auto k = a->second.keys.find(static_cast<int>(*key));
  if (k == a->second.keys.end()) return reject(21109, "api key not found");
  Writer w;
  w.beginObject().field("code", 200).field("nonce", k->second.nextNonce).endObject();
  return ok(w);
}

Answer Exchange::apiKeys(const Query& q) const {
  auto acc = queryInt(q, "account_index");
  // An absent or unparsable api_key_index becomes 255, which lists every key of the account. Any
  // other value lists at most the matching key, and an unknown index gives an empty array rather
  // than an error.
  int64_t key = queryInt(q, "api_key_index").value_or(255);
  if (!acc) return reject(20001, "invalid param : account_index");
  auto a = accounts_.find(*acc);
  if (a == accounts_.end()) return reject(21100, "account not found");
  Writer w;
  w.beginObject().field("code", 200).key("api_keys").beginArray();
  for (const auto& [ki, k] : a->second.keys) {
    if (key != 255 && key != ki) continue;
    w.beginObject()
        .field("account_index", *acc)
        .field("api_key_index", ki)
        .field("nonce", k.nextNonce)
        .field("public_key", k.hex)
        .field("transaction_time", 0)
        .endObject();
  }
  w.endArray().endObject();
  return ok(w);
}

// Finds one account either by index, compared as decimal text so "007" matches nothing, or by
// l1_address. If several accounts share an address, the last one in iteration order wins. An
// unknown 'by' matches nothing during the scan, so checking it after the loop still rejects it
// before "account not found".
Answer Exchange::account(const Query& q, int64_t nowMs) const {
  (void)nowMs;
  auto by = q.find("by");
  auto value = q.find("value");
  if (by == q.end() || value == q.end()) return reject(20001, "invalid param : by and value");
  const Account* found = nullptr;
  for (const auto& [ai, a] : accounts_) {
    if (by->second == "index" ? std::to_string(ai) == value->second
                              : by->second == "l1_address" && a.cfg.l1Address == value->second)
      found = &a;
  }
  if (by->second != "index" && by->second != "l1_address")
    return reject(20001, "invalid param : by");
  if (!found) return reject(21100, "account not found");
  const Account& a = *found;
  UserStatsRec st = userStats(a);
  int64_t active = 0;
  // Counts this account's live orders across every market; that count is what total_order_count
  // reports.
  for (int64_t idx : live_)
    if (orders_.at(idx).account == a.cfg.accountIndex) ++active;
  Writer w;
  w.beginObject().field("code", 200).field("total", 1).key("accounts").beginArray().beginObject();
  w.field("code", 0)
      .field("account_type", 0)
      .field("index", a.cfg.accountIndex)
      .field("l1_address", a.cfg.l1Address)
      .field("cancel_all_time", 0)
      .field("total_order_count", active)
      .field("total_isolated_order_count", 0)
      .field("pending_order_count", 0)
      .field("available_balance", st.availableBalance)
      .field("status", 1)
      .field("collateral", st.collateral)
      .field("transaction_time", 0)
      .field("account_trading_mode", 0)
      .field("account_index", a.cfg.accountIndex)
      .field("name", "")
      .field("description", "")
      .field("can_invite", false)
      .field("referral_points_percentage", "")
      .field("can_rfq", false)
      .key("can_rfq_market_ids")
      .null()
      .field("created_at", 0);
  w.key("metadata").beginObject().field("color", "").endObject();
  w.key("positions").beginArray();
  // One position record per market entry of the account, built by positionRec and written in as
  // already encoded JSON.
  for (const auto& [mi, p] : a.positions) w.raw(util::json::encode(positionRec(a, mi)));
  w.endArray()
      .key("assets")
      .beginArray()
      .beginObject()
      .field("symbol", "USDC")
      .field("asset_id", 3)
      .field("balance", st.collateral)
      .field("locked_balance", "0.000000")
      .field("margin_mode", "disabled")
      .field("margin_balance", "0.000000")
      .endObject()
      .endArray();
  w.field("total_asset_value", st.portfolioValue)
      .field("cross_asset_value", st.portfolioValue)
      .field("cross_initial_margin_requirement", "0.000000")
      .field("cross_maintenance_margin_requirement", "0.000000");
  w.key("shares").beginArray().endArray().key("pending_unlocks").beginArray().endArray();
  w.key("approved_integrators").beginArray().endArray();
  w.endObject().endArray().endObject();
  return ok(w);
}

Answer Exchange::activeOrders(const Query& q, const std::string& token, int64_t nowMs) const {
  int64_t acc = 0;
  if (auto bad = tokenAnswer(q, token, nowMs, acc)) return *bad;
  // An absent market_id becomes 255, meaning every market; live_ is walked in its own order.
  int64_t market = queryInt(q, "market_id").value_or(255);
  Writer w;
  w.beginObject().field("code", 200).key("orders").beginArray();
  for (int64_t idx : live_)
    if (const Order& o = orders_.at(idx); o.account == acc && (market == 255 || o.market == market))
      w.raw(util::json::encode(orderRec(o, true)));
  w.endArray().endObject();
  return ok(w);
}

// The cursor is an offset into the account's finished orders after market filtering, walked from
// the back of finished. With 7 matches, limit 3 and cursor 3, entries 3 to 5 are sent with
// next_cursor "6". Cursor 6 then sends entry 6 with an empty next_cursor, because end reaches the
// list size. A cursor past the list gives an empty page, and an empty cursor parameter counts as
// 0.
Answer Exchange::inactiveOrders(const Query& q, const std::string& token, int64_t nowMs) const {
  int64_t acc = 0;
  if (auto bad = tokenAnswer(q, token, nowMs, acc)) return *bad;
  auto limit = queryInt(q, "limit");
  if (!limit || *limit < 1 || *limit > 100) return reject(20001, "invalid param : limit");
  int64_t market = queryInt(q, "market_id").value_or(255);
  int64_t skip = 0;
  if (auto c = q.find("cursor"); c != q.end() && !c->second.empty()) {
    auto v = queryInt(q, "cursor");
    if (!v || *v < 0) return reject(20001, "invalid param : cursor");
    skip = *v;
  }
  // Cannot throw here: tokenAnswer only returns nothing after checkToken has found this account in
  // accounts_.
  const Account& a = accounts_.at(acc);
  std::vector<const Order*> list;
  for (auto it = a.finished.rbegin(); it != a.finished.rend(); ++it) {
    const Order& o = orders_.at(*it);
    if (market == 255 || o.market == market) list.push_back(&o);
  }
  Writer w;
  w.beginObject().field("code", 200);
  int64_t end = std::min<int64_t>(static_cast<int64_t>(list.size()), skip + *limit);
  w.field("next_cursor", end < static_cast<int64_t>(list.size()) ? std::to_string(end) : "");
  w.key("orders").beginArray();
  for (int64_t i = skip; i < end; ++i) w.raw(util::json::encode(orderRec(*list[i], false)));
  w.endArray().endObject();
  return ok(w);
}

// Fee ticks come from the account's current fees; the configured tier is sent both as user_tier
// and as user_tier_name.
Answer Exchange::accountLimits(const Query& q, const std::string& token, int64_t nowMs) const {
  int64_t acc = 0;
  if (auto bad = tokenAnswer(q, token, nowMs, acc)) return *bad;
  const Account& a = accounts_.at(acc);
  Writer w;
  w.beginObject()
      .field("code", 200)
      .field("max_llp_percentage", 100)
      .field("max_llp_amount", "0.000000")
      .field("user_tier", a.cfg.userTier)
      .field("can_create_public_pool", false)
      .field("user_tier_name", a.cfg.userTier)
      .field("current_maker_fee_tick", a.makerFee)
      .field("current_taker_fee_tick", a.takerFee)
      .field("leased_lit", "0.00000000")
      .field("effective_lit_stakes", "0.00000000")
      .field("user_tier_last_update", 0)
      .endObject();
  return ok(w);
}

}  // namespace exchangesim
