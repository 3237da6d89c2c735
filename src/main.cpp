// Entry: options, then the one command they select.

#include <csignal>
#include <string>
#include <vector>

#include "cli/dispatch.hpp"
#include "cli/options.hpp"
#include "cli/revisions.hpp"
#include "console/messages.hpp"
#include "console/output.hpp"
#include "sys/program.hpp"

namespace {
constexpr std::string_view mainRevision = "$Rev: 6137 $";
}

int main(int argc, char** argv) {
  // A closed pipe on a standard stream or a socket must never end the process.
  std::signal(SIGPIPE, SIG_IGN);

  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  std::string name = argc > 0 ? argv[0] : "quillmere";
  qm::setProgramName(argc > 0 ? std::optional<std::string>(argv[0]) : std::nullopt);
  qm::foldRevisions(mainRevision);

  qm::ParseResult parsed = qm::parseOptions(args, name);
  if (parsed.exit) {
    qm::writeStderr(parsed.exit->stderrText);
    qm::exitNow(parsed.exit->status);
  }
  const qm::Options& options = parsed.options;
  if (qm::commandsConflict(options)) {
    qm::OutputError(true, qm::kExitCommandLine, options.mono,
                    "Option --foreground, --daemon, --showcfg, --reload, --check, --help, and "
                    "--version are mutually exclusive.");
  }
  qm::dispatch(options);
}
