/*
 * Declares flags into a list and scans an argument vector against it. text(), value() and
 * boolean() each append a Flag whose set callback checks and stores a value. parse() walks the
 * arguments in order and looks each name up by linear search. It then either returns an Exit
 * carrying usage() text or fills rest_ with what follows the flags.
 */
#include "util/flags.h"

#include <algorithm>

#include <fmt/format.h>

#include "util/format.h"

namespace util {

namespace {

// The words a boolean flag's "=value" may take.
std::optional<bool> parseBoolean(std::string_view v) {
  if (v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True") return true;
  if (v == "0" || v == "f" || v == "F" || v == "false" || v == "FALSE" || v == "False") {
    return false;
  }
  return std::nullopt;
}

}  // namespace

void FlagSet::text(std::string name, std::string* target, std::string help) {
  // Captured now, so the default shown in the usage is the target's value at declaration, not
  // after a parse.
  std::string shown = *target;
  value(
      std::move(name),
      [target](const std::string& v) -> Status {
        *target = v;
        return {};
      },
      std::move(help), std::move(shown));
}

void FlagSet::value(std::string name, std::function<Status(const std::string&)> set,
                    std::string help, std::string defaultShown) {
  flags_.push_back(
      Flag{std::move(name), std::move(help), std::move(defaultShown), false, std::move(set)});
}

void FlagSet::boolean(std::string name, bool* target, std::string help) {
  flags_.push_back(
      Flag{std::move(name), std::move(help), "", true, [target](const std::string& v) -> Status {
             auto b = parseBoolean(v);
             if (!b) return fail("");
             *target = *b;
             return {};
           }});
}

const FlagSet::Flag* FlagSet::find(std::string_view name) const {
  for (const auto& f : flags_) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

std::optional<FlagSet::Exit> FlagSet::parse(const std::vector<std::string>& args) {
  rest_.clear();
  size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // A lone "-" or any argument not starting with a dash ends the flags and is kept in rest().
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t dashes = arg[1] == '-' ? 2 : 1;
    // A bare "--" is consumed but not kept: with {"--", "-x"}, rest() is {"-x"}.
    if (dashes == 2 && arg.size() == 2) {
      ++i;
      break;
    }
    std::string name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return failure("bad flag syntax: " + arg);
    }
    std::optional<std::string> value;
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    const Flag* flag = find(name);
    // Help is offered only when no declared flag takes the name "h" or "help".
    if (flag == nullptr && (name == "h" || name == "help")) return Exit{0, usage()};
    if (flag == nullptr) return failure("flag provided but not defined: -" + name);
    if (flag->isBoolean) {
      // A boolean never takes the next argument: {"-v", "false"} sets v to true and leaves "false"
      // in rest().
      if (!flag->set(value.value_or("true"))) {
        return failure(fmt::format("invalid boolean value {} for -{}", quote(*value), name));
      }
      continue;
    }
    if (!value) {
      if (i + 1 >= args.size()) return failure("flag needs an argument: -" + name);
      // The next argument is taken even when it starts with a dash: {"-name", "-v"} sets name to
      // "-v".
      value = args[++i];
    }
    if (auto st = flag->set(*value); !st) {
      const std::string& why = st.error().message();
      return failure(fmt::format("invalid value {} for flag -{}{}{}", quote(*value), name,
                                 why.empty() ? "" : ": ", why));
    }
  }
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return std::nullopt;
}

FlagSet::Exit FlagSet::failure(std::string_view message) const {
  return Exit{2, fmt::format("{}\n{}", message, usage())};
}

std::string FlagSet::usage() const {
  std::vector<const Flag*> sorted;
  for (const auto& f : flags_) sorted.push_back(&f);
  // Pointers are sorted, so the declaration order in flags_ stays as it is.
  std::ranges::sort(sorted, {}, &Flag::name);
  std::string out = fmt::format("Usage of {}:\n", program_);
  for (const Flag* f : sorted) {
    out += fmt::format("  -{}{}\n    \t", f->name, f->isBoolean ? "" : " string");
    for (char c : f->help)
      out += c == '\n' ? std::string_view("\n    \t") : std::string_view(&c, 1);
    if (!f->defaultShown.empty()) out += fmt::format(" (default {})", quote(f->defaultShown));
    out += '\n';
  }
  return out;
}

}  // namespace util
