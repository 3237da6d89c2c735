// Control channel frame reader: the input is what the peer sends. It goes
// through a socket pair whose writing end is then shut, and is read alongside
// a plain model of the framing (4-byte big-endian length counting the kind
// byte, a known kind, the body): both must agree on success and on the body.
// A frame read is then sent back and must read the same.

#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

#include "fuzz_support.hpp"
#include "sys/control_frame.hpp"

namespace {

constexpr qm::FrameTimeout kWait{2000};

struct Pair {
  int fds[2] = {-1, -1};
  Pair() { QM_FUZZ_CHECK(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0); }
  ~Pair() {
    ::close(fds[0]);
    ::close(fds[1]);
  }
};

std::optional<std::string> model(std::string_view in) {
  if (in.size() < 5) return std::nullopt;
  const auto byte = [&](size_t i) {
    return static_cast<uint32_t>(static_cast<unsigned char>(in[i]));
  };
  const uint32_t length = (byte(0) << 24) | (byte(1) << 16) | (byte(2) << 8) | byte(3);
  if (length == 0 || length > qm::kMaxFrameBody) return std::nullopt;
  if (std::strchr("HRAF", in[4]) == nullptr || in[4] == '\0') return std::nullopt;
  if (in.size() - 5 < length - 1) return std::nullopt;
  return std::string(in.substr(5, length - 1));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The socket buffer must take the whole input before the reader starts.
  if (size > 64 * 1024) return 0;
  const std::string_view in = qm::fuzz::asText(data, size);
  Pair pair;
  QM_FUZZ_CHECK(::send(pair.fds[0], in.data(), in.size(), MSG_NOSIGNAL) ==
                static_cast<ssize_t>(in.size()));
  ::shutdown(pair.fds[0], SHUT_WR);

  const auto frame = qm::receiveFrame(pair.fds[1], kWait);
  const auto want = model(in);
  QM_FUZZ_CHECK(frame.has_value() == want.has_value());
  if (!frame) return 0;
  QM_FUZZ_CHECK(frame->body == *want);
  QM_FUZZ_CHECK(static_cast<char>(frame->kind) == in[4]);

  Pair echo;
  QM_FUZZ_CHECK(qm::sendFrame(echo.fds[0], frame->kind, frame->body, kWait).has_value());
  const auto again = qm::receiveFrame(echo.fds[1], kWait);
  QM_FUZZ_CHECK(again && again->kind == frame->kind && again->body == frame->body);
  return 0;
}
