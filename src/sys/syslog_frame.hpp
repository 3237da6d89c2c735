#pragma once
// One message in the form a local syslog socket takes, the form the C
// library's syslog() sends: "<PRI>Mmm dd hh:mm:ss TAG[PID]: TEXT". The
// priority holds facility daemon and the severity; the time is local time;
// there is no host name, which the syslog daemon adds itself. Local syslog
// daemons (journald, rsyslog's local socket, syslog-ng, busybox) all read
// this form, while RFC 5424's is not read on the local socket by all of them.

#include <ctime>
#include <string>
#include <string_view>

#include "console/log_severity.hpp"

namespace qm {

// `text` is one line: every control byte in it becomes a space, so that no
// byte of a message can start another entry or move a terminal's cursor.
std::string syslogFrame(LogSeverity severity, const std::tm& localTime, std::string_view tag,
                        long pid, std::string_view text);

}  // namespace qm
