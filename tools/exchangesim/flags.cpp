/*
 * Turns the command-line arguments into Options with util::FlagSet: a config path, a listen
 * address that standin::splitListen splits into host and port, and two TLS file paths. The result
 * holds either the Options or, when parsing ends the run, the text to print and the exit status.
 */
#include "flags.h"

#include "standin.h"
#include "util/flags.h"

namespace exchangesim {

ParsedFlags parseFlags(const std::vector<std::string>& args) {
  Options o;
  util::FlagSet flags("exchangesim");
  flags.text("config", &o.configFile,
             "YAML file with chain id, markets, accounts and maker settings (default: two markets\n"
             "and one demo account)");
  flags.value(
      "listen",
      [&o](const std::string& v) -> util::Status {
        if (!standin::splitListen(v, o.host, o.port)) return util::fail("want HOST:PORT");
        return {};
      },
      "address to listen on", "127.0.0.1:8090");
  flags.text("tls-cert", &o.tlsCert, "PEM certificate chain; with -tls-key, serve HTTPS and WSS");
  flags.text("tls-key", &o.tlsKey, "PEM private key of -tls-cert");
  auto exit = flags.parse(args);
  // This runs only after a clean parse: setting one TLS path without the other becomes a flag
  // failure.
  if (!exit && o.tlsCert.empty() != o.tlsKey.empty()) {
    exit = flags.failure("-tls-cert and -tls-key go together");
  }
  if (exit) return ParsedFlags{std::nullopt, std::move(exit->output), exit->status};
  return ParsedFlags{std::move(o), {}, 0};
}

}  // namespace exchangesim
