// Admission of transactions: decoding, signature and key checks, nonces, caps and the REST
// request budget.
#include "exchange.h"

#include <fmt/format.h>

#include "signing/encoding.h"
#include "signing/fp5.h"
#include "util/json.h"
#include "util/json_record.h"

namespace exchangesim {

namespace {

using util::json::Writer;

// The message field holds this JSON text as a string value, so the writer escapes its quotes.
constexpr const char* kRateLimitMessage = "{\"ratelimit\": \"Ratelimit is off\"}";

// Decodes standard base64 (A–Z, a–z, 0–9, +, /) and returns nullopt on any other character or a
// length not a multiple of 4. Empty input yields an empty vector.
std::optional<std::vector<uint8_t>> base64Decode(std::string_view s) {
  auto val = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  if (s.size() % 4 != 0) return std::nullopt;
  std::vector<uint8_t> out;
  for (size_t i = 0; i < s.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int j = 0; j < 4; ++j) {
      char c = s[i + j];
      // '=' is accepted only in the third or fourth position of the final group. Once padding
      // starts, any later data character is rejected.
      if (c == '=' && i + 4 == s.size() && j >= 2) {
        v[j] = 0;
        ++pad;
        continue;
      }
      if (pad > 0 || (v[j] = val(c)) < 0) return std::nullopt;
    }
    // The four 6-bit values form 24 bits. One pad character drops the last byte and two drop the
    // last two, so "xy==" yields one byte.
    uint32_t n = (uint32_t(v[0]) << 18) | (uint32_t(v[1]) << 12) | (uint32_t(v[2]) << 6) | v[3];
    out.push_back(uint8_t(n >> 16));
    if (pad < 2) out.push_back(uint8_t(n >> 8));
    if (pad < 1) out.push_back(uint8_t(n));
  }
  return out;
}

// The exchange's code for a failed field check of the transaction.
int codeForCheck(std::string_view message) {
  // The first matching field name wins, so a message naming both BaseAmount and Price gets the
  // BaseAmount code.
  if (message.find("BaseAmount") != std::string_view::npos) return 21701;
  if (message.find("Price") != std::string_view::npos) return 21702;
  if (message.find("OrderExpiry") != std::string_view::npos) return 21711;
  return 20001;
}

}  // namespace

// Looks up the account and then the key, and requires the signature to decode to exactly 80 bytes
// and verify against the hash of the transaction elements. The hex hash is written to hash only on
// success, marked by returning nullopt.
std::optional<Answer> Exchange::checkKey(int64_t account, int64_t key,
                                         const signing::TxElements& elements, std::string_view sig,
                                         std::string& hash) const {
  auto a = accounts_.find(account);
  if (a == accounts_.end()) return reject(21100, "account not found");
  auto k = a->second.keys.find(static_cast<int>(key));
  if (k == a->second.keys.end()) return reject(21109, "api key not found");
  auto sigBytes = base64Decode(sig);
  signing::fp5::Bytes h = signing::fp5::encode(signing::txHash(elements.span()));
  if (!sigBytes || sigBytes->size() != 80 ||
      !signing::verify(k->second.pub, h, std::span<const uint8_t, 80>(sigBytes->data(), 80)))
    return reject(21120, "invalid signature");
  hash = signing::hexEncode(h);
  return std::nullopt;
}

bool Exchange::pendingCreate(int64_t account, int64_t clientIndex) const {
  // A linear scan of pending_ for a create by the same account with the same client index.
  for (const auto& p : pending_)
    if (p.txType == signing::kTxTypeCreateOrder && p.account == account &&
        p.clientIndex == clientIndex)
      return true;
  return false;
}

Exchange::Order* Exchange::findOrder(int64_t account, int market, int64_t index) {
  // Indexes at or above kClientIndexLimit are exchange order indexes, looked up directly; the
  // order must be live and match both account and market. Smaller indexes are client indexes,
  // matched by scanning the live orders.
  if (index >= kClientIndexLimit) {
    auto it = orders_.find(index);
    bool found = it != orders_.end() && live_.count(index) && it->second.account == account &&
                 it->second.market == market;
    return found ? &it->second : nullptr;
  }
  for (int64_t idx : live_) {
    Order& o = orders_.at(idx);
    if (o.account == account && o.market == market && o.clientIndex == index) return &o;
  }
  return nullptr;
}

// Resting orders may not crowd the book past the tier's caps; a create that could rest counts
// against them from its admission on.
std::optional<Answer> Exchange::checkCaps(const Pending& p) const {
  // Market orders and time-in-force 0 are not counted, the same rule applied when counting pending
  // creates below.
  if (!cfg_.orderCaps || p.type == signing::kOrderTypeMarket || p.tif == 0) return std::nullopt;
  const std::string& tier = accounts_.at(p.account).cfg.userTier;
  // These defaults apply to any tier other than standard and plus.
  int64_t perAccount = 1500, perMarket = 1000;
  if (tier == "standard") perAccount = 250, perMarket = 30;
  if (tier == "plus") perAccount = 750, perMarket = 250;
  int64_t inAccount = 0, inMarket = 0;
  auto count = [&](int64_t account, int market) {
    if (account != p.account) return;
    ++inAccount;
    if (market == p.market) ++inMarket;
  };
  for (int64_t idx : live_) count(orders_.at(idx).account, orders_.at(idx).market);
  for (const auto& q : pending_)
    if (q.txType == signing::kTxTypeCreateOrder && q.type != signing::kOrderTypeMarket &&
        q.tif != 0)
      count(q.account, q.market);
  // The count excludes the new order, so a standard account already holding 30 orders in one
  // market has its 31st there rejected.
  if (inAccount >= perAccount) return reject(21717, "too many active orders for the account");
  if (inMarket >= perMarket) return reject(21718, "too many active orders in the market");
  return std::nullopt;
}

std::optional<Answer> Exchange::check(std::string_view txTypeText, std::string_view txInfo,
                                      Checked& out) const {
  int txType = -1;
  if (txTypeText == "14") txType = signing::kTxTypeCreateOrder;
  if (txTypeText == "15") txType = signing::kTxTypeCancelOrder;
  if (txTypeText == "17") txType = signing::kTxTypeModifyOrder;
  // The empty test comes after the type mapping, so a missing tx_type gets the "required" message
  // rather than the unknown-type one.
  if (txTypeText.empty() || txInfo.empty())
    return reject(20001, "invalid param : tx_type and tx_info are required");
  if (txType < 0) return reject(20001, fmt::format("invalid param : tx_type {}", txTypeText));
  auto inRange = [](int64_t v, int64_t lo, int64_t hi) { return v >= lo && v <= hi; };
  Pending p;
  signing::TxHeader h;
  h.chainID = cfg_.chainID;
  signing::TxElements el;
  std::string sig;
  int64_t apiKey = 0;
  if (txType == signing::kTxTypeCreateOrder) {
    auto info = util::json::decode<CreateOrderInfo>(txInfo);
    if (!info) return reject(20001, "invalid param : tx_info: " + info.error().message());
    // The ranges are checked before the narrowing casts below, so an out-of-range value is refused
    // rather than wrapped into a smaller type.
    if (!inRange(info->apiKeyIndex, 0, 255) || !inRange(info->marketIndex, 0, 32767) ||
        !inRange(info->price, 0, UINT32_MAX) || !inRange(info->triggerPrice, 0, UINT32_MAX) ||
        !inRange(info->isAsk, 0, 255) || !inRange(info->type, 0, 255) ||
        !inRange(info->timeInForce, 0, 255) || !inRange(info->reduceOnly, 0, 255))
      return reject(20001, "invalid param : tx_info field out of range or missing");
    h.accountIndex = info->accountIndex;
    h.apiKeyIndex = static_cast<uint8_t>(info->apiKeyIndex);
    h.nonce = info->nonce;
    h.expiredAt = info->expiredAt;
    signing::CreateOrder o;
    o.marketIndex = static_cast<int16_t>(info->marketIndex);
    o.clientOrderIndex = info->clientOrderIndex;
    o.baseAmount = info->baseAmount;
    o.price = static_cast<uint32_t>(info->price);
    o.isAsk = static_cast<uint8_t>(info->isAsk);
    o.type = static_cast<uint8_t>(info->type);
    o.timeInForce = static_cast<uint8_t>(info->timeInForce);
    o.reduceOnly = static_cast<uint8_t>(info->reduceOnly);
    o.triggerPrice = static_cast<uint32_t>(info->triggerPrice);
    o.orderExpiry = info->orderExpiry;
    if (auto st = signing::validate(h, o); !st)
      return reject(codeForCheck(st.error().message()), st.error().message());
    // Runs after field validation, so a bad field reports its own code before an unsupported order
    // type is reported.
    if (o.type > signing::kOrderTypeMarket)
      return reject(20001, "invalid param : only limit and market orders are supported");
    el = signing::elements(h, o);
    sig = info->sig;
    apiKey = info->apiKeyIndex;
    p.clientIndex = o.clientOrderIndex;
    p.base = o.baseAmount;
    p.price = o.price;
    p.isAsk = o.isAsk == 1;
    p.reduceOnly = o.reduceOnly == 1;
    p.type = o.type;
    p.tif = o.timeInForce;
    p.expiry = o.orderExpiry;
    p.market = o.marketIndex;
  } else {
    auto info = util::json::decode<IndexTxInfo>(txInfo);
    if (!info) return reject(20001, "invalid param : tx_info: " + info.error().message());
    bool modify = txType == signing::kTxTypeModifyOrder;
    if (!inRange(info->apiKeyIndex, 0, 255) || !inRange(info->marketIndex, 0, 32767) ||
        (modify && (!inRange(info->price, 0, UINT32_MAX) || info->baseAmount < 0 ||
                    !inRange(info->triggerPrice, 0, UINT32_MAX))))
      return reject(20001, "invalid param : tx_info field out of range or missing");
    h.accountIndex = info->accountIndex;
    h.apiKeyIndex = static_cast<uint8_t>(info->apiKeyIndex);
    h.nonce = info->nonce;
    h.expiredAt = info->expiredAt;
    if (modify) {
      signing::ModifyOrder o{static_cast<int16_t>(info->marketIndex), info->index, info->baseAmount,
                             static_cast<uint32_t>(info->price),
                             static_cast<uint32_t>(info->triggerPrice)};
      if (auto st = signing::validate(h, o); !st)
        return reject(codeForCheck(st.error().message()), st.error().message());
      el = signing::elements(h, o);
      p.base = o.baseAmount;
      p.price = o.price;
    } else {
      signing::CancelOrder o{static_cast<int16_t>(info->marketIndex), info->index};
      // Cancel failures always use the generic code rather than the field-based ones.
      if (auto st = signing::validate(h, o); !st) return reject(20001, st.error().message());
      el = signing::elements(h, o);
    }
    sig = info->sig;
    apiKey = info->apiKeyIndex;
    p.index = info->index;
    p.market = static_cast<int>(info->marketIndex);
  }
  // The key check runs last so the signature is verified over the exact elements built from the
  // decoded fields. out is assigned only after every check passes.
  if (auto bad = checkKey(h.accountIndex, apiKey, el, sig, p.hash)) return *bad;
  p.account = h.accountIndex;
  p.txType = txType;
  p.expiredAt = h.expiredAt;
  out = Checked{std::move(p), apiKey, h.nonce};
  return std::nullopt;
}

Answer Exchange::admit(Checked c, int64_t nowMs) {
  Pending& p = c.pending;
  Key& key = accounts_.at(p.account).keys.at(static_cast<int>(c.apiKey));
  // The nonce must equal the key's next expected value. A rejected transaction leaves nextNonce
  // unchanged, so the same nonce can be retried.
  if (c.nonce != key.nextNonce) return reject(21104, "invalid nonce");
  if (p.expiredAt <= nowMs) return reject(21711, "invalid expiry: transaction expired");
  if (!hasMarket(p.market)) return reject(21700, "invalid market index");
  const int txType = p.txType;
  bool taker = false;
  if (txType == signing::kTxTypeCreateOrder) {
    // Client index 0 is exempt from the duplicate check. Otherwise the index must be free among
    // pending creates and all the account's live orders, in any market.
    if (p.clientIndex != 0) {
      bool used = pendingCreate(p.account, p.clientIndex);
      for (int64_t idx : live_) {
        const Order& o = orders_.at(idx);
        used = used || (o.account == p.account && o.clientIndex == p.clientIndex);
      }
      if (used) return reject(21728, "client order index already exists");
    }
    if (auto full = checkCaps(p)) return *full;
    const Market& m = markets_.at(p.market);
    if (p.type == signing::kOrderTypeMarket) {
      taker = true;
    } else if (p.tif != 2) {
      auto book = shown(m, !p.isAsk);
      if (!book.empty())
        taker = p.isAsk ? book.rbegin()->first >= p.price : book.begin()->first <= p.price;
    }
  } else if (!findOrder(p.account, p.market, p.index) &&
             !(p.index < kClientIndexLimit && pendingCreate(p.account, p.index))) {
    return reject(21600, "order is not active");
  }
  ++key.nextNonce;
  p.seq = ++seq_;
  // With nowMs 1000 and takerDelayMs 50, a taker is due at 1050; makers use makerDelayMs instead.
  p.dueMs = nowMs + (taker ? cfg_.takerDelayMs : cfg_.makerDelayMs);
  pending_.push_back(p);
  Writer w;
  w.beginObject()
      .field("code", 200)
      .field("message", kRateLimitMessage)
      .field("tx_hash", p.hash)
      .field("predicted_execution_time_ms", p.dueMs)
      .endObject();
  return Answer{200, w.take()};
}

std::optional<Answer> Exchange::throttle(std::string_view endpoint, std::optional<int64_t> account,
                                         std::string_view ip, int64_t nowMs) {
  if (!cfg_.rateLimits) return std::nullopt;
  // Requests are budgeted per IP unless the account is known and has an L1 address, in which case
  // all requests from that address share one budget.
  std::string budget = fmt::format("ip {}", ip), tier = "standard";
  if (auto a = account ? accounts_.find(*account) : accounts_.end(); a != accounts_.end()) {
    tier = a->second.cfg.userTier;
    if (!a->second.cfg.l1Address.empty()) budget = "l1 " + a->second.cfg.l1Address;
  }
  // Standard counts requests; the other tiers spend weighted budgets.
  int64_t limit = 60, weight = 1;
  if (tier != "standard") {
    // Any tier other than standard, premium and plus gets 240000. At weight 6, a premium sendTx
    // budget allows 24000 / 6 = 4000 calls per minute.
    limit = tier == "premium" ? 24'000 : tier == "plus" ? 120'000 : 240'000;
    weight = endpoint == "sendTx" || endpoint == "sendTxBatch" || endpoint == "nextNonce" ? 6
             : endpoint == "accountInactiveOrders"                                        ? 100
             : endpoint == "apikeys"                                                      ? 150
                                                                                          : 300;
  }
  Budget& b = budgets_[budget];
  // Drops spends at least 60 s old, so the budget covers a sliding one-minute window.
  for (; !b.spent.empty() && b.spent.front().first <= nowMs - 60'000; b.spent.pop_front())
    b.total -= b.spent.front().second;
  // A standard caller's 61st request within the window is refused. A refused request is not
  // recorded, so it spends nothing.
  if (b.total + weight > limit)
    return Answer{429, R"({"code":23000,"message":"Too Many Requests!"})"};
  b.spent.emplace_back(nowMs, weight);
  b.total += weight;
  return std::nullopt;
}

}  // namespace exchangesim
