/*
 * Moves one control message over a stream socket under a single deadline. sendFrame gives writeAll
 * the header and the body as two parts, so the body goes out from the caller's memory;
 * receiveFrame has readExact fetch the 5-byte header, checks it, and only then allocates and reads
 * the body. Both helpers call waitReady before each non-blocking transfer, so the time limit
 * covers the whole frame however many pieces it travels in.
 */
#include "sys/control_frame.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>

namespace qm {
namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kHeaderSize = 5;

bool knownKind(char c) {
  for (FrameKind k :
       {FrameKind::Hello, FrameKind::Reload, FrameKind::Applied, FrameKind::Refused}) {
    if (static_cast<char>(k) == c) return true;
  }
  return false;
}

// Waits until `fd` is ready for `events` or the deadline passes.
Status waitReady(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // Time is cut to whole milliseconds, so 0.7 ms left counts as expired. A poll that was
    // interrupted or ran out comes back here and sees only what remains.
    if (left <= 0) return fail("the control channel timed out", ETIMEDOUT);
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, static_cast<int>(left));
    if (n > 0) return {};
    if (n < 0 && errno != EINTR) return failErrno("poll", errno);
  }
}

Status writeAll(int fd, std::array<iovec, 2> parts, Clock::time_point deadline) {
  msghdr msg{};
  msg.msg_iov = parts.data();
  msg.msg_iovlen = parts.size();
  for (;;) {
    // An empty body is a part of length 0; unskipped, it would be sent as zero bytes again and
    // again until the deadline.
    while (msg.msg_iovlen > 0 && msg.msg_iov->iov_len == 0) {
      ++msg.msg_iov;
      --msg.msg_iovlen;
    }
    if (msg.msg_iovlen == 0) return {};
    if (Status ready = waitReady(fd, POLLOUT, deadline); !ready) return ready;
    // MSG_DONTWAIT keeps a large send from blocking past the deadline; MSG_NOSIGNAL makes a closed
    // peer show up as EPIPE instead of SIGPIPE.
    const ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return failErrno("write to the control channel", errno);
    }
    // Drop what was written from the front of the remaining parts.
    for (size_t done = static_cast<size_t>(n); done > 0; ++msg.msg_iov, --msg.msg_iovlen) {
      // With a 5-byte header and a 10-byte body, n = 8 uses up the header, then takes 3 bytes of
      // the body and stops with 7 left.
      const size_t step = std::min(done, msg.msg_iov->iov_len);
      msg.msg_iov->iov_base = static_cast<char*>(msg.msg_iov->iov_base) + step;
      msg.msg_iov->iov_len -= step;
      done -= step;
      if (msg.msg_iov->iov_len > 0) break;
    }
  }
}

Status readExact(int fd, char* out, size_t size, Clock::time_point deadline) {
  while (size > 0) {
    if (Status ready = waitReady(fd, POLLIN, deadline); !ready) return ready;
    const ssize_t n = ::recv(fd, out, size, MSG_DONTWAIT);
    // size is above 0 here, so a result of 0 can only be the end of the stream.
    if (n == 0) return fail("the control channel closed early");
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return failErrno("read from the control channel", errno);
    }
    out += n;
    size -= static_cast<size_t>(n);
  }
  return {};
}

}  // namespace

Status sendFrame(int fd, FrameKind kind, std::string_view body, FrameTimeout timeout) {
  // The kind byte counts towards the length: the body "ok" is announced as 3, and the largest body
  // is kMaxFrameBody - 1 bytes.
  if (body.size() + 1 > kMaxFrameBody) return fail("control message too large");
  const auto length = static_cast<uint32_t>(body.size() + 1);
  char header[kHeaderSize] = {static_cast<char>(length >> 24), static_cast<char>(length >> 16),
                              static_cast<char>(length >> 8), static_cast<char>(length),
                              static_cast<char>(kind)};
  return writeAll(
      fd, {iovec{header, sizeof header}, iovec{const_cast<char*>(body.data()), body.size()}},
      Clock::now() + timeout);
}

Result<Frame> receiveFrame(int fd, FrameTimeout timeout) {
  const auto deadline = Clock::now() + timeout;
  unsigned char header[kHeaderSize];
  if (Status st = readExact(fd, reinterpret_cast<char*>(header), sizeof header, deadline); !st) {
    return std::unexpected(st.error());
  }
  const uint32_t length = (uint32_t{header[0]} << 24) | (uint32_t{header[1]} << 16) |
                          (uint32_t{header[2]} << 8) | uint32_t{header[3]};
  // Zero would leave no room for the kind byte, and length - 1 below would wrap round.
  if (length == 0 || length > kMaxFrameBody) {
    return fail("control message of " + std::to_string(length) + " bytes");
  }
  const char kind = static_cast<char>(header[4]);
  if (!knownKind(kind)) return fail("unknown control message");
  Frame frame{static_cast<FrameKind>(kind), std::string(length - 1, '\0')};
  // Part of the body may have arrived before a failure, so the buffer is wiped before its memory
  // is given back.
  if (Status st = readExact(fd, frame.body.data(), frame.body.size(), deadline); !st) {
    ::explicit_bzero(frame.body.data(), frame.body.size());
    return std::unexpected(st.error());
  }
  return frame;
}

}  // namespace qm
