/*
 * Peeks at one end of OpenSSL's error queue, copies the reason or the fallback into its own
 * string, and only then clears the queue.
 */
#include "tls/openssl_error.hpp"

#include <openssl/err.h>

namespace qm {

std::string takeOpensslError(std::string_view fallback, OpensslReason which) {
  const unsigned long code =
      which == OpensslReason::Oldest ? ERR_peek_error() : ERR_peek_last_error();
  std::string text(fallback);
  if (code != 0) {
    const char* reason = ERR_reason_error_string(code);
    text = reason != nullptr ? reason : "error code " + std::to_string(code);
  }
  ERR_clear_error();
  return text;
}

}  // namespace qm
