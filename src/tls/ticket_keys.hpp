#pragma once
// Session-ticket keys shared by several instances, read from a file of base64
// lines (one 80-byte key each: a 16-byte name, a 32-byte AES-256 key and a
// 32-byte HMAC-SHA256 key), the same file HAProxy reads for tls-ticket-keys.
//
// Of the last three keys the middle one encrypts new tickets and all three
// decrypt. Rotation appends a key and reloads: the key appended last is only
// ever used to decrypt, so every instance knows it before any encrypts with it.
// Fewer than three keys follow the same rule: with two the first encrypts and
// both decrypt, a single key does both.

#include <openssl/ssl.h>

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "console/error.hpp"

namespace qm {

struct TicketKey {
  std::array<unsigned char, 16> name{};
  std::array<unsigned char, 32> aesKey{};
  std::array<unsigned char, 32> hmacKey{};
};

// Wipes its keys when it goes.
struct TicketKeys {
  std::vector<TicketKey> keys;  // the last (up to) three of the file, in file order
  std::size_t encrypting = 0;   // index of the key that encrypts

  TicketKeys() = default;
  TicketKeys(TicketKeys&&) = default;
  TicketKeys& operator=(TicketKeys&&) = default;
  TicketKeys(const TicketKeys&) = delete;
  TicketKeys& operator=(const TicketKeys&) = delete;
  ~TicketKeys();
};

inline constexpr std::size_t kTicketKeyFileBytes = 80;

// Every line of `text` must be one key (LF or CRLF line ends, the last line's
// end optional); `path` names the file in errors, which also give the line.
Result<TicketKeys> parseTicketKeys(std::string_view text, const std::string& path);

// Makes `ctx` encrypt and decrypt session tickets with `keys` (kept with the
// context for as long as it lives). A ticket under a key that only decrypts
// is accepted and replaced by a new one.
Status useTicketKeys(SSL_CTX* ctx, TicketKeys keys);

}  // namespace qm
