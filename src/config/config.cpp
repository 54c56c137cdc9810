#include "config/config.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "config/configexpand.h"
#include "util/format.h"
#include "util/log.h"

namespace config {

util::Result<Config> loadConfig(const std::string& path) {
  Config cfg;
  auto text = readFile(path, kMaxConfigBytes);
  if (text) {
    if (auto st = decodeConfig(*text, cfg); !st) return util::fail(st.error());
  } else if (!text.error().is(util::ErrorCode::not_found)) {
    return util::fail(text.error());
  }
  applyIdentityFallback(cfg);
  applyEnvOverrides(cfg);
  return cfg;
}

void applyIdentityFallback(Config& cfg) {
  if (cfg.name.empty()) {
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    if (!ec) {
      // The last element, as a shell's basename gives it; "/" stays "/".
      std::string last = cwd.filename().string();
      cfg.name = last.empty() ? cwd.string() : last;
    }
    util::logf(
        "config: no `name:` set; falling back to {} (working directory) — set `name: {}` in "
        "config.yml",
        util::quote(cfg.name), cfg.name);
  }
  if (cfg.venue.empty()) cfg.venue = cfg.name;
}

void applyEnvOverrides(Config& cfg) {
  if (const char* key = std::getenv("LIGHTER_PRIVATE_KEY"); key != nullptr && *key != '\0') {
    cfg.privateKeyHex = key;
    // With several accounts there is no telling which one the variable means.
    if (cfg.accounts.size() == 1) cfg.accounts.front().privateKeyHex = key;
  }
  if (const char* key = std::getenv("VELMORA_API_KEY"); key != nullptr && *key != '\0') {
    cfg.velmoraAPIKey = key;
  }
}

std::chrono::milliseconds exchangeRequestTimeout(const Config& cfg) {
  constexpr int64_t kDefaultMs = 10000;
  return std::chrono::milliseconds(cfg.exchangeRequestTimeoutMs > 0 ? cfg.exchangeRequestTimeoutMs
                                                                    : kDefaultMs);
}

std::vector<AccountConfig> resolvedAccounts(const Config& cfg) {
  if (!cfg.accounts.empty()) return cfg.accounts;
  return {AccountConfig{.accountID = "",
                        .accountIndex = cfg.accountIndex,
                        .accountAddress = cfg.accountAddress,
                        .apiKeyIndex = cfg.apiKeyIndex,
                        .privateKeyHex = cfg.privateKeyHex}};
}

uint32_t chainID(const Config& cfg) {
  return cfg.lighterRestURL.find("testnet") != std::string::npos ? 300 : 304;
}

util::Result<const MarketConfig*> marketBySymbol(const Config& cfg, std::string_view symbol) {
  for (const auto& m : cfg.markets) {
    if (m.symbol == symbol) return &m;
  }
  return util::failf("no market configured for symbol {}", util::quote(symbol));
}

}  // namespace config
