#pragma once
// The relay's way of hearing that a write waits for its peer.

namespace qm {

// Told each time a stream's write has to wait for room, that is for its peer
// to take bytes. The relay watches a pair only from the first such wait (or
// from a half-close, or when it has an idle limit), so that a pair whose
// bytes flow freely costs no timer at all.
class WriteStallListener {
 public:
  virtual void writeStalled() = 0;

 protected:
  ~WriteStallListener() = default;
};

}  // namespace qm
