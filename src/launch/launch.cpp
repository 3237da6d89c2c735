#include "launch/launch.hpp"

#include <openssl/crypto.h>

#include "config/json_write.hpp"
#include "console/messages.hpp"
#include "launch/spawn.hpp"
#include "launch/tempfile.hpp"
#include "sys/paths.hpp"
#include "sys/program.hpp"

namespace qm {
namespace {

void removeAfterFailure(const std::string& path, bool mono) {
  Status st = removeIfTemporary(path);
  CheckError(st, false, kWarning, mono, "Failed to delete temporary configuration file %s.",
             {path});
}

std::vector<std::string> daemonArguments(const std::string& exe, const std::string& file, bool mono,
                                         bool showPid) {
  std::vector<std::string> argv{exe, "--daemon", "--config", file};
  if (mono) argv.emplace_back("--mono");
  if (showPid) argv.emplace_back("--show-pid");
  return argv;
}

}  // namespace

Result<std::string> executablePath() {
  const auto& name = programName();
  if (!name) return fail("the program was started without a name");
  auto found = lookPath(*name);
  if (!found) return found;
  return absPath(*found);
}

LaunchPlan prepareLaunch(Config& config, bool mono) {
  if (config.User.empty()) {
    auto user = currentUserName();
    if (!user) OutputError(true, kExitSystem, mono, "Failed to get current user.");
    config.User = *user;
  }
  auto ids = GetUserIds(config.User, config.Group);
  CheckError(ids, true, kExitSystem, mono, "Failed to get user %s information.", {config.User});
  return {config.User, *ids, encodeConfig(config, Form::Full, " ")};
}

void startDaemonProcess(LaunchPlan& plan, bool mono, bool showPid) {
  TempFile tmp = CreateTempByData(plan.json, 0600, plan.ids.uid, plan.ids.gid, "quillmere-");
  // The text carries pass phrases and keys; only the file needs it now.
  OPENSSL_cleanse(plan.json.data(), plan.json.size());
  if (tmp.error) {
    if (!tmp.path.empty()) removeAfterFailure(tmp.path, mono);
    CheckError(&*tmp.error, true, kExitSystem, mono, "Failed to create temporary file.");
  }
  auto exe = executablePath();
  if (!exe) {
    removeAfterFailure(tmp.path, mono);
    CheckError(exe, true, kExitSystem, mono, "Failed to fetch quillmere exectable path.");
  }
  Status started = spawnAs(*exe, daemonArguments(*exe, tmp.path, mono, showPid), plan.user,
                           plan.ids.uid, plan.ids.gid);
  if (!started) {
    removeAfterFailure(tmp.path, mono);
    CheckError(started, true, kExitSystem, mono, "Failed to start daemon process.");
  }
}

void takeOverHandOverFile(const std::string& configOption, bool mono) {
  if (configOption.empty()) {
    OutputError(true, kExitCommandLine, mono, "The %s option is required.", {"--config"});
  }
  Status st = removeIfTemporary(configOption);
  CheckError(st, false, kWarning, mono, "Failed to delete temporary configuration file %s.",
             {configOption});
}

}  // namespace qm
