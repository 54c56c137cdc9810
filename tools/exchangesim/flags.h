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

// Go-style flags ("-name value", "-name=value", with one or two dashes).
ParsedFlags parseFlags(const std::vector<std::string>& args);

}  // namespace exchangesim
