#include "config/config.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "config/configexpand.h"
#include "util/format.h"
#include "util/log.h"

namespace config {

void decodeRecord(YamlDecoder& d, const YamlNode& node, MarketConfig& out) {
  d.decodeMapping(node, "config.MarketConfig", [&](std::string_view key, const YamlNode& v) {
    if (key == "market_index")
      d.decode(v, out.MarketIndex);
    else if (key == "symbol")
      d.decode(v, out.Symbol);
    else if (key == "base_scale")
      d.decode(v, out.BaseScale);
    else if (key == "price_scale")
      d.decode(v, out.PriceScale);
  });
}

void decodeRecord(YamlDecoder& d, const YamlNode& node, AccountConfig& out) {
  d.decodeMapping(node, "config.AccountConfig", [&](std::string_view key, const YamlNode& v) {
    if (key == "account_id")
      d.decode(v, out.AccountID);
    else if (key == "account_index")
      d.decode(v, out.AccountIndex);
    else if (key == "account_address")
      d.decode(v, out.AccountAddress);
    else if (key == "api_key_index")
      d.decode(v, out.APIKeyIndex);
    else if (key == "private_key_hex")
      d.decode(v, out.PrivateKeyHex);
  });
}

void decodeRecord(YamlDecoder& d, const YamlNode& node, Config& out) {
  d.decodeMapping(node, "config.Config", [&](std::string_view key, const YamlNode& v) {
    if (key == "lighter_rest_url")
      d.decode(v, out.LighterRestURL);
    else if (key == "lighter_ws_url")
      d.decode(v, out.LighterWSURL);
    else if (key == "name")
      d.decode(v, out.Name);
    else if (key == "venue")
      d.decode(v, out.Venue);
    else if (key == "markets")
      d.decodeList(v, out.Markets, "[]config.MarketConfig");
    else if (key == "velmora_ws_url")
      d.decode(v, out.VelmoraWSURL);
    else if (key == "velmora_api_key")
      d.decode(v, out.VelmoraAPIKey);
    else if (key == "reconnect_base_ms")
      d.decode(v, out.ReconnectBaseMs);
    else if (key == "reconnect_max_ms")
      d.decode(v, out.ReconnectMaxMs);
    else if (key == "publish_interval_ms")
      d.decode(v, out.PublishIntervalMs);
    else if (key == "market_order_slippage_pct")
      d.decode(v, out.MarketOrderSlippage);
    else if (key == "book_depth")
      d.decode(v, out.BookDepth);
    else if (key == "accounts")
      d.decodeList(v, out.Accounts, "[]config.AccountConfig");
    else if (key == "account_index")
      d.decode(v, out.AccountIndex);
    else if (key == "account_address")
      d.decode(v, out.AccountAddress);
    else if (key == "api_key_index")
      d.decode(v, out.APIKeyIndex);
    else if (key == "private_key_hex")
      d.decode(v, out.PrivateKeyHex);
    else if (key == "account_ttl_seconds")
      d.decode(v, out.AccountTTLSeconds);
    else if (key == "auto_start")
      d.decode(v, out.AutoStart);
  });
}

util::Result<Config> loadConfig(const std::string& path) {
  Config cfg;
  auto text = readFile(path, kMaxConfigBytes);
  if (text) {
    if (auto st = Decode(*text, cfg); !st) return util::fail(st.error());
  } else if (!text.error().is(util::ErrorCode::not_found)) {
    return util::fail(text.error());
  }
  applyIdentityFallback(cfg);
  applyEnvOverrides(cfg);
  return cfg;
}

void applyIdentityFallback(Config& cfg) {
  if (cfg.Name.empty()) {
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    if (!ec) {
      // The last element, as a shell's basename gives it; "/" stays "/".
      std::string last = cwd.filename().string();
      cfg.Name = last.empty() ? cwd.string() : last;
    }
    util::logf(
        "config: no `name:` set; falling back to {} (working directory) — set `name: {}` in "
        "config.yml",
        util::quote(cfg.Name), cfg.Name);
  }
  if (cfg.Venue.empty()) cfg.Venue = cfg.Name;
}

void applyEnvOverrides(Config& cfg) {
  if (const char* key = std::getenv("LIGHTER_PRIVATE_KEY"); key != nullptr && *key != '\0') {
    cfg.PrivateKeyHex = key;
    // With several accounts there is no telling which one the variable means.
    if (cfg.Accounts.size() == 1) cfg.Accounts.front().PrivateKeyHex = key;
  }
  if (const char* key = std::getenv("VELMORA_API_KEY"); key != nullptr && *key != '\0') {
    cfg.VelmoraAPIKey = key;
  }
}

std::vector<AccountConfig> resolvedAccounts(const Config& cfg) {
  if (!cfg.Accounts.empty()) return cfg.Accounts;
  return {AccountConfig{.AccountID = "",
                        .AccountIndex = cfg.AccountIndex,
                        .AccountAddress = cfg.AccountAddress,
                        .APIKeyIndex = cfg.APIKeyIndex,
                        .PrivateKeyHex = cfg.PrivateKeyHex}};
}

uint32_t chainID(const Config& cfg) {
  return cfg.LighterRestURL.find("testnet") != std::string::npos ? 300 : 304;
}

util::Result<const MarketConfig*> marketBySymbol(const Config& cfg, std::string_view symbol) {
  for (const auto& m : cfg.Markets) {
    if (m.Symbol == symbol) return &m;
  }
  return util::failf("no market configured for symbol {}", util::quote(symbol));
}

}  // namespace config
