#pragma once
// Errors are values: every fallible function returns Result<T> or Status.

#include <expected>
#include <string>
#include <utility>

namespace qm {

struct Error {
  std::string text;  // shown to the user after "Error: "
  int sysErrno = 0;  // errno when the error came from the system, else 0
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string text, int sysErrno = 0) {
  return std::unexpected(Error{std::move(text), sysErrno});
}

// An error from a failed system call: "<what>: <strerror(err)>".
std::unexpected<Error> failErrno(const std::string& what, int err);

}  // namespace qm
