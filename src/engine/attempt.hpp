#pragma once
// What one call on a non-blocking stream came to, when it does not wait:
// bytes moved (0 at the end of the stream), or what the stream must wait for
// before the next call. A caller that waits in its own frame this way keeps
// no frame of the stream's while it waits.

#include <cstddef>
#include <optional>

namespace qm {

enum class Readiness { Readable, Writable };

struct Attempt {
  size_t bytes = 0;
  std::optional<Readiness> wait;  // set: nothing moved, wait for this first
};

}  // namespace qm
