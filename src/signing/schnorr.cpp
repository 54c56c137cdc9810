/*
 * Produces and checks Schnorr signatures over ECgFp5. SecretKey::create makes a key's nonce secret
 * once, by hashing 32 operating-system random bytes with sk under SHA-512. nonce hashes that
 * secret, the message and a per-thread counter into a nonce, and sign turns the nonce into s and
 * e. sign and verify both reach the challenge through challenge, so they share one hash input
 * layout: r then m, ten field elements.
 */
#include "signing/schnorr.h"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include <openssl/evp.h>

#include "signing/poseidon2.h"

namespace signing::schnorr {

PublicKey publicKey(const Scalar& sk) {
  return ecgfp5::encodeBytes(ecgfp5::mulGen(sk));
}

Scalar challenge(const Fp5& r, const Fp5& m) {
  std::array<Fp, 10> in;
  std::copy(r.c.begin(), r.c.end(), in.begin());
  std::copy(m.c.begin(), m.c.end(), in.begin() + 5);
  // The ten elements, r's five coordinates then m's five, hash to one quintic element, and its
  // five 64-bit words are reduced modulo n.
  Fp5 h = poseidon2::hashToQuintic(in);
  return scalar::fromWordsReduce({h.c[0].v, h.c[1].v, h.c[2].v, h.c[3].v, h.c[4].v});
}

Signature sign(const SecretKey& key, const Fp5& m, const Scalar& k) {
  Fp5 r = ecgfp5::encode(ecgfp5::mulGen(k));
  Scalar e = challenge(r, m);
  // montMul(e, skMont) gives e * sk mod n because skMont already carries the 2^320 factor. s is k
  // minus that product, and the 80-byte signature holds s in bytes 0-39 and e in bytes 40-79.
  Scalar s = scalar::sub(k, scalar::montMul(e, key.skMont));
  Signature sig;
  scalar::Bytes sb = scalar::toBytes(s), eb = scalar::toBytes(e);
  std::copy(sb.begin(), sb.end(), sig.begin());
  std::copy(eb.begin(), eb.end(), sig.begin() + 40);
  return sig;
}

namespace {

// SHA-512 with one digest context per thread: fetching the algorithm and making a context cost
// more than hashing the one block a nonce needs. The context is reset after each use, which
// clears what it held.
util::Status sha512(std::span<const uint8_t> in, std::array<uint8_t, 64>& out) {
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA512", nullptr);
  thread_local const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(),
                                                                                 &EVP_MD_CTX_free);
  unsigned int len = 0;
  // Each step runs only if the one before it succeeded, and a digest length other than 64 bytes
  // also counts as failure.
  bool ok = md != nullptr && ctx != nullptr && EVP_DigestInit_ex2(ctx.get(), md, nullptr) == 1 &&
            EVP_DigestUpdate(ctx.get(), in.data(), in.size()) == 1 &&
            EVP_DigestFinal_ex(ctx.get(), out.data(), &len) == 1 && len == out.size();
  if (ctx != nullptr) EVP_MD_CTX_reset(ctx.get());
  if (!ok) return util::fail("derive signing nonce: SHA-512 failed");
  return {};
}

util::Status readRandom(std::span<uint8_t> buf) {
  size_t got = 0;
  // getrandom may return fewer bytes than asked, so the loop continues from where the last call
  // stopped. An interrupted call is retried, and any other error ends the read.
  while (got < buf.size()) {
    ssize_t r = getrandom(buf.data() + got, buf.size() - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return util::failf("read random nonce key: {}", std::strerror(errno));
    }
    got += static_cast<size_t>(r);
  }
  return {};
}

}  // namespace

util::Result<SecretKey> SecretKey::create(const Scalar& sk) {
  constexpr std::string_view kDomain = "lighter signing nonce key";
  std::array<uint8_t, kDomain.size() + 32 + 40> in;
  std::copy(kDomain.begin(), kDomain.end(), in.begin());
  std::array<uint8_t, 64> digest;
  std::span<uint8_t> random(in.data() + kDomain.size(), 32);
  util::Status st = readRandom(random);
  if (st) {
    scalar::Bytes skb = scalar::toBytes(sk);
    // The 40 key bytes go right after the 32 random ones, so the buffer becomes domain || random
    // || sk. The separate byte copy of the key is wiped at once.
    std::copy(skb.begin(), skb.end(), random.end());
    explicit_bzero(skb.data(), skb.size());
    st = sha512(in, digest);
  }
  // The buffer holds random bytes and possibly sk, so it is wiped whether reading or hashing
  // failed or not.
  explicit_bzero(in.data(), in.size());
  if (!st) return std::unexpected(std::move(st.error()));
  SecretKey key = fromScalar(sk);
  // Only the first 32 of the 64 digest bytes become the nonce key.
  std::copy_n(digest.begin(), key.nonceKey.size(), key.nonceKey.begin());
  explicit_bzero(digest.data(), digest.size());
  return key;
}

util::Result<Scalar> nonce(const SecretKey& key, const Fp5& m) {
  thread_local uint64_t counter = 0;
  // nonce key (32) || m (40) || counter (8): one SHA-512 block.
  std::array<uint8_t, 32 + 40 + 8> in;
  std::copy(key.nonceKey.begin(), key.nonceKey.end(), in.begin());
  fp5::Bytes mb = fp5::encode(m);
  std::copy(mb.begin(), mb.end(), in.begin() + 32);
  std::array<uint8_t, 64> digest;
  for (;;) {
    // Post-increment means no two iterations or calls on one thread hash the same counter value.
    // The value is written little-endian into bytes 72 to 79.
    uint64_t c = counter++;
    for (int i = 0; i < 8; ++i) in[72 + i] = static_cast<uint8_t>(c >> (8 * i));
    util::Status st = sha512(in, digest);
    if (!st) {
      explicit_bzero(in.data(), in.size());
      return std::unexpected(std::move(st.error()));
    }
    // 512 bits reduced modulo the 319-bit order: the bias is below 2^-190.
    Scalar k = scalar::fromWideBytes(digest);
    // A zero nonce is discarded, and the loop hashes again with the next counter value.
    if (!scalar::isZero(k)) {
      explicit_bzero(in.data(), in.size());
      explicit_bzero(digest.data(), digest.size());
      return k;
    }
  }
}

bool verify(const ecgfp5::Point& public_key, const Fp5& m, std::span<const uint8_t, 80> signature) {
  // Both halves must be below n, so each accepted signature has a single byte form.
  std::optional<Scalar> s = scalar::fromBytesCanonical(signature.first<40>());
  std::optional<Scalar> e = scalar::fromBytesCanonical(signature.last<40>());
  if (!s || !e) return false;
  ecgfp5::Point r = ecgfp5::mulAddGenVartime(*s, public_key, *e);
  // The point built from s, the public key and e is encoded and hashed again with m. The signature
  // holds only when that challenge equals the e it carries.
  return challenge(ecgfp5::encode(r), m) == *e;
}

bool verify(std::span<const uint8_t, 40> public_key, std::span<const uint8_t, 40> digest,
            std::span<const uint8_t, 80> signature) {
  std::optional<Fp5> m = fp5::decode(digest);
  if (!m) return false;
  std::optional<ecgfp5::Point> pk = ecgfp5::decodeBytes(public_key);
  if (!pk) return false;
  return verify(*pk, *m, signature);
}

}  // namespace signing::schnorr
