#include "flags.h"

#include <fmt/format.h>

#include "standin.h"

namespace hubsim {

namespace {

constexpr std::string_view kUsage =
    "Usage of hubsim:\n"
    "  -api-key string\n"
    "    \tbearer key every request must carry (default $HUBSIM_API_KEY)\n"
    "  -data string\n"
    "    \tdirectory where durable envelopes are kept across restarts\n"
    "  -listen string\n"
    "    \taddress to listen on (default \"127.0.0.1:8080\")\n"
    "  -mode string\n"
    "    \tnormal, reject, bad-request, no-ack, ack-without-ack or silent (default \"normal\")\n"
    "  -routes string\n"
    "    \tJSON file with an array of route records to start with\n";

ParsedFlags failure(std::string message) {
  return ParsedFlags{std::nullopt, message + "\n" + std::string(kUsage), 2};
}

}  // namespace

std::optional<Mode> parseMode(std::string_view name) {
  if (name == "normal") return Mode::normal;
  if (name == "reject") return Mode::reject;
  if (name == "bad-request") return Mode::bad_request;
  if (name == "no-ack") return Mode::no_ack;
  if (name == "ack-without-ack") return Mode::ack_without_ack;
  if (name == "silent") return Mode::silent;
  return std::nullopt;
}

ParsedFlags parseFlags(const std::vector<std::string>& args, std::string envAPIKey) {
  Options o;
  o.apiKey = std::move(envAPIKey);
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (arg == "--") {
      if (i + 1 < args.size())
        return failure(fmt::format("unexpected argument \"{}\"", args[i + 1]));
      break;
    }
    if (arg.size() < 2 || arg[0] != '-')
      return failure(fmt::format("unexpected argument \"{}\"", arg));
    arg.remove_prefix(arg[1] == '-' ? 2 : 1);
    std::string_view name = arg;
    std::optional<std::string> value;
    if (size_t eq = arg.find('='); eq != std::string_view::npos) {
      name = arg.substr(0, eq);
      value = std::string(arg.substr(eq + 1));
    }
    if (name == "h" || name == "help") return ParsedFlags{std::nullopt, std::string(kUsage), 0};
    if (name != "listen" && name != "api-key" && name != "data" && name != "routes" &&
        name != "mode") {
      return failure(fmt::format("flag provided but not defined: -{}", name));
    }
    if (!value) {
      if (i + 1 >= args.size()) return failure(fmt::format("flag needs an argument: -{}", name));
      value = args[++i];
    }
    if (name == "listen") {
      if (!standin::splitListen(*value, o.host, o.port)) {
        return failure(
            fmt::format("invalid value \"{}\" for flag -listen: want HOST:PORT", *value));
      }
    } else if (name == "api-key") {
      o.apiKey = *value;
    } else if (name == "data") {
      o.dataDir = *value;
    } else if (name == "routes") {
      o.routesFile = *value;
    } else {
      auto mode = parseMode(*value);
      if (!mode) return failure(fmt::format("invalid value \"{}\" for flag -mode", *value));
      o.mode = *mode;
    }
  }
  return ParsedFlags{std::move(o), {}, 0};
}

}  // namespace hubsim
