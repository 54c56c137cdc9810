#pragma once

// The one interface the rest of the service uses for the exchange's signatures: API private
// keys, signed order transactions (hash, signature, `tx_info`), auth tokens and verification.
// Pure computation apart from reading 32 random bytes from the operating system per key (the
// secret its signing nonces are derived with).

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "signing/schnorr.h"
#include "signing/tx.h"
#include "util/error.h"

namespace signing {

using PublicKey = schnorr::PublicKey;  // 40 bytes
using Signature = schnorr::Signature;  // 80 bytes: s then e
using TxHash = std::array<uint8_t, 40>;

// An API private key. Its value never leaves the object: no accessor, no text form; the
// memory is wiped when the object goes.
class PrivateKey {
 public:
  // 80 hex digits (either case, optional 0x prefix, surrounding blanks ignored), read as a
  // 40-byte little-endian integer and reduced modulo the group order. Errors: "empty private
  // key" (fewer than two characters), the hex decoder's text, "invalid private key length.
  // expected: 40 got: N", a refusal for a key that reduces to zero, and (in practice never) a
  // failure to read the random source.
  static util::Result<PrivateKey> parse(std::string_view text);

  PrivateKey(const PrivateKey&) = default;
  PrivateKey& operator=(const PrivateKey&) = default;
  ~PrivateKey();

  const PublicKey& publicKey() const { return public_key_; }
  // 80 lowercase hex digits, no prefix: the form the exchange's key record is compared in.
  std::string publicKeyHex() const;
  // True when the written value was at least the group order and had to be reduced; such a
  // key still signs as its reduced value, but a caller may want to warn about it.
  bool reducedModOrder() const { return reduced_; }

 private:
  friend struct KeyAccess;
  PrivateKey() = default;

  schnorr::SecretKey key_{};
  PublicKey public_key_{};
  bool reduced_ = false;
};

struct SignedTx {
  uint8_t txType = 0;
  TxElements elements;
  TxHash txHash{};
  Signature signature{};
  std::string txInfo;

  std::string txHashHex() const;
  std::string signatureHex() const;
};

// Validates, hashes and signs with a fresh nonce from the operating system. A failed field
// check returns its message unchanged; the caller adds the operation's prefix.
util::Result<SignedTx> signTx(const PrivateKey& key, const TxHeader& h, const CreateOrder& o);
util::Result<SignedTx> signTx(const PrivateKey& key, const TxHeader& h, const CancelOrder& o);
util::Result<SignedTx> signTx(const PrivateKey& key, const TxHeader& h, const ModifyOrder& o);

// "deadline:account:key:<160 lowercase hex digits>", deadline in Unix seconds.
util::Result<std::string> authToken(const PrivateKey& key, int64_t deadline, int64_t account_index,
                                    uint8_t api_key_index);

// Checks a signature of a 40-byte message hash under a 40-byte public key.
bool verify(std::span<const uint8_t, 40> public_key, std::span<const uint8_t, 40> tx_hash,
            std::span<const uint8_t, 80> signature);

// Fixed signing nonces, for known-answer tests and the txsign tool only: a nonce used twice
// with one key gives the key away.
namespace fixed_nonce {

// 40 little-endian bytes reduced modulo the group order; refused when that is zero.
util::Result<Scalar> parse(std::span<const uint8_t, 40> bytes);

util::Result<SignedTx> signTx(const PrivateKey& key, const TxHeader& h, const CreateOrder& o,
                              const Scalar& k);
util::Result<SignedTx> signTx(const PrivateKey& key, const TxHeader& h, const CancelOrder& o,
                              const Scalar& k);
util::Result<SignedTx> signTx(const PrivateKey& key, const TxHeader& h, const ModifyOrder& o,
                              const Scalar& k);
std::string authToken(const PrivateKey& key, int64_t deadline, int64_t account_index,
                      uint8_t api_key_index, const Scalar& k);

}  // namespace fixed_nonce
}  // namespace signing
