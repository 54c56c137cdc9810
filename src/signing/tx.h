#pragma once

// The exchange's order transactions: field checks, the field-element lists that are hashed,
// the transaction hash, and the `tx_info` text; and the auth-token message.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "signing/fp5.h"
#include "signing/goldilocks.h"
#include "util/error.h"

namespace signing {

inline constexpr uint8_t kTxTypeCreateOrder = 14;
inline constexpr uint8_t kTxTypeCancelOrder = 15;
inline constexpr uint8_t kTxTypeModifyOrder = 17;

inline constexpr uint32_t kChainIdMainnet = 304;
inline constexpr uint32_t kChainIdTestnet = 300;

// What every transaction carries besides its body.
struct TxHeader {
  uint32_t chainID = 0;
  int64_t accountIndex = 0;
  uint8_t apiKeyIndex = 0;
  int64_t nonce = 0;
  int64_t expiredAt = 0;  // Unix milliseconds
};

inline constexpr uint8_t kOrderTypeLimit = 0;
inline constexpr uint8_t kOrderTypeMarket = 1;

struct CreateOrder {
  int16_t marketIndex = 0;
  int64_t clientOrderIndex = 0;
  int64_t baseAmount = 0;
  uint32_t price = 0;
  uint8_t isAsk = 0;
  uint8_t type = 0;
  uint8_t timeInForce = 0;
  uint8_t reduceOnly = 0;
  uint32_t triggerPrice = 0;
  int64_t orderExpiry = 0;  // Unix milliseconds
};

struct CancelOrder {
  int16_t marketIndex = 0;
  int64_t index = 0;
};

struct ModifyOrder {
  int16_t marketIndex = 0;
  int64_t index = 0;
  int64_t baseAmount = 0;
  uint32_t price = 0;
  uint32_t triggerPrice = 0;
};

constexpr uint8_t txType(const CreateOrder&) {
  return kTxTypeCreateOrder;
}
constexpr uint8_t txType(const CancelOrder&) {
  return kTxTypeCancelOrder;
}
constexpr uint8_t txType(const ModifyOrder&) {
  return kTxTypeModifyOrder;
}

// The first failing field check, with the exchange's own message texts.
util::Status validate(const TxHeader& h, const CreateOrder& o);
util::Status validate(const TxHeader& h, const CancelOrder& o);
util::Status validate(const TxHeader& h, const ModifyOrder& o);

// The hashed values: chain id, type, nonce, expiry, account, key, then the body. Each value is
// taken as a 64-bit two's-complement word and reduced modulo p.
struct TxElements {
  std::array<Fp, 16> v{};
  size_t size = 0;

  std::span<const Fp> span() const { return {v.data(), size}; }
};

TxElements elements(const TxHeader& h, const CreateOrder& o);
TxElements elements(const TxHeader& h, const CancelOrder& o);
TxElements elements(const TxHeader& h, const ModifyOrder& o);

// The transaction hash (the signed message) of an element list.
Fp5 txHash(std::span<const Fp> elements);

// The hash of a transaction that carries attributes: the (type, value) pairs with a non-zero
// value, in ascending type order, padded with (0, 0) to four pairs, hashed and chained after the
// body hash. With no non-zero attribute the body hash is returned unchanged. Our transactions
// never carry attributes; this exists to check transactions made by other signers.
struct TxAttribute {
  uint64_t type = 0;
  uint64_t value = 0;
};
Fp5 txHashWithAttributes(const Fp5& body_hash, std::span<const TxAttribute> attributes);

// The compact JSON `tx_info` with keys in the exchange's order, `Sig` in padded standard Base64
// and `L2TxAttributes` null.
std::string txInfo(const TxHeader& h, const CreateOrder& o, std::span<const uint8_t, 80> sig);
std::string txInfo(const TxHeader& h, const CancelOrder& o, std::span<const uint8_t, 80> sig);
std::string txInfo(const TxHeader& h, const ModifyOrder& o, std::span<const uint8_t, 80> sig);

// "deadline:account:key" in plain decimal.
std::string authMessage(int64_t deadline, int64_t account_index, uint8_t api_key_index);
// The message's bytes in 8-byte pieces (the last zero-filled at its end), each read as a
// little-endian word, hashed with the same sponge as transactions.
Fp5 authHash(std::string_view message);

}  // namespace signing
