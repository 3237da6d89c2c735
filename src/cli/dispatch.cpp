/*
 * Carries out the one command the parsed options ask for and ends the process. Version and help
 * are answered before a configuration is read; the other commands share one read and one
 * validation, then branch. With no command, or with --foreground, control reaches launch, which
 * loads the certificate files and either runs the tunnels here or starts a daemon process.
 */
#include "cli/dispatch.hpp"

#include "cli/check.hpp"
#include "cli/file_reload.hpp"
#include "cli/usage.hpp"
#include "cli/version.hpp"
#include "config/discovery.hpp"
#include "config/load.hpp"
#include "config/show.hpp"
#include "config/validate.hpp"
#include "console/messages.hpp"
#include "console/output.hpp"
#include "console/reporter.hpp"
#include "engine/supervisor.hpp"
#include "launch/control_channel.hpp"
#include "launch/launch.hpp"
#include "launch/reload.hpp"
#include "sys/paths.hpp"

namespace qm {
namespace {

BuildInfo thisBuild() {
  return {std::string(programVersion), buildNumber()};
}

[[noreturn]] void finish() {
  writeStdout("\n");
  exitNow(0);
}

// The default command: load the certificate material, resolve the run-as
// identity and hand the configuration to a daemon process, or run the tunnels
// here with --foreground.
void launch(ConfigFile& file, const Options& o, const Reporter& reporter) {
  auto loaded = loadConfigFiles(file.config, dirName(file.path), askOnStandardError, reporter);
  if (!loaded) endWith(loaded.error(), o.mono);
  LaunchPlan plan = prepareLaunch(file.config, o.mono);
  // Held for the life of the process that carries the tunnels.
  UniqueFd control = openControlChannel(file.path, o.mono);
  // The channel moves into runDaemon here, whereas startDaemonProcess below still needs it, so the
  // two paths must stay exclusive.
  if (o.foreground) {
    runDaemon(file.config, o.showPid, reporter, thisBuild(),
              {std::move(control), fileReload(file.path, reporter)});
  }
  startDaemonProcess(plan, control, o.mono, o.showPid);
}

}  // namespace

void dispatch(const Options& o) {
  if (!o.daemon) showVersion(o.mono);
  writeStdout("\n");
  if (o.version) finish();
  if (o.help) {
    showUsage();
    finish();
  }
  const Reporter reporter(o.mono);
  // A daemon takes its configuration from the hand-over file, not from the search that
  // tryReadConfig does for a user's command.
  auto file =
      o.daemon ? takeOverHandOverFile(o.config, reporter) : tryReadConfig(o.config, reporter);
  if (!file) endWith(file.error(), o.mono);
  CheckError(validateConfig(file->config), true, kExitConfigInvalid, o.mono,
             "Invalid setting in configuration file: %s.", {file->path});
  // The launching process has already loaded the certificate files, so they are not loaded again
  // here. Without an inherited channel an empty descriptor is passed, and the empty last member
  // means no file reload, unlike --foreground.
  if (o.daemon) {
    auto control = adoptInheritedControlChannel();
    runDaemon(file->config, o.showPid, reporter, thisBuild(),
              {control ? std::move(*control) : UniqueFd(), {}});
  }
  if (o.showcfg) {
    showConfig(file->path, o.passphrase, o.mono);
    finish();
  }
  if (o.reload) {
    reloadRunningProcess(*file, o.mono, reporter);
    finish();
  }
  if (o.check) {
    checkConfiguration(*file, o.mono, reporter);
    finish();
  }
  launch(*file, o, reporter);
  finish();
}

}  // namespace qm
