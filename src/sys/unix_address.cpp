/*
 * Turns the text form of a Unix socket address into a sockaddr_un and the length that goes with
 * it.
 */
#include "sys/unix_address.hpp"

#include <cstddef>
#include <string>

namespace qm {

Result<UnixAddress> unixAddress(std::string_view text) {
  UnixAddress out;
  out.addr.sun_family = AF_UNIX;
  const bool abstract = text.starts_with('@');
  if (text.size() < 2 || text.size() >= sizeof out.addr.sun_path) {
    return fail("unusable Unix socket address " + std::string(text));
  }
  text.copy(out.addr.sun_path, text.size());
  if (abstract) out.addr.sun_path[0] = '\0';
  // A path counts its terminating NUL, so "/a" adds 3 bytes; "@ab" also adds exactly 3.
  out.length =
      static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + text.size() + (abstract ? 0 : 1));
  return out;
}

}  // namespace qm
