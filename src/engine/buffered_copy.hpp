#pragma once
// Copying through a user-space buffer, for any pair of stream types with the
// readSome/writeAll shape.

#include <asio/awaitable.hpp>

#include "engine/copy_buffer.hpp"

namespace qm {

// Copies until the end of `src`'s stream, a read error or a write error;
// whatever one read returned is written before the next read.
template <class Src, class Dst>
asio::awaitable<void> bufferedCopy(Src& src, Dst& dst) {
  CopyBuffer buffer;
  for (;;) {
    auto n = co_await src.readSome(buffer);
    if (!n || *n == 0) co_return;
    if (!co_await dst.writeAll(buffer.get().first(*n))) co_return;
  }
}

}  // namespace qm
