#pragma once

#include <string>

#include "util/error.h"

namespace app {

// Loads and validates the configuration at path as a start would, without connecting anywhere:
// references expanded, every account's key parsed, the admin address read. Returns the one-line
// summary (venue, accounts, markets, chain id), or the error. Neither ever holds a secret.
util::Result<std::string> checkConfig(const std::string& path);

}  // namespace app
