// Session-ticket key file parser: the input is the file's text. It is read
// alongside a plain model of the format (one base64 key of 80 bytes per line,
// LF or CRLF, the last line end optional, the last three keys kept): both
// must agree on success, on the keys kept and the one that encrypts, and on
// the line a failure names.

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "tls/base64.hpp"
#include "tls/ticket_keys.hpp"

namespace {

using Bytes = std::vector<unsigned char>;

struct Expected {
  std::vector<Bytes> kept;        // the last three keys, when the file is good
  std::optional<size_t> badLine;  // else the first line that is no key
};

Expected model(std::string_view text) {
  Expected out;
  if (text.ends_with('\n')) text.remove_suffix(1);
  if (text.empty()) return out;
  const auto lines = qm::fuzz::splitInput(text, '\n', text.size() + 1);
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    if (line.ends_with('\r')) line.remove_suffix(1);
    Bytes key;
    if (!qm::decodeBase64(line, key) || key.size() != qm::kTicketKeyFileBytes) {
      out.badLine = i + 1;
      out.kept.clear();
      return out;
    }
    out.kept.push_back(std::move(key));
  }
  if (out.kept.size() > 3) out.kept.erase(out.kept.begin(), out.kept.end() - 3);
  return out;
}

Bytes bytesOf(const qm::TicketKey& key) {
  Bytes b(key.name.begin(), key.name.end());
  b.insert(b.end(), key.aesKey.begin(), key.aesKey.end());
  b.insert(b.end(), key.hmacKey.begin(), key.hmacKey.end());
  return b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = qm::fuzz::asText(data, size);
  const std::string path = "/etc/quillmere/tickets";
  const auto keys = qm::parseTicketKeys(text, path);
  const Expected want = model(text);

  if (!keys) {
    QM_FUZZ_CHECK(want.kept.empty());
    const std::string& why = keys.error().text;
    if (!want.badLine) {
      QM_FUZZ_CHECK(why == "No ticket keys in file " + path);
    } else {
      const std::string head =
          "Invalid ticket key in line " + std::to_string(*want.badLine) + " of file " + path + ": ";
      QM_FUZZ_CHECK(why.starts_with(head));
      // The message names the line, never its bytes: a key never reaches a log.
      QM_FUZZ_CHECK(why.size() - head.size() <= 48);
    }
    return 0;
  }
  QM_FUZZ_CHECK(!want.kept.empty() && keys->keys.size() == want.kept.size());
  for (size_t i = 0; i < want.kept.size(); ++i)
    QM_FUZZ_CHECK(bytesOf(keys->keys[i]) == want.kept[i]);
  const size_t n = keys->keys.size();
  QM_FUZZ_CHECK(keys->encrypting == (n >= 2 ? n - 2 : 0));
  return 0;
}
