#pragma once
// Shared by the PROXY protocol tests: parse results as one line of text, so a
// table row states what it expects at a glance, and byte strings written in hex.

#include <string>
#include <string_view>

#include "proxy/address_text.hpp"
#include "proxy/parse.hpp"

namespace qm::proxytest {

inline const char* familyName(proxy::Family f) {
  switch (f) {
    case proxy::Family::Inet:
      return "inet";
    case proxy::Family::Inet6:
      return "inet6";
    case proxy::Family::Unix:
      return "unix";
    case proxy::Family::Unspec:
      break;
  }
  return "unspec";
}

inline std::string hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    out += kDigits[b >> 4];
    out += kDigits[b & 0xFU];
  }
  return out;
}

// "need N", "bad", or "v2 proxy inet 127.0.0.1:1 > 127.0.0.2:2 dgram len=28 tlv01=6832".
inline std::string describe(const proxy::ParseResult& r) {
  if (const auto* more = std::get_if<proxy::NeedMore>(&r)) {
    return "need " + std::to_string(more->atLeast);
  }
  if (std::holds_alternative<proxy::Bad>(r)) return "bad";
  const auto& h = std::get<proxy::Header>(r);
  std::string out = h.version == proxy::Version::V1 ? "v1" : "v2";
  out += h.command == proxy::Command::Local ? " local " : " proxy ";
  out += familyName(h.family);
  if (h.family == proxy::Family::Inet || h.family == proxy::Family::Inet6) {
    out += ' ' + proxy::addressText(h.source) + ':' + std::to_string(h.source.port) + " > " +
           proxy::addressText(h.destination) + ':' + std::to_string(h.destination.port);
  }
  if (h.transport == proxy::Transport::Dgram) out += " dgram";
  out += " len=" + std::to_string(h.length);
  for (const auto& tlv : h.tlvs)
    out += " tlv" + hex(std::string(1, char(tlv.type))) + '=' + hex(tlv.value);
  return out;
}

// Bytes from hex digits; spaces are skipped.
inline std::string unhex(std::string_view digits) {
  std::string out;
  int pending = -1;
  for (const char c : digits) {
    if (c == ' ') continue;
    const int v = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
    if (pending < 0) {
      pending = v;
    } else {
      out.push_back(static_cast<char>(pending << 4 | v));
      pending = -1;
    }
  }
  return out;
}

inline const std::string kSignature = unhex("0d0a0d0a000d0a515549540a");

}  // namespace qm::proxytest
