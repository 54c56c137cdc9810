#include "app/cli.h"

#include <fmt/format.h>

namespace app {
namespace {

std::string usage() {
  return fmt::format(
      "Usage of lighter:\n"
      "  -config string\n"
      "    \tpath to lighter config YAML (default \"{}\")\n",
      kDefaultConfigPath);
}

ParsedCommandLine failWith(std::string message) {
  return ParsedCommandLine{std::nullopt, 2, std::move(message) + "\n" + usage()};
}

}  // namespace

ParsedCommandLine parseCommandLine(const std::vector<std::string>& args) {
  CommandLine cl;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // first non-option argument: the rest is ignored
    size_t dashes = arg[1] == '-' ? 2 : 1;
    if (dashes == 2 && arg.size() == 2) break;  // "--" ends the options
    std::string name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=')
      return failWith("bad flag syntax: " + arg);
    std::optional<std::string> value;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    if (name == "h" || name == "help") return ParsedCommandLine{std::nullopt, 0, usage()};
    if (name != "config") return failWith("flag provided but not defined: -" + name);
    if (!value) {
      if (i + 1 >= args.size()) return failWith("flag needs an argument: -" + name);
      value = args[++i];
    }
    cl.configPath = *value;
  }
  return ParsedCommandLine{cl, 0, ""};
}

}  // namespace app
