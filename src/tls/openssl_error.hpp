#pragma once
// The text of a failure that OpenSSL queued in this thread's error queue.

#include <string>
#include <string_view>

namespace qm {

// Which queued error names the failure. A failed call queues its root cause
// first and each layer that gave up after it; a decoder that tries several
// forms of a key or certificate queues one failure per form, and the newest
// is what the form it tried last found in the bytes.
enum class OpensslReason { Oldest, Newest };

// The reason text of the chosen error ("error code N" when OpenSSL has no
// text for it), or `fallback` when the queue is empty. The queue is left
// empty either way, so no stale error is blamed on a later call.
std::string takeOpensslError(std::string_view fallback,
                             OpensslReason which = OpensslReason::Oldest);

}  // namespace qm
