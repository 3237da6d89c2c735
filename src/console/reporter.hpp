#pragma once
// Where a task's warnings and notes go. Code below the command line reports
// through a Reporter it is given instead of deciding on its own how messages
// look or where they end up: at start-up they go to standard error, and a
// caller that wants them elsewhere (a reload answering its requester, a test)
// gives a reporter with its own sink. Reporting never ends the process.

#include <functional>
#include <initializer_list>
#include <string_view>
#include <utility>

#include "console/error.hpp"
#include "console/messages.hpp"

namespace qm {

class Reporter {
 public:
  // Receives each message's rendered bytes; called from any thread that
  // reports, so a sink shared by several threads must serialise itself.
  using Sink = std::function<void(std::string_view)>;

  // Writes to standard error, coloured unless `mono`.
  explicit Reporter(bool mono) : mono_(mono) {}
  Reporter(bool mono, Sink sink) : mono_(mono), sink_(std::move(sink)) {}

  bool mono() const { return mono_; }

  void warn(std::string_view format, std::initializer_list<MsgArg> args = {}) const {
    emit(kWarning, format, args, nullptr);
  }

  // Nothing when `err` is null (returns false); otherwise the warning with an
  // "Error:" line carrying the error's text, and true.
  bool warnIf(const Error* err, std::string_view format,
              std::initializer_list<MsgArg> args = {}) const {
    if (err == nullptr) return false;
    emit(kWarning, format, args, err);
    return true;
  }
  template <class T>
  bool warnIf(const Result<T>& r, std::string_view format,
              std::initializer_list<MsgArg> args = {}) const {
    return warnIf(r ? nullptr : &r.error(), format, args);
  }

  void success(std::string_view format, std::initializer_list<MsgArg> args = {}) const {
    emit(kSuccess, format, args, nullptr);
  }

 private:
  void emit(int code, std::string_view format, std::span<const MsgArg> args,
            const Error* err) const;

  bool mono_;
  Sink sink_;  // empty: standard error
};

}  // namespace qm
