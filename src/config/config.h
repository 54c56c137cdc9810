#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "config/yamlrecord.h"
#include "util/error.h"

namespace config {

inline constexpr std::string_view kDefaultRestURL = "https://mainnet.zklighter.elliot.ai";
inline constexpr std::string_view kDefaultStreamURL = "wss://mainnet.zklighter.elliot.ai/stream";
inline constexpr std::string_view kDefaultHubURL = "ws://localhost:8080/ws";

// One market the service follows and trades. An entry written in the file has no defaults of its
// own: a key left out stays zero.
struct MarketConfig {
  int16_t MarketIndex = 0;
  std::string Symbol;
  double BaseScale = 0;   // decimal size -> exchange size units
  double PriceScale = 0;  // decimal price -> exchange price units

  bool operator==(const MarketConfig&) const = default;
};

constexpr auto yamlRecord(const MarketConfig*) {
  using namespace yaml;
  return record(
      "a market mapping", "a list of markets", field("market_index", &MarketConfig::MarketIndex),
      field("symbol", &MarketConfig::Symbol), field("base_scale", &MarketConfig::BaseScale),
      field("price_scale", &MarketConfig::PriceScale));
}

// One exchange account the service trades for.
struct AccountConfig {
  std::string AccountID;  // the hub's id of the account
  int64_t AccountIndex = 0;
  std::string AccountAddress;
  uint8_t APIKeyIndex = 0;
  std::string PrivateKeyHex;

  bool operator==(const AccountConfig&) const = default;
};

constexpr auto yamlRecord(const AccountConfig*) {
  using namespace yaml;
  return record("an account mapping", "a list of accounts",
                field("account_id", &AccountConfig::AccountID),
                field("account_index", &AccountConfig::AccountIndex),
                field("account_address", &AccountConfig::AccountAddress),
                field("api_key_index", &AccountConfig::APIKeyIndex),
                field("private_key_hex", &AccountConfig::PrivateKeyHex));
}

// The whole configuration. The member initialisers are the defaults the file overrides.
struct Config {
  std::string LighterRestURL{kDefaultRestURL};
  std::string LighterWSURL{kDefaultStreamURL};
  std::string Name = "lighter";
  std::string Venue;  // empty until the identity fallback copies Name into it
  std::vector<MarketConfig> Markets{{0, "ETH-USDC", 1e8, 1e6}};
  std::string VelmoraWSURL{kDefaultHubURL};
  std::string VelmoraAPIKey;
  int64_t ReconnectBaseMs = 500;
  int64_t ReconnectMaxMs = 30000;
  int64_t PublishIntervalMs = 200;
  double MarketOrderSlippage = 0.005;  // a fraction of price despite the key's "_pct" name
  int64_t BookDepth = 25;
  std::vector<AccountConfig> Accounts;
  // Single-account form, used when Accounts is empty.
  int64_t AccountIndex = 0;
  std::string AccountAddress;
  uint8_t APIKeyIndex = 0;
  std::string PrivateKeyHex;
  int64_t AccountTTLSeconds = 0;
  bool AutoStart = true;  // accepted and kept; nothing acts on it
};

constexpr auto yamlRecord(const Config*) {
  using namespace yaml;
  return record("a configuration mapping", "a list of configurations",
                field("lighter_rest_url", &Config::LighterRestURL),
                field("lighter_ws_url", &Config::LighterWSURL), field("name", &Config::Name),
                field("venue", &Config::Venue), field("markets", &Config::Markets),
                field("velmora_ws_url", &Config::VelmoraWSURL),
                field("velmora_api_key", &Config::VelmoraAPIKey),
                field("reconnect_base_ms", &Config::ReconnectBaseMs),
                field("reconnect_max_ms", &Config::ReconnectMaxMs),
                field("publish_interval_ms", &Config::PublishIntervalMs),
                field("market_order_slippage_pct", &Config::MarketOrderSlippage),
                field("book_depth", &Config::BookDepth), field("accounts", &Config::Accounts),
                field("account_index", &Config::AccountIndex),
                field("account_address", &Config::AccountAddress),
                field("api_key_index", &Config::APIKeyIndex),
                field("private_key_hex", &Config::PrivateKeyHex),
                field("account_ttl_seconds", &Config::AccountTTLSeconds),
                field("auto_start", &Config::AutoStart));
}

// Loads the file at path over the defaults (a missing file leaves them), applies the identity
// fallback and the environment overrides. Read, YAML and expansion failures are returned as they
// come.
util::Result<Config> loadConfig(const std::string& path);

// An empty Name falls back to the working directory's last element (logged); an empty Venue
// takes Name.
void applyIdentityFallback(Config& cfg);

// LIGHTER_PRIVATE_KEY replaces the top-level key, and the key of a lone entry in Accounts;
// VELMORA_API_KEY replaces VelmoraAPIKey. Unset or empty variables change nothing.
void applyEnvOverrides(Config& cfg);

// The accounts to run: Accounts, or one account built from the single-account keys.
std::vector<AccountConfig> resolvedAccounts(const Config& cfg);

// 300 when the REST URL names a testnet host, 304 (mainnet) otherwise.
uint32_t chainID(const Config& cfg);

// The first market whose symbol equals the given one exactly.
util::Result<const MarketConfig*> marketBySymbol(const Config& cfg, std::string_view symbol);

}  // namespace config
