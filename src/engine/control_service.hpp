#pragma once
// Reloads of the running process, one at a time, on a thread of their own
// (off the workers): requests from the control channel (`--reload`), and, in
// a process started with --foreground, the configuration file read again
// when SIGHUP arrives. The service manager hears of each (systemd's notify
// protocol, when it listens).

#include <sys/types.h>

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include "config/held_passphrases.hpp"
#include "config/records.hpp"
#include "console/error.hpp"
#include "console/reporter.hpp"
#include "engine/runtime.hpp"
#include "sys/unique_fd.hpp"

namespace qm {

// Reads and loads the configuration file again, without a terminal: a pass
// phrase comes from the file, or else from the running process when the key
// is one of `held` (digests; the service fills those in).
using FileReload = std::function<Result<Config>(const std::set<std::string>& held)>;

class ControlService {
 public:
  // `current` is the configuration the tunnels started from; `channel` the
  // control socket, listening since the process that started this one opened
  // it (may be empty).
  ControlService(Runtime& runtime, Config current, UniqueFd channel, FileReload fromFile,
                 Reporter reporter);
  ControlService(const ControlService&) = delete;
  ControlService& operator=(const ControlService&) = delete;
  ~ControlService();

  // Starts listening on the channel and serving; once the tunnels started.
  void run();

  // Asks for a reload from the file (SIGHUP); any thread. Nothing happens
  // when there is no file to reload from.
  void reloadFromFile();

  // Told of every reload's outcome, on the service's thread: the
  // configuration now running, or null when the reload was refused. Set
  // before run().
  void onReload(std::function<void(const Config* applied)> observer) {
    observer_ = std::move(observer);
  }

 private:
  void serve();
  Result<std::string> apply(Config next, const Reporter& warnings);
  Result<std::string> applyRequest(std::string& configuration, const Reporter& warnings);
  void applyFile();
  void tellManager(const std::string& state) const;

  Runtime& runtime_;
  Config current_;
  std::unique_ptr<HeldPassphrases> held_;
  UniqueFd channel_;
  uid_t owner_ = 0;  // who started this process: besides root, the one who may reload it
  UniqueFd wake_;    // an eventfd that SIGHUP writes to
  FileReload fromFile_;
  Reporter reporter_;
  std::function<void(const Config*)> observer_;
  std::thread thread_;
};

}  // namespace qm
