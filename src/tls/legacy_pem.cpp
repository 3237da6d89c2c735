/*
 * Decrypts a PEM body whose DEK-Info header names the cipher and the IV. The header is split at
 * its comma, the cipher is fetched from a private library context, and the IV and body lengths are
 * checked against that cipher before any key is derived. The decrypted bytes are accepted only if
 * they form one DER SEQUENCE, since the format has no checksum to tell a wrong pass phrase.
 * OpenSSL's error queue is cleared on the way, and callers get their own error texts.
 */
#include "tls/legacy_pem.hpp"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/provider.h>

#include <array>
#include <cctype>
#include <string>

#include "sys/trim.hpp"
#include "tls/keypair.hpp"
#include "tls/openssl_ptr.hpp"

namespace qm {
namespace {

constexpr std::array<std::string_view, 5> kCiphers = {"DES-CBC", "DES-EDE3-CBC", "AES-128-CBC",
                                                      "AES-192-CBC", "AES-256-CBC"};
// EVP_BytesToKey reads exactly this many salt bytes, whatever the cipher's IV length.
constexpr size_t kSaltLen = 8;

// DES-CBC lives in OpenSSL 3's legacy provider. It is loaded into a library
// context of our own, so the process-wide default context keeps its policy.
// Created once, safely from any thread, and kept for the life of the process.
OSSL_LIB_CTX* legacyContext() {
  static OSSL_LIB_CTX* const ctx = [] {
    OSSL_LIB_CTX* c = OSSL_LIB_CTX_new();
    if (c != nullptr) {
      OSSL_PROVIDER_load(c, "legacy");
      // Loading a provider explicitly turns off the automatic fallback to the default one, which
      // supplies MD5 and the AES ciphers, so it is loaded by name too. A failed load is not
      // reported here; it shows later as a cipher or digest that cannot be fetched.
      OSSL_PROVIDER_load(c, "default");
    }
    ERR_clear_error();
    return c;
  }();
  return ctx;
}

Result<EvpCipherPtr> fetchCipher(std::string_view name) {
  std::string upper(name);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  bool known = false;
  // The list is checked before the fetch because the providers also know ciphers, such as the GCM
  // modes, that this decryption does not handle.
  for (std::string_view k : kCiphers) known = known || k == upper;
  if (!known) return fail("unsupported PEM encryption cipher \"" + std::string(name) + "\"");
  EvpCipherPtr cipher(EVP_CIPHER_fetch(legacyContext(), upper.c_str(), nullptr));
  ERR_clear_error();
  if (!cipher) return fail("the cipher " + upper + " is not available in this OpenSSL");
  return cipher;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

Result<std::vector<unsigned char>> parseIv(std::string_view hex, size_t ivLen) {
  // Also keeps `hex[i + 1]` below in range, as the length is now known to be even.
  if (hex.size() != ivLen * 2) return fail("DEK-Info header has an IV of the wrong length");
  std::vector<unsigned char> iv;
  for (size_t i = 0; i < hex.size(); i += 2) {
    int hi = hexValue(hex[i]);
    int lo = hexValue(hex[i + 1]);
    if (hi < 0 || lo < 0) return fail("DEK-Info header has an IV that is not hexadecimal");
    // "A3" gives 10 * 16 + 3 = 163.
    iv.push_back(static_cast<unsigned char>(hi * 16 + lo));
  }
  return iv;
}

// One complete DER SEQUENCE and nothing after it.
bool isWholeDerSequence(const std::vector<unsigned char>& der) {
  if (der.size() < 2 || der[0] != 0x30) return false;
  size_t header = 2;
  size_t length = der[1];
  if (length >= 0x80) {
    // Long form: the low seven bits count the length bytes that follow. For 30 82 04 A4, n is 2,
    // the length 0x04A4 = 1188 and the header 4 bytes, so the whole must be 1192 bytes. A count of
    // 0 is the indefinite form, which DER forbids.
    size_t n = length & 0x7f;
    if (n == 0 || n > 4 || der.size() < 2 + n) return false;
    length = 0;
    for (size_t i = 0; i < n; ++i) length = (length << 8) | der[2 + i];
    header += n;
  }
  return header + length == der.size();
}

// Key derivation and CBC decryption; the derived key is wiped before returning.
Result<std::vector<unsigned char>> decrypt(const EVP_CIPHER* cipher,
                                           const std::vector<unsigned char>& iv,
                                           const std::vector<unsigned char>& data,
                                           std::string_view passphrase) {
  EvpMdPtr md5(EVP_MD_fetch(legacyContext(), "MD5", nullptr));
  std::array<unsigned char, EVP_MAX_KEY_LENGTH> key{};
  auto pass = reinterpret_cast<const unsigned char*>(passphrase.data());
  // The IV's first eight bytes serve as the salt. The last argument is null because the IV comes
  // from the header and is not derived.
  bool derived =
      md5 && EVP_BytesToKey(cipher, md5.get(), iv.data(), pass, static_cast<int>(passphrase.size()),
                            1, key.data(), nullptr) > 0;
  EvpCipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  bool ready =
      derived && ctx && EVP_DecryptInit_ex2(ctx.get(), cipher, key.data(), iv.data(), nullptr) == 1;
  // Wiped before the check, so both outcomes are covered; the cipher context has already taken in
  // the key.
  OPENSSL_cleanse(key.data(), key.size());
  if (!ready) {
    ERR_clear_error();
    return fail("cannot set up the PEM decryption");
  }
  // EVP_DecryptUpdate may write up to one block more than its input, hence the extra room.
  std::vector<unsigned char> plain(data.size() + EVP_MAX_BLOCK_LENGTH);
  int n = 0;
  int last = 0;
  bool ok = EVP_DecryptUpdate(ctx.get(), plain.data(), &n, data.data(),
                              static_cast<int>(data.size())) == 1 &&
            EVP_DecryptFinal_ex(ctx.get(), plain.data() + n, &last) == 1;
  ERR_clear_error();
  // On failure the full size is kept, so the wipe below reaches whatever was written.
  plain.resize(ok ? static_cast<size_t>(n + last) : plain.size());
  // Padding alone is a weak test: about one wrong pass phrase in 256 happens to end in a valid
  // 0x01 byte.
  if (!ok || !isWholeDerSequence(plain)) {
    OPENSSL_cleanse(plain.data(), plain.size());
    return fail(std::string(kWrongPassphrase));
  }
  return plain;
}

}  // namespace

Result<std::vector<unsigned char>> decryptLegacyPemBlock(const PemBlock& block,
                                                         std::string_view passphrase) {
  const std::string* dekInfo = block.header("DEK-Info");
  if (dekInfo == nullptr) return fail("the PEM block has no DEK-Info header");
  size_t comma = dekInfo->find(',');
  if (comma == std::string::npos) return fail("malformed DEK-Info header");
  auto cipher = fetchCipher(trimAsciiSpace(std::string_view(*dekInfo).substr(0, comma)));
  if (!cipher) return std::unexpected(cipher.error());
  size_t blockLen = static_cast<size_t>(EVP_CIPHER_get_block_size(cipher->get()));
  // DES-EDE3-CBC has an 8-byte IV and so needs 16 hex digits; the AES ciphers need 32.
  auto iv = parseIv(trimAsciiSpace(std::string_view(*dekInfo).substr(comma + 1)),
                    static_cast<size_t>(EVP_CIPHER_get_iv_length(cipher->get())));
  if (!iv) return std::unexpected(iv.error());
  // Key derivation reads kSaltLen bytes from the IV without knowing its size.
  if (iv->size() < kSaltLen) return fail("DEK-Info header has an IV shorter than the salt");
  // Padding fills up the last block, so real data is never empty or uneven: 1192 bytes of DER
  // become 1200 with AES.
  if (block.body.empty() || block.body.size() % blockLen != 0) {
    return fail("encrypted PEM data is not a whole number of cipher blocks");
  }
  return decrypt(cipher->get(), *iv, block.body, passphrase);
}

}  // namespace qm
