// Configuration preprocessor with its includes: the input is cut at NUL
// bytes into the texts of main.json, a.json, b.json and sub/c.json, which are
// written to a private directory before each run, so include lines reach real
// files (and cycles, directories and missing files). The directory's name
// holds "%d%s", as a path may, to catch paths that end up inside a format.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "config/preprocess.hpp"
#include "fuzz_support.hpp"

namespace {

namespace fs = std::filesystem;

const fs::path& fuzzDir() {
  static const fs::path dir = [] {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/qm-fuzz-%d%s-XXXXXX";
    QM_FUZZ_CHECK(mkdtemp(pattern.data()) != nullptr);
    fs::create_directory(fs::path(pattern) / "sub");
    return fs::path(pattern);
  }();
  return dir;
}

// Removes the directory when the fuzzing process ends normally.
struct DirCleanup {
  ~DirCleanup() {
    std::error_code ec;
    fs::remove_all(fuzzDir(), ec);
  }
} cleanup;

void writeFile(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const char* const kNames[] = {"main.json", "a.json", "b.json", "sub/c.json"};
  const auto parts = qm::fuzz::splitInput(qm::fuzz::asText(data, size), '\0', 4);
  for (size_t i = 1; i < std::size(kNames); ++i) {
    writeFile(fuzzDir() / kNames[i], i < parts.size() ? parts[i] : std::string());
  }
  const std::string mainPath = (fuzzDir() / kNames[0]).string();
  writeFile(mainPath, parts[0]);

  const auto json = qm::PreprocessJson(parts[0], mainPath);
  if (json) {
    // Lines are joined without separators, also across includes.
    QM_FUZZ_CHECK(json->find('\n') == std::string::npos);
  } else {
    QM_FUZZ_CHECK(!json.error().text.empty());
    // A path must never be read as a message format: wherever the error
    // names a file of the directory, the directory's name is intact. An
    // error may quote the input, so the mark counts only when no input
    // holds it.
    const std::string& text = json.error().text;
    const bool inputHoldsMark =
        std::string_view(reinterpret_cast<const char*>(data), size).find("qm-fuzz-") !=
        std::string_view::npos;
    QM_FUZZ_CHECK(inputHoldsMark || text.find("qm-fuzz-") == std::string::npos ||
                  text.find(fuzzDir().string()) != std::string::npos);
  }
  return 0;
}
