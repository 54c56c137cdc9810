#pragma once

#include <chrono>
#include <cstdint>
#include <random>

namespace util {

// The reconnect back-off shared by the hub connection and the exchange stream: each wait is a
// uniformly jittered 90-110 % of the current value, so restarted services do not reconnect in
// lockstep.
inline std::chrono::milliseconds jitteredBackoff(int64_t backoffMs) {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  double u = std::uniform_real_distribution<double>(0.0, 1.0)(rng);
  return std::chrono::milliseconds(
      static_cast<int64_t>((u * 0.2 + 0.9) * static_cast<double>(backoffMs)));
}

// A connection that stayed up longer than this starts the back-off series again.
inline constexpr std::chrono::seconds kStableConnection{10};

}  // namespace util
