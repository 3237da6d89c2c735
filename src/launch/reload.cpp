/*
 * Hands a freshly loaded configuration to the process already serving the same file. The
 * connection comes first, because the greeting lists digests of the pass phrases already held, and
 * loading needs that list. The configuration is then encoded, sent and wiped, and the answer is
 * shown. Failures end the program on the spot, so each step can rely on the one before.
 */
#include "launch/reload.hpp"

#include <unistd.h>

#include <cerrno>
#include <set>
#include <string_view>
#include <vector>

#include "config/held_passphrases.hpp"
#include "config/json_write.hpp"
#include "config/load.hpp"
#include "console/messages.hpp"
#include "console/output.hpp"
#include "launch/control_channel.hpp"
#include "launch/launch.hpp"
#include "sys/control_conversation.hpp"
#include "sys/paths.hpp"
#include "tls/wipe.hpp"

namespace qm {
namespace {

constexpr std::string_view kNotRunning = "No running quillmere process serves %s.";
constexpr std::string_view kHandOverFailed =
    "Failed to hand the configuration to the running process of %s.";
constexpr std::string_view kRefused = "The running process refused the configuration.";

// A verdict's first line is its summary or reason; the lines after it are the
// warnings the running process gave while it made the plans.
std::pair<std::string, std::string> splitVerdict(const std::string& body) {
  // A body of "ok\nw1\nw2" splits into "ok" and "w1\nw2"; without a line break the warnings are
  // empty.
  const size_t end = body.find('\n');
  if (end == std::string::npos) return {body, ""};
  return {body.substr(0, end), body.substr(end + 1)};
}

ControlCall reach(const std::string& configPath, uid_t runAs, bool mono) {
  auto name = controlSocketNameFor(configPath);
  CheckError(name, true, kExitSystem, mono, kHandOverFailed, {configPath});
  // Names the user giving the command and the run-as user as acceptable owners of the other end.
  const std::vector<uid_t> trusted{::getuid(), runAs};
  auto call = ControlCall::open(*name, trusted);
  // ECONNREFUSED means nobody listens on that name, which gets its own message; other failures
  // fall through to the general one.
  if (!call && call.error().sysErrno == ECONNREFUSED) {
    CheckError(call, true, kExitSystem, mono, kNotRunning, {configPath});
  }
  CheckError(call, true, kExitSystem, mono, kHandOverFailed, {configPath});
  return std::move(*call);
}

// Ends the program unless the running process applied the configuration.
void showVerdict(const Result<Frame>& verdict, const std::string& configPath, bool mono,
                 const Reporter& reporter) {
  CheckError(verdict, true, kExitSystem, mono, kHandOverFailed, {configPath});
  auto [first, warnings] = splitVerdict(verdict->body);
  // Warnings go out before the verdict is judged, since a refusal ends the program.
  writeStderr(warnings);
  if (verdict->kind != FrameKind::Applied) {
    const Error reason{first};
    CheckError(&reason, true, kExitConfigInvalid, mono, kRefused);
  }
  reporter.success("Reload successfully: %s.", {first});
}

}  // namespace

void reloadRunningProcess(ConfigFile& file, bool mono, const Reporter& reporter) {
  const RunAs ids = resolveRunAs(file.config, mono);
  ControlCall call = reach(file.path, ids.uid, mono);
  Result<Frame> hello = call.greeting();
  CheckError(hello, true, kExitSystem, mono, kHandOverFailed, {file.path});
  // A refusal can arrive in place of the greeting; it is not Applied, so showVerdict ends the
  // program here.
  if (hello->kind == FrameKind::Refused) showVerdict(hello, file.path, mono, reporter);
  const std::set<std::string> held = parseDigestList(hello->body);
  auto loaded =
      loadConfigFiles(file.config, dirName(file.path), askOnStandardError, reporter, held);
  if (!loaded) endWith(loaded.error(), mono);
  std::string configuration = encodeConfig(file.config, Form::Full, " ");
  Result<Frame> verdict = call.reload(configuration);
  // Wiped before the verdict is shown, because showVerdict may not return.
  wipe(configuration);
  showVerdict(verdict, file.path, mono, reporter);
}

}  // namespace qm
