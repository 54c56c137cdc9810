// The configuration loader: YAML text with ${...} references (environment variables, defaults,
// files) decoded over the defaults, then the fallbacks, overrides and derived views the service
// reads at start.
//
// Runs in a scratch folder holding a key file, so that ${file:key.txt} resolves. Whatever the
// text, what a secret variable or a file holds never shows in an error or a log line.

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "config/config.h"
#include "config/configexpand.h"
#include "fuzz_support.h"
#include "util/log.h"

namespace {

// Unusual enough that no text the fuzzer writes holds them by chance.
constexpr std::string_view kFileSecret = "qZ7xK2vW9pL4mN8rT1yB";
constexpr std::string_view kEnvSecret = "hG3jD6sF0aQ5wE2rU8iO";
constexpr std::string_view kApiSecret = "cV4bN7mX1zL9kJ3hG6fD";

// A plain loop: the fuzzer is not told what is searched for.
bool contains(std::string_view hay, std::string_view needle) {
  for (size_t i = 0; i + needle.size() <= hay.size(); ++i) {
    size_t j = 0;
    while (j < needle.size() && hay[i + j] == needle[j]) ++j;
    if (j == needle.size()) return true;
  }
  return false;
}

bool holdsSecret(std::string_view text) {
  return contains(text, kFileSecret) || contains(text, kEnvSecret) || contains(text, kApiSecret);
}

// Set while one input runs: the input itself holds a secret's text, so it may show.
bool inputHoldsSecret = false;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char dir[] = "/tmp/lighter-fuzz-config-XXXXXX";
  if (!mkdtemp(dir) || chdir(dir) != 0) fuzz::fail("no scratch folder");
  std::ofstream(std::string(dir) + "/key.txt") << kFileSecret << "\n";
  std::ofstream(std::string(dir) + "/empty.txt");
  setenv("LIGHTER_PRIVATE_KEY", std::string(kEnvSecret).c_str(), 1);
  setenv("VELMORA_API_KEY", std::string(kApiSecret).c_str(), 1);
  setenv("FUZZ_VENUE", "lighter-a", 1);
  setenv("FUZZ_INDEX", "42", 1);
  util::setLogObserver([](std::string_view line) {
    if (!inputHoldsSecret) fuzz::check(!holdsSecret(line), "a secret in a log line");
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = fuzz::text(data, size);
  inputHoldsSecret = holdsSecret(text);

  config::Config cfg;
  auto st = config::decodeConfig(text, cfg);
  if (!st) {
    if (!inputHoldsSecret) fuzz::check(!holdsSecret(st.error().message()), "a secret in an error");
    return 0;
  }
  // The stream reader sees the same text the same way.
  config::Config again;
  std::istringstream in{std::string(text)};
  fuzz::check(static_cast<bool>(config::decodeConfigStream(in, again)),
              "the stream reader refuses what the text reader took");

  config::applyIdentityFallback(cfg);
  config::applyEnvOverrides(cfg);
  for (const auto& a : config::resolvedAccounts(cfg)) (void)a.privateKeyHex.size();
  (void)config::chainID(cfg);
  (void)config::exchangeRequestTimeout(cfg);
  for (const auto& m : cfg.markets) {
    auto found = config::marketBySymbol(cfg, m.symbol);
    fuzz::check(found.has_value(), "a configured market is not found by its symbol");
  }
  (void)config::marketBySymbol(cfg, "");
  return 0;
}
