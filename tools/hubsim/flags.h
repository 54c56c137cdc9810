#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hubsim {

// How the hub treats a WebSocket upgrade: `normal`, or one of the misbehaviours that the
// service's hub connection must survive.
enum class Mode { normal, reject, bad_request, no_ack, ack_without_ack, silent };

std::optional<Mode> parseMode(std::string_view name);

struct Options {
  std::string host = "127.0.0.1";
  uint16_t port = 8080;
  std::string apiKey;
  std::string dataDir;
  std::string routesFile;
  // Envelopes whose topic matches one of these are logged as they are published.
  std::vector<std::string> printPatterns;
  Mode mode = Mode::normal;
};

struct ParsedFlags {
  std::optional<Options> options;  // empty: print `output` and exit with `exitStatus`
  std::string output;
  int exitStatus = 0;
};

// The flags as util::FlagSet scans them; arguments after the flags are ignored. `envAPIKey` is
// the key from the environment, used unless -api-key is given.
ParsedFlags parseFlags(const std::vector<std::string>& args, std::string envAPIKey);

}  // namespace hubsim
