/*
 * Converts between bytes and Base64 text, one quantum of 24 bits at a time: four characters of 6
 * bits on one side, up to three bytes on the other.
 */
#include "tls/base64.hpp"

#include <algorithm>
#include <cstdint>

namespace qm {
namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int base64Value(char c) {
  size_t i = kAlphabet.find(c);
  return i == std::string_view::npos ? -1 : static_cast<int>(i);
}

}  // namespace

// Empty input succeeds and appends nothing. On false, `out` may already hold the bytes of earlier
// quantums.
bool decodeBase64(std::string_view in, std::vector<unsigned char>& out) {
  if (in.size() % 4 != 0) return false;
  out.reserve(in.size() / 4 * 3);
  for (size_t i = 0; i < in.size(); i += 4) {
    bool last = i + 4 == in.size();
    int pad = 0;
    uint32_t quantum = 0;
    for (size_t j = 0; j < 4; ++j) {
      char c = in[i + j];
      int v = base64Value(c);
      // Padding may fill the last place, or the last two together: "TQ==" passes, "TQ=A" does not.
      if (c == '=' && last && j >= 2 && (j == 3 || in[i + 3] == '=')) {
        ++pad;
        v = 0;
      } else if (v < 0 || pad > 0) {
        return false;
      }
      quantum = (quantum << 6) | static_cast<uint32_t>(v);
    }
    // "TWE=" gives the quantum 0x4D6100 with one pad, so only 0x4D and 0x61 are appended.
    out.push_back(static_cast<unsigned char>(quantum >> 16));
    if (pad < 2) out.push_back(static_cast<unsigned char>(quantum >> 8));
    if (pad < 1) out.push_back(static_cast<unsigned char>(quantum));
  }
  return true;
}

std::string encodeBase64(const std::vector<unsigned char>& in) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  for (size_t i = 0; i < in.size(); i += 3) {
    size_t n = std::min<size_t>(3, in.size() - i);
    uint32_t quantum = static_cast<uint32_t>(in[i]) << 16;
    if (n > 1) quantum |= static_cast<uint32_t>(in[i + 1]) << 8;
    if (n > 2) quantum |= in[i + 2];
    for (size_t j = 0; j < 4; ++j) {
      // n bytes fill n + 1 characters: the single byte 0x4D becomes "TQ==".
      out.push_back(j <= n ? kAlphabet[(quantum >> (18 - 6 * j)) & 0x3f] : '=');
    }
  }
  return out;
}

}  // namespace qm
