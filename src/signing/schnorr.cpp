#include "signing/schnorr.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include "signing/poseidon2.h"

namespace signing::schnorr {

PublicKey publicKey(const Scalar& sk) {
  return ecgfp5::encodeBytes(ecgfp5::mulGen(sk));
}

Scalar challenge(const Fp5& r, const Fp5& m) {
  std::array<Fp, 10> in;
  std::copy(r.c.begin(), r.c.end(), in.begin());
  std::copy(m.c.begin(), m.c.end(), in.begin() + 5);
  Fp5 h = poseidon2::hashToQuintic(in);
  return scalar::fromWordsReduce({h.c[0].v, h.c[1].v, h.c[2].v, h.c[3].v, h.c[4].v});
}

Signature sign(const SecretKey& key, const Fp5& m, const Scalar& k) {
  Fp5 r = ecgfp5::encode(ecgfp5::mulGen(k));
  Scalar e = challenge(r, m);
  Scalar s = scalar::sub(k, scalar::montMul(e, key.skMont));
  Signature sig;
  scalar::Bytes sb = scalar::toBytes(s), eb = scalar::toBytes(e);
  std::copy(sb.begin(), sb.end(), sig.begin());
  std::copy(eb.begin(), eb.end(), sig.begin() + 40);
  return sig;
}

util::Result<Scalar> randomNonce() {
  // 512 bits reduced modulo the 319-bit order: the bias is below 2^-190.
  std::array<uint8_t, 64> buf;
  for (;;) {
    size_t got = 0;
    while (got < buf.size()) {
      ssize_t r = getrandom(buf.data() + got, buf.size() - got, 0);
      if (r < 0) {
        if (errno == EINTR) continue;
        return util::failf("read random nonce: {}", std::strerror(errno));
      }
      got += static_cast<size_t>(r);
    }
    Scalar k = scalar::fromWideBytes(buf);
    explicit_bzero(buf.data(), buf.size());
    if (!scalar::isZero(k)) return k;
  }
}

bool verify(const ecgfp5::Point& public_key, const Fp5& m, std::span<const uint8_t, 80> signature) {
  std::optional<Scalar> s = scalar::fromBytesCanonical(signature.first<40>());
  std::optional<Scalar> e = scalar::fromBytesCanonical(signature.last<40>());
  if (!s || !e) return false;
  ecgfp5::Point r = ecgfp5::mulAddGenVartime(*s, public_key, *e);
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
