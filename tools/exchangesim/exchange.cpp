#include "exchange.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "decimal.h"
#include "signing/encoding.h"
#include "signing/fp5.h"
#include "util/json.h"
#include "util/json_record.h"
#include "util/log.h"

namespace exchangesim {

namespace {

using util::json::Writer;

constexpr const char* kRateLimitMessage = "{\"ratelimit\": \"Ratelimit is off\"}";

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
      if (c == '=' && i + 4 == s.size() && j >= 2) {
        v[j] = 0;
        ++pad;
        continue;
      }
      if (pad > 0 || (v[j] = val(c)) < 0) return std::nullopt;
    }
    uint32_t n = (uint32_t(v[0]) << 18) | (uint32_t(v[1]) << 12) | (uint32_t(v[2]) << 6) | v[3];
    out.push_back(uint8_t(n >> 16));
    if (pad < 2) out.push_back(uint8_t(n >> 8));
    if (pad < 1) out.push_back(uint8_t(n));
  }
  return out;
}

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

Answer ok(Writer& w) {
  return Answer{200, w.take()};
}

const char* tifName(int tif) {
  switch (tif) {
    case 0:
      return "immediate-or-cancel";
    case 2:
      return "post-only";
    default:
      return "good-till-time";
  }
}

// The exchange's code for a failed field check of the transaction.
int codeForCheck(std::string_view message) {
  if (message.find("BaseAmount") != std::string_view::npos) return 21701;
  if (message.find("Price") != std::string_view::npos) return 21702;
  if (message.find("OrderExpiry") != std::string_view::npos) return 21711;
  return 20001;
}

}  // namespace

std::string bookFrame(const BookPayload& p, int64_t offset) {
  Writer w;
  w.beginObject()
      .field("channel", fmt::format("order_book:{}", p.market))
      .field("last_updated_at", p.last_updated_us)
      .field("offset", offset)
      .key("order_book")
      .beginObject()
      .field("code", 0)
      .fieldRaw("asks", p.asks)
      .fieldRaw("bids", p.bids)
      .field("offset", offset)
      .field("nonce", p.nonce)
      .field("last_updated_at", p.last_updated_us)
      .field("begin_nonce", p.begin_nonce)
      .endObject()
      .field("timestamp", p.timestamp_ms)
      .field("type", p.snapshot ? "subscribed/order_book" : "update/order_book")
      .endObject();
  return w.take();
}

Exchange::Exchange(SimConfig cfg, Publish publish)
    : cfg_(std::move(cfg)),
      publish_(std::move(publish)),
      rng_(cfg_.seed != 0 ? cfg_.seed : std::random_device{}()) {
  nextOrderIndex_ = 3 * kClientIndexLimit + static_cast<int64_t>(rng_() % 1'000'000'000);
  nextTradeId_ = 1'000'000 + static_cast<int64_t>(rng_() % 1'000'000);
  blockHeight_ = 500'000;
  orderNonce_ = kClientIndexLimit - 20'000'000;
  for (const auto& mc : cfg_.markets) {
    Market m;
    m.cfg = mc;
    m.mid = mc.mid_price;
    m.spacing = std::max<int64_t>(1, mc.mid_price / 20000);
    m.nonce = 1'000'000'000 + rng_() % 1'000'000'000;
    m.lastTradePrice = m.mid;
    m.dayOpen = m.dayHigh = m.dayLow = m.mid;
    markets_.emplace(mc.market_index, std::move(m));
  }
  for (auto& [id, m] : markets_) {
    refreshMaker(m);
    m.shownAsks = shown(m, true);
    m.shownBids = shown(m, false);
  }
  for (const auto& ac : cfg_.accounts) {
    Account a;
    a.cfg = ac;
    a.collateral = ac.collateral;
    int64_t taker = 0, maker = 0;
    if (ac.user_tier == "plus") taker = maker = 50;
    if (ac.user_tier == "premium") taker = 196, maker = 28;
    a.takerFee = ac.taker_fee.value_or(taker);
    a.makerFee = ac.maker_fee.value_or(maker);
    for (const auto& kc : ac.api_keys) {
      Key k;
      auto bytes = signing::hexDecode(kc.public_key);
      if (bytes && bytes->size() == 40) std::copy(bytes->begin(), bytes->end(), k.pub.begin());
      k.hex = kc.public_key;
      std::transform(k.hex.begin(), k.hex.end(), k.hex.begin(), ::tolower);
      k.nextNonce = kc.nonce;
      a.keys.emplace(kc.api_key_index, k);
    }
    accounts_.emplace(ac.account_index, std::move(a));
  }
}

Answer Exchange::reject(int code, std::string message) const {
  Writer w;
  w.beginObject().field("code", code).field("message", message).endObject();
  return Answer{400, w.take()};
}

// ---- Admission -----------------------------------------------------------------------------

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
  for (const auto& p : pending_)
    if (p.txType == signing::kTxTypeCreateOrder && p.account == account &&
        p.clientIndex == clientIndex)
      return true;
  return false;
}

Exchange::Order* Exchange::findOrder(int64_t account, int market, int64_t index) {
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
  if (!cfg_.order_caps || p.type == signing::kOrderTypeMarket || p.tif == 0) return std::nullopt;
  const std::string& tier = accounts_.at(p.account).cfg.user_tier;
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
  if (txTypeText.empty() || txInfo.empty())
    return reject(20001, "invalid param : tx_type and tx_info are required");
  if (txType < 0) return reject(20001, fmt::format("invalid param : tx_type {}", txTypeText));
  auto inRange = [](int64_t v, int64_t lo, int64_t hi) { return v >= lo && v <= hi; };
  Pending p;
  signing::TxHeader h;
  h.chain_id = cfg_.chain_id;
  signing::TxElements el;
  std::string sig;
  int64_t apiKey = 0;
  if (txType == signing::kTxTypeCreateOrder) {
    auto info = util::json::decode<CreateOrderInfo>(txInfo);
    if (!info) return reject(20001, "invalid param : tx_info: " + info.error().message());
    if (!inRange(info->ApiKeyIndex, 0, 255) || !inRange(info->MarketIndex, 0, 32767) ||
        !inRange(info->Price, 0, UINT32_MAX) || !inRange(info->TriggerPrice, 0, UINT32_MAX) ||
        !inRange(info->IsAsk, 0, 255) || !inRange(info->Type, 0, 255) ||
        !inRange(info->TimeInForce, 0, 255) || !inRange(info->ReduceOnly, 0, 255))
      return reject(20001, "invalid param : tx_info field out of range or missing");
    h.account_index = info->AccountIndex;
    h.api_key_index = static_cast<uint8_t>(info->ApiKeyIndex);
    h.nonce = info->Nonce;
    h.expired_at = info->ExpiredAt;
    signing::CreateOrder o;
    o.market_index = static_cast<int16_t>(info->MarketIndex);
    o.client_order_index = info->ClientOrderIndex;
    o.base_amount = info->BaseAmount;
    o.price = static_cast<uint32_t>(info->Price);
    o.is_ask = static_cast<uint8_t>(info->IsAsk);
    o.type = static_cast<uint8_t>(info->Type);
    o.time_in_force = static_cast<uint8_t>(info->TimeInForce);
    o.reduce_only = static_cast<uint8_t>(info->ReduceOnly);
    o.trigger_price = static_cast<uint32_t>(info->TriggerPrice);
    o.order_expiry = info->OrderExpiry;
    if (auto st = signing::validate(h, o); !st)
      return reject(codeForCheck(st.error().message()), st.error().message());
    if (o.type > signing::kOrderTypeMarket)
      return reject(20001, "invalid param : only limit and market orders are supported");
    el = signing::elements(h, o);
    sig = info->Sig;
    apiKey = info->ApiKeyIndex;
    p.clientIndex = o.client_order_index;
    p.base = o.base_amount;
    p.price = o.price;
    p.isAsk = o.is_ask == 1;
    p.reduceOnly = o.reduce_only == 1;
    p.type = o.type;
    p.tif = o.time_in_force;
    p.expiry = o.order_expiry;
    p.market = o.market_index;
  } else {
    auto info = util::json::decode<IndexTxInfo>(txInfo);
    if (!info) return reject(20001, "invalid param : tx_info: " + info.error().message());
    bool modify = txType == signing::kTxTypeModifyOrder;
    if (!inRange(info->ApiKeyIndex, 0, 255) || !inRange(info->MarketIndex, 0, 32767) ||
        (modify && (!inRange(info->Price, 0, UINT32_MAX) || info->BaseAmount < 0 ||
                    !inRange(info->TriggerPrice, 0, UINT32_MAX))))
      return reject(20001, "invalid param : tx_info field out of range or missing");
    h.account_index = info->AccountIndex;
    h.api_key_index = static_cast<uint8_t>(info->ApiKeyIndex);
    h.nonce = info->Nonce;
    h.expired_at = info->ExpiredAt;
    if (modify) {
      signing::ModifyOrder o{static_cast<int16_t>(info->MarketIndex), info->Index, info->BaseAmount,
                             static_cast<uint32_t>(info->Price),
                             static_cast<uint32_t>(info->TriggerPrice)};
      if (auto st = signing::validate(h, o); !st)
        return reject(codeForCheck(st.error().message()), st.error().message());
      el = signing::elements(h, o);
      p.base = o.base_amount;
      p.price = o.price;
    } else {
      signing::CancelOrder o{static_cast<int16_t>(info->MarketIndex), info->Index};
      if (auto st = signing::validate(h, o); !st) return reject(20001, st.error().message());
      el = signing::elements(h, o);
    }
    sig = info->Sig;
    apiKey = info->ApiKeyIndex;
    p.index = info->Index;
    p.market = static_cast<int>(info->MarketIndex);
  }
  if (auto bad = checkKey(h.account_index, apiKey, el, sig, p.hash)) return *bad;
  p.account = h.account_index;
  p.txType = txType;
  p.expiredAt = h.expired_at;
  out = Checked{std::move(p), apiKey, h.nonce};
  return std::nullopt;
}

Answer Exchange::admit(Checked c, int64_t nowMs) {
  Pending& p = c.pending;
  Key& key = accounts_.at(p.account).keys.at(static_cast<int>(c.apiKey));
  if (c.nonce != key.nextNonce) return reject(21104, "invalid nonce");
  if (p.expiredAt <= nowMs) return reject(21711, "invalid expiry: transaction expired");
  if (!hasMarket(p.market)) return reject(21700, "invalid market index");
  const int txType = p.txType;
  bool taker = false;
  if (txType == signing::kTxTypeCreateOrder) {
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
  p.dueMs = nowMs + (taker ? cfg_.taker_delay_ms : cfg_.maker_delay_ms);
  pending_.push_back(p);
  Writer w;
  w.beginObject()
      .field("code", 200)
      .field("message", kRateLimitMessage)
      .field("tx_hash", p.hash)
      .field("predicted_execution_time_ms", p.dueMs)
      .endObject();
  return ok(w);
}

std::optional<Answer> Exchange::throttle(std::string_view endpoint, std::optional<int64_t> account,
                                         std::string_view ip, int64_t nowMs) {
  if (!cfg_.rate_limits) return std::nullopt;
  std::string budget = fmt::format("ip {}", ip), tier = "standard";
  if (auto a = account ? accounts_.find(*account) : accounts_.end(); a != accounts_.end()) {
    tier = a->second.cfg.user_tier;
    if (!a->second.cfg.l1_address.empty()) budget = "l1 " + a->second.cfg.l1_address;
  }
  // Standard counts requests; the other tiers spend weighted budgets.
  int64_t limit = 60, weight = 1;
  if (tier != "standard") {
    limit = tier == "premium" ? 24'000 : tier == "plus" ? 120'000 : 240'000;
    weight = endpoint == "sendTx" || endpoint == "sendTxBatch" || endpoint == "nextNonce" ? 6
             : endpoint == "accountInactiveOrders"                                        ? 100
             : endpoint == "apikeys"                                                      ? 150
                                                                                          : 300;
  }
  Budget& b = budgets_[budget];
  for (; !b.spent.empty() && b.spent.front().first <= nowMs - 60'000; b.spent.pop_front())
    b.total -= b.spent.front().second;
  if (b.total + weight > limit)
    return Answer{429, R"({"code":23000,"message":"Too Many Requests!"})"};
  b.spent.emplace_back(nowMs, weight);
  b.total += weight;
  return std::nullopt;
}

// ---- Execution -----------------------------------------------------------------------------

void Exchange::runDue(int64_t nowMs) {
  if (pending_.empty()) return;
  std::vector<Pending> due;
  for (auto it = pending_.begin(); it != pending_.end();) {
    if (it->dueMs <= nowMs) {
      due.push_back(std::move(*it));
      it = pending_.erase(it);
    } else {
      ++it;
    }
  }
  std::sort(due.begin(), due.end(), [](const Pending& a, const Pending& b) {
    return a.dueMs != b.dueMs ? a.dueMs < b.dueMs : a.seq < b.seq;
  });
  for (const auto& p : due) execute(p, nowMs);
}

void Exchange::execute(const Pending& p, int64_t nowMs) {
  ++blockHeight_;
  if (p.expiredAt <= nowMs) {
    util::logf("exchangesim: tx {} expired before execution", p.hash.substr(0, 16));
    return;
  }
  if (p.txType == signing::kTxTypeCreateOrder) return executeCreate(p, nowMs);
  Order* o = findOrder(p.account, p.market, p.index);
  if (!o) return;  // gone meanwhile: the sequencer drops it, the nonce stays used
  if (p.txType == signing::kTxTypeCancelOrder) return finish(*o, "canceled", nowMs);
  // Modify: new price and size, a new place in the queue.
  unrest(*o);
  if (p.base != 0) {
    o->initial = o->filled + p.base;
    o->remaining = p.base;
  }
  o->price = p.price;
  o->updatedS = nowMs / 1000;
  o->txTimeUs = nowMs * 1000;
  o->seq = ++seq_;
  match(*o, nowMs, p.hash);
  if (o->remaining == 0) {
    finish(*o, "filled", nowMs);
  } else {
    rest(*o);
    publishOrder(*o, nowMs);
  }
}

void Exchange::executeCreate(const Pending& p, int64_t nowMs) {
  Order o;
  o.index = nextOrderIndex_++;
  o.clientIndex = p.clientIndex;
  o.account = p.account;
  o.market = p.market;
  o.initial = o.remaining = p.base;
  o.price = p.price;
  o.isAsk = p.isAsk;
  o.reduceOnly = p.reduceOnly;
  o.type = p.type;
  o.tif = p.tif;
  o.expiry = p.expiry;
  o.createdS = o.updatedS = nowMs / 1000;
  o.txTimeUs = nowMs * 1000;
  o.seq = ++seq_;
  o.nonce = ++orderNonce_;
  Order& ord = orders_.emplace(o.index, o).first->second;
  live_.insert(ord.index);
  Account& a = accounts_.at(p.account);
  const Position& pos = a.positions[p.market];
  if (ord.reduceOnly) {
    bool reduces = ord.isAsk ? pos.size > 0 : pos.size < 0;
    if (!reduces) return finish(ord, "canceled-reduce-only", nowMs);
    int64_t room = pos.size < 0 ? -pos.size : pos.size;
    if (ord.remaining == 0 || ord.remaining > room) ord.initial = ord.remaining = room;
  }
  const Market& m = markets_.at(p.market);
  if (ord.tif == 2) {
    auto book = shown(m, !ord.isAsk);
    bool crosses = !book.empty() && (ord.isAsk ? book.rbegin()->first >= ord.price
                                               : book.begin()->first <= ord.price);
    if (crosses) return finish(ord, "canceled-post-only", nowMs);
  }
  match(ord, nowMs, p.hash);
  if (ord.remaining == 0) return finish(ord, "filled", nowMs);
  if (ord.type == signing::kOrderTypeMarket || ord.tif == 0) {
    std::string status = ord.filled > 0                          ? "canceled"
                         : ord.type == signing::kOrderTypeMarket ? "canceled-too-much-slippage"
                                                                 : "canceled";
    return finish(ord, status, nowMs);
  }
  rest(ord);
  publishOrder(ord, nowMs);
}

void Exchange::rest(Order& o) {
  Market& m = markets_.at(o.market);
  (o.isAsk ? m.asks : m.bids)[o.price].push_back(o.index);
  o.status = "open";
}

void Exchange::unrest(const Order& o) {
  Market& m = markets_.at(o.market);
  auto& side = o.isAsk ? m.asks : m.bids;
  auto it = side.find(o.price);
  if (it == side.end()) return;
  auto& q = it->second;
  q.erase(std::remove(q.begin(), q.end(), o.index), q.end());
  if (q.empty()) side.erase(it);
}

void Exchange::finish(Order& o, std::string status, int64_t nowMs) {
  unrest(o);
  live_.erase(o.index);
  o.status = std::move(status);
  if (o.status != "filled") o.remaining = 0;
  o.updatedS = nowMs / 1000;
  accounts_.at(o.account).finished.push_back(o.index);
  publishOrder(o, nowMs);
}

void Exchange::match(Order& o, int64_t nowMs, const std::string& txHash) {
  Market& m = markets_.at(o.market);
  auto& makerSide = o.isAsk ? m.makerBids : m.makerAsks;
  auto& userSide = o.isAsk ? m.bids : m.asks;
  std::set<int64_t> prices;
  for (const auto& [px, sz] : makerSide) prices.insert(px);
  for (const auto& [px, q] : userSide) prices.insert(px);
  std::vector<int64_t> order(prices.begin(), prices.end());
  if (o.isAsk) std::reverse(order.begin(), order.end());
  for (int64_t px : order) {
    if (o.remaining == 0) break;
    if (o.isAsk ? px < o.price : px > o.price) break;
    if (auto it = userSide.find(px); it != userSide.end()) {
      std::vector<int64_t> queue(it->second.begin(), it->second.end());
      for (int64_t idx : queue) {
        if (o.remaining == 0) break;
        Order& maker = orders_.at(idx);
        if (maker.account == o.account) {
          // Self-trade prevention: the resting order gives way, the taker matches on.
          finish(maker, "canceled-self-trade", nowMs);
          continue;
        }
        int64_t size = std::min(o.remaining, maker.remaining);
        trade(m, &maker, maker.account, o, px, size, maker.isAsk, nowMs, txHash);
        if (maker.remaining == 0)
          finish(maker, "filled", nowMs);
        else
          publishOrder(maker, nowMs);
      }
    }
    if (auto it = makerSide.find(px); it != makerSide.end() && o.remaining > 0) {
      int64_t size = std::min(o.remaining, it->second);
      trade(m, nullptr, kMakerAccount, o, px, size, !o.isAsk, nowMs, txHash);
      if ((it->second -= size) == 0) makerSide.erase(it);
    }
  }
}

void Exchange::fillAgainstMaker(Order& o, int64_t size, int64_t nowMs) {
  Market& m = markets_.at(o.market);
  std::string hash = fmt::format("{:080x}", static_cast<uint64_t>(++seq_));
  // The resting order is the maker here; the pool takes it.
  Order pool;
  pool.account = kMakerAccount;
  pool.isAsk = !o.isAsk;
  pool.remaining = size;
  pool.market = o.market;
  trade(m, &o, o.account, pool, o.price, size, o.isAsk, nowMs, hash);
  if (o.remaining == 0)
    finish(o, "filled", nowMs);
  else
    publishOrder(o, nowMs);
}

void Exchange::trade(Market& m, Order* maker, int64_t makerAccount, Order& taker, int64_t price,
                     int64_t size, bool makerIsAsk, int64_t nowMs, const std::string& txHash) {
  int pd = m.cfg.price_decimals, sd = m.cfg.size_decimals;
  __int128 quote = static_cast<__int128>(price) * size;
  __int128 notionalMicro = rescale(quote, pd + sd, kMoneyDecimals);
  TradeRec t;
  t.trade_id = nextTradeId_++;
  t.trade_id_str = std::to_string(t.trade_id);
  t.tx_hash = txHash;
  t.market_id = m.cfg.market_index;
  t.size = formatScaled(size, sd);
  t.price = formatScaled(price, pd);
  t.usd_amount = formatScaled(notionalMicro, kMoneyDecimals);
  Order* ask = makerIsAsk ? maker : &taker;
  Order* bid = makerIsAsk ? &taker : maker;
  int64_t askAccount = makerIsAsk ? makerAccount : taker.account;
  int64_t bidAccount = makerIsAsk ? taker.account : makerAccount;
  t.ask_id = ask ? ask->index : 0;
  t.bid_id = bid ? bid->index : 0;
  t.ask_client_id = ask ? ask->clientIndex : 0;
  t.bid_client_id = bid ? bid->clientIndex : 0;
  t.ask_id_str = std::to_string(t.ask_id);
  t.bid_id_str = std::to_string(t.bid_id);
  t.ask_client_id_str = std::to_string(t.ask_client_id);
  t.bid_client_id_str = std::to_string(t.bid_client_id);
  t.ask_account_id = askAccount;
  t.bid_account_id = bidAccount;
  t.is_maker_ask = makerIsAsk;
  t.block_height = blockHeight_;
  t.timestamp = nowMs;
  t.transaction_time = nowMs * 1000 + static_cast<int64_t>(rng_() % 1000);
  t.taker_initial_margin_fraction_before = m.cfg.initial_margin_fraction / 2;
  t.maker_initial_margin_fraction_before = m.cfg.initial_margin_fraction / 2;
  t.taker_position_size_before = t.maker_position_size_before = formatScaled(0, sd);
  t.taker_entry_quote_before = t.maker_entry_quote_before = formatScaled(0, kMoneyDecimals);

  std::vector<int64_t> involved;
  auto settle = [&](int64_t account, Order* o, bool isTaker) {
    if (o) {
      o->remaining -= size;
      o->filled += size;
      o->filledQuote += quote;
      o->updatedS = nowMs / 1000;
    }
    auto it = accounts_.find(account);
    if (it == accounts_.end()) return;
    Account& a = it->second;
    int64_t rate = isTaker ? a.takerFee : a.makerFee;
    __int128 fee = notionalMicro * rate / 1'000'000;
    bool buyer = isTaker ? makerIsAsk : !makerIsAsk;
    std::string& sizeBefore = isTaker ? t.taker_position_size_before : t.maker_position_size_before;
    std::string& entryBefore = isTaker ? t.taker_entry_quote_before : t.maker_entry_quote_before;
    bool& changed = isTaker ? t.taker_position_sign_changed : t.maker_position_sign_changed;
    applyFill(a, m, buyer ? size : -size, price, static_cast<int64_t>(fee), sizeBefore, entryBefore,
              changed);
    (isTaker ? t.taker_fee : t.maker_fee) = rate;
    involved.push_back(account);
  };
  settle(makerAccount, maker, false);
  settle(taker.account, &taker, true);

  m.lastTradePrice = price;
  m.dailyBase += size;
  m.dailyQuote += quote;
  m.dayHigh = std::max(m.dayHigh, price);
  m.dayLow = std::min(m.dayLow, price);
  std::string text = util::json::encode(t);
  m.recentTrades.push_back(text);
  if (m.recentTrades.size() > 50) m.recentTrades.pop_front();

  Writer pub;
  pub.beginObject()
      .field("channel", fmt::format("trade:{}", m.cfg.market_index))
      .key("liquidation_trades")
      .beginArray()
      .endArray()
      .field("nonce", ++m.tradeNonce)
      .key("trades")
      .beginArray()
      .raw(text)
      .endArray()
      .field("type", "update/trade")
      .endObject();
  publish_(fmt::format("trade:{}", m.cfg.market_index), pub.take());

  // A fill reaches each account as a trades-only update, then a positions-only update, then
  // its balances.
  for (int64_t acc : involved) {
    Writer w;
    w.beginObject()
        .field("account", acc)
        .field("channel", fmt::format("account_all:{}", acc))
        .key("funding_histories")
        .beginObject()
        .endObject()
        .key("positions")
        .beginObject()
        .endObject()
        .key("shares")
        .beginArray()
        .endArray()
        .key("trades")
        .beginObject()
        .key(std::to_string(m.cfg.market_index))
        .beginArray()
        .raw(text)
        .endArray()
        .endObject()
        .field("type", "update/account_all")
        .endObject();
    publish_(fmt::format("account_all:{}", acc), w.take());
    Account& a = accounts_.at(acc);
    ++a.trades;
    a.volume += static_cast<double>(notionalMicro) / 1e6;
    publishPositions(acc, m.cfg.market_index, nowMs);
    publishStats(acc, nowMs);
  }
}

void Exchange::applyFill(Account& a, Market& m, int64_t q, int64_t price, int64_t feeMicro,
                         std::string& sizeBefore, std::string& entryBefore, bool& signChanged) {
  int pd = m.cfg.price_decimals, sd = m.cfg.size_decimals;
  Position& p = a.positions[m.cfg.market_index];
  sizeBefore = formatScaled(p.size, sd);
  entryBefore = formatScaled(rescale(p.entry, pd + sd, kMoneyDecimals), kMoneyDecimals);
  int64_t before = p.size;
  int64_t absQ = q < 0 ? -q : q;
  if (p.size == 0 || (p.size > 0) == (q > 0)) {
    p.entry += static_cast<__int128>(price) * absQ;
  } else {
    int64_t absPos = p.size < 0 ? -p.size : p.size;
    int64_t closed = std::min(absQ, absPos);
    __int128 portion = p.entry * closed / absPos;
    __int128 pnl = static_cast<__int128>(price) * closed - portion;
    if (p.size < 0) pnl = -pnl;
    p.realized += pnl;
    a.collateral += rescale(pnl, pd + sd, kMoneyDecimals);
    p.entry -= portion;
    if (absQ > closed) p.entry = static_cast<__int128>(price) * (absQ - closed);
  }
  p.size += q;
  if (p.size == 0) p.entry = 0;
  signChanged =
      (before > 0 && p.size < 0) || (before < 0 && p.size > 0) || (before == 0 && p.size != 0);
  a.collateral -= feeMicro;
  if (before >= 0 && p.size < before) m.openInterest -= std::min(before, before - p.size);
  if (p.size > 0 && p.size > before) m.openInterest += p.size - std::max<int64_t>(before, 0);
}

// ---- Records -------------------------------------------------------------------------------

OrderRec Exchange::orderRec(const Order& o, bool snapshot) const {
  const Market& m = markets_.at(o.market);
  int pd = m.cfg.price_decimals, sd = m.cfg.size_decimals;
  OrderRec r;
  r.order_index = o.index;
  r.client_order_index = o.clientIndex;
  r.order_id = std::to_string(o.index);
  r.client_order_id = std::to_string(o.clientIndex);
  r.market_index = o.market;
  r.owner_account_index = o.account;
  r.initial_base_amount = formatScaled(o.initial, sd);
  r.price = formatScaled(o.price, pd);
  r.nonce = o.nonce;
  r.remaining_base_amount = formatScaled(o.remaining, sd);
  r.is_ask = o.isAsk;
  r.base_size = o.remaining;
  r.base_price = o.price;
  r.filled_base_amount = formatScaled(o.filled, sd);
  r.filled_quote_amount =
      formatScaled(rescale(o.filledQuote, pd + sd, kMoneyDecimals), kMoneyDecimals);
  r.type = o.type == signing::kOrderTypeMarket ? "market" : "limit";
  r.time_in_force = tifName(o.tif);
  r.reduce_only = o.reduceOnly;
  r.trigger_price = formatScaled(0, pd);
  r.order_expiry = o.expiry;
  r.status = o.status;
  std::string integrator = snapshot ? "" : "0";
  r.integrator_fee_collector_index = r.integrator_taker_fee = r.integrator_maker_fee = integrator;
  r.block_height = blockHeight_;
  r.timestamp = o.updatedS;
  r.created_at = o.createdS;
  r.updated_at = o.updatedS;
  r.transaction_time = o.txTimeUs;
  return r;
}

PositionRec Exchange::positionRec(const Account& a, int market) const {
  const Market& m = markets_.at(market);
  int pd = m.cfg.price_decimals, sd = m.cfg.size_decimals;
  Position p;
  if (auto it = a.positions.find(market); it != a.positions.end()) p = it->second;
  int64_t absSize = p.size < 0 ? -p.size : p.size;
  PositionRec r;
  r.market_id = market;
  r.symbol = m.cfg.symbol;
  r.initial_margin_fraction = formatScaled(m.cfg.initial_margin_fraction, 2);
  for (int64_t idx : live_)
    if (const Order& o = orders_.at(idx); o.account == a.cfg.account_index && o.market == market)
      ++r.open_order_count;
  r.sign = p.size < 0 ? -1 : 1;
  r.position = formatScaled(absSize, sd);
  r.avg_entry_price = formatScaled(absSize ? p.entry / absSize : 0, pd);
  __int128 value = static_cast<__int128>(m.mid) * absSize;
  r.position_value = formatScaled(rescale(value, pd + sd, kMoneyDecimals), kMoneyDecimals);
  __int128 upnl = (value - p.entry) * r.sign;
  r.unrealized_pnl = formatScaled(rescale(upnl, pd + sd, kMoneyDecimals), kMoneyDecimals);
  r.realized_pnl = formatScaled(rescale(p.realized, pd + sd, kMoneyDecimals), kMoneyDecimals);
  return r;
}

UserStatsRec Exchange::userStats(const Account& a) const {
  __int128 upnl = 0, value = 0, margin = 0;
  for (const auto& [mi, p] : a.positions) {
    const Market& m = markets_.at(mi);
    int scale = m.cfg.price_decimals + m.cfg.size_decimals;
    int64_t absSize = p.size < 0 ? -p.size : p.size;
    __int128 v = static_cast<__int128>(m.mid) * absSize;
    upnl += rescale((v - p.entry) * (p.size < 0 ? -1 : 1), scale, kMoneyDecimals);
    __int128 vm = rescale(v, scale, kMoneyDecimals);
    value += vm;
    margin += vm * m.cfg.initial_margin_fraction / 10000;
  }
  __int128 portfolio = a.collateral + upnl;
  StatsSet s;
  s.collateral = formatScaled(a.collateral, kMoneyDecimals);
  s.portfolio_value = formatScaled(portfolio, kMoneyDecimals);
  s.leverage = formatScaled(portfolio > 0 ? value * 100 / portfolio : 0, 2);
  s.available_balance = formatScaled(std::max<__int128>(0, portfolio - margin), kMoneyDecimals);
  s.margin_usage = formatScaled(portfolio > 0 ? margin * 10000 / portfolio : 0, 2);
  UserStatsRec r;
  r.collateral = s.collateral;
  r.portfolio_value = s.portfolio_value;
  r.leverage = s.leverage;
  r.available_balance = s.available_balance;
  r.margin_usage = s.margin_usage;
  r.cross_stats = r.total_stats = s;
  return r;
}

MarketStatsRec Exchange::marketStats(const Market& m) const {
  int pd = m.cfg.price_decimals;
  MarketStatsRec r;
  r.symbol = m.cfg.symbol;
  r.market_id = m.cfg.market_index;
  r.mid_price = formatScaled(m.mid, pd);
  r.mark_price = formatScaled(m.mid, pd);
  // The index lags the mark slightly; funding follows the premium, in percent per hour.
  int64_t index = (m.mid * 9999 + m.dayOpen) / 10000;
  r.index_price = formatScaled(index, pd);
  __int128 premium = static_cast<__int128>(m.mid - index) * 1'000'000 / std::max<int64_t>(index, 1);
  r.current_funding_rate = formatScaled(premium / 8 + 12, 4);
  r.funding_rate = formatScaled(12, 4);
  r.base_interest_rate = "0.0100";
  r.last_trade_price = formatScaled(m.lastTradePrice, pd);
  r.open_interest = formatScaled(m.openInterest, m.cfg.size_decimals);
  r.daily_base_token_volume =
      static_cast<double>(m.dailyBase) / static_cast<double>(pow10(m.cfg.size_decimals));
  r.daily_quote_token_volume =
      static_cast<double>(rescale(m.dailyQuote, pd + m.cfg.size_decimals, kMoneyDecimals)) / 1e6;
  double scale = static_cast<double>(pow10(pd));
  r.daily_price_high = static_cast<double>(m.dayHigh) / scale;
  r.daily_price_low = static_cast<double>(m.dayLow) / scale;
  r.daily_price_change =
      static_cast<double>(m.mid - m.dayOpen) * 100.0 / static_cast<double>(m.dayOpen);
  return r;
}

// ---- Publishing ----------------------------------------------------------------------------

void Exchange::publishOrder(const Order& o, int64_t nowMs) {
  (void)nowMs;
  auto acc = accounts_.find(o.account);
  if (acc == accounts_.end()) return;
  Writer w;
  w.beginObject()
      .field("channel", fmt::format("account_all_orders:{}", o.account))
      .key("orders")
      .beginObject()
      .key(std::to_string(o.market))
      .beginArray()
      .raw(util::json::encode(orderRec(o, false)))
      .endArray()
      .endObject()
      .field("type", "update/account_all_orders")
      .endObject();
  publish_(fmt::format("account_all_orders:{}", o.account), w.take());
}

void Exchange::publishPositions(int64_t account, int market, int64_t nowMs) {
  (void)nowMs;
  const Account& a = accounts_.at(account);
  Writer w;
  w.beginObject()
      .field("account", account)
      .field("channel", fmt::format("account_all:{}", account))
      .key("funding_histories")
      .beginObject()
      .endObject()
      .key("positions")
      .beginObject()
      .key(std::to_string(market))
      .raw(util::json::encode(positionRec(a, market)))
      .endObject()
      .key("shares")
      .beginArray()
      .endArray()
      .key("trades")
      .beginObject()
      .endObject()
      .field("type", "update/account_all")
      .endObject();
  publish_(fmt::format("account_all:{}", account), w.take());
}

void Exchange::publishStats(int64_t account, int64_t nowMs) {
  publish_(fmt::format("user_stats:{}", account), userStatsFrame(account, false, nowMs));
}

std::string Exchange::userStatsFrame(int64_t account, bool snapshot, int64_t nowMs) const {
  Writer w;
  w.beginObject()
      .field("channel", fmt::format("user_stats:{}", account))
      .fieldRaw("stats", util::json::encode(userStats(accounts_.at(account))))
      .field("timestamp", nowMs)
      .field("type", snapshot ? "subscribed/user_stats" : "update/user_stats")
      .endObject();
  return w.take();
}

std::string Exchange::accountAllSnapshot(int64_t account, int64_t nowMs) const {
  (void)nowMs;
  const Account& a = accounts_.at(account);
  Writer w;
  w.beginObject()
      .field("account", account)
      .field("channel", fmt::format("account_all:{}", account))
      .field("daily_trades_count", a.trades)
      .field("daily_volume", a.volume)
      .key("funding_histories")
      .beginObject()
      .endObject()
      .field("monthly_trades_count", a.trades)
      .field("monthly_volume", a.volume)
      .key("positions")
      .beginObject();
  for (const auto& [mi, p] : a.positions)
    w.key(std::to_string(mi)).raw(util::json::encode(positionRec(a, mi)));
  w.endObject()
      .key("shares")
      .beginArray()
      .endArray()
      .field("total_trades_count", a.trades)
      .field("total_volume", a.volume)
      .key("trades")
      .beginObject()
      .endObject()
      .field("type", "subscribed/account_all")
      .field("weekly_trades_count", a.trades)
      .field("weekly_volume", a.volume)
      .endObject();
  return w.take();
}

std::string Exchange::accountOrdersSnapshot(int64_t account, int64_t nowMs) const {
  (void)nowMs;
  std::map<int, std::vector<const Order*>> open;
  for (int64_t idx : live_)
    if (const Order& o = orders_.at(idx); o.account == account) open[o.market].push_back(&o);
  Writer w;
  w.beginObject()
      .field("channel", fmt::format("account_all_orders:{}", account))
      .key("orders")
      .beginObject();
  for (const auto& [mi, list] : open) {
    w.key(std::to_string(mi)).beginArray();
    for (const Order* o : list) w.raw(util::json::encode(orderRec(*o, true)));
    w.endArray();
  }
  w.endObject().field("type", "subscribed/account_all_orders").endObject();
  return w.take();
}

std::string Exchange::marketStatsFrame(std::optional<int> market, bool snapshot,
                                       int64_t nowMs) const {
  Writer w;
  w.beginObject();
  if (market) {
    w.field("channel", fmt::format("market_stats:{}", *market))
        .fieldRaw("market_stats", util::json::encode(marketStats(markets_.at(*market))));
  } else {
    w.field("channel", "market_stats:all").key("market_stats").beginObject();
    for (const auto& [mi, m] : markets_)
      w.key(std::to_string(mi)).raw(util::json::encode(marketStats(m)));
    w.endObject();
  }
  w.field("timestamp", nowMs)
      .field("type", snapshot ? "subscribed/market_stats" : "update/market_stats")
      .endObject();
  return w.take();
}

std::string Exchange::tradeSnapshot(int market) const {
  const Market& m = markets_.at(market);
  Writer w;
  w.beginObject()
      .field("channel", fmt::format("trade:{}", market))
      .key("liquidation_trades")
      .beginArray()
      .endArray()
      .field("nonce", m.tradeNonce)
      .key("trades")
      .beginArray();
  for (auto it = m.recentTrades.rbegin(); it != m.recentTrades.rend(); ++it) w.raw(*it);
  w.endArray().field("type", "subscribed/trade").endObject();
  return w.take();
}

// ---- The book and the maker ----------------------------------------------------------------

std::map<int64_t, int64_t> Exchange::shown(const Market& m, bool asks) const {
  std::map<int64_t, int64_t> out = asks ? m.makerAsks : m.makerBids;
  for (const auto& [px, q] : asks ? m.asks : m.bids)
    for (int64_t idx : q) out[px] += orders_.at(idx).remaining;
  return out;
}

std::string Exchange::levelsJson(const Market& m, const std::map<int64_t, int64_t>& levels) const {
  Writer w;
  w.beginArray();
  auto one = [&](int64_t px, int64_t sz) {
    w.beginObject()
        .field("price", formatScaled(px, m.cfg.price_decimals))
        .field("size", formatScaled(sz, m.cfg.size_decimals))
        .endObject();
  };
  // Asks ascending, bids descending: the caller passes bids with negated keys.
  for (const auto& [px, sz] : levels) one(px < 0 ? -px : px, sz);
  w.endArray();
  return w.take();
}

BookPayload Exchange::bookSnapshot(int market, int64_t nowUs) const {
  const Market& m = markets_.at(market);
  BookPayload p;
  p.market = market;
  p.snapshot = true;
  p.asks = levelsJson(m, m.shownAsks);
  std::map<int64_t, int64_t> bids;
  for (const auto& [px, sz] : m.shownBids) bids[-px] = sz;
  p.bids = levelsJson(m, bids);
  p.nonce = m.nonce;
  p.begin_nonce = 0;
  p.last_updated_us = m.lastUpdatedUs ? m.lastUpdatedUs : nowUs;
  p.timestamp_ms = nowUs / 1000;
  return p;
}

int64_t Exchange::levelSize(const Market& m) {
  // $1k to $50k of notional per level.
  __int128 notional = 1000 + static_cast<int64_t>(rng_() % 49000);
  __int128 units = notional * pow10(m.cfg.size_decimals + m.cfg.price_decimals) / m.mid;
  return std::max<int64_t>(1, static_cast<int64_t>(units));
}

void Exchange::refreshMaker(Market& m) {
  int levels = cfg_.maker_levels;
  int64_t center = m.mid / m.spacing * m.spacing;
  std::map<int64_t, int64_t> asks, bids;
  for (int i = 0; i < levels; ++i) {
    int64_t a = center + m.spacing * (i + 1), b = center - m.spacing * (i + 1);
    auto ia = m.makerAsks.find(a);
    asks[a] = ia != m.makerAsks.end() ? ia->second : levelSize(m);
    if (b > 0) {
      auto ib = m.makerBids.find(b);
      bids[b] = ib != m.makerBids.end() ? ib->second : levelSize(m);
    }
  }
  // A few levels change size every step.
  for (int i = 0; i < 2; ++i) {
    auto ia = asks.begin();
    std::advance(ia, static_cast<long>(rng_() % asks.size()));
    ia->second = levelSize(m);
    if (!bids.empty()) {
      auto ib = bids.begin();
      std::advance(ib, static_cast<long>(rng_() % bids.size()));
      ib->second = levelSize(m);
    }
  }
  m.makerAsks = std::move(asks);
  m.makerBids = std::move(bids);
}

std::vector<BookPayload> Exchange::makerStep(int64_t nowUs) {
  int64_t nowMs = nowUs / 1000;
  std::vector<BookPayload> out;
  // Resting orders past their expiry go first.
  std::vector<int64_t> expired;
  for (int64_t idx : live_)
    if (const Order& o = orders_.at(idx); o.expiry > 0 && o.expiry < nowMs) expired.push_back(idx);
  for (int64_t idx : expired) finish(orders_.at(idx), "canceled-expired", nowMs);
  for (auto& [mi, m] : markets_) {
    // The mid walks: mostly still, sometimes a step either way.
    int64_t r = static_cast<int64_t>(rng_() % 200);
    if (r < cfg_.walk_pct)
      m.mid += m.spacing;
    else if (r < 2 * cfg_.walk_pct && m.mid > 10 * m.spacing)
      m.mid -= m.spacing;
    refreshMaker(m);
    // The pool takes resting orders the new book crosses.
    if (!m.makerAsks.empty()) {
      int64_t bestAsk = m.makerAsks.begin()->first;
      std::vector<int64_t> hit;
      for (auto it = m.bids.rbegin(); it != m.bids.rend() && it->first >= bestAsk; ++it)
        hit.insert(hit.end(), it->second.begin(), it->second.end());
      for (int64_t idx : hit) fillAgainstMaker(orders_.at(idx), orders_.at(idx).remaining, nowMs);
    }
    if (!m.makerBids.empty()) {
      int64_t bestBid = m.makerBids.rbegin()->first;
      std::vector<int64_t> hit;
      for (auto it = m.asks.begin(); it != m.asks.end() && it->first <= bestBid; ++it)
        hit.insert(hit.end(), it->second.begin(), it->second.end());
      for (int64_t idx : hit) fillAgainstMaker(orders_.at(idx), orders_.at(idx).remaining, nowMs);
    }
    auto asks = shown(m, true), bids = shown(m, false);
    auto diff = [](const std::map<int64_t, int64_t>& before,
                   const std::map<int64_t, int64_t>& after, bool negate) {
      std::map<int64_t, int64_t> d;
      for (const auto& [px, sz] : after) {
        auto it = before.find(px);
        if (it == before.end() || it->second != sz) d[negate ? -px : px] = sz;
      }
      for (const auto& [px, sz] : before)
        if (!after.count(px)) d[negate ? -px : px] = 0;
      return d;
    };
    auto da = diff(m.shownAsks, asks, false), db = diff(m.shownBids, bids, true);
    if (da.empty() && db.empty() && !m.breakChain) continue;
    BookPayload p;
    p.market = mi;
    p.asks = levelsJson(m, da);
    p.bids = levelsJson(m, db);
    p.begin_nonce = m.breakChain ? m.nonce + 1 : m.nonce;
    m.breakChain = false;
    m.nonce += 1 + rng_() % 150;
    p.nonce = m.nonce;
    m.lastUpdatedUs = nowUs;
    p.last_updated_us = nowUs;
    p.timestamp_ms = nowMs + 5 + static_cast<int64_t>(rng_() % 10);
    m.shownAsks = std::move(asks);
    m.shownBids = std::move(bids);
    out.push_back(std::move(p));
  }
  return out;
}

bool Exchange::moveMid(int market, int64_t mid) {
  auto it = markets_.find(market);
  if (it == markets_.end() || mid <= 10) return false;
  it->second.mid = mid;
  return true;
}

std::string Exchange::fillOrder(int64_t account, std::optional<int64_t> orderIndex,
                                std::optional<int64_t> clientIndex, int64_t size, int64_t nowMs) {
  for (int64_t idx : live_) {
    Order& o = orders_.at(idx);
    if (o.account != account) continue;
    if (orderIndex ? o.index != *orderIndex : o.clientIndex != clientIndex.value_or(-1)) continue;
    if (size <= 0 || size > o.remaining) size = o.remaining;
    fillAgainstMaker(o, size, nowMs);
    return {};
  }
  return "no open order with that index for the account";
}

std::string Exchange::dumpState(int64_t nowMs) const {
  (void)nowMs;
  Writer w;
  w.beginObject().key("markets").beginArray();
  for (const auto& [mi, m] : markets_) {
    w.beginObject()
        .field("market_index", mi)
        .field("symbol", m.cfg.symbol)
        .field("mid_price", formatScaled(m.mid, m.cfg.price_decimals))
        .field("book_nonce", m.nonce);
    w.key("best_bid")
        .value(m.shownBids.empty()
                   ? std::string()
                   : formatScaled(m.shownBids.rbegin()->first, m.cfg.price_decimals));
    w.key("best_ask")
        .value(m.shownAsks.empty()
                   ? std::string()
                   : formatScaled(m.shownAsks.begin()->first, m.cfg.price_decimals));
    w.endObject();
  }
  w.endArray().key("accounts").beginArray();
  for (const auto& [ai, a] : accounts_) {
    w.beginObject()
        .field("account_index", ai)
        .field("collateral", formatScaled(a.collateral, kMoneyDecimals));
    w.key("next_nonces").beginObject();
    for (const auto& [ki, k] : a.keys) w.field(std::to_string(ki), k.nextNonce);
    w.endObject().key("positions").beginArray();
    for (const auto& [mi, p] : a.positions) w.raw(util::json::encode(positionRec(a, mi)));
    w.endArray().fieldRaw("stats", util::json::encode(userStats(a))).key("orders").beginArray();
    for (const auto& [idx, o] : orders_)
      if (o.account == ai) w.raw(util::json::encode(orderRec(o, false)));
    w.endArray().endObject();
  }
  w.endArray().field("pending_txs", static_cast<int64_t>(pending_.size())).endObject();
  return w.take();
}

// ---- Reads ---------------------------------------------------------------------------------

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
  int64_t nowS = nowMs / 1000;
  if (deadline < nowS) return TokenError{20013, "invalid auth: expired token"};
  if (deadline > nowS + 8 * 3600) return TokenError{20013, "invalid auth: invalid deadline"};
  if (acc != account) return TokenError{20013, "invalid auth: token is for another account"};
  auto a = accounts_.find(acc);
  if (a == accounts_.end()) return TokenError{21100, "account not found"};
  auto k = a->second.keys.find(static_cast<int>(key));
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

std::optional<Answer> Exchange::tokenAnswer(const Query& q, const std::string& token, int64_t nowMs,
                                            int64_t& account) const {
  auto acc = queryInt(q, "account_index");
  if (!acc) return reject(20001, "invalid param : account_index");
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

Answer Exchange::account(const Query& q, int64_t nowMs) const {
  (void)nowMs;
  auto by = q.find("by");
  auto value = q.find("value");
  if (by == q.end() || value == q.end()) return reject(20001, "invalid param : by and value");
  const Account* found = nullptr;
  for (const auto& [ai, a] : accounts_) {
    if (by->second == "index" ? std::to_string(ai) == value->second
                              : by->second == "l1_address" && a.cfg.l1_address == value->second)
      found = &a;
  }
  if (by->second != "index" && by->second != "l1_address")
    return reject(20001, "invalid param : by");
  if (!found) return reject(21100, "account not found");
  const Account& a = *found;
  UserStatsRec st = userStats(a);
  int64_t active = 0;
  for (int64_t idx : live_)
    if (orders_.at(idx).account == a.cfg.account_index) ++active;
  Writer w;
  w.beginObject().field("code", 200).field("total", 1).key("accounts").beginArray().beginObject();
  w.field("code", 0)
      .field("account_type", 0)
      .field("index", a.cfg.account_index)
      .field("l1_address", a.cfg.l1_address)
      .field("cancel_all_time", 0)
      .field("total_order_count", active)
      .field("total_isolated_order_count", 0)
      .field("pending_order_count", 0)
      .field("available_balance", st.available_balance)
      .field("status", 1)
      .field("collateral", st.collateral)
      .field("transaction_time", 0)
      .field("account_trading_mode", 0)
      .field("account_index", a.cfg.account_index)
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
  w.field("total_asset_value", st.portfolio_value)
      .field("cross_asset_value", st.portfolio_value)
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
  int64_t market = queryInt(q, "market_id").value_or(255);
  Writer w;
  w.beginObject().field("code", 200).key("orders").beginArray();
  for (int64_t idx : live_)
    if (const Order& o = orders_.at(idx); o.account == acc && (market == 255 || o.market == market))
      w.raw(util::json::encode(orderRec(o, true)));
  w.endArray().endObject();
  return ok(w);
}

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

Answer Exchange::accountLimits(const Query& q, const std::string& token, int64_t nowMs) const {
  int64_t acc = 0;
  if (auto bad = tokenAnswer(q, token, nowMs, acc)) return *bad;
  const Account& a = accounts_.at(acc);
  Writer w;
  w.beginObject()
      .field("code", 200)
      .field("max_llp_percentage", 100)
      .field("max_llp_amount", "0.000000")
      .field("user_tier", a.cfg.user_tier)
      .field("can_create_public_pool", false)
      .field("user_tier_name", a.cfg.user_tier)
      .field("current_maker_fee_tick", a.makerFee)
      .field("current_taker_fee_tick", a.takerFee)
      .field("leased_lit", "0.00000000")
      .field("effective_lit_stakes", "0.00000000")
      .field("user_tier_last_update", 0)
      .endObject();
  return ok(w);
}

}  // namespace exchangesim
