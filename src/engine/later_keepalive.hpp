#pragma once
// TCP keep-alive for dialled connections, switched on a second after the
// dial rather than at once. It takes four system calls per socket, and most
// relayed connections end within a second, long before a first probe could
// matter; a connection still open then gets it, so its first probe comes at
// most a second later than its setting says. Accepted connections need none
// of this: they take keep-alive from their listener.

#include <asio/any_io_executor.hpp>
#include <chrono>
#include <memory>

namespace qm {

// What a relay lends the sweep: a way to switch keep-alive on for its
// dialled socket while that is still open.
class KeepaliveTarget {
 public:
  virtual void startKeepalive() = 0;

 protected:
  ~KeepaliveTarget() = default;
};

// Calls target->startKeepalive() about a second from now, on `worker`, if
// the target still exists then. Must be called on `worker`'s own thread:
// each worker keeps its own queue and sweeps it without a lock.
void startKeepaliveLater(const asio::any_io_executor& worker,
                         std::weak_ptr<KeepaliveTarget> target);

}  // namespace qm
