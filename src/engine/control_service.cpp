/*
 * Serves reload requests on a thread of its own and keeps the service manager's status line
 * current. serve() waits on two descriptors: the control channel, whose requests carry a
 * configuration, and an eventfd that reloadFromFile() writes to have the file read again. Both
 * ways end in apply(), which refuses what needs a restart, validates, reloads the runtime and only
 * then replaces current_ and held_. Once run() has started the thread, the code here uses those
 * two only on it, without a lock.
 */
#include "engine/control_service.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "config/json_read.hpp"
#include "config/validate.hpp"
#include "console/output.hpp"
#include "engine/stop.hpp"
#include "sys/control_conversation.hpp"
#include "sys/control_socket.hpp"
#include "sys/service_notify.hpp"

namespace qm {
namespace {

// How often the service manager's status line is brought up to date.
constexpr int kStatusPeriodMs = 5000;

constexpr std::string_view kReloaded = "Reload successfully: %s.";
constexpr std::string_view kRefused = "Reload refused.";

// For example, 3 kept, 1 added and 0 removed give "3 kept, 1 new, 0 removed".
std::string summaryText(const ReloadSummary& s) {
  return std::to_string(s.kept) + " kept, " + std::to_string(s.added) + " new, " +
         std::to_string(s.removed) + " removed";
}

}  // namespace

// held_ is built from current_ because the parameter has been moved from by then, so current_ must
// be declared before held_.
ControlService::ControlService(Runtime& runtime, Config current, UniqueFd channel,
                               FileReload fromFile, Reporter reporter)
    : runtime_(runtime),
      current_(std::move(current)),
      held_(std::make_unique<HeldPassphrases>(current_)),
      channel_(std::move(channel)),
      wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      fromFile_(std::move(fromFile)),
      reporter_(std::move(reporter)) {}

ControlService::~ControlService() {
  // The process ends while the service runs; it is never joined.
  if (thread_.joinable()) thread_.detach();
}

void ControlService::run() {
  if (channel_) {
    // Whoever listened on the channel started this process.
    auto starter = peerCredentials(channel_.get());
    if (reporter_.warnIf(starter,
                         "The control socket cannot be used; this process cannot be "
                         "reloaded.")) {
      channel_.reset();
    } else {
      owner_ = starter->uid;
    }
  }
  // Sent before the thread starts, so it cannot arrive after one of the loop's own status lines.
  tellManager("READY=1\nSTATUS=" + std::to_string(runtime_.listening()) + " tunnels listening");
  thread_ = std::thread([this] { serve(); });
}

// An eventfd adds up its writes and one read empties it: three calls before the thread reads leave
// a count of 3, and the file is applied once.
void ControlService::reloadFromFile() {
  const uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(wake_.get(), &one, sizeof one);
}

void ControlService::serve() {
  const ControlHandlers handlers{
      [this] { return held_->digestList(); },
      [this](std::string& configuration) -> Result<std::string> {
        std::string warnings;
        // The plans' warnings go to the requester as well as to the log.
        const Reporter capture(reporter_.mono(), [&](std::string_view text) {
          warnings += text;
          writeStderr(text);
        });
        Result<std::string> outcome = applyRequest(configuration, capture);
        if (!outcome) return fail(outcome.error().text + "\n" + warnings);
        return *outcome + "\n" + warnings;
      }};
  for (;;) {
    pollfd fds[2] = {{channel_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    const int n = ::poll(fds, 2, kStatusPeriodMs);
    // An interrupted poll, like a timeout, skips both branches below and only refreshes the status
    // line.
    if (n < 0 && errno != EINTR) return;
    if (n > 0 && (fds[1].revents & POLLIN) != 0) {
      uint64_t count = 0;
      // Emptied before the file is read, so a call that comes during applyFile() wakes the loop
      // again.
      [[maybe_unused]] ssize_t r = ::read(wake_.get(), &count, sizeof count);
      applyFile();
    }
    if (n > 0 && (fds[0].revents & POLLIN) != 0) {
      reporter_.warnIf(answerOneClient(channel_.get(), owner_, handlers),
                       "A reload request failed.");
    }
    tellManager("STATUS=" + std::to_string(runtime_.listening()) + " tunnels listening, " +
                std::to_string(openConnections()) + " connections open");
  }
}

Result<std::string> ControlService::applyRequest(std::string& configuration,
                                                 const Reporter& warnings) {
  // Decoded into a fresh Config, so a text that fails halfway leaves current_ as it was.
  Config next;
  if (Status decoded = decodeConfig(configuration, next, Form::Full); !decoded) {
    return fail("the configuration cannot be decoded: " + decoded.error().text);
  }
  return apply(std::move(next), warnings);
}

void ControlService::applyFile() {
  if (!fromFile_) return;
  Result<Config> next = fromFile_(held_->digests());
  if (!next) {
    reporter_.warnIf(&next.error(), kRefused);
    return;
  }
  (void)apply(std::move(*next), reporter_);
}

Result<std::string> ControlService::apply(Config next, const Reporter& warnings) {
  // A lambda, so that each refusal inside it returns to the one place below that tells the
  // observer and logs the result.
  Result<std::string> outcome = [&]() -> Result<std::string> {
    if (next.User != current_.User || next.Group != current_.Group) {
      return fail("restart needed: the user or group changed");
    }
    // The message writer's output is chosen once, when the tunnels start.
    if (next.Syslog != current_.Syslog) return fail("restart needed: the syslog socket changed");
    if (next.ConnectionLog != current_.ConnectionLog) {
      return fail("restart needed: connection-log changed");
    }
    // The metrics endpoint is bound once, at start.
    if (next.Metrics != current_.Metrics) {
      return fail("restart needed: the metrics endpoint changed");
    }
    if (Status valid = validateConfig(next); !valid) return std::unexpected(valid.error());
    held_->fillIn(next);
    tellManager(reloadingState());
    auto summary = runtime_.reload(next, warnings);
    // Sent after a failed reload too, since the manager takes the reload as over only at READY=1.
    tellManager("READY=1\nSTATUS=" + std::to_string(runtime_.listening()) + " tunnels listening");
    if (!summary) return std::unexpected(summary.error());
    // Reached only on success: after a refusal, the next request is still compared with the
    // configuration from before it. held_ is rebuilt from current_ because next has been moved
    // from.
    current_ = std::move(next);
    held_ = std::make_unique<HeldPassphrases>(current_);
    return summaryText(*summary);
  }();
  // The observer gets null for a refused reload.
  if (observer_) observer_(outcome ? &current_ : nullptr);
  if (outcome) {
    reporter_.success(kReloaded, {*outcome});
  } else {
    reporter_.warnIf(&outcome.error(), kRefused);
  }
  return outcome;
}

void ControlService::tellManager(const std::string& state) const {
  // The manager is told as a courtesy: a failure to tell it changes nothing.
  (void)notifyService(state);
}

}  // namespace qm
