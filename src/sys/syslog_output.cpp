#include "sys/syslog_output.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <utility>

#include "console/messages.hpp"
#include "sys/syslog_frame.hpp"
#include "sys/unix_address.hpp"

namespace qm {
namespace {

constexpr std::string_view kLost =
    "Dropped %d messages while syslog socket %s could not be reached.";
constexpr std::string_view kOutage =
    "Failed to send a message to syslog socket %s; messages are dropped and counted until it "
    "takes them again.";

// How long a send waits for a syslog daemon that reads too slowly.
constexpr timeval kSendPatience{1, 0};

// Errors that mean the socket's reader went away: a new one may be bound.
bool readerGone(int err) {
  return err == ECONNREFUSED || err == ENOTCONN || err == ECONNRESET || err == EPIPE;
}

std::tm localNow() {
  // The same clock as the connection log's own time field (std::time can be a second behind it).
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm local{};
  ::localtime_r(&now, &local);
  return local;
}

}  // namespace

SyslogOutput::SyslogOutput(std::string path, std::string tag, bool mono, int terminal)
    : path_(std::move(path)), tag_(std::move(tag)), mono_(mono), terminal_(terminal) {}

void SyslogOutput::put(std::string_view rendered) {
  const PlainMessage message = plainMessage(rendered);
  deliver(message.severity, message.text);
}

void SyslogOutput::putLine(LogSeverity severity, std::string_view line) {
  deliver(severity, line);
}

std::string_view SyslogOutput::droppedFormat() const {
  return "Dropped %d messages while the syslog socket was not read.";
}

void SyslogOutput::deliver(LogSeverity severity, std::string_view text) {
  if (lost_ > 0) {
    const MsgArg args[] = {lost_, path_};
    if (send(LogSeverity::Warning, formatText(kLost, args))) lost_ = 0;
  }
  const Status sent = send(severity, text);
  if (sent) {
    if (lost_ == 0) outageTold_ = false;
    return;
  }
  ++lost_;
  if (!outageTold_) tellOutage(sent.error());
}

Status SyslogOutput::send(LogSeverity severity, std::string_view text) {
  const std::string datagram = syslogFrame(severity, localNow(), tag_, ::getpid(), text);
  Status sent = sendOnce(datagram);
  if (!sent && readerGone(sent.error().sysErrno)) {
    socket_.reset();
    sent = sendOnce(datagram);
  }
  return sent;
}

Status SyslogOutput::sendOnce(const std::string& datagram) {
  if (!socket_) {
    if (Status connected = connect(); !connected) return connected;
  }
  for (;;) {
    if (::send(socket_.get(), datagram.data(), datagram.size(), MSG_NOSIGNAL) >= 0) return {};
    if (errno != EINTR) return failErrno("send to " + path_, errno);
  }
}

Status SyslogOutput::connect() {
  auto address = unixAddress(path_);
  if (!address) return std::unexpected(address.error());
  UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return failErrno("socket", errno);
  ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &kSendPatience, sizeof kSendPatience);
  if (::connect(fd.get(), address->get(), address->length) != 0) {
    return failErrno("connect " + path_, errno);
  }
  socket_ = std::move(fd);
  return {};
}

// Told only when the terminal takes it at once: a terminal nobody reads must
// not hold up the messages that syslog takes again later.
void SyslogOutput::tellOutage(const Error& error) {
  outageTold_ = true;
  const MsgArg args[] = {path_};
  const std::string text = renderMessage(false, kWarning, mono_, kOutage, args, &error);
  pollfd ready{terminal_, POLLOUT, 0};
  if (::poll(&ready, 1, 0) != 1 || (ready.revents & POLLOUT) == 0) return;
  [[maybe_unused]] const ssize_t n = ::write(terminal_, text.data(), text.size());
}

}  // namespace qm
