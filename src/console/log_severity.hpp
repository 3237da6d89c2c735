#pragma once
// How grave a message is, in syslog's numbers (the ones the program uses).

#include <cstdint>

namespace qm {

enum class LogSeverity : uint8_t {
  Err = 3,      // a fatal message: the process ends
  Warning = 4,  // a warning
  Notice = 5,   // a success note
  Info = 6,     // a line of routine information, such as a connection's
};

}  // namespace qm
