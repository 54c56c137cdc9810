/*
 * Turns the argument list into run options through a util::FlagSet.
 */
#include "app/cli.h"

#include "util/flags.h"

namespace app {

ParsedCommandLine parseCommandLine(const std::vector<std::string>& args) {
  CommandLine cl;
  util::FlagSet flags("lighter");
  flags.text("config", &cl.configPath, "path to lighter config YAML");
  flags.boolean("check-config", &cl.checkConfig,
                "load and validate the config, print a summary and exit (0 valid, 1 not)");
  // A parse that ends the run (help or a bad option) yields no options, only a status and the text
  // to print.
  if (auto exit = flags.parse(args)) {
    return ParsedCommandLine{std::nullopt, exit->status, std::move(exit->output)};
  }
  return ParsedCommandLine{cl, 0, ""};
}

}  // namespace app
