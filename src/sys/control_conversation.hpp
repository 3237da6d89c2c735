#pragma once
// One reload conversation on the control channel, for either end.
//
// The server accepts a connection and checks the client first: only root and
// the user who started the server may talk to it; anyone else gets Refused and
// nothing more. It then sends Hello with the digests of the keys whose pass
// phrases it holds, takes one Reload (the configuration, as the daemon
// hand-over writes it) and answers Applied or Refused.
//
// The client checks the server before it sends a byte: the configuration
// carries keys and pass phrases, so it goes only to a channel that a process
// of root, of the client's own user, or of the user the configuration is for
// (who receives all of it at a launch anyway) listens on. Binding an abstract name needs
// no right at all; the kernel's record of who listens on it is what makes the
// check sound. The program file and command line of the listening process
// prove nothing more: a process of its own user can be made to run any code.

#include <sys/types.h>

#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "console/error.hpp"
#include "sys/control_frame.hpp"
#include "sys/control_socket.hpp"

namespace qm {

// Waits: for the server's greeting (another reload may hold the server), for
// the configuration (the reloading user may be typing pass phrases), and for
// the verdict (listeners bind and contexts are built meanwhile).
inline constexpr FrameTimeout kGreetingTimeout{std::chrono::seconds(120)};
inline constexpr FrameTimeout kRequestTimeout{std::chrono::seconds(300)};
inline constexpr FrameTimeout kVerdictTimeout{std::chrono::seconds(120)};

struct ControlHandlers {
  // The Hello body: the digests of the held pass phrases' keys.
  std::function<std::string()> heldKeys;
  // Applies the configuration; a summary when it was applied, the reason when
  // it was refused. The text is wiped after the call.
  std::function<Result<std::string>(std::string& configuration)> reload;
};

// Accepts one connection on `listenFd` and holds the whole conversation on
// it, with root and `owner` as the only users trusted to reload. An error
// means the conversation broke off (the server goes on).
Status answerOneClient(int listenFd, uid_t owner, const ControlHandlers& handlers);

// The client's end of one conversation.
class ControlCall {
 public:
  // Connects to the channel `name` and checks its server: it must run as root
  // or as one of `serverUids`. "Connection refused" (ECONNREFUSED) when
  // nothing listens on the name.
  static Result<ControlCall> open(std::string_view name, std::span<const uid_t> serverUids);

  const PeerCredentials& server() const { return server_; }

  // The server's first message: Hello, or Refused with the reason.
  Result<Frame> greeting();

  // Sends the configuration; the verdict is Applied or Refused.
  Result<Frame> reload(std::string_view configuration);

 private:
  ControlCall(UniqueFd fd, PeerCredentials server) : fd_(std::move(fd)), server_(server) {}

  UniqueFd fd_;
  PeerCredentials server_;
};

}  // namespace qm
