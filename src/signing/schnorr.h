#pragma once

// Schnorr signatures over ECgFp5 with a Poseidon2 challenge:
//   r = encode(k*G), e = H(r || m) mod n, s = k - e*sk mod n, signature = s || e (80 bytes).

#include <array>
#include <span>

#include "signing/ecgfp5.h"
#include "signing/fp5.h"
#include "signing/scalar.h"
#include "util/error.h"

namespace signing::schnorr {

using Signature = std::array<uint8_t, 80>;
using PublicKey = std::array<uint8_t, 40>;

struct SecretKey {
  Scalar sk;      // in [1, n)
  Scalar skMont;  // sk * 2^320 mod n, so e * sk is one Montgomery product
  // The secret this key's nonces are derived with (see nonce()); zero in a key made by
  // fromScalar, which is for signing with given nonces only.
  std::array<uint8_t, 32> nonceKey{};

  static SecretKey fromScalar(const Scalar& sk) { return SecretKey{sk, scalar::toMont(sk), {}}; }
  // With a nonce key from 32 bytes of the operating system's random source hashed together
  // with sk, so that it stays secret even if those bytes were weak.
  static util::Result<SecretKey> create(const Scalar& sk);
};

PublicKey publicKey(const Scalar& sk);

// e = LE-int(H(r || m)) mod n.
Scalar challenge(const Fp5& r, const Fp5& m);

// Signs the digest with the nonce k (which must be secret, uniform in [1, n) and never reused).
Signature sign(const SecretKey& key, const Fp5& m, const Scalar& k);

// The nonce for signing m: SHA-512(nonce key || m || a per-thread counter) reduced modulo n.
// Unpredictable without the nonce key, different for every message, and different for every
// signature of one message within a thread; two copies of the process (a fork, a restored
// snapshot) can only repeat a nonce for the same message, which repeats the signature and
// reveals nothing. No system call per signature.
util::Result<Scalar> nonce(const SecretKey& key, const Fp5& m);

// Rejects non-canonical digests, s or e not below n, and public keys that do not decode.
bool verify(std::span<const uint8_t, 40> public_key, std::span<const uint8_t, 40> digest,
            std::span<const uint8_t, 80> signature);
bool verify(const ecgfp5::Point& public_key, const Fp5& m, std::span<const uint8_t, 80> signature);

}  // namespace signing::schnorr
