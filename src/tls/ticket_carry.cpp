#include "tls/ticket_carry.hpp"

#include <openssl/crypto.h>

namespace qm {

void carryTicketKeys(SSL_CTX* from, SSL_CTX* to) {
  // The key name, the HMAC key and the AES key, 16 + 32 + 32 bytes.
  unsigned char keys[80];
  if (SSL_CTX_get_tlsext_ticket_keys(from, keys, sizeof keys) == 1) {
    SSL_CTX_set_tlsext_ticket_keys(to, keys, sizeof keys);
  }
  OPENSSL_cleanse(keys, sizeof keys);
}

}  // namespace qm
