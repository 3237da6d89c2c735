#pragma once
// Session tickets across a reload: a new context of a kept listener takes the
// old one's ticket keys, so tickets issued before the reload still resume.

#include <openssl/ssl.h>

namespace qm {

// Gives `to` the session-ticket keys `from` encrypts and decrypts with.
void carryTicketKeys(SSL_CTX* from, SSL_CTX* to);

}  // namespace qm
