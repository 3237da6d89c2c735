/*
 * Keeps the highest revision found in the markers handed to GetBuild and prints it beside the
 * program version. Markers have to be folded in before the banner is built, since versionBanner
 * takes the number as it stands at that moment.
 */
#include "cli/version.hpp"

#include <charconv>

#include "console/output.hpp"
#include "sys/trim.hpp"

namespace qm {
namespace {

// The local static is initialised on the first call, so markers can be folded in even during
// static initialisation.
int32_t& storedBuild() {
  static int32_t build = 0;
  return build;
}

int32_t markerRevision(std::string_view marker) {
  size_t colon = marker.find(':');
  std::string_view rest = marker.substr(colon + 1);
  if (rest.empty()) return 0;
  // For "$Rev: 5389 $" rest is " 5389 $"; dropping the last character and trimming leaves "5389".
  rest = trimSpaces(rest.substr(0, rest.size() - 1));
  // An optional sign and digits, nothing else.
  if (!rest.empty() && rest.front() == '+') {
    rest.remove_prefix(1);
    // from_chars refuses a plus but takes a minus, so without this check "+-5" would be read as
    // -5.
    if (!rest.empty() && rest.front() == '-') return 0;
  }
  if (rest.empty() || rest.front() == '+') return 0;
  int32_t value = 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
  if (ec != std::errc() || end != rest.data() + rest.size()) return 0;
  return value;
}

}  // namespace

void GetBuild(std::string_view marker) {
  if (marker.find(':') == std::string_view::npos) return;
  int32_t value = markerRevision(marker);
  if (value > storedBuild()) storedBuild() = value;
}

int32_t buildNumber() {
  return storedBuild();
}

std::string versionBanner(bool mono) {
  const std::string version(programVersion);
  const std::string build = std::to_string(buildNumber());
  if (mono) return "\nQuillmere (version " + version + ", build " + build + ")\n";
  return "\n\x1b[38;5;13;1mQuillmere \x1b[0m(version \x1b[38;5;27m" + version +
         "\x1b[0m, build \x1b[38;5;33m" + build + "\x1b[0m)\n";
}

void showVersion(bool mono) {
  writeStdout(versionBanner(mono));
}

}  // namespace qm
