#pragma once
// Reading a PROXY protocol header from the first bytes of a connection. The
// caller passes everything received so far and asks again with more bytes
// until the answer is Done or Bad; nothing past the header is ever part of it,
// so the caller can take exactly Done::length bytes off the socket and leave
// the rest to whoever reads next.

#include <cstddef>
#include <string>
#include <string_view>
#include <variant>

#include "proxy/header.hpp"

namespace qm::proxy {

// Which versions a listener takes.
enum class Accept : std::uint8_t { V1, V2, Any };

// Version 1 lines, CRLF included, are at most this long.
inline constexpr std::size_t kMaxV1Length = 107;
// Version 2 headers may be up to 16 + 65535 bytes; more than this is refused,
// which leaves ample room for addresses and the fields balancers send.
inline constexpr std::size_t kMaxV2Length = 4096;

// The bytes so far are a valid start; the header has at least `atLeast`
// bytes in all, so that many can be read without reaching past it.
struct NeedMore {
  std::size_t atLeast = 0;
};

struct Bad {
  std::string reason;
};

using ParseResult = std::variant<NeedMore, Bad, Header>;

ParseResult parse(std::string_view bytes, Accept accept);

}  // namespace qm::proxy
