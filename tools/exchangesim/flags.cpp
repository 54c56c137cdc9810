#include "flags.h"

#include <string_view>

#include <fmt/format.h>

#include "standin.h"

namespace exchangesim {

namespace {

constexpr std::string_view kUsage =
    "Usage of exchangesim:\n"
    "  -config string\n"
    "    \tYAML file with chain id, markets, accounts and maker settings (default: two markets\n"
    "    \tand one demo account)\n"
    "  -listen string\n"
    "    \taddress to listen on (default \"127.0.0.1:8090\")\n"
    "  -tls-cert string\n"
    "    \tPEM certificate chain; with -tls-key, serve HTTPS and WSS\n"
    "  -tls-key string\n"
    "    \tPEM private key of -tls-cert\n";

ParsedFlags failure(std::string message) {
  return ParsedFlags{std::nullopt, message + "\n" + std::string(kUsage), 2};
}

}  // namespace

ParsedFlags parseFlags(const std::vector<std::string>& args) {
  Options o;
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
    if (name != "listen" && name != "config" && name != "tls-cert" && name != "tls-key")
      return failure(fmt::format("flag provided but not defined: -{}", name));
    if (!value) {
      if (i + 1 >= args.size()) return failure(fmt::format("flag needs an argument: -{}", name));
      value = args[++i];
    }
    if (name == "listen") {
      if (!standin::splitListen(*value, o.host, o.port))
        return failure(
            fmt::format("invalid value \"{}\" for flag -listen: want HOST:PORT", *value));
    } else if (name == "config") {
      o.configFile = *value;
    } else if (name == "tls-cert") {
      o.tlsCert = *value;
    } else {
      o.tlsKey = *value;
    }
  }
  if (o.tlsCert.empty() != o.tlsKey.empty()) return failure("-tls-cert and -tls-key go together");
  return ParsedFlags{std::move(o), {}, 0};
}

}  // namespace exchangesim
