/*
 * Checks the three keyword fields of a tunnel against fixed word lists. findUnknownKeyword takes
 * them in order and stops at the first bad value, for which check builds the message. Words are
 * compared exactly, so values must be trimmed and lower case beforehand.
 */
#include "config/keywords.hpp"

#include <algorithm>
#include <initializer_list>
#include <string>
#include <string_view>

#include "config/json_write.hpp"

namespace qm {
namespace {

struct KeywordField {
  std::string_view key;
  // Refers to an array and does not own it: copying a KeywordField does not copy the words.
  std::initializer_list<std::string_view> words;
  std::string_view emptyMeans;
};

const KeywordField kClientAuth = {
    "client-auth", {"request", "any", "optional", "required"}, "no client certificate"};
const KeywordField kClientVerify = {"client-verify", {"cert"}, "no pinning"};
const KeywordField kServerVerify = {"server-verify", {"skip", "cert"}, "ordinary verification"};

std::string quoted(std::string_view text) {
  std::string out;
  appendJsonString(out, text);
  return out;
}

// "client-auth "require" is unknown: use "request", ... or "required" (empty: ...)"
std::optional<Error> check(const KeywordField& field, const std::string& value) {
  if (value.empty() || std::ranges::find(field.words, value) != field.words.end()) {
    return std::nullopt;
  }
  std::string words;
  size_t left = field.words.size();
  for (std::string_view word : field.words) {
    words += quoted(word);
    // With four words `left` runs 3, 2, 1, 0, which puts a comma after the first two, " or " after
    // the third and nothing after the last.
    --left;
    if (left > 1) words += ", ";
    if (left == 1) words += " or ";
  }
  return Error{std::string(field.key) + " " + quoted(value) + " is unknown: use " + words +
               " (empty: " + std::string(field.emptyMeans) + ")"};
}

}  // namespace

std::optional<UnknownKeyword> findUnknownKeyword(const Tunnel& tunnel) {
  for (const auto& [field, value] : {std::pair{&kClientAuth, &tunnel.Listen.ClientAuth},
                                     std::pair{&kClientVerify, &tunnel.Listen.ClientVerify}}) {
    if (auto err = check(*field, *value)) return UnknownKeyword{true, std::move(*err)};
  }
  // Checked even when the connect side does not use TLS.
  if (auto err = check(kServerVerify, tunnel.Connect.ServerVerify)) {
    return UnknownKeyword{false, std::move(*err)};
  }
  return std::nullopt;
}

}  // namespace qm
