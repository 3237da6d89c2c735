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
// them in the reactor's free list for the connections to come.
void makeBlock(const asio::any_io_executor& worker) {
  std::vector<asio::posix::stream_descriptor> block;
  block.reserve(kBlock);
  for (int i = 0; i < kBlock; ++i) {
    // Short of descriptors, the rest of the records come one at a time.
    const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) return;
    std::error_code ec;
    block.emplace_back(worker).assign(fd, ec);
    if (ec) {
      ::close(fd);
      return;
    }
  }
}

}  // namespace

void reserveReactorRecords(const asio::any_io_executor& worker) {
  if (kPerConnection * (openOnThisWorker() + 1) <= recordsMade) return;
  // Counted even when the block comes out short, so that a shortage of
  // descriptors is not met with a new try on every accept.
  recordsMade += kBlock;
  try {
    makeBlock(worker);
  } catch (const std::exception&) {
    // Out of memory: the records come one at a time, as without a block.
  }
}

}  // namespace qm
