#pragma once
// Plain-to-plain copying inside the kernel: socket -> pipe -> socket with
// splice(2), no bytes through user space.

#include <asio/awaitable.hpp>

#include "engine/flow.hpp"
#include "engine/plain_stream.hpp"

namespace qm {

// Copies from `src` to `dst` until the end of `src`'s stream or an error,
// counting in `flow`.
// A pipe is held only while bytes are in flight and comes from a per-worker
// pool; when no pipe can be had (no descriptors left) or the sockets refuse
// splicing, the copy goes through a buffer instead.
asio::awaitable<CopyEnd> spliceCopy(PlainStream& src, PlainStream& dst, Flow& flow);

}  // namespace qm
