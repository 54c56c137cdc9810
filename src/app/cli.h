#pragma once

#include <optional>
#include <string>
#include <vector>

namespace app {

inline constexpr const char* kDefaultConfigPath = "services/lighter/config.yml";

struct CommandLine {
  std::string configPath = kDefaultConfigPath;
  bool checkConfig = false;  // validate the configuration, print a summary and exit
};

// The outcome of reading the command line: options to run with, or an exit status after the
// usage text has been printed (0 for help, 2 for an undefined or malformed option).
struct ParsedCommandLine {
  std::optional<CommandLine> options;
  int exitStatus = 0;
  std::string output;  // what to print on standard error
};

// Single-dash options as util::FlagSet scans them: "-config PATH", "-config=PATH" (two dashes
// also work), "-h"/"-help"; arguments after the options are ignored.
ParsedCommandLine parseCommandLine(const std::vector<std::string>& args);

}  // namespace app
