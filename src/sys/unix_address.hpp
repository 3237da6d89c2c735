#pragma once
// Addresses of Unix sockets written as text: a path, or an abstract name
// (which lives outside the file system) written with a leading '@'.

#include <sys/socket.h>
#include <sys/un.h>

#include <string_view>

#include "console/error.hpp"

namespace qm {

struct UnixAddress {
  sockaddr_un addr{};
  socklen_t length = 0;

  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&addr); }
};

// The '@' stands for the NUL byte that starts an abstract name, whose length
// is exact (no terminating NUL). Too long a text is an error.
Result<UnixAddress> unixAddress(std::string_view text);

}  // namespace qm
