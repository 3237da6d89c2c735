#pragma once
// What one copy direction of a relay has moved, and how it ended.

#include <cstdint>

namespace qm {

// Bytes taken from the source and bytes handed to the destination. The
// relay's watchdog compares them between its rounds instead of timing each
// read; a difference means bytes wait in the relay for their destination.
struct Flow {
  uint64_t read = 0;
  uint64_t written = 0;

  bool holdsBytes() const { return read != written; }
  bool operator==(const Flow&) const = default;
};

// How a copy direction ended: the source's clean end of stream (end of file
// on TCP, close_notify on TLS), or a failure on either side (a reset, a
// failed write, a TLS session cut without close_notify, a closed connection).
enum class CopyEnd { Clean, Failed };

}  // namespace qm
