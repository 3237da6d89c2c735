#pragma once
// Copying through a user-space buffer, for any pair of stream types with the
// readSome/writeAll shape.

#include <asio/awaitable.hpp>

#include "engine/copy_buffer.hpp"
#include "engine/flow.hpp"

namespace qm {

// Copies until the end of `src`'s stream, a read error or a write error,
// counting in `flow`; whatever one read returned is written before the next
// read.
template <class Src, class Dst>
asio::awaitable<CopyEnd> bufferedCopy(Src& src, Dst& dst, Flow& flow) {
  CopyBuffer buffer;
  for (;;) {
    auto n = co_await src.readSome(buffer);
    if (!n) co_return CopyEnd::Failed;
    if (*n == 0) co_return CopyEnd::Clean;
    flow.read += *n;
    if (!co_await dst.writeAll(buffer.get().first(*n), flow.written)) co_return CopyEnd::Failed;
  }
}

}  // namespace qm
