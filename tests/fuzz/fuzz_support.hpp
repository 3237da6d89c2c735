#pragma once
// Helpers shared by the fuzz targets: splitting one fuzz input into several
// parts, and invariant checks that stop the run with a readable reason.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace qm::fuzz {

inline std::string_view asText(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// The input cut at every `sep` byte; `maxParts` bounds the count, the last
// part then keeps the rest of the input, separators included.
inline std::vector<std::string> splitInput(std::string_view input, char sep, size_t maxParts) {
  std::vector<std::string> parts;
  while (parts.size() + 1 < maxParts) {
    const size_t at = input.find(sep);
    if (at == std::string_view::npos) break;
    parts.emplace_back(input.substr(0, at));
    input.remove_prefix(at + 1);
  }
  parts.emplace_back(input);
  return parts;
}

// A failed invariant is a finding like a crash: libFuzzer saves the input.
[[noreturn]] inline void invariantFailed(const char* what, const char* file, int line) {
  std::fprintf(stderr, "invariant failed at %s:%d: %s\n", file, line, what);
  std::abort();
}

}  // namespace qm::fuzz

#define QM_FUZZ_CHECK(cond) \
  ((cond) ? (void)0 : ::qm::fuzz::invariantFailed(#cond, __FILE__, __LINE__))
