#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace util {

// A program's command-line flags, declared once and scanned the way operators know them from
// Go programs: "-name value" or "-name=value" (two dashes work as one), a boolean flag alone
// ("-verbose") or with a value joined by "=" ("-verbose=false"), and "-h"/"-help" for the usage.
// Scanning stops at the first argument that is not a flag, or after "--"; the rest is left for
// the program (rest()).
class FlagSet {
 public:
  // What the program should do instead of running: print output to standard error and exit
  // with status (0 after help, 2 after a bad command line).
  struct Exit {
    int status = 0;
    std::string output;
  };

  explicit FlagSet(std::string program) : program_(std::move(program)) {}

  // A text flag. A non-empty value in *target when declared is shown as its default.
  void text(std::string name, std::string* target, std::string help);
  // A flag whose value set() checks and stores. A failure is reported as `invalid value "V" for
  // flag -NAME`, followed by ": " and the error's text when it has one. defaultShown, when not
  // empty, is shown as the default.
  void value(std::string name, std::function<Status(const std::string&)> set, std::string help,
             std::string defaultShown = "");
  // A flag that is on when given alone.
  void boolean(std::string name, bool* target, std::string help);

  // Scans args (without the program name). Nothing when the program should run.
  std::optional<Exit> parse(const std::vector<std::string>& args);

  // For checks after the scan: the message and the usage, status 2.
  Exit failure(std::string_view message) const;

  // "Usage of PROGRAM:" and every flag in name order with its help.
  std::string usage() const;

  // The arguments after the flags.
  const std::vector<std::string>& rest() const { return rest_; }

 private:
  struct Flag {
    std::string name;
    std::string help;
    std::string defaultShown;
    bool isBoolean = false;
    std::function<Status(const std::string&)> set;
  };

  const Flag* find(std::string_view name) const;

  std::string program_;
  std::vector<Flag> flags_;
  std::vector<std::string> rest_;
};

}  // namespace util
