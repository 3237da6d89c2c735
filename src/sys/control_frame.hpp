#pragma once
// The messages of the control channel. A frame is a 4-byte big-endian length,
// then that many bytes: one kind byte and the body. Reads and writes block for
// at most a given time, so a silent peer cannot hold either end for ever.
//
// A conversation: the server, having checked the client, sends Hello (the
// digests of the keys whose pass phrases it holds, one per line); the client
// sends Reload (the configuration, as the daemon hand-over writes it); the
// server answers Applied (a summary) or Refused (the reason). A client the
// server does not trust gets Refused at once.

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "console/error.hpp"

namespace qm {

enum class FrameKind : char {
  Hello = 'H',
  Reload = 'R',
  Applied = 'A',
  Refused = 'F',
};

struct Frame {
  FrameKind kind = FrameKind::Refused;
  std::string body;  // may hold secrets: the receiver wipes it when done
};

// Larger frames are refused before any memory is set aside for them.
inline constexpr size_t kMaxFrameBody = size_t{64} << 20;

using FrameTimeout = std::chrono::milliseconds;

// Writes the frame in full within `timeout`; the body is not copied.
Status sendFrame(int fd, FrameKind kind, std::string_view body, FrameTimeout timeout);

// Reads one whole frame within `timeout`. A peer that closes before the end
// of a frame, an unknown kind or a length over kMaxFrameBody is an error.
Result<Frame> receiveFrame(int fd, FrameTimeout timeout);

}  // namespace qm
