#pragma once
// The pass phrase prompt: one line from standard input, with echo switched
// off by /bin/stty while standard input is a terminal.

#include <optional>
#include <string>
#include <string_view>

#include "console/error.hpp"

namespace qm {

inline constexpr std::string_view passwordRevision = "$Rev: 5546 $";

struct PasswordAnswer {
  std::string text;            // the line without white space at both ends
  std::optional<Error> error;  // end of input, a read error or a failed stty run
};

// Writes the prompt (if any) to outFd without a line feed, reads one line from
// standard input and writes one line feed to outFd just before returning. When
// standard input is a terminal, "/bin/stty -echo" runs before the read
// and "/bin/stty echo" after it, with an empty environment and the process's
// standard streams; should a stop signal (SIGINT, SIGTERM, SIGQUIT, SIGHUP)
// arrive meanwhile, the terminal settings are restored before the process ends.
PasswordAnswer GetPassword(std::string_view prompt, int outFd);

}  // namespace qm
