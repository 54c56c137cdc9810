#include "flags.h"

#include <charconv>
#include <string_view>

#include <fmt/format.h>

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

// "host:port", "[v6]:port" or ":port" (all interfaces).
bool splitListen(std::string_view text, std::string& host, uint16_t& port) {
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view h = text.substr(0, colon), p = text.substr(colon + 1);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']')
    h = h.substr(1, h.size() - 2);
  else if (h.find(':') != std::string_view::npos)
    return false;
  if (p.empty()) return false;
  auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), port);
  if (ec != std::errc{} || end != p.data() + p.size()) return false;
  host = h.empty() ? "0.0.0.0" : std::string(h);
  return true;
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
      if (!splitListen(*value, o.host, o.port))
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
