#include "cli/dispatch.hpp"

#include "cli/usage.hpp"
#include "cli/version.hpp"
#include "config/discovery.hpp"
#include "config/load.hpp"
#include "config/show.hpp"
#include "config/validate.hpp"
#include "console/messages.hpp"
#include "console/output.hpp"
#include "engine/supervisor.hpp"
#include "launch/launch.hpp"

namespace qm {
namespace {

[[noreturn]] void finish() {
  writeStdout("\n");
  exitNow(0);
}

// The default command: load the certificate material, resolve the run-as
// identity and hand the configuration to a daemon process, or run the tunnels
// here with --foreground.
void launch(Config& config, const std::string& configPath, const Options& o) {
  loadFiles(config, configPath, o.mono);
  LaunchPlan plan = prepareLaunch(config, o.mono);
  if (o.foreground) runDaemon(config, o.showPid, Reporter(o.mono));
  startDaemonProcess(plan, o.mono, o.showPid);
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
  Config config;
  std::string configPath;
  readConfig(o.config, o.mono, config, configPath);
  CheckError(validateConfig(config), true, kExitConfigInvalid, o.mono,
             "Invalid setting in configuration file: %s.", {configPath});
  if (o.showcfg) {
    showConfig(configPath, o.passphrase, o.mono);
    finish();
  }
  if (o.daemon) {
    takeOverHandOverFile(o.config, o.mono);
    runDaemon(config, o.showPid, Reporter(o.mono));
  }
  launch(config, configPath, o);
  finish();
}

}  // namespace qm
