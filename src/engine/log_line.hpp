#pragma once
// One line of the connection log: a JSON object on one line, made from a
// connection's record when the connection has ended.

#include <chrono>
#include <string>
#include <string_view>

#include "engine/connection_record.hpp"

namespace qm {

// The line (with its newline) for `record` of the tunnel named `tunnel`,
// which ended at `now` (wall clock, written as RFC 3339 UTC with
// milliseconds) and `endedAt` (the record's clock, for the durations).
std::string logLine(const ConnectionRecord& record, std::string_view tunnel,
                    std::chrono::system_clock::time_point now,
                    ConnectionRecord::Clock::time_point endedAt);

// `text` as the body of a JSON string: quotes, backslashes and control
// characters escaped, and any byte that is not valid UTF-8 replaced by
// U+FFFD, so that every line parses whatever a peer sent.
void appendJsonText(std::string& out, std::string_view text);

}  // namespace qm
