/*
 * Holds a reload conversation from either end, each side checking the other's user by the socket's
 * peer credentials before it goes on. The server speaks first, so a client calls open, greeting
 * and reload in that order. Each request body the server receives is wiped before the function
 * returns.
 */
#include "sys/control_conversation.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qm {
namespace {

// A short send: the peer is waiting for it, or gone.
constexpr FrameTimeout kReplyTimeout{std::chrono::seconds(10)};

// clear() alone would leave the bytes in the buffer, and a plain memset before it could be
// optimised away.
void wipe(std::string& secret) {
  ::explicit_bzero(secret.data(), secret.size());
  secret.clear();
}

// The client's read: `wanted`, or Refused with the reason.
Result<Frame> expect(int fd, FrameTimeout timeout, FrameKind wanted) {
  auto frame = receiveFrame(fd, timeout);
  if (!frame) return frame;
  // Refused is returned as a normal frame, not as an error, so the caller must look at the kind
  // before using the body.
  if (frame->kind != wanted && frame->kind != FrameKind::Refused) {
    wipe(frame->body);
    return fail("unexpected control message");
  }
  return frame;
}

}  // namespace

Status answerOneClient(int listenFd, uid_t owner, const ControlHandlers& handlers) {
  // SOCK_CLOEXEC keeps the connection from programs this process may execute, and UniqueFd closes
  // it on every return.
  UniqueFd conn(::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC));
  if (!conn) return failErrno("accept", errno);
  auto client = peerCredentials(conn.get());
  if (!client) return std::unexpected(client.error());
  // This comes before Hello, so an untrusted user does not learn which keys are held.
  if (!trustedPeer(client->uid, owner)) {
    (void)sendFrame(conn.get(), FrameKind::Refused, "permission denied", kReplyTimeout);
    return fail("user " + std::to_string(client->uid) + " may not reload this process");
  }
  if (Status st = sendFrame(conn.get(), FrameKind::Hello, handlers.heldKeys(), kReplyTimeout);
      !st) {
    return st;
  }
  auto request = receiveFrame(conn.get(), kRequestTimeout);
  if (!request) return std::unexpected(request.error());
  if (request->kind != FrameKind::Reload) {
    wipe(request->body);
    return fail("unexpected control message");
  }
  Result<std::string> verdict = handlers.reload(request->body);
  // Wiped before either answer is sent, so the configuration does not stay in memory while a slow
  // client takes the reply.
  wipe(request->body);
  if (!verdict)
    return sendFrame(conn.get(), FrameKind::Refused, verdict.error().text, kReplyTimeout);
  return sendFrame(conn.get(), FrameKind::Applied, *verdict, kReplyTimeout);
}

Result<ControlCall> ControlCall::open(std::string_view name, std::span<const uid_t> serverUids) {
  auto fd = connectControl(name);
  if (!fd) return std::unexpected(fd.error());
  auto server = peerCredentials(fd->get());
  if (!server) return std::unexpected(server.error());
  // Root is accepted whatever serverUids holds, so the list starts with it; with 1000 given, the
  // error ends in "not one of 0, 1000".
  std::string expected = "0";
  bool trusted = server->uid == 0;
  for (uid_t uid : serverUids) {
    trusted = trusted || trustedPeer(server->uid, uid);
    expected += ", " + std::to_string(uid);
  }
  if (trusted) return ControlCall(std::move(*fd), *server);
  return fail("the process listening on @" + std::string(name) + " (pid " +
              std::to_string(server->pid) + ") runs as user " + std::to_string(server->uid) +
              ", not one of " + expected);
}

Result<Frame> ControlCall::greeting() {
  return expect(fd_.get(), kGreetingTimeout, FrameKind::Hello);
}

Result<Frame> ControlCall::reload(std::string_view configuration) {
  if (Status st = sendFrame(fd_.get(), FrameKind::Reload, configuration, kVerdictTimeout); !st) {
    return std::unexpected(st.error());
  }
  // If greeting() was not called first, the unread Hello would arrive here and fail as an
  // unexpected message.
  return expect(fd_.get(), kVerdictTimeout, FrameKind::Applied);
}

}  // namespace qm
