#pragma once
// Asking whether a connection's peer has left, or has sent bytes, without
// reading.

namespace qm {

// Whether the peer of `fd` has ended its side (its end of stream or a reset
// has arrived), also while bytes sent before that end are still unread.
// Does not wait.
bool peerHasEnded(int fd);

// Whether bytes have arrived on `fd` that no read has taken yet.
bool bytesArrived(int fd);

}  // namespace qm
