#pragma once

// Integers modulo the ECgFp5 group order n (319 bits), as five little-endian 64-bit words.
// Every operation is branch-free on the values: scalars include private keys and nonces.

#include <array>
#include <cstdint>
#include <optional>
#include <span>

namespace signing {

struct Scalar {
  std::array<uint64_t, 5> w{};  // always below n

  constexpr bool operator==(const Scalar&) const = default;
};

namespace scalar {

using Bytes = std::array<uint8_t, 40>;

inline constexpr Scalar kN{{0xe80fd996948bffe1ull, 0xe8885c39d724a09cull, 0x7fffffe6cfb80639ull,
                            0x7ffffff100000016ull, 0x7ffffffd80000007ull}};

// Any 320-bit little-endian value, reduced modulo n.
Scalar fromBytesReduce(std::span<const uint8_t, 40> bytes);
// Five 64-bit words (any values), reduced modulo n.
Scalar fromWordsReduce(const std::array<uint64_t, 5>& w);
// A 512-bit little-endian value reduced modulo n (for uniform nonces from random bytes).
Scalar fromWideBytes(std::span<const uint8_t, 64> bytes);
// Fails when the value is not below n.
std::optional<Scalar> fromBytesCanonical(std::span<const uint8_t, 40> bytes);
Bytes toBytes(const Scalar& a);

Scalar add(const Scalar& a, const Scalar& b);
Scalar sub(const Scalar& a, const Scalar& b);
Scalar neg(const Scalar& a);
Scalar mul(const Scalar& a, const Scalar& b);
// Montgomery form: toMont(a) = a * 2^320 mod n, and montMul(a, toMont(b)) = a * b mod n. A key
// kept in Montgomery form makes each e * sk a single Montgomery product.
Scalar toMont(const Scalar& a);
Scalar montMul(const Scalar& a, const Scalar& b);

// The 320-bit little-endian value as it is, unreduced.
std::array<uint64_t, 5> wordsFromBytes(std::span<const uint8_t, 40> bytes);

// Constant time.
bool isZero(const Scalar& a);
// True when the 320-bit value is at least n.
bool geN(const std::array<uint64_t, 5>& w);

}  // namespace scalar
}  // namespace signing
