/*
 * Carries the configuration from the launching process to the daemon through a temporary file. On
 * the launching side prepareLaunch settles the identity and encodes the configuration, then
 * startDaemonProcess writes that text to a file owned by the run-as user and starts the executable
 * with the file's path. On the daemon side takeOverHandOverFile opens the file, removes it if it
 * is temporary, then reads and decodes it. Until the daemon has been started, the launching side
 * must delete the file on failure; from then on that duty is the daemon's.
 */
#include "launch/launch.hpp"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "config/json_write.hpp"
#include "console/messages.hpp"
#include "launch/control_channel.hpp"
#include "launch/spawn.hpp"
#include "launch/tempfile.hpp"
#include "sys/files.hpp"
#include "sys/paths.hpp"
#include "sys/program.hpp"

namespace qm {
namespace {

// Failing to delete only warns, so the caller can go on to report the error that brought it here.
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

// The hand-over file is opened and then removed at once, before a byte of it
// is read: whatever fails afterwards, no file holding keys is left behind.
// A path that cannot be reached or names a directory is no hand-over and is
// left alone.
Result<std::string> openAndRemove(const std::string& path, const std::string& absolute,
                                  const Reporter& reporter) {
  auto st = statPath(absolute);
  if (!st) return std::unexpected(st.error());
  if (S_ISDIR(st->st_mode)) return fail(absolute + " isn't a file");
  // An unlinked file stays readable through an open descriptor, so the open has to come before the
  // removal. The removal is attempted even when the open failed and may change errno, hence the
  // saved copy.
  const int fd = ::open(absolute.c_str(), O_RDONLY | O_CLOEXEC);
  const int openErrno = errno;
  Status removed = removeIfTemporary(path);
  reporter.warnIf(removed, "Failed to delete temporary configuration file %s.", {path});
  if (fd < 0) return failErrno("open " + absolute, openErrno);
  auto text = readDescriptor(fd, absolute);
  ::close(fd);
  return text;
}

}  // namespace

Result<std::string> executablePath() {
  const auto& name = programName();
  if (!name) return fail("the program was started without a name");
  auto found = lookPath(*name);
  if (!found) return found;
  return absPath(*found);
}

// Writes the user it finds back into `config`, so the text encoded afterwards names that user too.
RunAs resolveRunAs(Config& config, bool mono) {
  if (config.User.empty()) {
    auto user = currentUserName();
    if (!user) OutputError(true, kExitSystem, mono, "Failed to get current user.");
    config.User = *user;
  }
  auto ids = GetUserIds(config.User, config.Group);
  CheckError(ids, true, kExitSystem, mono, "Failed to get user %s information.", {config.User});
  return *ids;
}

LaunchPlan prepareLaunch(Config& config, bool mono) {
  const RunAs ids = resolveRunAs(config, mono);
  return {config.User, ids, encodeConfig(config, Form::Full, " ")};
}

UniqueFd openControlChannel(const std::string& configPath, bool mono) {
  auto control = listenControlChannel(configPath);
  CheckError(control, false, kWarning, mono,
             "Failed to open the control socket of %s; this process cannot be reloaded.",
             {configPath});
  return control ? std::move(*control) : UniqueFd();
}

void startDaemonProcess(LaunchPlan& plan, const UniqueFd& control, bool mono, bool showPid) {
  TempFile tmp = CreateTempByData(plan.json, 0600, plan.ids.uid, plan.ids.gid, "quillmere-");
  // The text carries pass phrases and keys; only the file needs it now.
  OPENSSL_cleanse(plan.json.data(), plan.json.size());
  if (tmp.error) {
    // A path next to an error means the file was created but could not be filled or handed over;
    // an empty path leaves nothing to delete.
    if (!tmp.path.empty()) removeAfterFailure(tmp.path, mono);
    CheckError(&*tmp.error, true, kExitSystem, mono, "Failed to create temporary file.");
  }
  auto exe = executablePath();
  if (!exe) {
    removeAfterFailure(tmp.path, mono);
    CheckError(exe, true, kExitSystem, mono, "Failed to fetch quillmere exectable path.");
  }
  // The file already belongs to the run-as user, so the daemon can open it after giving up the
  // launcher's ids.
  Status started = spawnAs(*exe, daemonArguments(*exe, tmp.path, mono, showPid), plan.user,
                           plan.ids.uid, plan.ids.gid, control.get());
  if (!started) {
    removeAfterFailure(tmp.path, mono);
    CheckError(started, true, kExitSystem, mono, "Failed to start daemon process.");
  }
}

std::expected<ConfigFile, Failure> takeOverHandOverFile(const std::string& configOption,
                                                        const Reporter& reporter) {
  if (configOption.empty()) {
    // Without --config the default file is looked for first, as at any start.
    auto found = tryReadConfig(configOption, reporter);
    // A failed search keeps its own message, and a successful one still ends in the missing-option
    // error, because a default file is no hand-over.
    if (!found) return found;
    return std::unexpected(
        Failure{kExitCommandLine, "The %s option is required.", {"--config"}, std::nullopt});
  }
  auto absolute = absoluteConfigPath(configOption);
  if (!absolute) return std::unexpected(std::move(absolute.error()));
  auto text = openAndRemove(configOption, *absolute, reporter);
  if (!text) return std::unexpected(unreadableConfig(*absolute, text.error()));
  auto config = tryDecodeConfig(*text, *absolute, reporter);
  if (!config) return std::unexpected(std::move(config.error()));
  return ConfigFile{std::move(*config), configOption};
}

}  // namespace qm
