/*
 * Turns a hex private key into a PrivateKey and signs order transactions and auth tokens with it.
 * The nonce is either derived from the key's nonce secret or supplied by the caller. Every
 * transaction path validates, builds elements, hashes them, gets the nonce for that hash, signs,
 * and then writes tx_info. KeyAccess is the only code here that builds a PrivateKey or reads its
 * secret key. Wipe and WipeBytes zero secret copies when their scope ends.
 */
#include "signing/signer.h"

#include <cstring>

#include <fmt/format.h>

#include "signing/encoding.h"

namespace signing {

struct KeyAccess {
  static const schnorr::SecretKey& secret(const PrivateKey& k) { return k.key_; }
  // Builds the key from sk: the schnorr secret key with its nonce secret, the public key derived
  // from sk, and whether the written value was reduced. It fails only when create fails.
  static util::Result<PrivateKey> make(const Scalar& sk, bool reduced) {
    util::Result<schnorr::SecretKey> secret = schnorr::SecretKey::create(sk);
    if (!secret) return std::unexpected(std::move(secret.error()));
    PrivateKey k;
    k.key_ = *secret;
    // Once copied into k, the secret key still held in the Result is zeroed.
    explicit_bzero(&*secret, sizeof(*secret));
    k.public_key_ = schnorr::publicKey(sk);
    k.reduced_ = reduced;
    return k;
  }
};

namespace {

constexpr size_t kPrivateKeyBytes = 40;

std::string_view trimBlanks(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// Wipes a secret on every exit path.
template <class T>
struct Wipe {
  T& v;
  // Zeroes all sizeof(T) bytes of the referenced object, so the guard must not outlive that
  // object.
  ~Wipe() { explicit_bzero(&v, sizeof(T)); }
};

// Hashes and signs a transaction that passed its checks, with the nonce nonceFor(message).
template <class Body, class NonceFor>
util::Result<SignedTx> signChecked(const PrivateKey& key, const TxHeader& h, const Body& o,
                                   NonceFor nonceFor) {
  SignedTx out;
  out.txType = txType(o);
  out.elements = elements(h, o);
  Fp5 m = txHash(out.elements.span());
  out.txHash = fp5::encode(m);
  // The nonce is requested only after m is known, so a derived nonce depends on this transaction's
  // hash.
  util::Result<Scalar> k = nonceFor(m);
  if (!k) return std::unexpected(std::move(k.error()));
  // Declared after the check on k, so it zeroes the nonce held in k on every return from here on.
  Wipe<Scalar> wipe{*k};
  out.signature = schnorr::sign(KeyAccess::secret(key), m, *k);
  out.txInfo = txInfo(h, o, out.signature);
  return out;
}

template <class Body>
util::Result<SignedTx> signBodyRandom(const PrivateKey& key, const TxHeader& h, const Body& o) {
  // A transaction that fails validation never reaches nonce derivation or signing.
  if (auto s = validate(h, o); !s) return std::unexpected(std::move(s.error()));
  return signChecked(key, h, o,
                     [&](const Fp5& m) { return schnorr::nonce(KeyAccess::secret(key), m); });
}

template <class Body>
util::Result<SignedTx> signBodyFixed(const PrivateKey& key, const TxHeader& h, const Body& o,
                                     const Scalar& k) {
  if (auto s = validate(h, o); !s) return std::unexpected(std::move(s.error()));
  // The lambda ignores m and returns the same k for every message.
  return signChecked(key, h, o, [&](const Fp5&) { return util::Result<Scalar>(k); });
}

// "text:<160 lowercase hex digits>".
std::string tokenOf(std::string token, const Signature& sig) {
  // Reserves room for the colon plus two hex digits per signature byte, which is 161 characters
  // for 80 bytes.
  token.reserve(token.size() + 1 + 2 * sig.size());
  token.push_back(':');
  appendHex(token, sig);
  return token;
}

}  // namespace

util::Result<PrivateKey> PrivateKey::parse(std::string_view text) {
  text = trimBlanks(text);
  // This is checked before text[1] is read, so a one-character input also reports an empty key.
  if (text.size() < 2) return util::fail("empty private key");
  if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) text.remove_prefix(2);
  util::Result<std::vector<uint8_t>> bytes = hexDecode(text);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  std::vector<uint8_t> raw = std::move(*bytes);
  // The guard is set up before the length check, so decoded bytes of any length are zeroed on
  // every exit.
  struct WipeBytes {
    std::vector<uint8_t>& v;
    ~WipeBytes() {
      if (!v.empty()) explicit_bzero(v.data(), v.size());
    }
  } wipeRaw{raw};
  if (raw.size() != kPrivateKeyBytes) {
    return util::failf("invalid private key length. expected: {} got: {}", kPrivateKeyBytes,
                       raw.size());
  }
  std::span<const uint8_t, 40> fixed(raw.data(), 40);
  Scalar sk = scalar::fromBytesReduce(fixed);
  Wipe<Scalar> wipeSk{sk};
  // Issued keys are below the order. A larger value is used as its residue: that is the value
  // its registered public key would have been derived from.
  bool reduced = scalar::geN(scalar::wordsFromBytes(fixed));
  // Any input that reduces to zero is refused here, for example the bytes of n.
  if (scalar::isZero(sk)) {
    return util::fail("invalid private key: its value is a multiple of the group order");
  }
  return KeyAccess::make(sk, reduced);
}

PrivateKey::~PrivateKey() {
  // Only key_ is secret; the public key and the reduced flag are left as they are. Each copy made
  // by the default copy operations wipes its own key_ when destroyed.
  explicit_bzero(&key_, sizeof(key_));
}

std::string PrivateKey::publicKeyHex() const {
  return hexEncode(public_key_);
}

std::string SignedTx::txHashHex() const {
  return hexEncode(txHash);
}
std::string SignedTx::signatureHex() const {
  return hexEncode(signature);
}

util::Result<SignedTx> signTx(const PrivateKey& key, const TxHeader& h, const CreateOrder& o) {
  return signBodyRandom(key, h, o);
}
util::Result<SignedTx> signTx(const PrivateKey& key, const TxHeader& h, const CancelOrder& o) {
  return signBodyRandom(key, h, o);
}
util::Result<SignedTx> signTx(const PrivateKey& key, const TxHeader& h, const ModifyOrder& o) {
  return signBodyRandom(key, h, o);
}

util::Result<std::string> authToken(const PrivateKey& key, int64_t deadline, int64_t account_index,
                                    uint8_t api_key_index) {
  // The same text is hashed as the signed message and then reused as the token's prefix.
  std::string text = authMessage(deadline, account_index, api_key_index);
  Fp5 m = authHash(text);
  util::Result<Scalar> k = schnorr::nonce(KeyAccess::secret(key), m);
  if (!k) return std::unexpected(std::move(k.error()));
  Wipe<Scalar> wipe{*k};
  return tokenOf(std::move(text), schnorr::sign(KeyAccess::secret(key), m, *k));
}

bool verify(std::span<const uint8_t, 40> public_key, std::span<const uint8_t, 40> tx_hash,
            std::span<const uint8_t, 80> signature) {
  return schnorr::verify(public_key, tx_hash, signature);
}

namespace fixed_nonce {

util::Result<Scalar> parse(std::span<const uint8_t, 40> bytes) {
  // A k that reduces to zero is refused because sign needs a nonce in [1, n).
  Scalar k = scalar::fromBytesReduce(bytes);
  if (scalar::isZero(k))
    return util::fail("invalid signing nonce: its value is a multiple of the group order");
  return k;
}

util::Result<SignedTx> signTx(const PrivateKey& key, const TxHeader& h, const CreateOrder& o,
                              const Scalar& k) {
  return signBodyFixed(key, h, o, k);
}
util::Result<SignedTx> signTx(const PrivateKey& key, const TxHeader& h, const CancelOrder& o,
                              const Scalar& k) {
  return signBodyFixed(key, h, o, k);
}
util::Result<SignedTx> signTx(const PrivateKey& key, const TxHeader& h, const ModifyOrder& o,
                              const Scalar& k) {
  return signBodyFixed(key, h, o, k);
}

std::string authToken(const PrivateKey& key, int64_t deadline, int64_t account_index,
                      uint8_t api_key_index, const Scalar& k) {
  std::string text = authMessage(deadline, account_index, api_key_index);
  // text is passed as a copy rather than moved. C++ leaves the order of evaluating the two
  // arguments unspecified, so a move could run before authHash reads text.
  return tokenOf(text, schnorr::sign(KeyAccess::secret(key), authHash(text), k));
}

}  // namespace fixed_nonce
}  // namespace signing
