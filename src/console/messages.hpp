#pragma once
// The program's only way to report success notes, warnings and fatal errors.

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "console/error.hpp"
#include "console/log_severity.hpp"

namespace qm {

// Revision marker of the common helpers (messages, preprocessor, formatter,
// key pairs, temporary files).
inline constexpr std::string_view commonRevision = "$Rev: 5502 $";

// Exit statuses of fatal messages.
inline constexpr int kExitCommandLine = 1;
inline constexpr int kExitConfigInvalid = 2;
inline constexpr int kExitConfigUnreadable = 3;
inline constexpr int kExitSystem = 4;
// The code of every warning, and of the success note.
inline constexpr int kWarning = -1;
inline constexpr int kSuccess = 0;

// One argument of a message format: a text for %s/%v or an integer for %d.
class MsgArg {
 public:
  MsgArg(std::string_view s) : text_(s) {}
  MsgArg(const std::string& s) : text_(s) {}
  MsgArg(const char* s) : text_(s) {}
  template <std::integral I>
  MsgArg(I i) : number_(static_cast<int64_t>(i)), isNumber_(true) {}

  bool isNumber() const { return isNumber_; }
  int64_t number() const { return number_; }
  std::string text() const;

 private:
  std::string text_;
  int64_t number_ = 0;
  bool isNumber_ = false;
};

// Fills a printf-style format: %s and %v take the argument's text unchanged,
// %d an integer in decimal, %c a byte, %% a percent sign. Argument texts are
// inserted verbatim and never read as a format.
std::string formatText(std::string_view format, std::span<const MsgArg> args);

// The bytes OutputError/CheckError write to standard error (without exiting).
std::string renderMessage(bool fatal, int code, bool mono, std::string_view format,
                          std::span<const MsgArg> args, const Error* err);

void outputMessage(bool fatal, int code, bool mono, std::string_view format,
                   std::span<const MsgArg> args, const Error* err);

// A rendered message as one line of plain text, for a log that shows the
// severity its own way and keeps no colours: the severity its prefix names,
// and the text without colours and prefix, its lines joined by one space
// with their indentation dropped.
struct PlainMessage {
  LogSeverity severity;
  std::string text;
};
PlainMessage plainMessage(std::string_view rendered);

// A fatal message that has not been shown. A step that cannot go on returns
// it instead of ending the process, and its caller decides: the start-up
// shows it and ends with its code (endWith); a reload can refuse with it.
struct Failure {
  int code = kExitSystem;  // the exit status it ends a start-up with
  std::string format;      // as for OutputError
  std::vector<MsgArg> args;
  std::optional<Error> error;  // shown as the "Error:" line
};

// The bytes endWith writes to standard error.
std::string renderFailure(const Failure& failure, bool mono);

// Shows `failure` as OutputError shows a fatal message, and ends the process
// with its code.
[[noreturn]] void endWith(const Failure& failure, bool mono);

// Prints one message; a fatal one writes "\n" to standard output and ends the
// process with `code`.
inline void OutputError(bool fatal, int code, bool mono, std::string_view format,
                        std::initializer_list<MsgArg> args = {}) {
  outputMessage(fatal, code, mono, format, args, nullptr);
}

// Nothing when `err` is null (returns false); otherwise the message with an
// "Error:" line carrying the error's text, and true (unless fatal).
inline bool CheckError(const Error* err, bool fatal, int code, bool mono, std::string_view format,
                       std::initializer_list<MsgArg> args = {}) {
  if (err == nullptr) return false;
  outputMessage(fatal, code, mono, format, args, err);
  return true;
}

template <class T>
bool CheckError(const Result<T>& r, bool fatal, int code, bool mono, std::string_view format,
                std::initializer_list<MsgArg> args = {}) {
  return CheckError(r ? nullptr : &r.error(), fatal, code, mono, format, args);
}

}  // namespace qm
