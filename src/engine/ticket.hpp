#pragma once
// What an accepted connection holds until it ends.

#include "engine/connection_gate.hpp"
#include "engine/connection_life.hpp"
#include "engine/stop.hpp"

namespace qm {

// Its place under the tunnel's connection limit (taken before the accept),
// its count for a graceful stop (taken at the accept) and its record. All
// are given back when the ticket goes, with the last task of the
// connection; the record first, while the connection still counts.
struct ConnectionTicket {
  GatePlace place;
  OpenConnection open;
  ConnectionLife life;
};

}  // namespace qm
