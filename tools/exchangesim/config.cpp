/*
 * Turns a YAML config into a SimConfig, or into an error that names the source and the offending
 * key. build walks the document one section at a time. It reads each value through scalar or
 * decimal, which fall back to the struct's default when a key is absent. It checks ranges,
 * duplicates and unknown keys, and reports any problem by throwing Bad. parseConfig and loadConfig
 * are the only entry points; they turn Bad and yaml-cpp exceptions into a failed util::Result, so
 * nothing throws out of this file.
 */
#include "config.h"

#include <set>

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include "decimal.h"

namespace exchangesim {

namespace {

constexpr int64_t kMaxAccountIndex = 281474976710654;  // 2^48 - 2

// The error carried from deep inside build up to parseConfig or loadConfig, which prefix it with
// the file name.
struct Bad {
  std::string message;
};

// yaml-cpp marks count lines from zero, hence the +1 for a line number an editor shows.
std::string where(const YAML::Node& n, const std::string& key) {
  return fmt::format("{} (line {})", key, n.Mark().line + 1);
}

// An absent key yields `fallback`; a mapping or list in its place, or text that yaml-cpp cannot
// convert to T, throws Bad with the dotted path and the raw text. For bool, yaml-cpp's own
// spellings such as true/false decide.
template <class T>
T scalar(const YAML::Node& map, const std::string& key, T fallback, const std::string& path) {
  YAML::Node n = map[key];
  if (!n) return fallback;
  if (!n.IsScalar()) throw Bad{where(n, path + key) + ": expected a single value"};
  try {
    return n.as<T>();
  } catch (const YAML::Exception&) {
    throw Bad{fmt::format("{}: invalid value \"{}\"", where(n, path + key), n.Scalar())};
  }
}

// A decimal given as a YAML number or text, read into units of 10^-decimals.
int64_t decimal(const YAML::Node& map, const std::string& key, int decimals, int64_t fallback,
                const std::string& path) {
  // The raw scalar text goes to parseScaled, so "3000.5" at 2 decimals becomes 300050 with no
  // floating point. "3000.505" is refused, while "3000.500" passes because trailing zeros beyond
  // the scale are dropped.
  YAML::Node n = map[key];
  if (!n) return fallback;
  if (!n.IsScalar()) throw Bad{where(n, path + key) + ": expected a decimal number"};
  auto v = parseScaled(n.Scalar(), decimals);
  if (!v) {
    throw Bad{fmt::format("{}: \"{}\" is not a decimal with at most {} fraction digits",
                          where(n, path + key), n.Scalar(), decimals)};
  }
  return *v;
}

// Any key outside `known` is an error, so a misspelt key is reported rather than silently ignored.
void rejectUnknown(const YAML::Node& map, std::initializer_list<std::string_view> known,
                   const std::string& path) {
  for (auto it = map.begin(); it != map.end(); ++it) {
    std::string k = it->first.as<std::string>();
    bool ok = false;
    for (auto kk : known) ok = ok || k == kk;
    if (!ok) throw Bad{fmt::format("{}: unknown key", where(it->first, path + k))};
  }
}

SimConfig build(const YAML::Node& root) {
  if (!root.IsMap()) throw Bad{"the file must hold a YAML mapping"};
  rejectUnknown(
      root, {"chain_id", "markets", "accounts", "maker", "ping_s", "speed_bump", "limits", "seed"},
      "");
  SimConfig c;
  c.chainID = scalar<uint32_t>(root, "chain_id", c.chainID, "");
  c.pingS = scalar<int>(root, "ping_s", c.pingS, "");
  c.seed = scalar<uint64_t>(root, "seed", 0, "");
  // Each range check runs after its value is read, so a defaulted value passes the same test as a
  // given one.
  if (c.pingS < 1) throw Bad{"ping_s: must be at least 1"};
  if (YAML::Node m = root["maker"]) {
    if (!m.IsMap()) throw Bad{where(m, "maker") + ": expected a mapping"};
    rejectUnknown(m, {"levels", "delta_ms", "walk_pct"}, "maker.");
    c.makerLevels = scalar<int>(m, "levels", c.makerLevels, "maker.");
    c.deltaMs = scalar<int>(m, "delta_ms", c.deltaMs, "maker.");
    if (c.makerLevels < 1 || c.makerLevels > 5000) throw Bad{"maker.levels: must be 1 to 5000"};
    c.walkPct = scalar<int>(m, "walk_pct", c.walkPct, "maker.");
    if (c.deltaMs < 1) throw Bad{"maker.delta_ms: must be at least 1"};
    if (c.walkPct < 0 || c.walkPct > 100) throw Bad{"maker.walk_pct: must be 0 to 100"};
  }
  if (YAML::Node s = root["speed_bump"]) {
    if (!s.IsMap()) throw Bad{where(s, "speed_bump") + ": expected a mapping"};
    rejectUnknown(s, {"taker_ms", "maker_ms"}, "speed_bump.");
    c.takerDelayMs = scalar<int>(s, "taker_ms", c.takerDelayMs, "speed_bump.");
    c.makerDelayMs = scalar<int>(s, "maker_ms", c.makerDelayMs, "speed_bump.");
    if (c.takerDelayMs < 0 || c.makerDelayMs < 0) throw Bad{"speed_bump: delays must be >= 0"};
  }
  if (YAML::Node l = root["limits"]) {
    if (!l.IsMap()) throw Bad{where(l, "limits") + ": expected a mapping"};
    rejectUnknown(l, {"orders", "requests"}, "limits.");
    // Both limits default to off; only an explicit true turns them on.
    c.orderCaps = scalar<bool>(l, "orders", c.orderCaps, "limits.");
    c.rateLimits = scalar<bool>(l, "requests", c.rateLimits, "limits.");
  }
  // A file must list markets itself; the built-in markets of defaultConfig are not merged in.
  YAML::Node markets = root["markets"];
  if (!markets || !markets.IsSequence() || markets.size() == 0)
    throw Bad{"markets: at least one market is required"};
  std::set<int> marketIds;
  for (size_t i = 0; i < markets.size(); ++i) {
    const YAML::Node& m = markets[i];
    std::string p = fmt::format("markets[{}].", i);
    if (!m.IsMap()) throw Bad{p + ": expected a mapping"};
    rejectUnknown(m,
                  {"market_index", "symbol", "size_decimals", "price_decimals", "mid_price",
                   "initial_margin_fraction"},
                  p);
    MarketConfig mc;
    // The -1 fallback makes a missing market_index fail the range check below, so the key is
    // effectively required.
    mc.marketIndex = scalar<int>(m, "market_index", -1, p);
    if (mc.marketIndex < 0 || mc.marketIndex > 254) throw Bad{p + "market_index: must be 0 to 254"};
    if (!marketIds.insert(mc.marketIndex).second)
      throw Bad{fmt::format("{}market_index: {} appears twice", p, mc.marketIndex)};
    mc.symbol = scalar<std::string>(m, "symbol", "", p);
    if (mc.symbol.empty()) throw Bad{p + "symbol: required"};
    mc.sizeDecimals = scalar<int>(m, "size_decimals", mc.sizeDecimals, p);
    mc.priceDecimals = scalar<int>(m, "price_decimals", mc.priceDecimals, p);
    if (mc.sizeDecimals < 0 || mc.sizeDecimals > 8 || mc.priceDecimals < 0 || mc.priceDecimals > 8)
      throw Bad{p + "size_decimals and price_decimals must be 0 to 8"};
    // The fallback 0 is below the minimum of 100, so mid_price is required too. It is read at the
    // market's own price_decimals: "3000" with 2 decimals gives 300000.
    mc.midPrice = decimal(m, "mid_price", mc.priceDecimals, 0, p);
    if (mc.midPrice < 100 || mc.midPrice > 4'000'000'000LL)
      throw Bad{p + "mid_price: must be at least 100 price units and fit 32 bits"};
    // Read as a percent with 2 fraction digits: "20" gives 2000 and "100" gives 10000, the upper
    // bound. An absent key keeps 2000.
    mc.initialMarginFraction = decimal(m, "initial_margin_fraction", 2, 2000, p);
    if (mc.initialMarginFraction <= 0 || mc.initialMarginFraction > 10000)
      throw Bad{p + "initial_margin_fraction: a percent above 0 and at most 100"};
    c.markets.push_back(mc);
  }
  YAML::Node accounts = root["accounts"];
  if (accounts && !accounts.IsSequence()) throw Bad{"accounts: expected a list"};
  std::set<int64_t> accountIds;
  // accounts may be omitted; the loop condition then stops it at once.
  for (size_t i = 0; accounts && i < accounts.size(); ++i) {
    const YAML::Node& a = accounts[i];
    std::string p = fmt::format("accounts[{}].", i);
    if (!a.IsMap()) throw Bad{p + ": expected a mapping"};
    rejectUnknown(a,
                  {"account_index", "l1_address", "collateral", "user_tier", "taker_fee",
                   "maker_fee", "api_keys"},
                  p);
    AccountConfig ac;
    ac.accountIndex = scalar<int64_t>(a, "account_index", -1, p);
    // Accounts below 3 are refused.
    if (ac.accountIndex < 3 || ac.accountIndex > kMaxAccountIndex)
      throw Bad{p + "account_index: must be 3 to 281474976710653"};
    if (!accountIds.insert(ac.accountIndex).second)
      throw Bad{fmt::format("{}account_index: {} appears twice", p, ac.accountIndex)};
    ac.l1Address = scalar<std::string>(a, "l1_address", "", p);
    ac.collateral = decimal(a, "collateral", kMoneyDecimals, 0, p);
    ac.userTier = scalar<std::string>(a, "user_tier", ac.userTier, p);
    // These fields are set only when the key exists, so the optional stays empty and the Exchange
    // constructor falls back to the tier's fee.
    if (a["taker_fee"]) ac.takerFee = scalar<int64_t>(a, "taker_fee", 0, p);
    if (a["maker_fee"]) ac.makerFee = scalar<int64_t>(a, "maker_fee", 0, p);
    YAML::Node keys = a["api_keys"];
    // api_keys must be present and a list, but an empty list is accepted.
    if (!keys || !keys.IsSequence()) throw Bad{p + "api_keys: a list is required"};
    std::set<int> keyIds;
    for (size_t j = 0; j < keys.size(); ++j) {
      const YAML::Node& k = keys[j];
      std::string kp = fmt::format("{}api_keys[{}].", p, j);
      if (!k.IsMap()) throw Bad{kp + ": expected a mapping"};
      rejectUnknown(k, {"api_key_index", "public_key", "nonce"}, kp);
      ApiKeyConfig kc;
      kc.apiKeyIndex = scalar<int>(k, "api_key_index", -1, kp);
      if (kc.apiKeyIndex < 0 || kc.apiKeyIndex > 254)
        throw Bad{kp + "api_key_index: must be 0 to 254"};
      if (!keyIds.insert(kc.apiKeyIndex).second)
        throw Bad{fmt::format("{}api_key_index: {} appears twice", kp, kc.apiKeyIndex)};
      kc.publicKey = scalar<std::string>(k, "public_key", "", kp);
      // Only a lowercase "0x" prefix is stripped, so "0x" plus 80 digits passes while "0X" plus 80
      // digits fails the length check.
      if (kc.publicKey.rfind("0x", 0) == 0) kc.publicKey.erase(0, 2);
      // 80 hex digits decode to 40 bytes, the size the Exchange constructor copies into a key.
      if (kc.publicKey.size() != 80 ||
          kc.publicKey.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
        throw Bad{kp + "public_key: expected 80 hex digits"};
      // An absent nonce keeps ApiKeyConfig's default of 1.
      kc.nonce = scalar<int64_t>(k, "nonce", kc.nonce, kp);
      if (kc.nonce < 0) throw Bad{kp + "nonce: must not be negative"};
      ac.apiKeys.push_back(kc);
    }
    c.accounts.push_back(ac);
  }
  return c;
}

}  // namespace

SimConfig defaultConfig() {
  SimConfig c;
  // Fields in declaration order: index, symbol, size decimals, price decimals, mid, margin. ETH's
  // mid 300000 at 2 decimals is 3000.00, BTC's 650000 at 1 decimal is 65000.0, and both use a 20%
  // initial margin.
  c.markets.push_back(MarketConfig{0, "ETH", 4, 2, 300000, 2000});
  c.markets.push_back(MarketConfig{1, "BTC", 5, 1, 650000, 2000});
  AccountConfig a;
  a.accountIndex = 1001;
  a.l1Address = "0x00000000000000000000000000000000000d3e01";
  // 100000 USDC expressed in micro-USDC.
  a.collateral = 100000LL * 1'000'000;
  a.userTier = "plus";  // a tier with a fee, so the demo shows fees
  a.apiKeys.push_back(ApiKeyConfig{3, kDemoPublicKey, 1});
  c.accounts.push_back(a);
  return c;
}

// `name` only labels errors, since there is no file here. YAML::Exception covers both syntax
// errors from Load and conversions build does not wrap itself, such as a non-scalar key in
// rejectUnknown.
util::Result<SimConfig> parseConfig(const std::string& yaml, const std::string& name) {
  try {
    return build(YAML::Load(yaml));
  } catch (const Bad& b) {
    return util::failf("{}: {}", name, b.message);
  } catch (const YAML::Exception& e) {
    return util::failf("{}: {}", name, e.what());
  }
}

util::Result<SimConfig> loadConfig(const std::string& path) {
  try {
    YAML::Node root = YAML::LoadFile(path);
    return build(root);
  } catch (const Bad& b) {
    return util::failf("{}: {}", path, b.message);
  } catch (const YAML::BadFile&) {
    return util::failf("cannot read {}", path);
  } catch (const YAML::Exception& e) {
    return util::failf("{}: {}", path, e.what());
  }
}

}  // namespace exchangesim
