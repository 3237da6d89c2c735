/*
 * Turns the argument list into an Options value, or into a text and exit status when parsing has
 * to stop. One table drives both the parser and the printed summary: each entry points at the
 * Options member it sets, so a new boolean option needs a member and a table row. Arguments are
 * read left to right and a repeated option overwrites the earlier value.
 */
#include "cli/options.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <vector>

namespace qm {
namespace {

struct OptionSpec {
  std::string_view name;
  std::string_view help;
  bool Options::*flag;  // null for the one text option, --config
};

// In registration order.
constexpr std::array<OptionSpec, 11> kOptions{{
    {"foreground", "Running in the foreground, don't create fork process.", &Options::foreground},
    {"daemon", "Create fork process with configured user and group (internal used).",
     &Options::daemon},
    {"show-pid", "Show process ID.", &Options::showPid},
    {"showcfg", "Show current configuration.", &Options::showcfg},
    {"reload", "Hand the configuration to the running process that serves it.", &Options::reload},
    {"check", "Check the configuration as a start would, without listening.", &Options::check},
    {"passphrase", "Whether to display pass phrase when displaying configuration.",
     &Options::passphrase},
    {"help", "Display the usage.", &Options::help},
    {"version", "Display version information.", &Options::version},
    {"mono", "Disable to colorize the output.", &Options::mono},
    {"config", "Specify a configuration file.", nullptr},
}};

// Matches the whole name, so abbreviations are not found. The pointer refers to the static table
// and stays valid.
const OptionSpec* findOption(std::string_view name) {
  for (const auto& o : kOptions) {
    if (o.name == name) return &o;
  }
  return nullptr;
}

// Only these spellings count. An empty value is none of them, so "--mono=" is an error and not the
// same as "--mono".
std::optional<bool> parseBool(std::string_view v) {
  for (std::string_view t : {"1", "t", "T", "true", "True", "TRUE"}) {
    if (v == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "false", "False", "FALSE"}) {
    if (v == f) return false;
  }
  return std::nullopt;
}

// Double-quoted with special characters escaped, so that the value shown in
// an error line cannot hide itself or disturb the terminal.
std::string quoted(std::string_view v) {
  std::string out = "\"";
  // Unsigned, so that bytes from 0x80 up compare and print as two hex digits: an escape byte
  // becomes \x1b, and a two-byte UTF-8 letter becomes two such groups.
  for (unsigned char c : v) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7f || c >= 0x80) {
          // Exactly a backslash, an x, two digits and the terminating null.
          char buf[5];
          std::snprintf(buf, sizeof buf, "\\x%02x", c);
          out += buf;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  return out + "\"";
}

ParseResult failure(const std::string& line, std::string_view programName) {
  return {{}, ParseExit{line + "\n" + optionSummary(programName), 2}};
}

}  // namespace

std::string optionSummary(std::string_view programName) {
  std::vector<const OptionSpec*> sorted;
  sorted.reserve(kOptions.size());
  for (const auto& o : kOptions) sorted.push_back(&o);
  // Sorts pointers, leaving the table in its own order. The comparison is bytewise, so "show-pid"
  // comes before "showcfg", the hyphen being lower than a letter.
  std::ranges::sort(sorted, {}, &OptionSpec::name);
  std::string out = "Usage of " + std::string(programName) + ":\n";
  for (const OptionSpec* o : sorted) {
    out.append("  -").append(o->name);
    if (o->flag == nullptr) out.append(" string");
    out.append("\n    \t").append(o->help).append("\n");
  }
  return out;
}

ParseResult parseOptions(std::span<const std::string> args, std::string_view programName) {
  ParseResult result;
  Options& opts = result.options;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // An empty argument or a lone "-" also ends the scan, without an error.
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t dashes = arg[1] == '-' ? 2 : 1;
    // Must come before the syntax test below, which would reject the empty body that "--" leaves.
    if (arg == "--") break;
    std::string_view body = std::string_view(arg).substr(dashes);
    if (body.empty() || body[0] == '-' || body[0] == '=') {
      return failure("bad flag syntax: " + arg, programName);
    }
    // Splits at the first equals sign only: "--config=a=b" gives the name "config" and the value
    // "a=b".
    size_t eq = body.find('=');
    std::string_view name = body.substr(0, eq);
    std::optional<std::string_view> value;
    if (eq != std::string_view::npos) value = body.substr(eq + 1);

    const OptionSpec* spec = findOption(name);
    if (spec == nullptr) {
      // Reached only because "h" is not in the table. It prints the summary with status 0, while
      // "help" is an ordinary flag left to the caller.
      if (name == "h") return {{}, ParseExit{optionSummary(programName), 0}};
      return failure("flag provided but not defined: -" + std::string(name), programName);
    }
    if (spec->flag != nullptr) {
      // A boolean never takes the next argument: in "--mono false" mono becomes true and the scan
      // then stops at "false".
      std::optional<bool> b = value ? parseBool(*value) : true;
      if (!b) {
        return failure("invalid boolean value " + quoted(*value) + " for -" + std::string(name) +
                           ": parse error",
                       programName);
      }
      opts.*(spec->flag) = *b;
    } else if (value) {
      opts.config = std::string(*value);
    } else if (i + 1 < args.size()) {
      // The next argument is taken whatever it looks like, so "--config --mono" names a file
      // called "--mono". Advancing i keeps it from being parsed again.
      opts.config = args[++i];
    } else {
      return failure("flag needs an argument: -" + std::string(name), programName);
    }
  }
  return result;
}

bool commandsConflict(const Options& o) {
  // Each bool adds as 0 or 1: --foreground with --check gives 2, a conflict. Modifiers such as
  // --mono and --show-pid are not counted.
  return (o.foreground + o.daemon + o.showcfg + o.reload + o.check + o.help + o.version) > 1;
}

}  // namespace qm
