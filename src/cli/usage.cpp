/*
 * Builds the coloured help screen as one string and writes it to standard output. Small helpers
 * colour the option names and lay out entries, one function per command form joins these into a
 * numbered section, and usageScreen puts the sections together. The directory of the executable is
 * the only part that varies, and it is passed down to each form that lists the default
 * configuration files.
 */
#include "cli/usage.hpp"

#include "config/discovery.hpp"
#include "console/output.hpp"

namespace qm {
namespace {

// Begins and ends with a reset. The section headings open bold before their number and rely on
// this string to end it. Being a namespace-scope string, it is built during static initialization,
// so the screen must not be built from another file's static initializer.
const std::string kProgram = "\x1b[0;34;1mquillmere\x1b[0m";

std::string option(std::string_view name) {
  return "\x1b[31m" + std::string(name) + "\x1b[0m";
}

// Shows as --config=<CONFIG_FILE>, with the option, the equals sign and the placeholder coloured
// separately, each closed by its own reset.
std::string configOption() {
  return option("--config") + "\x1b[38;5;28m=\x1b[0m<\x1b[35mCONFIG_FILE\x1b[0m>";
}

// One option entry: the option three spaces in, then its description (which
// carries its own indentation and blank line).
std::string entry(std::string_view token, std::string_view description) {
  return "   " + std::string(token) + "\n" + std::string(description);
}

// A known directory such as /opt/q is shown as /opt/q/quillmere.json with an explanation on a
// second line; otherwise the file name and explanation share one line.
std::string execDirLine(const std::optional<std::string>& execDir) {
  if (!execDir) {
    return "      - \x1b[38;5;27mquillmere.json\x1b[0m in the directory where the command is "
           "located\n";
  }
  return "      - \x1b[38;5;27m" + *execDir +
         "/quillmere.json\x1b[0m\n        (directory where the command is located)\n";
}

// Plain text that does not consult the actual search, so a change to the search order or paths has
// to be repeated here.
std::string defaultFiles(const std::optional<std::string>& execDir) {
  return "     Specify a configuration file. By default, it uses the following files in order:\n"
         "      - \x1b[38;5;27m~/quillmere.json\x1b[0m\n" +
         execDirLine(execDir) + "      - \x1b[38;5;27m/etc/quillmere/config.json\x1b[0m\n\n";
}

const std::string kMonoHelp = "     Disable to colorize the output.\n\n";

// The bracketed synopsis and the entries below it are written separately, so an option added to a
// form needs both. Unlike in the other forms that take it, the configuration option stands here
// without brackets.
std::string daemonForm(const std::optional<std::string>& execDir) {
  return "\x1b[1m1. " + kProgram + " " + configOption() + " [" + option("--mono") + "] [" +
         option("--foreground") + "] [" + option("--show-pid") + "] [" + option("--daemon") +
         "]\n\n" + "   Run as daemon service.\n\n" + entry(configOption(), defaultFiles(execDir)) +
         entry(option("--foreground"),
               "     Running in the foreground, don't create fork process.\n\n") +
         entry(option("--show-pid"), "     Display process ID.\n\n") +
         entry(option("--mono"), kMonoHelp) +
         entry(option("--daemon"),
               "     Create fork process with configured user and group (internal used).\n\n");
}

std::string reloadForm(const std::optional<std::string>& execDir) {
  return "\x1b[1m2. " + kProgram + " " + option("--reload") + " [" + configOption() + "] [" +
         option("--mono") + "]\n\n" + "   Reload the running process.\n\n" +
         entry(option("--reload"),
               "     Load the configuration file as a start does and hand it to the running\n"
               "     process that serves it, which keeps every open connection.\n\n") +
         entry(configOption(), defaultFiles(execDir)) + entry(option("--mono"), kMonoHelp);
}

// The 14 days are spelled out in the text and have to be kept equal to kExpiryWarning in the check
// command.
std::string checkForm(const std::optional<std::string>& execDir) {
  return "\x1b[1m3. " + kProgram + " " + option("--check") + " [" + configOption() + "] [" +
         option("--mono") + "]\n\n" + "   Check the configuration.\n\n" +
         entry(option("--check"),
               "     Do everything a start does short of listening, and warn of certificates\n"
               "     that expire within 14 days.\n\n") +
         entry(configOption(), defaultFiles(execDir)) + entry(option("--mono"), kMonoHelp);
}

std::string showConfigForm(const std::optional<std::string>& execDir) {
  return "\x1b[1m4. " + kProgram + " " + option("--showcfg") + " [" + configOption() + "] [" +
         option("--passphrase") + "] [" + option("--mono") + "]\n\n" +
         "   Display current configuration.\n\n" +
         entry(option("--showcfg"), "     Show current configuration.\n\n") +
         entry(configOption(), defaultFiles(execDir)) +
         entry(option("--passphrase"),
               "     Whether to display pass phrase when displaying configuration.\n\n") +
         entry(option("--mono"), kMonoHelp);
}

std::string helpForm() {
  return "\x1b[1m5. " + kProgram + " " + option("--help") + "\n\n" + "   Display usage.\n\n" +
         entry(option("--help"), "     Display the usage.\n\n");
}

std::string versionForm() {
  return "\x1b[1m6. " + kProgram + " " + option("--version") + " [" + option("--mono") + "]\n\n" +
         "   Display version information.\n\n" +
         entry(option("--version"), "      Display version information.\n\n") +
         entry(option("--mono"), kMonoHelp);
}

}  // namespace

// Each form carries its number, 1 to 6, in its own heading, so reordering or inserting a form here
// means renumbering those headings.
std::string usageScreen(const std::optional<std::string>& execDir) {
  return "\x1b[1mUsage:\x1b[0m\n\n" + daemonForm(execDir) + reloadForm(execDir) +
         checkForm(execDir) + showConfigForm(execDir) + helpForm() + versionForm();
}

// Failing to find the executable's directory is not reported: the screen falls back to the general
// wording, so help is still shown.
void showUsage() {
  Result<std::string> dir = ExecDir();
  writeStdout(usageScreen(dir ? std::optional<std::string>(*dir) : std::nullopt));
}

}  // namespace qm
