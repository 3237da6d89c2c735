#include "engine/reactor_records.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <asio/posix/stream_descriptor.hpp>
#include <exception>
#include <vector>

#include "engine/stop.hpp"

namespace qm {
namespace {

constexpr int kBlock = 256;        // records made at once, about 44 KiB
constexpr int kPerConnection = 2;  // the client's descriptor and the backend's
thread_local int recordsMade = 0;  // by this worker, in blocks

// Registers a block of fresh event descriptors and closes them again: the
// registrations make the records one after another, and the closes leave
// them in the reactor's free list for the connections to come. Short of
// descriptors, the block comes out short and the rest of the records come
// one at a time; false when Asio could not start it at all (it reports a
// shortage of memory by throwing).
bool makeBlock(const asio::any_io_executor& worker) noexcept {
  try {
    std::vector<asio::posix::stream_descriptor> block;
    block.reserve(kBlock);
    for (int i = 0; i < kBlock; ++i) {
      // Made before the descriptor, which then cannot be lost to a throw.
      asio::posix::stream_descriptor& record = block.emplace_back(worker);
      const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
      if (fd < 0) break;
      std::error_code ec;
      record.assign(fd, ec);
      if (ec) {
        ::close(fd);
        break;
      }
    }
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

void reserveReactorRecords(const asio::any_io_executor& worker) {
  if (kPerConnection * (openOnThisWorker() + 1) <= recordsMade) return;
  // A short block counts as whole, so that a shortage of descriptors is not
  // met with a new try on every accept.
  if (makeBlock(worker)) recordsMade += kBlock;
}

}  // namespace qm
