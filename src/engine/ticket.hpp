#pragma once
// What an accepted connection holds until it ends.

#include "engine/connection_gate.hpp"
#include "engine/stop.hpp"

namespace qm {

// Its place under the tunnel's connection limit (taken before the accept)
// and its count for a graceful stop (taken at the accept). Both are given
// back when the ticket goes, with the last task of the connection.
struct ConnectionTicket {
  GatePlace place;
  OpenConnection open;
};

}  // namespace qm
