// Command-line option parser: the arguments are the input cut at NUL bytes
// (as argv strings can hold no NUL). Besides crashes it checks that the
// parser's exits are the two it has, and that the options it accepted come
// back unchanged when written out in their canonical form and parsed again.

#include <string>
#include <vector>

#include "cli/options.hpp"
#include "fuzz_support.hpp"

namespace {

constexpr std::string_view kProgram = "quillmere";

std::vector<std::string> canonicalArgs(const qm::Options& o) {
  std::vector<std::string> args;
  const std::pair<bool, const char*> flags[] = {
      {o.foreground, "--foreground"}, {o.daemon, "--daemon"},
      {o.showPid, "--show-pid"},      {o.showcfg, "--showcfg"},
      {o.passphrase, "--passphrase"}, {o.help, "--help"},
      {o.version, "--version"},       {o.mono, "--mono"},
  };
  for (const auto& [set, name] : flags) {
    if (set) args.emplace_back(name);
  }
  if (!o.config.empty()) {
    args.emplace_back("-config");
    args.push_back(o.config);
  }
  return args;
}

bool sameOptions(const qm::Options& a, const qm::Options& b) {
  return a.foreground == b.foreground && a.daemon == b.daemon && a.showPid == b.showPid &&
         a.showcfg == b.showcfg && a.passphrase == b.passphrase && a.help == b.help &&
         a.version == b.version && a.mono == b.mono && a.config == b.config;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto args = qm::fuzz::splitInput(qm::fuzz::asText(data, size), '\0', 64);
  const qm::ParseResult result = qm::parseOptions(args, kProgram);
  if (result.exit) {
    QM_FUZZ_CHECK(result.exit->status == 0 || result.exit->status == 2);
    QM_FUZZ_CHECK(result.exit->stderrText.ends_with(qm::optionSummary(kProgram)));
    return 0;
  }
  const auto again = qm::parseOptions(canonicalArgs(result.options), kProgram);
  QM_FUZZ_CHECK(!again.exit);
  QM_FUZZ_CHECK(sameOptions(again.options, result.options));
  return 0;
}
