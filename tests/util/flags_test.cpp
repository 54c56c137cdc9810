/*
 * Tests util::FlagSet against one set holding a text flag, a validated value flag and a boolean.
 * The tests check which argument forms parse, what a refusal prints and what help prints. declare
 * binds the flags to the fields of a Scanned and to a lambda that captures it by reference, so the
 * Scanned must outlive the parse. scan keeps both alive in one scope. parse gives an Exit only
 * when the program should stop, and rest() holds the arguments left after the flags end.
 */
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "util/flags.h"

namespace {

// A set with each kind of flag, and what a scan left in them.
struct Scanned {
  std::string name = "first";
  std::string port;
  bool verbose = false;
  std::optional<util::FlagSet::Exit> exit;
  std::vector<std::string> rest;
};

util::FlagSet declare(Scanned& s) {
  util::FlagSet flags("prog");
  flags.text("name", &s.name, "who to greet");
  flags.value(
      "port",
      [&s](const std::string& v) -> util::Status {
        // An empty reason drops the ": reason" tail, giving the message `invalid value "none" for
        // flag -port`.
        if (v == "none") return util::fail("");
        if (v.find_first_not_of("0123456789") != std::string::npos) {
          return util::fail("want digits");
        }
        // Set only after the check passes, so a refused value leaves port empty.
        s.port = v;
        return {};
      },
      "port to use,\nin digits", "80");
  flags.boolean("verbose", &s.verbose, "say more");
  return flags;
}

Scanned scan(const std::vector<std::string>& args) {
  Scanned s;
  auto flags = declare(s);
  s.exit = flags.parse(args);
  // Read after parse, because rest() is what parsing left over.
  s.rest = flags.rest();
  return s;
}

}  // namespace

TEST(FlagSet, AcceptedForms) {
  struct Case {
    std::vector<std::string> args;
    std::string name, port;
    bool verbose;
    std::vector<std::string> rest;
  } cases[] = {
      {{}, "first", "", false, {}},
      {{"-name", "a", "-port=8"}, "a", "8", false, {}},
      {{"--name=b", "--port", "9"}, "b", "9", false, {}},
      {{"-name="}, "", "", false, {}},               // an empty value given with "="
      {{"-name", "-port"}, "-port", "", false, {}},  // the next argument is the value, whatever
      {{"-verbose", "-name", "c"}, "c", "", true, {}},
      {{"-verbose=false"}, "first", "", false, {}},
      {{"-verbose=T"}, "first", "", true, {}},
      // A boolean never takes the next argument: "false" ends the flags.
      {{"-verbose", "false", "-name", "x"}, "first", "", true, {"false", "-name", "x"}},
      {{"-name", "d", "file", "-bogus"}, "d", "", false, {"file", "-bogus"}},
      {{"--", "-name", "e"}, "first", "", false, {"-name", "e"}},
      {{"-", "-name"}, "first", "", false, {"-", "-name"}},
  };
  // "--" is consumed and ends the flags. A lone "-" also ends them but stays in rest.
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    auto s = scan(c.args);
    // The streamed output is evaluated only when the assertion fails, that is when exit is set, so
    // the dereference has a value.
    ASSERT_FALSE(s.exit) << s.exit->output;
    EXPECT_EQ(s.name, c.name);
    EXPECT_EQ(s.port, c.port);
    EXPECT_EQ(s.verbose, c.verbose);
    EXPECT_EQ(s.rest, c.rest);
  }
}

TEST(FlagSet, RefusalsPrintTheReasonAndTheUsage) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"-bogus"}, "flag provided but not defined: -bogus"},
      {{"--bogus=1"}, "flag provided but not defined: -bogus"},
      {{"-name", "a", "-port"}, "flag needs an argument: -port"},
      {{"---name"}, "bad flag syntax: ---name"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"-port", "8a"}, "invalid value \"8a\" for flag -port: want digits"},
      {{"-port=none"}, "invalid value \"none\" for flag -port"},
      {{"-verbose=maybe"}, "invalid boolean value \"maybe\" for -verbose"},
  };
  Scanned fresh;
  // Built from a fresh set declared the same way, so it matches the usage that each scan appends.
  const std::string usage = declare(fresh).usage();
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    auto s = scan(c.args);
    ASSERT_TRUE(s.exit);
    EXPECT_EQ(s.exit->status, 2);
    // Each refusal prints its reason, a newline and then the full usage, with status 2.
    EXPECT_EQ(s.exit->output, c.message + "\n" + usage);
  }
}

TEST(FlagSet, HelpPrintsTheUsageInNameOrder) {
  const std::string usage =
      "Usage of prog:\n"
      "  -name string\n"
      "    \twho to greet (default \"first\")\n"
      "  -port string\n"
      "    \tport to use,\n"
      "    \tin digits (default \"80\")\n"
      "  -verbose\n"
      "    \tsay more\n";
  // "-h=1" counts as help too, so a value attached to help is ignored.
  for (std::string arg : {"-h", "-help", "--help", "-h=1"}) {
    SCOPED_TRACE(arg);
    // Help stops the scan with status 0 before "-bogus" is reached. The usage still shows the
    // default "first", not "x": a default is taken when the flag is declared.
    auto s = scan({"-name", "x", arg, "-bogus"});
    ASSERT_TRUE(s.exit);
    EXPECT_EQ(s.exit->status, 0);
    EXPECT_EQ(s.exit->output, usage);
  }
  // A check made after the scan refuses like the scan does.
  Scanned s;
  // failure() needs no parse. It formats an Exit the same way a refusal does.
  auto exit = declare(s).failure("-a and -b go together");
  EXPECT_EQ(exit.status, 2);
  EXPECT_EQ(exit.output, "-a and -b go together\n" + usage);
}
