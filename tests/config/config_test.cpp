/*
 * Tests loadConfig and the views derived from a Config: the defaults for a missing file, a file
 * that sets every key, exact error texts, the size cap on the file, the fallback for an empty
 * name, the environment variables that override secrets, and the account, chain, market and
 * admin-address helpers. LogLines captures the loader's "config:" lines during a case. load clears
 * both secret variables, so the host's environment cannot change the results.
 */
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixtures.h"

#include "config/config.h"
#include "config/configexpand.h"
#include "util/log.h"

namespace fs = std::filesystem;
using config::AccountConfig;
using config::Config;
using config::MarketConfig;

namespace {

// Collects the "config:" log lines while alive.
class LogLines {
 public:
  // Replaces whatever observer is installed, and the destructor clears it, so two LogLines alive
  // at once would not both collect lines.
  LogLines() {
    util::setLogObserver([this](std::string_view line) {
      if (line.starts_with("config:")) lines.emplace_back(line);
    });
  }
  ~LogLines() { util::setLogObserver({}); }
  std::vector<std::string> lines;
};

// Runs the loader with neither secret variable set, so the machine's environment cannot leak in.
util::Result<Config> load(const std::string& path) {
  // A null value means the variable is unset; env stays alive until loadConfig has returned.
  EnvVars env{{"LIGHTER_PRIVATE_KEY", nullptr}, {"VELMORA_API_KEY", nullptr}};
  return config::loadConfig(path);
}

}  // namespace

TEST(LoadConfig, MissingFileGivesTheDefaults) {
  TempDir dir;
  LogLines log;
  // A missing file is not an error: the defaults come back and nothing is logged.
  auto cfg = load(dir.path() + "/absent.yml");
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_EQ(cfg->lighterRestURL, "https://mainnet.zklighter.elliot.ai");
  EXPECT_EQ(cfg->lighterWSURL, "wss://mainnet.zklighter.elliot.ai/stream");
  EXPECT_EQ(cfg->name, "lighter");
  EXPECT_EQ(cfg->venue, "lighter");
  EXPECT_EQ(cfg->markets, (std::vector<MarketConfig>{{0, "ETH-USDC", 1e8, 1e6}}));
  EXPECT_EQ(cfg->velmoraWSURL, "ws://localhost:8080/ws");
  EXPECT_EQ(cfg->velmoraAPIKey, "");
  EXPECT_EQ(cfg->reconnectBaseMs, 500);
  EXPECT_EQ(cfg->reconnectMaxMs, 30000);
  EXPECT_EQ(cfg->publishIntervalMs, 200);
  EXPECT_EQ(cfg->marketOrderSlippage, 0.005);
  EXPECT_EQ(cfg->bookDepth, 25);
  EXPECT_TRUE(cfg->accounts.empty());
  EXPECT_EQ(cfg->accountTTLSeconds, 0);
  EXPECT_TRUE(cfg->autoStart);
  EXPECT_EQ(cfg->adminListen, "");
  // With no accounts list, resolvedAccounts builds a single account from the top-level
  // single-account keys, which are all at their defaults here.
  EXPECT_EQ(config::resolvedAccounts(*cfg), (std::vector<AccountConfig>{AccountConfig{}}));
  // As the ChainID cases show, chainID gives 300 only when the REST URL contains a lowercase
  // "testnet"; this default URL gives 304.
  EXPECT_EQ(config::chainID(*cfg), 304u);
  EXPECT_TRUE(log.lines.empty());
}

TEST(LoadConfig, FileOverridesEveryKey) {
  TempDir dir;
  // CFGT_KEY feeds the ${CFGT_KEY} reference in the account's key, showing that expansion also
  // reaches values inside a flow mapping.
  EnvVars env{{"CFGT_KEY", "k3y"}};
  std::string path = dir.write("config.yml", R"(
lighter_rest_url: https://testnet.example/api
lighter_ws_url: wss://testnet.example/stream
name: svc
venue: lighter-eu
markets:
  - {market_index: 1, symbol: BTC-USDC, base_scale: 100000, price_scale: 10}
  - {market_index: -2, symbol: SOL-USDC, price_scale: 1000}
velmora_ws_url: ws://hub:9000/ws
velmora_api_key: hubkey
reconnect_base_ms: 100
reconnect_max_ms: 2000
publish_interval_ms: 50
market_order_slippage_pct: 0.01
book_depth: 10
accounts:
  - {account_id: acc-1, account_index: 11, account_address: "0xabc", api_key_index: 255,
     private_key_hex: "${CFGT_KEY}"}
account_index: 9
account_address: "0xdef"
api_key_index: 3
private_key_hex: ff00
account_ttl_seconds: 3600
auto_start: false
admin_listen: 127.0.0.1:9464
something_new: ignored
)");
  // The unknown key something_new is accepted and ignored rather than refused.
  auto cfg = load(path);
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_EQ(cfg->lighterRestURL, "https://testnet.example/api");
  EXPECT_EQ(cfg->lighterWSURL, "wss://testnet.example/stream");
  EXPECT_EQ(cfg->name, "svc");
  EXPECT_EQ(cfg->venue, "lighter-eu");
  // A market entry has no defaults of its own: the missing base_scale is zero.
  EXPECT_EQ(cfg->markets,
            (std::vector<MarketConfig>{{1, "BTC-USDC", 1e5, 10}, {-2, "SOL-USDC", 0, 1000}}));
  EXPECT_EQ(cfg->velmoraWSURL, "ws://hub:9000/ws");
  EXPECT_EQ(cfg->velmoraAPIKey, "hubkey");
  EXPECT_EQ(cfg->reconnectBaseMs, 100);
  EXPECT_EQ(cfg->reconnectMaxMs, 2000);
  EXPECT_EQ(cfg->publishIntervalMs, 50);
  EXPECT_EQ(cfg->marketOrderSlippage, 0.01);  // a fraction, taken as written
  EXPECT_EQ(cfg->bookDepth, 10);
  // The listed account keeps its own fields, and its key holds the expanded k3y rather than the
  // reference text.
  EXPECT_EQ(cfg->accounts, (std::vector<AccountConfig>{{"acc-1", 11, "0xabc", 255, "k3y"}}));
  EXPECT_EQ(cfg->accountIndex, 9);
  EXPECT_EQ(cfg->accountAddress, "0xdef");
  EXPECT_EQ(cfg->apiKeyIndex, 3);
  EXPECT_EQ(cfg->privateKeyHex, "ff00");
  EXPECT_EQ(cfg->accountTTLSeconds, 3600);
  EXPECT_FALSE(cfg->autoStart);
  EXPECT_EQ(cfg->adminListen, "127.0.0.1:9464");
  // Once an accounts list is present, resolvedAccounts returns it unchanged and ignores the
  // top-level account keys.
  EXPECT_EQ(config::resolvedAccounts(*cfg), cfg->accounts);
  // The REST URL contains "testnet", so chainID gives 300.
  EXPECT_EQ(config::chainID(*cfg), 300u);
}

// Each case expects the exact message of the stage that failed: the file read, the YAML parser (an
// empty file gives "EOF"), typed decoding, reference expansion or the admin address check.
TEST(LoadConfig, FailuresPassTheReasonUp) {
  TempDir dir;
  struct Case {
    std::string name;
    std::string content;  // empty: the path is the directory itself
    std::string err;
  } cases[] = {
      {"directory", "", "read " + dir.path() + ": is a directory"},
      {"empty file", "\n", "EOF"},
      {"not yaml", "name: [x\n", "yaml: line 2: end of sequence flow not found"},
      {"key index too big", "name: x\napi_key_index: 300\n",
       "yaml: unmarshal errors:\n  line 2: cannot unmarshal !!int `300` into an integer from 0 to "
       "255"},
      {"quoted number", "book_depth: \"25\"\n",
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `25` into a 64-bit integer"},
      {"expansion", "markets: []\nname: ${CFGT_NOT_SET_ANYWHERE}\n",
       "config line 2: environment variable CFGT_NOT_SET_ANYWHERE is not set (or empty) and "
       "${CFGT_NOT_SET_ANYWHERE} has no :-default"},
      {"admin listener without a port", "admin_listen: \"9464\"\n",
       "admin_listen \"9464\": address 9464: missing port in address"},
  };
  // Makes sure the expansion case sees its variable unset, whatever the host environment holds.
  EnvVars env{{"CFGT_NOT_SET_ANYWHERE", nullptr}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = c.content.empty() ? dir.path() : dir.write("c.yml", c.content);
    auto cfg = load(path);
    ASSERT_FALSE(cfg);
    EXPECT_EQ(cfg.error().message(), c.err);
  }
}

// A configuration file is read to one byte past its limit and no further, so an endless or huge
// file is refused without being read whole.
TEST(LoadConfig, FileSizeIsBounded) {
  TempDir dir;
  const std::string head = "name: edge\n#";
  // Builds a file of exactly kMaxConfigBytes bytes: the head, filler x's, then a newline. The #
  // makes the filler a comment, so only name is decoded.
  std::string atLimit = head + std::string(config::kMaxConfigBytes - head.size() - 1, 'x') + "\n";
  auto cfg = load(dir.write("at-limit.yml", atLimit));
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_EQ(cfg->name, "edge");

  // Both one byte over the limit and /dev/zero, which never ends, fail with the same message, so
  // the read is cut off instead of running on.
  for (std::string path : {dir.write("over.yml", atLimit + "\n"), std::string("/dev/zero")}) {
    SCOPED_TRACE(path);
    auto over = load(path);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().message(), "read " + path + ": larger than 1048576 bytes");
  }
}

TEST(LoadConfig, IdentityFallback) {
  // The fallback name is the working directory's base name, so the test moves into a fresh
  // directory named svc-home and moves back at the end.
  TempDir work("svc-home");
  std::string base = fs::path(work.path()).filename().string();
  auto old = fs::current_path();
  fs::current_path(work.path());
  struct Case {
    std::string yaml;
    std::string name, venue;
    bool logged;
  } cases[] = {
      {"name: ''\n", base, base, true},
      {"name: \"${CFGT_EMPTY:-}\"\nvenue: v\n", base, "v", true},
      {"venue: only-venue\n", "lighter", "only-venue", false},
      {"name: given\n", "given", "given", false},
      // A plain empty value is null, which leaves the default name.
      {"name: ${CFGT_EMPTY:-}\n", "lighter", "lighter", false},
  };
  // CFGT_EMPTY is set but empty, so ${CFGT_EMPTY:-} expands to nothing. Quoted, that gives an
  // empty string and triggers the fallback; unquoted, the empty scalar is read as null and keeps
  // the default.
  EnvVars env{{"CFGT_EMPTY", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    LogLines log;
    auto cfg = load(work.write("config.yml", c.yaml));
    ASSERT_TRUE(cfg) << cfg.error().message();
    EXPECT_EQ(cfg->name, c.name);
    EXPECT_EQ(cfg->venue, c.venue);
    // Only an empty name is logged; an absent name keeps the default silently. venue takes the
    // name's value only when venue itself is not given.
    if (c.logged) {
      EXPECT_EQ(log.lines, (std::vector<std::string>{
                               "config: no `name:` set; falling back to \"" + base +
                               "\" (working directory) — set `name: " + base + "` in config.yml"}));
    } else {
      EXPECT_TRUE(log.lines.empty());
    }
  }
  fs::current_path(old);
}

TEST(LoadConfig, EnvironmentOverrides) {
  TempDir dir;
  const std::string top = "private_key_hex: file-top\nvelmora_api_key: file-hub\n";
  const std::string one = "accounts:\n  - {account_id: a, account_index: 1, private_key_hex: f1}\n";
  const std::string two = one + "  - {account_id: b, account_index: 2, private_key_hex: f2}\n";
  struct Case {
    std::string name;
    std::string yaml;
    const char* privateKey;  // LIGHTER_PRIVATE_KEY, null: unset
    const char* hubKey;      // VELMORA_API_KEY
    std::string wantTop, wantHub;
    std::vector<std::string> wantAccounts;
  } cases[] = {
      {"unset", top + one, nullptr, nullptr, "file-top", "file-hub", {"f1"}},
      {"empty changes nothing", top + one, "", "", "file-top", "file-hub", {"f1"}},
      {"single form", top, "env-key", "env-hub", "env-key", "env-hub", {}},
      {"one account", top + one, "env-key", nullptr, "env-key", "file-hub", {"env-key"}},
      {"two accounts keep theirs",
       top + two,
       "env-key",
       nullptr,
       "env-key",
       "file-hub",
       {"f1", "f2"}},
  };
  // As the cases show, an empty variable changes nothing. LIGHTER_PRIVATE_KEY replaces the
  // top-level key, and also the key of the account when exactly one is listed; with two accounts
  // each keeps its file key. VELMORA_API_KEY replaces the hub key.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir.write("c.yml", c.yaml);
    // These variables are set per case, and loadConfig is called directly rather than through
    // load, which would clear them.
    EnvVars env{{"LIGHTER_PRIVATE_KEY", c.privateKey}, {"VELMORA_API_KEY", c.hubKey}};
    auto cfg = config::loadConfig(path);
    ASSERT_TRUE(cfg) << cfg.error().message();
    EXPECT_EQ(cfg->privateKeyHex, c.wantTop);
    EXPECT_EQ(cfg->velmoraAPIKey, c.wantHub);
    std::vector<std::string> keys;
    for (const auto& a : cfg->accounts) keys.push_back(a.privateKeyHex);
    EXPECT_EQ(keys, c.wantAccounts);
    // Without an accounts list, the single resolved account carries the top-level key and an empty
    // account id.
    if (cfg->accounts.empty()) {
      auto accounts = config::resolvedAccounts(*cfg);
      ASSERT_EQ(accounts.size(), 1u);
      EXPECT_EQ(accounts[0].privateKeyHex, c.wantTop);
      EXPECT_EQ(accounts[0].accountID, "");
    }
  }
}

TEST(DerivedViews, ResolvedAccountsFromTheSingleAccountKeys) {
  Config cfg;
  cfg.accountIndex = 42;
  cfg.accountAddress = "0xabc";
  cfg.apiKeyIndex = 7;
  cfg.privateKeyHex = "beef";
  EXPECT_EQ(config::resolvedAccounts(cfg),
            (std::vector<AccountConfig>{{"", 42, "0xabc", 7, "beef"}}));
  // Once accounts are listed, the top-level keys set above are ignored.
  cfg.accounts = {{"a", 1, "", 0, "k1"}, {"b", 2, "", 1, "k2"}};
  EXPECT_EQ(config::resolvedAccounts(cfg), cfg.accounts);
}

// Only a lowercase "testnet" anywhere in the URL, the path included, selects 300; an uppercase one
// or an empty URL gives 304.
TEST(DerivedViews, ChainID) {
  struct Case {
    const char* url;
    uint32_t want;
  } cases[] = {
      {"https://testnet.zklighter.elliot.ai", 300},
      {"http://127.0.0.1:9/testnet", 300},
      {"https://mainnet.zklighter.elliot.ai", 304},
      {"https://TESTNET.example", 304},
      {"", 304},
  };
  for (const auto& c : cases) {
    Config cfg;
    cfg.lighterRestURL = c.url;
    EXPECT_EQ(config::chainID(cfg), c.want) << c.url;
  }
}

TEST(DerivedViews, MarketBySymbol) {
  Config cfg;
  // ETH-USDC appears twice. The lookup returns a pointer to the first entry, compares symbols
  // case-sensitively, and fails with the symbol quoted in the message.
  cfg.markets = {{1, "ETH-USDC", 1, 1}, {2, "BTC-USDC", 1, 1}, {3, "ETH-USDC", 1, 1}};
  auto first = config::marketBySymbol(cfg, "ETH-USDC");
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, &cfg.markets[0]);
  ASSERT_TRUE(config::marketBySymbol(cfg, "BTC-USDC"));
  EXPECT_EQ((*config::marketBySymbol(cfg, "BTC-USDC"))->marketIndex, 2);
  for (const char* missing : {"eth-usdc", "SOL-USDC", ""}) {
    auto r = config::marketBySymbol(cfg, missing);
    ASSERT_FALSE(r) << missing;
    EXPECT_EQ(r.error().message(), fmt::format("no market configured for symbol \"{}\"", missing));
  }
}

TEST(DerivedViews, AdminListenAddress) {
  struct Case {
    std::string text;
    std::string host;  // empty: refused with `err`
    uint16_t port = 0;
    bool loopback = false;
    std::string err;
  } cases[] = {
      {"127.0.0.1:9464", "127.0.0.1", 9464, true, ""},
      {"127.9.9.9:0", "127.9.9.9", 0, true, ""},
      {"localhost:80", "127.0.0.1", 80, true, ""},
      {"[::1]:9464", "::1", 9464, true, ""},
      {"10.1.2.3:9464", "10.1.2.3", 9464, false, ""},
      {"[::]:9464", "::", 9464, false, ""},
      {":9464", "0.0.0.0", 9464, false, ""},
      {"9464", "", 0, false, "admin_listen \"9464\": address 9464: missing port in address"},
      {"::1:9464", "", 0, false,
       "admin_listen \"::1:9464\": address ::1:9464: too many colons in address"},
      {"127.0.0.1:", "", 0, false, "admin_listen \"127.0.0.1:\": invalid port \"\""},
      {"127.0.0.1:65536", "", 0, false, "admin_listen \"127.0.0.1:65536\": invalid port \"65536\""},
      {"127.0.0.1:-1", "", 0, false, "admin_listen \"127.0.0.1:-1\": invalid port \"-1\""},
      {"127.0.0.1:80x", "", 0, false, "admin_listen \"127.0.0.1:80x\": invalid port \"80x\""},
      {"metrics.example:9464", "", 0, false,
       "admin_listen \"metrics.example:9464\": host \"metrics.example\" is not an IP address"},
  };
  Config cfg;
  // An empty setting succeeds with no address at all, which is distinct from an error.
  EXPECT_EQ(config::adminListenAddress(cfg).value(), std::nullopt);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    cfg.adminListen = c.text;
    auto got = config::adminListenAddress(cfg);
    if (c.host.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.err);
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    ASSERT_TRUE(got->has_value());
    EXPECT_EQ((*got)->host, c.host);
    EXPECT_EQ((*got)->port, c.port);
    EXPECT_EQ((*got)->loopback, c.loopback);
  }
}
