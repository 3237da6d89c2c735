#pragma once
// The command-line options and their parser. One or two leading dashes mean
// the same; boolean options take an attached =value; --config takes a value
// attached or as the next argument; scanning stops at the first argument that
// is not an option, and after a lone "--".

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qm {

struct Options {
  bool foreground = false;
  bool daemon = false;
  bool showPid = false;
  bool showcfg = false;
  bool reload = false;
  bool check = false;
  bool passphrase = false;
  bool help = false;
  bool version = false;
  bool mono = false;
  std::string config;
};

// What the parser decided when it does not hand back options: the text for
// standard error and the exit status (2 for errors, 0 for -h).
struct ParseExit {
  std::string stderrText;
  int status;
};

struct ParseResult {
  Options options;
  std::optional<ParseExit> exit;
};

// `args` excludes the program name; `programName` is used in the summary.
ParseResult parseOptions(std::span<const std::string> args, std::string_view programName);

// The generated summary: "Usage of NAME:" and every option with its help.
std::string optionSummary(std::string_view programName);

// True when more than one of the seven command options is set.
bool commandsConflict(const Options& options);

}  // namespace qm
