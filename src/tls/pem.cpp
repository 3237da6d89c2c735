#include "tls/pem.hpp"

#include <openssl/err.h>

#include <algorithm>
#include <cstdint>

#include "sys/trim.hpp"
#include "tls/base64.hpp"
#include "tls/openssl_ptr.hpp"

namespace qm {
namespace {

constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kEnd = "-----END ";
constexpr std::string_view kDashes = "-----";

// Reads lines one at a time; a line ends at "\n", which is not part of it
// (so white space within a line is never a line feed).
class LineReader {
 public:
  LineReader(std::string_view text, size_t pos) : text_(text), pos_(pos) {}
  bool next(std::string_view& line) {
    if (pos_ >= text_.size()) return false;
    size_t nl = text_.find('\n', pos_);
    size_t stop = nl == std::string_view::npos ? text_.size() : nl;
    line = text_.substr(pos_, stop - pos_);
    pos_ = stop == text_.size() ? stop : stop + 1;
    return true;
  }
  size_t pos() const { return pos_; }
  void seek(size_t pos) { pos_ = pos; }

 private:
  std::string_view text_;
  size_t pos_;
};

// The label of a "-----BEGIN label-----" (or END) line, if the line is one.
bool boundaryLabel(std::string_view line, std::string_view prefix, std::string_view& label) {
  line = trimAsciiSpace(line);
  if (!line.starts_with(prefix) || !line.ends_with(kDashes)) return false;
  if (line.size() < prefix.size() + kDashes.size()) return false;
  label = line.substr(prefix.size(), line.size() - prefix.size() - kDashes.size());
  return true;
}

// Headers run from the line after BEGIN to the first empty line. A line that
// starts with white space continues the header before it.
bool readHeaders(LineReader& lines, PemBlock& block) {
  std::string_view line;
  while (lines.next(line)) {
    if (trimAsciiSpace(line).empty()) return true;
    if (isAsciiSpace(line.front()) && !block.headers.empty()) {
      // Joined by one space; a value that was empty so far gains none.
      std::string& value = block.headers.back().second;
      if (!value.empty()) value += ' ';
      value += trimAsciiSpace(line);
      continue;
    }
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return false;
    block.headers.emplace_back(trimAsciiSpace(line.substr(0, colon)),
                               trimAsciiSpace(line.substr(colon + 1)));
  }
  return false;
}

// Parses the block whose BEGIN line was just read; on success the reader
// stands after its END line.
bool readBlock(LineReader& lines, std::string_view type, PemBlock& block) {
  block.type = std::string(type);
  size_t start = lines.pos();
  std::string_view line;
  if (!lines.next(line)) return false;
  lines.seek(start);
  // Base64 has no colon, so a colon in the first line means a header section.
  if (line.find(':') != std::string_view::npos && !readHeaders(lines, block)) return false;
  std::string base64;
  while (lines.next(line)) {
    std::string_view label;
    if (boundaryLabel(line, kEnd, label)) return label == type && decodeBase64(base64, block.body);
    for (char c : line) {
      if (!isAsciiSpace(c)) base64.push_back(c);
    }
  }
  return false;
}

// The next well-formed block whose BEGIN line starts at or after `pos`; `pos`
// moves past its END line. Malformed blocks are skipped.
bool nextPemBlock(std::string_view text, size_t& pos, PemBlock& block) {
  LineReader lines(text, pos);
  std::string_view line;
  while (lines.next(line)) {
    std::string_view type;
    if (!boundaryLabel(line, kBegin, type)) continue;
    size_t afterBegin = lines.pos();
    block = PemBlock{};
    if (readBlock(lines, type, block)) {
      pos = lines.pos();
      return true;
    }
    lines.seek(afterBegin);
  }
  pos = text.size();
  return false;
}

}  // namespace

const std::string* PemBlock::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (key == name) return &value;
  }
  return nullptr;
}

std::optional<PemBlock> firstPemBlock(std::string_view text) {
  size_t pos = 0;
  PemBlock block;
  if (!nextPemBlock(text, pos, block)) return std::nullopt;
  return block;
}

std::vector<PemBlock> decodePemBlocks(std::string_view text) {
  std::vector<PemBlock> blocks;
  size_t pos = 0;
  PemBlock block;
  while (nextPemBlock(text, pos, block)) blocks.push_back(std::move(block));
  return blocks;
}

std::string encodePem(const PemBlock& block) {
  std::string out = std::string(kBegin) + block.type + std::string(kDashes) + "\n";
  for (const auto& [key, value] : block.headers) {
    out.append(key).append(": ").append(value).append("\n");
  }
  if (!block.headers.empty()) out += "\n";
  std::string base64 = encodeBase64(block.body);
  for (size_t i = 0; i < base64.size(); i += 64) out += base64.substr(i, 64) + "\n";
  out += std::string(kEnd) + block.type + std::string(kDashes) + "\n";
  return out;
}

int addCertificatesToStore(X509_STORE* store, std::string_view pem) {
  int added = 0;
  for (const PemBlock& block : decodePemBlocks(pem)) {
    if (block.type != "CERTIFICATE" || !block.headers.empty()) continue;
    const unsigned char* p = block.body.data();
    X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(block.body.size())));
    bool whole = p == block.body.data() + block.body.size();
    if (cert && whole && X509_STORE_add_cert(store, cert.get()) == 1) ++added;
  }
  ERR_clear_error();
  return added;
}

}  // namespace qm
