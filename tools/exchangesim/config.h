#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "util/error.h"

namespace exchangesim {

struct MarketConfig {
  int marketIndex = 0;
  std::string symbol;
  int sizeDecimals = 4;
  int priceDecimals = 2;
  int64_t midPrice = 0;                  // price units
  int64_t initialMarginFraction = 2000;  // hundredths of a percent: 2000 = "20.00" (5x)
};

struct ApiKeyConfig {
  int apiKeyIndex = 0;
  std::string publicKey;  // 80 hex digits
  int64_t nonce = 1;      // the first nonce the key expects
};

struct AccountConfig {
  int64_t accountIndex = 0;
  std::string l1Address;
  int64_t collateral = 0;  // micro-USDC
  std::string userTier = "standard";
  std::optional<int64_t> takerFee, makerFee;  // millionths of notional; default by tier
  std::vector<ApiKeyConfig> apiKeys;
};

struct SimConfig {
  uint32_t chainID = 304;
  std::vector<MarketConfig> markets;
  std::vector<AccountConfig> accounts;
  int makerLevels = 50;
  int deltaMs = 50;
  int walkPct = 20;  // chance per step, in percent, that the mid moves one spacing
  int pingS = 20;
  // How long an admitted transaction waits before it executes (the exchange's speed bump):
  // orders that take liquidity, and everything else (resting orders, cancels, modifies).
  int takerDelayMs = 300;
  int makerDelayMs = 200;
  // The exchange's limits by user tier; off unless the config asks, so that a demo or a test
  // is not cut short by them. Active orders per account and per market (21717/21718), and REST
  // requests per rolling minute (23000, HTTP 429).
  bool orderCaps = false;
  bool rateLimits = false;
  uint64_t seed = 0;  // 0: a random seed per run
};

// The built-in setup used without -config: ETH and BTC, and account 1001 with the demo key.
SimConfig defaultConfig();

// Reads and checks a YAML config file; errors name the file and the offending key.
util::Result<SimConfig> loadConfig(const std::string& path);
util::Result<SimConfig> parseConfig(const std::string& yaml, const std::string& name);

// The public key of the demo account's API key 3 (its private key is in the README).
inline constexpr const char* kDemoPublicKey =
    "05371349ed2860f405c0ca536da7eaab88d5a70d9fbc5dd143e2c6276d89dec5b37e946d098bf81c";

}  // namespace exchangesim
