/*
 * Builds the service's configuration. loadConfig decodes the file over the struct's defaults,
 * fills the name and venue fields from the working directory, lets two environment variables
 * replace keys, and checks admin_listen before returning. Because the environment overrides run
 * after decoding, they win over the file. The other functions derive values from a loaded Config:
 * the request timeout, the accounts to run, the chain id, the parsed admin address and a market
 * lookup.
 */
#include "config/config.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <charconv>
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
  // The parsed address is dropped here; only its failure matters, so a bad admin_listen stops the
  // load.
  if (auto admin = adminListenAddress(cfg); !admin) return util::fail(admin.error());
  return cfg;
}

void applyIdentityFallback(Config& cfg) {
  if (cfg.name.empty()) {
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    // If the working directory cannot be read, name stays empty, and the log line and venue then
    // carry that empty name.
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
  // Zero or a negative value gives 10000 ms.
  return std::chrono::milliseconds(cfg.exchangeRequestTimeoutMs > 0 ? cfg.exchangeRequestTimeoutMs
                                                                    : kDefaultMs);
}

std::vector<AccountConfig> resolvedAccounts(const Config& cfg) {
  // Accounts written in the file win outright and the single-account keys are ignored; the account
  // built from those keys has an empty accountID.
  if (!cfg.accounts.empty()) return cfg.accounts;
  return {AccountConfig{.accountID = "",
                        .accountIndex = cfg.accountIndex,
                        .accountAddress = cfg.accountAddress,
                        .apiKeyIndex = cfg.apiKeyIndex,
                        .privateKeyHex = cfg.privateKeyHex}};
}

uint32_t chainID(const Config& cfg) {
  // The substring may appear anywhere in the URL, path or query included.
  return cfg.lighterRestURL.find("testnet") != std::string::npos ? 300 : 304;
}

util::Result<std::optional<ListenAddress>> adminListenAddress(const Config& cfg) {
  const std::string& text = cfg.adminListen;
  if (text.empty()) return std::nullopt;
  auto bad = [&text](std::string_view why) {
    return util::failf("admin_listen {}: {}", util::quote(text), why);
  };
  // The last colon separates the port, so "[::1]:9090" splits into "[::1]" and "9090", while an
  // unbracketed "::1:9090" is refused for too many colons.
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos) {
    return bad(fmt::format("address {}: missing port in address", text));
  }
  std::string host = text.substr(0, colon);
  const std::string port = text.substr(colon + 1);
  if (host.starts_with('[') && host.ends_with(']')) {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string::npos) {
    return bad(fmt::format("address {}: too many colons in address", text));
  }
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // from_chars must consume the whole port text: "80x" stops at 'x' and is refused, and so is
  // 70000.
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value > 65535) {
    return bad(fmt::format("invalid port {}", util::quote(port)));
  }
  ListenAddress out;
  out.port = static_cast<uint16_t>(value);
  // ":9090" listens on every IPv4 interface and is not loopback.
  if (host.empty()) {
    out.host = "0.0.0.0";
    return out;
  }
  if (host == "localhost") host = "127.0.0.1";
  in_addr v4{};
  in6_addr v6{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    out.loopback = (ntohl(v4.s_addr) >> 24) == 127;
  } else if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    out.loopback = IN6_IS_ADDR_LOOPBACK(&v6);
  } else {
    return bad(fmt::format("host {} is not an IP address", util::quote(host)));
  }
  out.host = std::move(host);
  return out;
}

util::Result<const MarketConfig*> marketBySymbol(const Config& cfg, std::string_view symbol) {
  for (const auto& m : cfg.markets) {
    // The pointer points into cfg.markets and stays valid only while cfg lives and markets is not
    // resized.
    if (m.symbol == symbol) return &m;
  }
  return util::failf("no market configured for symbol {}", util::quote(symbol));
}

}  // namespace config
