/*
 * Renders a task's message as non-fatal and gives it to the sink, or to postStderr when there is
 * none.
 */
#include "console/reporter.hpp"

#include "console/output.hpp"

namespace qm {

void Reporter::emit(int code, std::string_view format, std::span<const MsgArg> args,
                    const Error* err) const {
  const std::string text = renderMessage(false, code, mono_, format, args, err);
  if (sink_) {
    sink_(text);
  } else {
    postStderr(text);
  }
}

}  // namespace qm
