/*
 * Joins the caller's text with strerror's wording and keeps the errno value.
 */
#include "console/error.hpp"

#include <cstring>

namespace qm {

std::unexpected<Error> failErrno(const std::string& what, int err) {
  return fail(what + ": " + std::strerror(err), err);
}

}  // namespace qm
