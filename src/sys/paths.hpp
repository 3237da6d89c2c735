#pragma once
// Lexical path helpers and the executable look-up along PATH.

#include <string>
#include <string_view>

#include "console/error.hpp"

namespace qm {

// Lexically cleaned path: repeated slashes collapse, "." elements go, a ".."
// removes the element before it (at the root it is dropped), "" becomes ".".
std::string cleanPath(std::string_view path);

// dir + "/" + name, cleaned; an empty dir yields the name alone (cleaned).
std::string joinPath(std::string_view dir, std::string_view name);

// The path without its last element, cleaned; "." when there is no slash.
std::string dirName(std::string_view path);

// The path made absolute against the working directory, cleaned.
Result<std::string> absPath(std::string_view path);

// Finds an executable: a name with a slash must itself be an executable file
// (and is returned unchanged); a bare name is searched in the PATH directories
// (an empty entry means "."), and a match through a relative entry is refused.
// When nothing is found the error's sysErrno is ENOENT.
Result<std::string> lookPath(std::string_view name);

}  // namespace qm
