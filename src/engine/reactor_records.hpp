#pragma once
// Asio's reactor keeps a record for every registered descriptor and never
// frees one: the record of a closed descriptor waits for the next. Made one
// at a time in a surge of connections, the records fall between the
// connections' own allocations, about one on every page, and after the
// surge they keep those pages from going back to the system. Made in blocks
// ahead of need, they lie together.

#include <asio/any_io_executor.hpp>

namespace qm {

// Called on a worker before it accepts: when the worker's open connections
// come near what the records made so far can serve, makes the next block of
// records on `worker`'s reactor.
void reserveReactorRecords(const asio::any_io_executor& worker);

}  // namespace qm
