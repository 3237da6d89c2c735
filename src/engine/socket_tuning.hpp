#pragma once
// The set-up every relayed TCP connection gets, accepted or dialled alike.

#include <chrono>
#include <optional>

namespace qm {

// Turns Nagle's delay off on `fd` (bytes are forwarded as they arrive) and,
// unless `keepalive` is nullopt, TCP keep-alive on: the first probe after
// that much silence, then one every min(keepalive, 10 s), and the connection
// fails after six unanswered probes, so a peer that vanished is found about
// a minute after the first probe. Applied to a listening socket, it holds for
// every connection accepted there (Linux copies these options to each, which
// spares the system calls per connection). What cannot be set is left as it
// was.
void tuneSocket(int fd, std::optional<std::chrono::seconds> keepalive);

// The keep-alive part of tuneSocket alone, for a connection already open.
void setKeepalive(int fd, std::chrono::seconds keepalive);

// TCP_CORK on or off: while on, the kernel sends only full segments; turning
// it off sends what is left at once.
void setCork(int fd, bool on);

}  // namespace qm
