#pragma once
// Whole writes to the standard streams. Each call is one write, serialised
// with every other call, so texts of concurrent tasks never interleave.
// Write errors are ignored.
//
// Once the tunnels run (startMessageWriter), standard error is written by a
// thread of its own: postStderr never waits, writeStderr still returns only
// once its text is written, after everything posted before it.

#include <memory>
#include <string_view>

#include "console/log_severity.hpp"

namespace qm {

class MessageOutput;

void writeStdout(std::string_view text);
void writeStderr(std::string_view text);

// A warning or note: written at once before startMessageWriter, afterwards
// queued without waiting (and limited, see console/message_writer.hpp).
void postStderr(std::string_view text);

// From now on standard error is written by a message writer whose own
// reports are coloured unless `mono`. Called once, before the tunnels start.
void startMessageWriter(bool mono);
// The same with `output` in the place of standard error: warnings, notes and
// fatal messages go there from now on.
void startMessageWriter(bool mono, std::unique_ptr<MessageOutput> output);

// Hands over one finished line (no line feed) with its severity, without
// waiting: to the message writer's output once it runs (a datagram of its own
// on a syslog socket), before that to standard error followed by a line feed.
void postLine(LogSeverity severity, std::string_view line);

// Ends the process with the given status. Queued messages get a short while
// to be written; nothing else runs after it.
[[noreturn]] void exitNow(int status);

}  // namespace qm
