#pragma once
// The message writer's output when messages go to a local syslog socket: one
// datagram per message, facility daemon, the severity of each message, the
// program's name and process id, no colours, a message's lines joined.
//
// Runs on the writer's thread only. A datagram that the socket does not take
// (no socket there, nobody bound to it, its reader too slow for a second) is
// lost and counted; the count goes out once the socket takes messages again.
// The first loss of each outage is told once on the terminal, as syslog
// cannot carry it. A syslog daemon that restarts binds a new socket at the
// same path: a refused send connects afresh and tries once more.

#include <cstdint>
#include <string>
#include <string_view>

#include "console/error.hpp"
#include "console/message_output.hpp"
#include "sys/unique_fd.hpp"

namespace qm {

class SyslogOutput final : public MessageOutput {
 public:
  // Sends to the datagram socket at `path` as program `tag`; an outage is
  // told on `terminal`, coloured unless `mono`.
  SyslogOutput(std::string path, std::string tag, bool mono, int terminal);

  void put(std::string_view rendered) override;
  void putLine(LogSeverity severity, std::string_view line) override;
  std::string_view droppedFormat() const override;

 private:
  void deliver(LogSeverity severity, std::string_view text);
  Status send(LogSeverity severity, std::string_view text);
  Status sendOnce(const std::string& datagram);
  Status connect();
  void tellOutage(const Error& error);

  const std::string path_;
  const std::string tag_;
  const bool mono_;
  const int terminal_;
  UniqueFd socket_;   // connected; empty until a connect works
  int64_t lost_ = 0;  // messages lost since the socket last took one
  bool outageTold_ = false;
};

}  // namespace qm
