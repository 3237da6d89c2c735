#pragma once
// Copying through a user-space buffer, for any pair of stream types with the
// readNow/waitFor/writeAll shape.

#include <asio/awaitable.hpp>
#include <optional>

#include "console/error.hpp"
#include "engine/attempt.hpp"
#include "engine/copy_buffer.hpp"
#include "engine/flow.hpp"

namespace qm {

// Copies until the end of `src`'s stream, a read error or a write error,
// counting in `flow`; whatever one read returned is written before the next
// read. A TLS source has its handshake done first (its destination does its
// own in writeAll). Reads wait in this frame, so an idle direction holds one
// frame and its buffer none.
template <class Src, class Dst>
asio::awaitable<CopyEnd> bufferedCopy(Src& src, Dst& dst, Flow& flow) {
  if constexpr (requires { src.handshake(); }) {
    if (!co_await src.handshake()) co_return CopyEnd::Failed;
  }
  CopyBuffer buffer;
  for (;;) {
    const Result<Attempt> got = src.readNow(buffer);
    if (!got) co_return CopyEnd::Failed;
    if (const std::optional<Readiness> wait = got->wait) {
      if (auto [ec] = co_await src.waitFor(*wait); ec) co_return CopyEnd::Failed;
      continue;
    }
    if (got->bytes == 0) co_return CopyEnd::Clean;
    flow.read += got->bytes;
    if (!co_await dst.writeAll(buffer.get().first(got->bytes), flow.written)) {
      co_return CopyEnd::Failed;
    }
  }
}

}  // namespace qm
