/*
 * Checks order transactions against the exchange's field bounds and flattens a header and body
 * into an ordered list of field elements hashed with Poseidon2. It also writes the JSON tx_info
 * text that carries the signature. A caller runs validate, then elements and txHash, signs the
 * hash, and only then calls txInfo with the signature. Each validate returns only its first failed
 * check, so the order of checks decides which message the caller sees. Auth tokens use authMessage
 * and authHash, which packs the text into elements eight bytes at a time.
 */
#include "signing/tx.h"

#include <charconv>
#include <vector>

#include <fmt/format.h>

#include "signing/encoding.h"
#include "signing/poseidon2.h"

namespace signing {

namespace {

// Account indices run from -1 to 2^48 - 2.
constexpr int64_t kMaxAccountIndex = (int64_t{1} << 48) - 2;
constexpr int64_t kMinAccountIndex = -1;
constexpr uint8_t kMaxApiKeyIndex = 254;
constexpr int16_t kMaxMarketIndex = 254;
constexpr int64_t kMaxClientOrderIndex = (int64_t{1} << 48) - 1;
// Order indices use 60 bits. kMinOrderIndexPrinted appears only in an error text and is never
// compared against.
constexpr int64_t kMaxOrderIndex = (int64_t{1} << 60) - 1;
constexpr int64_t kMinOrderIndexPrinted = int64_t{1} << 48;
constexpr int64_t kMaxBaseAmount = (int64_t{1} << 48) - 1;
constexpr int64_t kMaxExpiredAt = (int64_t{1} << 48) - 1;
constexpr uint8_t kMaxTimeInForce = 2;

// The header checks are split so that account and API key are checked before the body, and nonce
// and expiry after it; this fixes the order of error messages.
util::Status checkHeaderStart(const TxHeader& h) {
  if (h.accountIndex < kMinAccountIndex) {
    return util::failf("AccountIndex should not be less than {}", kMinAccountIndex);
  }
  if (h.accountIndex > kMaxAccountIndex) {
    return util::failf("AccountIndex should not be larger than {}", kMaxAccountIndex);
  }
  if (h.apiKeyIndex > kMaxApiKeyIndex) {
    return util::failf("ApiKeyIndex should not be larger than {}", kMaxApiKeyIndex);
  }
  return {};
}

util::Status checkMarket(int16_t market_index) {
  if (market_index < 0 || market_index > kMaxMarketIndex)
    return util::fail("MarketIndex is not valid");
  return {};
}

util::Status checkHeaderEnd(const TxHeader& h) {
  if (h.nonce < 0) return util::failf("AccountNonce should not be less than {}", 0);
  // A negative deadline has no meaning and no agreed hash form, so it is refused as well.
  if (h.expiredAt < 0 || h.expiredAt > kMaxExpiredAt) return util::fail("ExpiredAt is invalid");
  return {};
}

util::Status checkPrice(uint32_t price) {
  // price is unsigned, so zero is the only value below the minimum of 1.
  if (price == 0) return util::failf("OrderPrice should not be less than {}", 1);
  return {};
}

util::Status checkBaseAmountRange(int64_t base_amount) {
  if (base_amount < 1) return util::failf("BaseAmount should not be less than {}", 1);
  if (base_amount > kMaxBaseAmount) {
    return util::failf("BaseAmount should not be larger than {}", kMaxBaseAmount);
  }
  return {};
}

util::Status checkOrderTypeRules(const CreateOrder& o) {
  switch (o.type) {
    case kOrderTypeLimit:
      if (o.triggerPrice != 0) return util::fail("TriggerPrice is invalid");
      // Time in force and expiry must both be zero or both nonzero. For example, 0 with 0 passes,
      // while 1 with expiry 0 fails.
      if ((o.timeInForce != 0) != (o.orderExpiry != 0)) return util::fail("OrderExpiry is invalid");
      return {};
    case kOrderTypeMarket:
      // Market orders need time in force, expiry and trigger price all zero.
      if (o.timeInForce != 0) return util::fail("OrderTimeInForce is not valid");
      if (o.orderExpiry != 0) return util::fail("OrderExpiry is invalid");
      if (o.triggerPrice != 0) return util::fail("TriggerPrice is invalid");
      return {};
    default:
      // Only limit and market orders are ever built; other types have rules we do not sign.
      return util::fail("OrderType is not valid");
  }
}

// Values become field elements as unsigned 64-bit words reduced modulo p.
Fp el(int64_t v) {
  // A negative value wraps first: -1, which AccountIndex allows, becomes 2^64 - 1 before fromU64
  // reduces it.
  return Fp::fromU64(static_cast<uint64_t>(v));
}
Fp el(uint64_t v) {
  return Fp::fromU64(v);
}

// The six header elements come first in every transaction, always in this order, with the
// transaction type in slot 1.
void header(TxElements& out, const TxHeader& h, uint8_t type) {
  out.v[0] = el(uint64_t{h.chainID});
  out.v[1] = el(uint64_t{type});
  out.v[2] = el(h.nonce);
  out.v[3] = el(h.expiredAt);
  out.v[4] = el(h.accountIndex);
  out.v[5] = el(uint64_t{h.apiKeyIndex});
  out.size = 6;
}

void push(TxElements& out, Fp x) {
  // Appends after the last filled slot. Creates end at 16 elements, cancels at 8 and modifies at
  // 11.
  out.v[out.size++] = x;
}

// The key text (with its leading brace or comma and the colon) and the value in decimal. Built by
// hand rather than through a format string: this text is made for every order sent.
template <class Int>
void appendField(std::string& out, std::string_view key, Int value) {
  // 24 bytes hold any 64-bit integer in decimal, sign included (at most 20 characters), so
  // to_chars cannot run out of room and its error code is not read.
  char digits[24];
  auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(key);
  out.append(digits, end);
}

void appendSig(std::string& out, std::span<const uint8_t, 80> sig) {
  // The signature goes in as base64 text, followed by a null attributes field and the closing
  // brace of the object.
  out.append(R"(,"Sig":")");
  appendBase64(out, sig);
  out.append(R"(","L2TxAttributes":null})");
}

}  // namespace

util::Status validate(const TxHeader& h, const CreateOrder& o) {
  if (auto s = checkHeaderStart(h); !s) return s;
  if (auto s = checkMarket(o.marketIndex); !s) return s;
  // Zero means no client order index and skips both checks. Any other value must be in 1..2^48 -
  // 1, so negative values fail the first check.
  if (o.clientOrderIndex != 0) {
    if (o.clientOrderIndex < 1)
      return util::failf("ClientOrderIndex should not be less than {}", 1);
    if (o.clientOrderIndex > kMaxClientOrderIndex) {
      return util::failf("ClientOrderIndex should not be larger than {}", kMaxClientOrderIndex);
    }
  }
  // A zero size is allowed only to reduce a position.
  if (o.baseAmount != 0 || o.reduceOnly != 1) {
    if (auto s = checkBaseAmountRange(o.baseAmount); !s) return s;
  }
  if (auto s = checkPrice(o.price); !s) return s;
  if (o.isAsk > 1) return util::fail("IsAsk should be 0 or 1");
  if (o.timeInForce > kMaxTimeInForce) return util::fail("OrderTimeInForce is not valid");
  if (o.reduceOnly > 1) return util::fail("ReduceOnly is invalid");
  if (o.orderExpiry < 0) return util::fail("OrderExpiry is invalid");
  // The type rules come after the generic field checks, and the header's nonce and expiry are
  // checked last.
  if (auto s = checkOrderTypeRules(o); !s) return s;
  return checkHeaderEnd(h);
}

util::Status validate(const TxHeader& h, const CancelOrder& o) {
  if (auto s = checkHeaderStart(h); !s) return s;
  if (auto s = checkMarket(o.marketIndex); !s) return s;
  // The texts print the exchange's bounds, not the ones checked.
  if (o.index < 1)
    return util::failf("OrderIndex should not be less than {}", kMinOrderIndexPrinted);
  if (o.index > kMaxOrderIndex)
    return util::failf("OrderIndex should not be larger than {}", kMaxOrderIndex);
  return checkHeaderEnd(h);
}

util::Status validate(const TxHeader& h, const ModifyOrder& o) {
  if (auto s = checkHeaderStart(h); !s) return s;
  if (auto s = checkMarket(o.marketIndex); !s) return s;
  if (o.index < 1) return util::failf("ClientOrderIndex should not be less than {}", 1);
  if (o.index > kMaxOrderIndex) {
    return util::failf("ClientOrderIndex should not be larger than {}", kMaxClientOrderIndex);
  }
  // Unlike create, a zero baseAmount skips the range check whatever the other fields hold.
  if (o.baseAmount != 0) {
    if (auto s = checkBaseAmountRange(o.baseAmount); !s) return s;
  }
  if (auto s = checkPrice(o.price); !s) return s;
  return checkHeaderEnd(h);
}

TxElements elements(const TxHeader& h, const CreateOrder& o) {
  TxElements out;
  // The push order is the hash input, so reordering these lines changes every transaction hash and
  // therefore every signature.
  header(out, h, kTxTypeCreateOrder);
  push(out, el(int64_t{o.marketIndex}));
  push(out, el(o.clientOrderIndex));
  push(out, el(o.baseAmount));
  push(out, el(uint64_t{o.price}));
  push(out, el(uint64_t{o.isAsk}));
  push(out, el(uint64_t{o.type}));
  push(out, el(uint64_t{o.timeInForce}));
  push(out, el(uint64_t{o.reduceOnly}));
  push(out, el(uint64_t{o.triggerPrice}));
  push(out, el(o.orderExpiry));
  return out;
}

TxElements elements(const TxHeader& h, const CancelOrder& o) {
  TxElements out;
  header(out, h, kTxTypeCancelOrder);
  push(out, el(int64_t{o.marketIndex}));
  push(out, el(o.index));
  return out;
}

TxElements elements(const TxHeader& h, const ModifyOrder& o) {
  TxElements out;
  header(out, h, kTxTypeModifyOrder);
  push(out, el(int64_t{o.marketIndex}));
  push(out, el(o.index));
  push(out, el(o.baseAmount));
  push(out, el(uint64_t{o.price}));
  push(out, el(uint64_t{o.triggerPrice}));
  return out;
}

Fp5 txHash(std::span<const Fp> elements) {
  return poseidon2::hashToQuintic(elements);
}

Fp5 txHashWithAttributes(const Fp5& body_hash, std::span<const TxAttribute> attributes) {
  // Takes up to four attributes with nonzero values, grouped by type from 1 to 4 and kept in input
  // order within a type. Types outside 1..4 are ignored, and once four are taken the rest are
  // dropped.
  std::array<TxAttribute, 4> pairs{};
  size_t n = 0;
  for (uint64_t type = 1; type <= 4; ++type) {
    for (const TxAttribute& a : attributes) {
      if (a.type == type && a.value != 0 && n < pairs.size()) pairs[n++] = a;
    }
  }
  // When no attribute is taken, the result is the body hash unchanged.
  if (n == 0) return body_hash;
  std::array<Fp, 8> flat;
  // All four pairs are hashed, with unfilled ones as (0, 0). For example, attributes (3, 7) and
  // (1, 5) give 1, 5, 3, 7, 0, 0, 0, 0.
  for (size_t i = 0; i < pairs.size(); ++i) {
    flat[2 * i] = Fp::fromU64(pairs[i].type);
    flat[2 * i + 1] = Fp::fromU64(pairs[i].value);
  }
  Fp5 a = poseidon2::hashToQuintic(flat);
  std::array<Fp, 10> chained;
  std::copy(body_hash.c.begin(), body_hash.c.end(), chained.begin());
  std::copy(a.c.begin(), a.c.end(), chained.begin() + 5);
  // The final hash chains the body hash's five elements with the attribute hash's five.
  return poseidon2::hashToQuintic(chained);
}

std::string txInfo(const TxHeader& h, const CreateOrder& o, std::span<const uint8_t, 80> sig) {
  std::string out;
  out.reserve(512);
  // The field order fixes the text byte for byte. uint8_t fields go through to_chars as numbers,
  // not as characters.
  appendField(out, R"({"AccountIndex":)", h.accountIndex);
  appendField(out, R"(,"ApiKeyIndex":)", h.apiKeyIndex);
  appendField(out, R"(,"MarketIndex":)", o.marketIndex);
  appendField(out, R"(,"ClientOrderIndex":)", o.clientOrderIndex);
  appendField(out, R"(,"BaseAmount":)", o.baseAmount);
  appendField(out, R"(,"Price":)", o.price);
  appendField(out, R"(,"IsAsk":)", o.isAsk);
  appendField(out, R"(,"Type":)", o.type);
  appendField(out, R"(,"TimeInForce":)", o.timeInForce);
  appendField(out, R"(,"ReduceOnly":)", o.reduceOnly);
  appendField(out, R"(,"TriggerPrice":)", o.triggerPrice);
  appendField(out, R"(,"OrderExpiry":)", o.orderExpiry);
  appendField(out, R"(,"ExpiredAt":)", h.expiredAt);
  appendField(out, R"(,"Nonce":)", h.nonce);
  appendSig(out, sig);
  return out;
}

std::string txInfo(const TxHeader& h, const CancelOrder& o, std::span<const uint8_t, 80> sig) {
  std::string out;
  out.reserve(320);
  appendField(out, R"({"AccountIndex":)", h.accountIndex);
  appendField(out, R"(,"ApiKeyIndex":)", h.apiKeyIndex);
  appendField(out, R"(,"MarketIndex":)", o.marketIndex);
  appendField(out, R"(,"Index":)", o.index);
  appendField(out, R"(,"ExpiredAt":)", h.expiredAt);
  appendField(out, R"(,"Nonce":)", h.nonce);
  appendSig(out, sig);
  return out;
}

std::string txInfo(const TxHeader& h, const ModifyOrder& o, std::span<const uint8_t, 80> sig) {
  std::string out;
  out.reserve(384);
  appendField(out, R"({"AccountIndex":)", h.accountIndex);
  appendField(out, R"(,"ApiKeyIndex":)", h.apiKeyIndex);
  appendField(out, R"(,"MarketIndex":)", o.marketIndex);
  appendField(out, R"(,"Index":)", o.index);
  appendField(out, R"(,"BaseAmount":)", o.baseAmount);
  appendField(out, R"(,"Price":)", o.price);
  appendField(out, R"(,"TriggerPrice":)", o.triggerPrice);
  appendField(out, R"(,"ExpiredAt":)", h.expiredAt);
  appendField(out, R"(,"Nonce":)", h.nonce);
  appendSig(out, sig);
  return out;
}

std::string authMessage(int64_t deadline, int64_t account_index, uint8_t api_key_index) {
  // For example, deadline 100, account 5 and key 3 give "100:5:3".
  return fmt::format("{}:{}:{}", deadline, account_index, api_key_index);
}

Fp5 authHash(std::string_view message) {
  // A token message is at most 20 + 1 + 20 + 1 + 3 bytes; longer texts take the heap path.
  std::array<Fp, 8> small{};
  std::vector<Fp> large;
  // One element per started 8 bytes: "100:5:3" is 7 bytes, so n is 1, and an empty message gives
  // no elements.
  size_t n = (message.size() + 7) / 8;
  std::span<Fp> pieces(small.data(), n);
  // Only texts over 64 bytes switch pieces to the heap vector.
  if (n > small.size()) {
    large.resize(n);
    pieces = large;
  }
  for (size_t i = 0; i < n; ++i) {
    uint64_t v = 0;
    // Bytes pack little-endian within each element, and the last element is zero-padded when the
    // text length is not a multiple of 8.
    for (size_t j = 0; j < 8 && 8 * i + j < message.size(); ++j) {
      v |= uint64_t{static_cast<unsigned char>(message[8 * i + j])} << (8 * j);
    }
    pieces[i] = Fp::fromU64(v);
  }
  return poseidon2::hashToQuintic(pieces);
}

}  // namespace signing
