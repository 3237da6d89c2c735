#pragma once
// Where the message writer's thread puts the messages it was given: a
// descriptor such as standard error, or another output (a syslog socket)
// that takes the terminal's place. An output is used by that thread only.

#include <string_view>

#include "console/log_severity.hpp"

namespace qm {

class MessageOutput {
 public:
  virtual ~MessageOutput() = default;

  // One message as renderMessage made it; its prefix names its severity.
  virtual void put(std::string_view rendered) = 0;

  // One finished line, without a line feed, and its severity.
  virtual void putLine(LogSeverity severity, std::string_view line) = 0;

  // The writer's report of messages it dropped for want of room in its
  // queue: a message format with one %d, the count.
  virtual std::string_view droppedFormat() const = 0;
};

// Writes each message whole to a descriptor, and a line followed by a line
// feed. A write that fails is given up.
class DescriptorOutput final : public MessageOutput {
 public:
  explicit DescriptorOutput(int fd) : fd_(fd) {}

  void put(std::string_view rendered) override;
  void putLine(LogSeverity severity, std::string_view line) override;
  std::string_view droppedFormat() const override;

 private:
  int fd_;
};

}  // namespace qm
