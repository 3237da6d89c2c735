// Shared session-ticket keys: the file format, and resumption between server
// contexts that read the same file (as separate instances do).

#include <gtest/gtest.h>

#include "tls_ticket_keys_support.hpp"

namespace qm {
namespace {

using tlstest::handshake;
using tlstest::keyFile;
using tlstest::keyNameOf;
using tlstest::plainClient;
using tlstest::randomKeyLines;
using tlstest::serverWithKeys;
using tlstest::SessionPtr;
using tlstest::ticketKeyName;

std::string nameOf(const TicketKey& key) {
  return std::string(key.name.begin(), key.name.end());
}

TEST(TicketKeys, KeepsTheLastThreeAndTheMiddleOneEncrypts) {
  const auto lines = randomKeyLines(5);
  for (const std::string& text :
       {keyFile(lines), keyFile(lines).substr(0, keyFile(lines).size() - 1),
        lines[0] + "\r\n" + lines[1] + "\r\n" + lines[2] + "\r\n" + lines[3] + "\r\n" + lines[4] +
            "\r\n"}) {
    const auto keys = parseTicketKeys(text, "/etc/keys");
    ASSERT_TRUE(keys.has_value()) << keys.error().text;
    ASSERT_EQ(keys->keys.size(), 3U);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(nameOf(keys->keys[i]), keyNameOf(lines[i + 2]));
    EXPECT_EQ(keys->encrypting, 1U);
  }
  // Fewer keys: the second to last encrypts when there is one, else the only key.
  EXPECT_EQ(parseTicketKeys(keyFile({lines[0], lines[1]}), "k")->encrypting, 0U);
  EXPECT_EQ(parseTicketKeys(keyFile({lines[0]}), "k")->encrypting, 0U);
}

TEST(TicketKeys, BadFilesNameTheFileAndTheLine) {
  const auto l = randomKeyLines(3);
  const std::string short48 = encodeBase64(std::vector<unsigned char>(48, 7));
  struct Case {
    std::string text;
    const char* want;
  };
  const std::vector<Case> cases = {
      {"", "No ticket keys in file /etc/k"},
      {"\n", "No ticket keys in file /etc/k"},
      {"# keys\n" + keyFile(l), "Invalid ticket key in line 1 of file /etc/k: not base64"},
      {l[0] + "\n\n" + l[1] + "\n", "Invalid ticket key in line 2 of file /etc/k: 0 bytes"},
      {keyFile(l) + "\n", "Invalid ticket key in line 4 of file /etc/k: 0 bytes"},
      {l[0] + "\n " + l[1] + "\n", "Invalid ticket key in line 2 of file /etc/k: not base64"},
      {l[0] + " \n", "Invalid ticket key in line 1 of file /etc/k: not base64"},
      {keyFile(l) + short48 + "\n",
       "Invalid ticket key in line 4 of file /etc/k: 48 bytes where 80 are expected"},
      {l[0].substr(0, 60) + "\n" + l[0].substr(60) + "\n", "in line 1 of file /etc/k"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto keys = parseTicketKeys(c.text, "/etc/k");
    ASSERT_FALSE(keys.has_value());
    EXPECT_NE(keys.error().text.find(c.want), std::string::npos) << keys.error().text;
  }
}

// A session from one instance resumes on another with the same file, under
// TLS 1.2 and 1.3; not when the other has keys of its own.
TEST(TicketKeys, SessionsResumeAcrossContextsSharingTheFile) {
  const std::string file = keyFile(randomKeyLines(3));
  const std::string otherFile = keyFile(randomKeyLines(3));
  for (const int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
    SCOPED_TRACE(version);
    const auto first = serverWithKeys(file);
    const auto second = serverWithKeys(file);
    const auto stranger = serverWithKeys(otherFile);
    const auto client = plainClient(version);

    auto h = handshake(first.get(), client.get());
    ASSERT_TRUE(h.ok());
    const SessionPtr session(SSL_get1_session(h.client.get()));
    ASSERT_TRUE(SSL_SESSION_is_resumable(session.get()));

    const auto useSession = [&](SSL* ssl) { SSL_set_session(ssl, session.get()); };
    auto again = handshake(second.get(), client.get(), useSession);
    ASSERT_TRUE(again.ok());
    EXPECT_TRUE(SSL_session_reused(again.client.get()));

    auto refused = handshake(stranger.get(), client.get(), useSession);
    ASSERT_TRUE(refused.ok());
    EXPECT_FALSE(SSL_session_reused(refused.client.get()));
  }
}

// Rotation: a ticket made under the key that encrypted before still resumes
// once another key is appended, and comes back renewed under the new middle
// key; once that key has left the last three it no longer resumes.
TEST(TicketKeys, RotationRenewsTicketsOfDecryptOnlyKeys) {
  const auto lines = randomKeyLines(5);
  const auto before = serverWithKeys(keyFile({lines[0], lines[1], lines[2]}));
  const auto after = serverWithKeys(keyFile({lines[0], lines[1], lines[2], lines[3]}));
  const auto later = serverWithKeys(keyFile(lines));
  const auto client = plainClient(TLS1_2_VERSION);

  auto h = handshake(before.get(), client.get());
  ASSERT_TRUE(h.ok());
  const SessionPtr session(SSL_get1_session(h.client.get()));
  EXPECT_EQ(ticketKeyName(session.get()), keyNameOf(lines[1]));

  const auto useSession = [&](SSL* ssl) { SSL_set_session(ssl, session.get()); };
  auto rotated = handshake(after.get(), client.get(), useSession);
  ASSERT_TRUE(rotated.ok());
  EXPECT_TRUE(SSL_session_reused(rotated.client.get()));
  const SessionPtr renewed(SSL_get1_session(rotated.client.get()));
  EXPECT_EQ(ticketKeyName(renewed.get()), keyNameOf(lines[2]));

  auto expired = handshake(later.get(), client.get(), useSession);
  ASSERT_TRUE(expired.ok());
  EXPECT_FALSE(SSL_session_reused(expired.client.get()));
}

}  // namespace
}  // namespace qm
