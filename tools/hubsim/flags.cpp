/*
 * Turns the hubsim command line into Options. Each flag is registered on a util::FlagSet with a
 * target field or a parsing lambda that writes into one Options value, and then the FlagSet scans
 * the arguments. When the scan ends the run early, the FlagSet's output and exit status come back
 * with no options. Otherwise the filled Options are returned.
 */
#include "flags.h"

#include <algorithm>

#include "standin.h"
#include "topics.h"
#include "util/flags.h"

namespace hubsim {

// Maps a mode name, whether given on the command line or in a POST to /sim/mode, to a Mode. Any
// other name, including an empty one, gives nullopt.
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
  util::FlagSet flags("hubsim");
  // Declared while the key is still empty: the usage must not show the key from the environment.
  flags.text("api-key", &o.apiKey, "bearer key every request must carry (default $HUBSIM_API_KEY)");
  // The environment's key is assigned only after registration, so it acts as the default, and a
  // later -api-key given to parse overwrites it.
  o.apiKey = std::move(envAPIKey);
  flags.text("data", &o.dataDir, "directory where durable envelopes are kept across restarts");
  flags.value(
      "listen",
      [&o](const std::string& v) -> util::Status {
        if (!standin::splitListen(v, o.host, o.port)) return util::fail("want HOST:PORT");
        return {};
      },
      "address to listen on", "127.0.0.1:8080");
  flags.value(
      "mode",
      [&o](const std::string& v) -> util::Status {
        auto mode = parseMode(v);
        if (!mode) return util::fail("");
        o.mode = *mode;
        return {};
      },
      "normal, reject, bad-request, no-ack, ack-without-ack or silent", "normal");
  flags.text("routes", &o.routesFile, "JSON file with an array of route records to start with");
  flags.value(
      "print",
      [&o](const std::string& v) -> util::Status {
        // Cleared first, so a repeated -print replaces the earlier list instead of adding to it.
        o.printPatterns.clear();
        // from may reach v.size(), so the text after the last comma is always taken. For example,
        // "a.>,b" gives "a.>" and then "b". An empty value or a trailing comma yields an empty
        // pattern, which goes through validPattern like any other.
        for (size_t from = 0; from <= v.size();) {
          size_t comma = std::min(v.find(',', from), v.size());
          std::string pattern = v.substr(from, comma - from);
          if (!validPattern(pattern)) return util::fail("want topic patterns such as position.>");
          o.printPatterns.push_back(std::move(pattern));
          from = comma + 1;
        }
        return {};
      },
      "log each envelope published on a topic matching one of these comma-separated patterns "
      "(e.g. position.>,account.>)",
      "");
  if (auto exit = flags.parse(args)) {
    return ParsedFlags{std::nullopt, std::move(exit->output), exit->status};
  }
  return ParsedFlags{std::move(o), {}, 0};
}

}  // namespace hubsim
