#include "tls/pem.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tls/openssl_ptr.hpp"
#include "tls_keypair_material.hpp"

namespace qm {
namespace {

using Bytes = std::vector<unsigned char>;

struct Expected {
  std::string type;
  std::string body;
};

std::vector<Expected> summary(std::string_view text) {
  std::vector<Expected> out;
  for (const PemBlock& b : decodePemBlocks(text))
    out.push_back({b.type, {b.body.begin(), b.body.end()}});
  return out;
}

bool operator==(const Expected& a, const Expected& b) {
  return a.type == b.type && a.body == b.body;
}

TEST(DecodePemBlocks, FindsWellFormedBlocksAndSkipsEverythingElse) {
  // "aGk=" is "hi", "eW8=" is "yo", "YWJj" is "abc".
  struct Case {
    const char* name;
    std::string text;
    std::vector<Expected> blocks;
  };
  const Case cases[] = {
      {"nothing", "just text\n", {}},
      {"text around and between",
       "before\n-----BEGIN A-----\naGk=\n-----END A-----\nmiddle\n-----BEGIN B-----\neW8=\n"
       "-----END B-----\nafter",
       {{"A", "hi"}, {"B", "yo"}}},
      {"CRLF lines, no final line feed",
       "-----BEGIN A-----\r\naGk=\r\n-----END A-----",
       {{"A", "hi"}}},
      {"base64 across lines and spaces",
       "-----BEGIN A-----\nY W\nJj\n-----END A-----\n",
       {{"A", "abc"}}},
      {"empty body", "-----BEGIN A-----\n-----END A-----\n", {{"A", ""}}},
      {"END label differs: skipped, later block kept",
       "-----BEGIN A-----\naGk=\n-----END B-----\n-----BEGIN C-----\neW8=\n-----END C-----\n",
       {{"C", "yo"}}},
      {"no END line", "-----BEGIN A-----\naGk=\n", {}},
      {"bad base64 character", "-----BEGIN A-----\naG*=\n-----END A-----\n", {}},
      {"base64 not in quantums of four", "-----BEGIN A-----\naGk\n-----END A-----\n", {}},
      {"padding in the middle", "-----BEGIN A-----\naGk=aGk=\n-----END A-----\n", {}},
      {"BEGIN line without closing dashes", "-----BEGIN A\naGk=\n-----END A-----\n", {}},
      {"block nested in a broken one",
       "-----BEGIN A-----\n-----BEGIN B-----\naGk=\n-----END B-----\n",
       {{"B", "hi"}}},
  };
  for (const Case& c : cases) EXPECT_EQ(summary(c.text), c.blocks) << c.name;
}

TEST(DecodePemBlocks, ReadsHeadersWithContinuationLines) {
  auto blocks = decodePemBlocks(
      "-----BEGIN RSA PRIVATE KEY-----\n"
      "Proc-Type: 4,ENCRYPTED\n"
      "Comment: first part\n"
      "  second part\n"
      "DEK-Info: AES-128-CBC,00112233445566778899AABBCCDDEEFF\n"
      "\n"
      "aGk=\n"
      "-----END RSA PRIVATE KEY-----\n");
  ASSERT_EQ(blocks.size(), 1u);
  using H = std::pair<std::string, std::string>;
  EXPECT_EQ(blocks[0].headers,
            (std::vector<H>{{"Proc-Type", "4,ENCRYPTED"},
                            {"Comment", "first part second part"},
                            {"DEK-Info", "AES-128-CBC,00112233445566778899AABBCCDDEEFF"}}));
  ASSERT_NE(blocks[0].header("DEK-Info"), nullptr);
  EXPECT_EQ(blocks[0].header("Missing"), nullptr);
  EXPECT_EQ(blocks[0].body, (Bytes{'h', 'i'}));

  // A value that starts on its continuation line gains no leading space, so
  // that it reads the same after encodePem.
  const auto folded =
      decodePemBlocks("-----BEGIN A-----\nDEK-Info:\n  AES-128-CBC,00\n\naGk=\n-----END A-----\n");
  ASSERT_EQ(folded.size(), 1u);
  EXPECT_EQ(folded[0].headers, (std::vector<H>{{"DEK-Info", "AES-128-CBC,00"}}));
  EXPECT_EQ(decodePemBlocks(encodePem(folded[0]))[0].headers, folded[0].headers);

  // Headers must be closed by an empty line.
  EXPECT_TRUE(decodePemBlocks("-----BEGIN A-----\nName: v\naGk=\n-----END A-----\n").empty());
}

TEST(EncodePem, RoundTripsEveryBodyLengthAndHeaders) {
  for (size_t len : {0u, 1u, 2u, 3u, 47u, 48u, 49u, 100u}) {
    PemBlock block{"TEST BLOCK", {}, Bytes(len)};
    for (size_t i = 0; i < len; ++i) block.body[i] = static_cast<unsigned char>(i * 37 + 5);
    if (len % 2 == 1) block.headers = {{"Proc-Type", "4,ENCRYPTED"}, {"DEK-Info", "X,00"}};
    std::string text = encodePem(block);
    for (size_t start = 0, nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
      EXPECT_LE(nl - start, 64u) << "line too long in " << text;
    }
    auto back = decodePemBlocks(text);
    ASSERT_EQ(back.size(), 1u) << text;
    EXPECT_EQ(back[0].type, block.type);
    EXPECT_EQ(back[0].headers, block.headers);
    EXPECT_EQ(back[0].body, block.body) << "length " << len;
  }
  EXPECT_EQ(encodePem({"A", {}, {'h', 'i'}}), "-----BEGIN A-----\naGk=\n-----END A-----\n");
}

TEST(FirstPemBlock, IsTheFirstWellFormedOne) {
  auto b = firstPemBlock(
      "x\n-----BEGIN A-----\n!!\n-----END A-----\n-----BEGIN B-----\n"
      "aGk=\n-----END B-----\n-----BEGIN C-----\n-----END C-----\n");
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->type, "B");
  EXPECT_FALSE(firstPemBlock("no blocks").has_value());
}

TEST(AddCertificatesToStore, CountsOnlyParsableCertificatesWithoutHeaders) {
  const testing::Material& m = testing::Material::get();
  PemBlock withHeaders = decodePemBlocks(m.text("ca.crt")).at(0);
  withHeaders.headers = {{"Comment", "x"}};
  std::string unparsable = encodePem({"CERTIFICATE", {}, {0x30, 0x03, 0x02, 0x01, 0x00}});
  struct Case {
    const char* name;
    std::string pem;
    int count;
  };
  const Case cases[] = {
      {"leaf and CA", m.text("chain.crt"), 2},
      {"only a private key", m.text("rsa.key"), 0},
      {"only an unparsable certificate", unparsable, 0},
      {"a good certificate and a bad block", unparsable + m.text("ec.crt"), 1},
      {"a certificate with headers", encodePem(withHeaders), 0},
      {"empty", "", 0},
  };
  for (const Case& c : cases) {
    X509StorePtr store(X509_STORE_new());
    EXPECT_EQ(addCertificatesToStore(store.get(), c.pem), c.count) << c.name;
  }
}

}  // namespace
}  // namespace qm
