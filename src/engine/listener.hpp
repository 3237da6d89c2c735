#pragma once
// Opening a tunnel's listening socket.

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <string>

#include "console/error.hpp"
#include "sys/unique_fd.hpp"

namespace qm {

// Listens on `addrText` ("host:port" or "[host]:port"). An empty host means
// every local address: IPv6 and IPv4 together where the system has IPv6,
// else IPv4. A host name is resolved and its first IPv4 address taken (the
// family most clients reach a name on), else its first address.
asio::awaitable<Result<asio::ip::tcp::acceptor>> listenOn(const std::string& addrText);

// A listening socket handed over bare, with its protocol.
struct BoundListener {
  UniqueFd fd;
  asio::ip::tcp protocol = asio::ip::tcp::v4();
};

// listenOn away from the workers: the look-up and the bind run on an event
// loop of the calling thread's own.
Result<BoundListener> listenHere(const std::string& addrText);

}  // namespace qm
