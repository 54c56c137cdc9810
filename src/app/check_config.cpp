#include "app/check_config.h"

#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "config/config.h"
#include "exchange/lighter_client.h"

namespace app {

util::Result<std::string> checkConfig(const std::string& path) {
  // A start without a file runs on the defaults; a check names a file, and a missing one is
  // almost always a typo in the unit or the command.
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) {
    return util::failf("config: {}: no such file", path);
  }
  auto loaded = config::loadConfig(path);
  if (!loaded) return util::fail(util::Error::wrap("config", std::move(loaded.error())));
  const config::Config& cfg = *loaded;
  if (cfg.markets.empty()) return util::fail("no markets configured");
  auto accounts = config::resolvedAccounts(cfg);
  for (const auto& account : accounts) {
    if (auto key = exchange::accountKey(account); !key) return util::fail(std::move(key.error()));
  }
  return fmt::format("config ok: venue={} accounts={} markets={} chainId={}", cfg.venue,
                     accounts.size(), cfg.markets.size(), config::chainID(cfg));
}

}  // namespace app
