#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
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
  int16_t marketIndex = 0;
  std::string symbol;
  double baseScale = 0;   // decimal size -> exchange size units
  double priceScale = 0;  // decimal price -> exchange price units

  bool operator==(const MarketConfig&) const = default;
};

constexpr auto yamlRecord(const MarketConfig*) {
  using namespace yaml;
  return record(
      "a market mapping", "a list of markets", field("market_index", &MarketConfig::marketIndex),
      field("symbol", &MarketConfig::symbol), field("base_scale", &MarketConfig::baseScale),
      field("price_scale", &MarketConfig::priceScale));
}

// One exchange account the service trades for.
struct AccountConfig {
  std::string accountID;  // the hub's id of the account
  int64_t accountIndex = 0;
  std::string accountAddress;
  uint8_t apiKeyIndex = 0;
  std::string privateKeyHex;

  bool operator==(const AccountConfig&) const = default;
};

constexpr auto yamlRecord(const AccountConfig*) {
  using namespace yaml;
  return record("an account mapping", "a list of accounts",
                field("account_id", &AccountConfig::accountID),
                field("account_index", &AccountConfig::accountIndex),
                field("account_address", &AccountConfig::accountAddress),
                field("api_key_index", &AccountConfig::apiKeyIndex),
                field("private_key_hex", &AccountConfig::privateKeyHex));
}

// The whole configuration. The member initialisers are the defaults the file overrides.
struct Config {
  std::string lighterRestURL{kDefaultRestURL};
  std::string lighterWSURL{kDefaultStreamURL};
  std::string name = "lighter";
  std::string venue;  // empty until the identity fallback copies Name into it
  std::vector<MarketConfig> markets{{0, "ETH-USDC", 1e8, 1e6}};
  std::string velmoraWSURL{kDefaultHubURL};
  std::string velmoraAPIKey;
  int64_t reconnectBaseMs = 500;
  int64_t reconnectMaxMs = 30000;
  int64_t publishIntervalMs = 200;
  double marketOrderSlippage = 0.005;  // a fraction of price despite the key's "_pct" name
  int64_t bookDepth = 25;
  // The longest wait for one exchange submission or order lookup; 0 or less means the default.
  int64_t exchangeRequestTimeoutMs = 10000;
  std::vector<AccountConfig> accounts;
  // Single-account form, used when Accounts is empty.
  int64_t accountIndex = 0;
  std::string accountAddress;
  uint8_t apiKeyIndex = 0;
  std::string privateKeyHex;
  int64_t accountTTLSeconds = 0;
  bool autoStart = true;  // accepted and kept; nothing acts on it
  // HOST:PORT of the admin listener (metrics, health, status page); empty: none.
  std::string adminListen;
};

constexpr auto yamlRecord(const Config*) {
  using namespace yaml;
  return record("a configuration mapping", "a list of configurations",
                field("lighter_rest_url", &Config::lighterRestURL),
                field("lighter_ws_url", &Config::lighterWSURL), field("name", &Config::name),
                field("venue", &Config::venue), field("markets", &Config::markets),
                field("velmora_ws_url", &Config::velmoraWSURL),
                field("velmora_api_key", &Config::velmoraAPIKey),
                field("reconnect_base_ms", &Config::reconnectBaseMs),
                field("reconnect_max_ms", &Config::reconnectMaxMs),
                field("publish_interval_ms", &Config::publishIntervalMs),
                field("market_order_slippage_pct", &Config::marketOrderSlippage),
                field("book_depth", &Config::bookDepth),
                field("exchange_request_timeout_ms", &Config::exchangeRequestTimeoutMs),
                field("accounts", &Config::accounts), field("account_index", &Config::accountIndex),
                field("account_address", &Config::accountAddress),
                field("api_key_index", &Config::apiKeyIndex),
                field("private_key_hex", &Config::privateKeyHex),
                field("account_ttl_seconds", &Config::accountTTLSeconds),
                field("auto_start", &Config::autoStart),
                field("admin_listen", &Config::adminListen));
}

// The time limit of one exchange submission or order lookup.
std::chrono::milliseconds exchangeRequestTimeout(const Config& cfg);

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

// Where the admin listener listens.
struct ListenAddress {
  std::string host;  // an IP address
  uint16_t port = 0;
  bool loopback = false;  // reachable from this machine only
};
// admin_listen read as HOST:PORT (HOST an IP address, "[v6]", "localhost", or empty for every
// interface); nullopt when it is empty.
util::Result<std::optional<ListenAddress>> adminListenAddress(const Config& cfg);

// The first market whose symbol equals the given one exactly.
util::Result<const MarketConfig*> marketBySymbol(const Config& cfg, std::string_view symbol);

}  // namespace config
