#pragma once
// Trimming a text's ends. The sets of characters are the ones the inputs
// call for, each named for what it holds. Inline: the parsers that call
// these trim every line.

#include <string_view>

namespace qm {

// ASCII white space: what C's isspace accepts in the "C" locale.
inline constexpr std::string_view kAsciiSpace = " \t\n\v\f\r";

inline bool isAsciiSpace(char c) {
  return kAsciiSpace.find(c) != std::string_view::npos;
}

// `s` without the characters of `chars` at its start and its end.
inline std::string_view trimOf(std::string_view s, std::string_view chars) {
  const size_t first = s.find_first_not_of(chars);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(chars) - first + 1);
}

// `s` without the characters of `chars` at its end.
inline std::string_view trimRightOf(std::string_view s, std::string_view chars) {
  const size_t end = s.find_last_not_of(chars);
  return end == std::string_view::npos ? std::string_view{} : s.substr(0, end + 1);
}

// ASCII white space at both ends.
inline std::string_view trimAsciiSpace(std::string_view s) {
  return trimOf(s, kAsciiSpace);
}

// Spaces (U+0020) at both ends, and nothing else.
inline std::string_view trimSpaces(std::string_view s) {
  return trimOf(s, " ");
}

// Length of the white space character, in the Unicode sense and encoded in
// UTF-8, that `s` starts with, or 0.
inline size_t leadingUnicodeSpace(std::string_view s) {
  static constexpr std::string_view kWide[] = {"\u0085", "\u00A0", "\u1680", "\u2000", "\u2001",
                                               "\u2002", "\u2003", "\u2004", "\u2005", "\u2006",
                                               "\u2007", "\u2008", "\u2009", "\u200A", "\u2028",
                                               "\u2029", "\u202F", "\u205F", "\u3000"};
  if (s.empty()) return 0;
  if (isAsciiSpace(s.front())) return 1;
  for (std::string_view w : kWide) {
    if (s.starts_with(w)) return w.size();
  }
  return 0;
}

// The same for the white space character that `s` ends with.
inline size_t trailingUnicodeSpace(std::string_view s) {
  for (size_t len = 1; len <= 3 && len <= s.size(); ++len) {
    if (leadingUnicodeSpace(s.substr(s.size() - len)) == len) return len;
  }
  return 0;
}

// White space in the Unicode sense, encoded in UTF-8, at both ends.
inline std::string_view trimUnicodeSpace(std::string_view s) {
  while (size_t n = leadingUnicodeSpace(s)) s.remove_prefix(n);
  while (size_t n = trailingUnicodeSpace(s)) s.remove_suffix(n);
  return s;
}

}  // namespace qm
