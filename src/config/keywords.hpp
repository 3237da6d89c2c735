#pragma once
// The keyword fields of a tunnel (client-auth, client-verify, server-verify)
// and the words each of them knows.

#include <optional>

#include "config/records.hpp"
#include "console/error.hpp"

namespace qm {

// A keyword field whose value is none of its words.
struct UnknownKeyword {
  bool listenSide;  // the field belongs to the listen side, else to the connect side
  Error error;      // names the key, the value and the words it takes
};

// The first keyword field of `tunnel` whose value, already trimmed and lower
// case, is neither empty nor one of its words. A misspelt word would
// otherwise fall back to the default, which for client-auth means that no
// client certificate is asked for.
std::optional<UnknownKeyword> findUnknownKeyword(const Tunnel& tunnel);

}  // namespace qm
