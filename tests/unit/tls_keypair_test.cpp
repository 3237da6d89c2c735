/*
 * Checks how X509KeyPair turns a certificate text, a key text and a pass phrase into a leaf, its
 * key and a chain, or into an error text. The inputs are files that Material makes on first use,
 * or PEM blocks that are altered or encrypted here. Several tests hold the line between a wrong
 * pass phrase, reported as kWrongPassphrase, and input that no pass phrase can repair, which must
 * carry another message. The last test loads from several threads at once.
 */
#include "tls/keypair.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <string>
#include <thread>
#include <vector>

#include "tls/pem.hpp"
#include "tls_keypair_material.hpp"

namespace qm {
namespace {

using testing::kMaterialPassphrase;
using testing::Material;

std::string commonName(X509* cert) {
  // Zeroed, so that a subject without a common name gives "". A name longer than 255 bytes is cut.
  char buf[256] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, buf, sizeof buf);
  return buf;
}

// File names within Material, not the PEM texts themselves.
struct PairCase {
  const char* cert;
  const char* key;
};

TEST(X509KeyPair, PlainKeysLoadWhateverThePassphrase) {
  const Material& m = Material::get();
  for (PairCase c : {PairCase{"rsa.crt", "rsa.key"}, PairCase{"rsa.crt", "rsa_pk8.key"},
                     PairCase{"ec.crt", "ec.key"}, PairCase{"ec.crt", "ec_pk8.key"}}) {
    // An unencrypted key must load with a pass phrase given too, so callers need not know
    // beforehand whether the key is encrypted.
    for (const char* pass : {"", "irrelevant"}) {
      SCOPED_TRACE(std::string(c.key) + " with pass phrase '" + pass + "'");
      auto r = X509KeyPair(m.text(c.cert), m.text(c.key), pass);
      ASSERT_TRUE(r.has_value()) << r.error().text;
      EXPECT_NE(r->leaf, nullptr);
      EXPECT_NE(r->key, nullptr);
      EXPECT_TRUE(r->chain.empty());
    }
  }
}

TEST(X509KeyPair, EveryCertificateBlockGoesIntoTheChainInOrder) {
  const Material& m = Material::get();
  // Text around and between the blocks, and a key block in the certificate
  // text, are passed over.
  std::string certText = "leaf and CA\n" + m.text("rsa.crt") + "between\n" + m.text("ec.key") +
                         m.text("ca.crt") + "trailer\n";
  auto r = X509KeyPair(certText, m.text("rsa.key"), "");
  ASSERT_TRUE(r.has_value()) << r.error().text;
  EXPECT_EQ(commonName(r->leaf.get()), "localhost");
  // The leaf is held apart from the chain: two certificate blocks give one leaf and a chain of
  // one.
  ASSERT_EQ(r->chain.size(), 1u);
  EXPECT_EQ(commonName(r->chain[0].get()), "quillmere test CA");
}

TEST(X509KeyPair, OnlyTheFirstBlockOfTheKeyTextCounts) {
  const Material& m = Material::get();
  auto r = X509KeyPair(m.text("rsa.crt"), "comment\n" + m.text("rsa.key") + m.text("ec.key"), "");
  EXPECT_TRUE(r.has_value());
  // The second key block would fit ec.crt, but the loader does not search on for a match, so the
  // RSA key in front makes the load fail.
  auto wrongFirst = X509KeyPair(m.text("ec.crt"), m.text("rsa.key") + m.text("ec.key"), "");
  ASSERT_FALSE(wrongFirst.has_value());
  EXPECT_EQ(wrongFirst.error().text, "private key does not match the certificate");
}

TEST(X509KeyPair, LegacyEncryptedKeysNeedTheRightPassphrase) {
  const Material& m = Material::get();
  for (PairCase c : {PairCase{"rsa.crt", "rsa_des.key"}, PairCase{"rsa.crt", "rsa_des3.key"},
                     PairCase{"rsa.crt", "rsa_aes128.key"}, PairCase{"rsa.crt", "rsa_aes192.key"},
                     PairCase{"rsa.crt", "rsa_aes256.key"}, PairCase{"ec.crt", "ec_aes256.key"}}) {
    SCOPED_TRACE(c.key);
    auto ok = X509KeyPair(m.text(c.cert), m.text(c.key), kMaterialPassphrase);
    ASSERT_TRUE(ok.has_value()) << ok.error().text;
    EXPECT_NE(ok->key, nullptr);
    // An empty phrase, one differing in its last character and one with a trailing space: the
    // phrase is used exactly as given, without trimming.
    for (const char* wrong : {"", "quill pass 8", "quill pass 7 "}) {
      auto r = X509KeyPair(m.text(c.cert), m.text(c.key), wrong);
      ASSERT_FALSE(r.has_value()) << "pass phrase '" << wrong << "'";
      EXPECT_EQ(r.error().text, kWrongPassphrase);
    }
  }
}

TEST(X509KeyPair, FailuresSayWhatIsWrong) {
  const Material& m = Material::get();
  struct Case {
    std::string cert, key, pass, error;
  };
  // Among these rows, a key text without PEM armour counts as no PEM data, a key in place of a
  // certificate as no certificate, and an encrypted PKCS #8 key is refused although the pass
  // phrase is passed along.
  const Case cases[] = {
      {m.text("rsa.crt"), m.text("ec.key"), "", "private key does not match the certificate"},
      {m.text("ec.crt"), m.text("ec_params.key"), "",
       "the first PEM block of the private key input is \"EC PARAMETERS\", not a private key"},
      {m.text("rsa.crt"), "MIIEowIBAAKCAQEAuzL9ZQFKHcNr4NGL", "",
       "no PEM data found in private key input"},
      {m.text("rsa.crt"), "", "", "no PEM data found in private key input"},
      {"", m.text("rsa.key"), "", "no certificate found in certificate input"},
      {m.text("rsa.key"), m.text("rsa.key"), "", "no certificate found in certificate input"},
      {m.text("rsa.crt"), m.text("rsa_enc_pk8.key"), kMaterialPassphrase,
       "the private key is an encrypted PKCS #8 key, which is not supported (store it "
       "unencrypted or in the legacy encrypted PEM form)"},
  };
  for (const Case& c : cases) {
    auto r = X509KeyPair(c.cert, c.key, c.pass);
    ASSERT_FALSE(r.has_value()) << c.error;
    EXPECT_EQ(r.error().text, c.error);
  }
}

TEST(X509KeyPair, UnparsableBlocksReportOpensslsReason) {
  const Material& m = Material::get();
  // The PEM around it is well formed and the five-byte body is too short for a key, so the failure
  // arises when the contents are parsed, not when the block is read.
  PemBlock junk{"RSA PRIVATE KEY", {}, {0x30, 0x03, 0x02, 0x01, 0x00}};
  auto badKey = X509KeyPair(m.text("rsa.crt"), encodePem(junk), "");
  ASSERT_FALSE(badKey.has_value());
  // Only the start is compared, because OpenSSL's own reason follows and its wording may differ
  // between releases.
  EXPECT_TRUE(badKey.error().text.starts_with("cannot parse the RSA PRIVATE KEY"))
      << badKey.error().text;

  junk.type = "CERTIFICATE";
  // Certificates are counted from 0: rsa.crt supplies number 0, the leaf, and the junk block is
  // number 1. One bad block fails the whole load, even behind a good leaf.
  auto badCert = X509KeyPair(m.text("rsa.crt") + encodePem(junk), m.text("rsa.key"), "");
  ASSERT_FALSE(badCert.has_value());
  EXPECT_TRUE(badCert.error().text.starts_with("cannot parse certificate 1 of the certificate"))
      << badCert.error().text;
}

// A legacy block made here: `plain` encrypted under `pass` as the DEK-Info
// header says (the key from MD5 over pass phrase and the IV's first 8 bytes).
std::string legacyBlock(const std::string& type, const std::vector<unsigned char>& plain,
                        const std::string& pass) {
  std::vector<unsigned char> iv(16);
  // A fixed pattern (1, 8, 15 and so on up to 106) keeps the block the same on every run.
  for (size_t i = 0; i < iv.size(); ++i) iv[i] = static_cast<unsigned char>(i * 7 + 1);
  unsigned char key[EVP_MAX_KEY_LENGTH];
  // The salt parameter takes just the first 8 bytes of the IV. One round of MD5 gives 16 bytes,
  // exactly an AES-128 key, and no IV is asked for because the header's own is used.
  EVP_BytesToKey(EVP_aes_128_cbc(), EVP_md5(), iv.data(),
                 reinterpret_cast<const unsigned char*>(pass.data()), static_cast<int>(pass.size()),
                 1, key, nullptr);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // Padding adds 1 to 16 bytes, so the output may need a whole block more than the input: 11 bytes
  // become 16, and 16 become 32.
  std::vector<unsigned char> out(plain.size() + 16);
  int n = 0, last = 0;
  EVP_EncryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, key, iv.data());
  EVP_EncryptUpdate(ctx, out.data(), &n, plain.data(), static_cast<int>(plain.size()));
  // The final call writes the padded last block behind the `n` bytes already there. For 11 bytes
  // of input, `n` is 0 and `last` is 16.
  EVP_EncryptFinal_ex(ctx, out.data() + n, &last);
  EVP_CIPHER_CTX_free(ctx);
  out.resize(static_cast<size_t>(n) + static_cast<size_t>(last));
  std::string hex;
  for (unsigned char b : iv) {
    hex += "0123456789ABCDEF"[b >> 4];
    hex += "0123456789ABCDEF"[b & 15];
  }
  return encodePem({type, {{"Proc-Type", "4,ENCRYPTED"}, {"DEK-Info", "AES-128-CBC," + hex}}, out});
}

TEST(X509KeyPair, WellPaddedContentsThatAreNoKeyMeanAWrongPassphrase) {
  // A wrong pass phrase can decrypt to a valid padding by chance; contents that
  // are not one DER SEQUENCE then still count as a wrong pass phrase.
  const Material& m = Material::get();
  std::vector<unsigned char> garbage = {0x30, 0x10, 'n', 'o', 't', ' ', 'a', ' ', 'k', 'e', 'y'};
  // Encrypted and read with the same pass phrase, so the padding is sure to be right and only the
  // look at the contents can refuse it.
  auto r = X509KeyPair(m.text("rsa.crt"), legacyBlock("RSA PRIVATE KEY", garbage, "p"), "p");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text, kWrongPassphrase);

  // The same construction with a real key loads, so the derivation is ours.
  auto der = decodePemBlocks(m.text("rsa.key")).at(0).body;
  // The empty pass phrase is a real one here: the block is encrypted under it and must load, not
  // be turned away for lack of a phrase.
  auto ok = X509KeyPair(m.text("rsa.crt"), legacyBlock("RSA PRIVATE KEY", der, ""), "");
  EXPECT_TRUE(ok.has_value()) << ok.error().text;
}

TEST(X509KeyPair, MalformedEncryptionHeadersAreNotPassphraseErrors) {
  // These must not look like a wrong pass phrase, or the loader would prompt
  // for a pass phrase that can never help.
  const Material& m = Material::get();
  PemBlock block = decodePemBlocks(m.text("rsa_aes128.key")).at(0);
  // Cutting the 12 characters of the cipher name and comma leaves the IV's 32 hex digits. Dropping
  // two of them makes the IV a byte short, while "ZZ" in their place keeps the length right, so
  // that only the digits are wrong.
  std::string iv = block.header("DEK-Info")->substr(std::string("AES-128-CBC,").size());
  struct Case {
    std::string dekInfo, error;
  };
  const Case cases[] = {
      {"AES-128-CBC", "malformed DEK-Info header"},
      {"BF-CBC," + iv, "unsupported PEM encryption cipher \"BF-CBC\""},
      {"AES-128-CBC," + iv.substr(2), "DEK-Info header has an IV of the wrong length"},
      {"AES-128-CBC,ZZ" + iv.substr(2), "DEK-Info header has an IV that is not hexadecimal"},
  };
  for (const Case& c : cases) {
    PemBlock changed = block;
    changed.headers = {{"Proc-Type", "4,ENCRYPTED"}, {"DEK-Info", c.dekInfo}};
    // The pass phrase is the right one, so the altered header alone causes each error.
    auto r = X509KeyPair(m.text("rsa.crt"), encodePem(changed), kMaterialPassphrase);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text, c.error);
  }
  PemBlock cut = block;
  // One byte less leaves a length that is no multiple of the 16-byte AES block. The headers stay
  // valid, so the length check is what answers.
  cut.body.pop_back();
  auto r = X509KeyPair(m.text("rsa.crt"), encodePem(cut), kMaterialPassphrase);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text, "encrypted PEM data is not a whole number of cipher blocks");
}

TEST(X509KeyPair, ManyThreadsAtOnce) {
  // The first DES-CBC use sets up the legacy provider; every thread races for it.
  const Material& m = Material::get();
  const std::string cert = m.text("rsa.crt");
  const std::string keys[] = {m.text("rsa_des.key"), m.text("rsa_aes256.key"), m.text("rsa.key")};
  // Each thread writes only its own element. That would be a data race with std::vector<bool>,
  // which packs several flags into one byte.
  std::vector<int> loaded(8, 0);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < loaded.size(); ++t) {
    // `t` is copied because the loop goes on changing it. The rest is taken by reference and
    // outlives the threads, which are joined below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 6; ++i) {
        // Threads 0, 3 and 6 start with the DES key, the others with the AES or the plain one. Six
        // rounds over three keys load each key twice, so a thread without failures counts to 6.
        loaded[t] += X509KeyPair(cert, keys[(t + i) % 3], kMaterialPassphrase).has_value();
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int n : loaded) EXPECT_EQ(n, 6);
}

}  // namespace
}  // namespace qm
