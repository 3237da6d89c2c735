#pragma once
// Keys and certificates made once per test binary by tests/e2e/certs.py (the
// `openssl` command) in a temporary directory that is removed at exit.

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace qm::testing {

inline constexpr const char* kMaterialPassphrase = "quill pass 7";

class Material {
 public:
  static const Material& get() {
    static const Material material;
    return material;
  }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  std::string text(const std::string& name) const {
    std::ifstream in(path(name), std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }
  const std::string& dir() const { return dir_; }

 private:
  Material() {
    std::string templ = (std::filesystem::temp_directory_path() / "qm-material-XXXXXX").string();
    if (mkdtemp(templ.data()) == nullptr) die("cannot create a temporary directory");
    dir_ = templ;
    std::string cmd = "/usr/bin/python3 '" QM_SOURCE_DIR "/tests/e2e/certs.py' '" + dir_ + "'";
    if (std::system(cmd.c_str()) != 0) die("tests/e2e/certs.py failed");
  }
  [[noreturn]] static void die(const char* why) {
    std::fprintf(stderr, "test material: %s\n", why);
    std::abort();
  }
  // Only the process that made the files removes them: a death test's child
  // process runs this destructor too when it exits.
  ~Material() {
    if (getpid() != owner_) return;
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::string dir_;
  pid_t owner_ = getpid();
};

}  // namespace qm::testing
