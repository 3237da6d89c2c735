/*
 * Turns the text of a key file into a small set of session-ticket keys and hooks them into an
 * SSL_CTX. parseTicketKeys reads the lines in order and picks the encrypting key; useTicketKeys
 * then moves the set into data attached to the context and registers ticketCallback. OpenSSL calls
 * that when it issues or receives a ticket, and the callback finds the data again through the
 * connection's context. Both directions set up the MAC through setMacKey, so they authenticate
 * alike.
 */
#include "tls/ticket_keys.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "tls/base64.hpp"
#include "tls/context.hpp"
#include "tls/openssl_error.hpp"
#include "tls/openssl_ptr.hpp"
#include "tls/wipe.hpp"

namespace qm {
namespace {

constexpr std::size_t kKeysKept = 3;

std::string lineError(std::size_t line, const std::string& path, const std::string& why) {
  return "Invalid ticket key in line " + std::to_string(line) + " of file " + path + ": " + why;
}

Result<TicketKey> parseLine(std::string_view line, std::size_t number, const std::string& path) {
  if (line.ends_with('\r')) line.remove_suffix(1);
  WipedBytes decoded;
  if (!decodeBase64(line, decoded.bytes)) return fail(lineError(number, path, "not base64"));
  if (decoded.bytes.size() != kTicketKeyFileBytes) {
    return fail(lineError(number, path,
                          std::to_string(decoded.bytes.size()) + " bytes where 80 are expected"));
  }
  TicketKey key;
  // The size check above keeps these copies in bounds: the name starts at offset 0, the AES key at
  // 16 and the HMAC key at 48, ending at 80.
  const unsigned char* at = decoded.bytes.data();
  std::copy_n(at, key.name.size(), key.name.begin());
  at += key.name.size();
  std::copy_n(at, key.aesKey.size(), key.aesKey.begin());
  at += key.aesKey.size();
  std::copy_n(at, key.hmacKey.size(), key.hmacKey.begin());
  return key;
}

// What the ticket callback reads; one per SSL_CTX.
struct TicketCallbackData {
  TicketKeys keys;
  EvpCipherPtr cipher;
};

Status setMacKey(EVP_MAC_CTX* mac, TicketKey& key) {
  // A mutable array because the OSSL_PARAM constructor takes a non-const pointer; the length 0
  // below makes OpenSSL measure the string itself.
  char digest[] = "SHA256";
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_octet_string(OSSL_MAC_PARAM_KEY, key.hmacKey.data(), key.hmacKey.size()),
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0), OSSL_PARAM_END};
  if (EVP_MAC_CTX_set_params(mac, params) != 1) return fail("ticket MAC set-up failed");
  return {};
}

// OpenSSL writes the name and IV filled in here into the ticket, so the name must belong to the
// key used and the IV must be fresh. A negative return reports an error.
int encryptTicket(TicketCallbackData& data, unsigned char* keyName, unsigned char* iv,
                  EVP_CIPHER_CTX* cipher, EVP_MAC_CTX* mac) {
  TicketKey& key = data.keys.keys[data.keys.encrypting];
  const int ivLength = EVP_CIPHER_get_iv_length(data.cipher.get());
  if (RAND_bytes(iv, ivLength) != 1) return -1;
  std::memcpy(keyName, key.name.data(), key.name.size());
  if (EVP_EncryptInit_ex2(cipher, data.cipher.get(), key.aesKey.data(), iv, nullptr) != 1) {
    return -1;
  }
  return setMacKey(mac, key) ? 1 : -1;
}

int decryptTicket(TicketCallbackData& data, const unsigned char* keyName, const unsigned char* iv,
                  EVP_CIPHER_CTX* cipher, EVP_MAC_CTX* mac) {
  auto& keys = data.keys.keys;
  const auto found = std::find_if(keys.begin(), keys.end(), [&](const TicketKey& k) {
    return std::memcmp(k.name.data(), keyName, k.name.size()) == 0;
  });
  if (found == keys.end()) return 0;  // unknown key: a full handshake and a new ticket
  if (EVP_DecryptInit_ex2(cipher, data.cipher.get(), found->aesKey.data(), iv, nullptr) != 1) {
    return -1;
  }
  if (!setMacKey(mac, *found)) return -1;
  // With three keys, encrypting is 1: a ticket under key 1 returns 1, one under key 0 or 2 returns
  // 2.
  const auto index = static_cast<std::size_t>(found - keys.begin());
  const bool encryptsToo = index == data.keys.encrypting;
  return encryptsToo ? 1 : 2;  // 2: resume, and renew the ticket under the current key
}

int ticketCallback(SSL* ssl, unsigned char* keyName, unsigned char* iv, EVP_CIPHER_CTX* cipher,
                   EVP_MAC_CTX* mac, int encrypt) {
  auto* data = CtxData<TicketCallbackData>::get(SSL_get_SSL_CTX(ssl));
  if (data == nullptr) return -1;
  return encrypt != 0 ? encryptTicket(*data, keyName, iv, cipher, mac)
                      : decryptTicket(*data, keyName, iv, cipher, mac);
}

}  // namespace

// A moved-from set has an empty vector and skips the wipe; otherwise the keys lie contiguously, so
// one call covers them.
TicketKeys::~TicketKeys() {
  if (!keys.empty()) OPENSSL_cleanse(keys.data(), keys.size() * sizeof(TicketKey));
}

Result<TicketKeys> parseTicketKeys(std::string_view text, const std::string& path) {
  if (text.ends_with('\n')) text.remove_suffix(1);
  if (text.empty()) return fail("No ticket keys in file " + path);
  TicketKeys out;
  // Room for exactly the keys kept, so no copy of a key is left behind in
  // memory given back by a growing vector.
  out.keys.reserve(kKeysKept);
  std::size_t number = 0;
  // Without a further newline, end is the text size, so start passes it and the loop stops. An
  // empty line is still parsed and fails, as it cannot yield 80 bytes.
  for (std::size_t start = 0; start <= text.size();) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    auto key = parseLine(text.substr(start, end - start), ++number, path);
    if (!key) return std::unexpected(key.error());
    if (out.keys.size() < kKeysKept) {
      out.keys.push_back(*key);
    } else {
      // Moves the oldest key to the back, where it is overwritten. Lines A, B, C, D leave B, C, D,
      // and encrypting becomes 1, key C.
      std::rotate(out.keys.begin(), out.keys.begin() + 1, out.keys.end());
      out.keys.back() = *key;
    }
    OPENSSL_cleanse(&*key, sizeof(TicketKey));
    start = end + 1;
  }
  out.encrypting = out.keys.size() >= 2 ? out.keys.size() - 2 : 0;
  return out;
}

Status useTicketKeys(SSL_CTX* ctx, TicketKeys keys) {
  auto data = std::make_unique<TicketCallbackData>();
  data->keys = std::move(keys);
  data->cipher.reset(EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr));
  if (!data->cipher) return fail(takeOpensslError("AES-256-CBC is not available"));
  // Attached before the callback is set, since ticketCallback returns -1 without this data.
  if (CtxData<TicketCallbackData>::attach(ctx, std::move(data)) == nullptr) {
    return fail(takeOpensslError("cannot keep the ticket keys"));
  }
  if (SSL_CTX_set_tlsext_ticket_key_evp_cb(ctx, ticketCallback) != 1) {
    return fail(takeOpensslError("cannot set the ticket key callback"));
  }
  return {};
}

}  // namespace qm
