#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace exchangesim {

struct Options {
  std::string host = "127.0.0.1";
  uint16_t port = 8090;
  std::string configFile;  // empty: the built-in default
  std::string tlsCert, tlsKey;
};

struct ParsedFlags {
  std::optional<Options> options;  // empty: print `output` and exit with `exitStatus`
  std::string output;
  int exitStatus = 0;
};

// The flags as util::FlagSet scans them; arguments after the flags are ignored.
ParsedFlags parseFlags(const std::vector<std::string>& args);

}  // namespace exchangesim
