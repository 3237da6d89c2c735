/*
 * Exercises creating and removing temporary files on the real file system. The fixture makes a
 * private directory, and each test points TMPDIR at it or at a path below it before calling the
 * code. TearDown puts the variable back and deletes the whole tree.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "launch/tempfile.hpp"

namespace qm {
namespace {

namespace fs = std::filesystem;

// Points TMPDIR at a fresh directory for one test.
class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qm-launch-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    const char* old = std::getenv("TMPDIR");
    // The environment belongs to the whole process. An empty saved_ records that TMPDIR was unset,
    // so TearDown unsets it again instead of leaving an empty value.
    if (old != nullptr) saved_ = old;
  }
  void TearDown() override {
    if (saved_) {
      setenv("TMPDIR", saved_->c_str(), 1);
    } else {
      unsetenv("TMPDIR");
    }
    fs::remove_all(dir_);
  }
  std::string dir_;
  std::optional<std::string> saved_;
};

TEST_F(TempDirTest, CreatesPrivateFileNamedFromPrefixWithAndWithoutTrailingSlash) {
  for (const std::string& tmpdir : {dir_, dir_ + "/"}) {
    setenv("TMPDIR", tmpdir.c_str(), 1);
    TempFile t = CreateTempByData("{\"a\": 1}", 0600, getuid(), getgid(), "quillmere-");
    ASSERT_FALSE(t.error) << t.error->text;
    const std::string name = fs::path(t.path).filename();
    EXPECT_EQ(fs::path(t.path).parent_path(), fs::path(dir_));
    ASSERT_TRUE(name.starts_with("quillmere-"));
    // The prefix has 10 characters; the rest must be a decimal number that fits in 32 bits.
    const std::string digits = name.substr(10);
    EXPECT_FALSE(digits.empty());
    EXPECT_EQ(digits.find_first_not_of("0123456789"), std::string::npos);
    EXPECT_LE(std::stoull(digits), 0xffffffffULL);

    struct stat st {};
    ASSERT_EQ(stat(t.path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::ifstream in(t.path);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "{\"a\": 1}");

    EXPECT_TRUE(removeIfTemporary(t.path));
    EXPECT_FALSE(fs::exists(t.path));
  }
}

TEST_F(TempDirTest, CreationFailureReturnsNoPath) {
  setenv("TMPDIR", (dir_ + "/missing").c_str(), 1);
  TempFile t = CreateTempByData("x", 0600, getuid(), getgid(), "quillmere-");
  ASSERT_TRUE(t.error);
  EXPECT_TRUE(t.path.empty());
}

TEST_F(TempDirTest, DeletesOnlyInsideTheTemporaryDirectory) {
  setenv("TMPDIR", (dir_ + "/t//").c_str(), 1);
  fs::create_directories(dir_ + "/t");
  const std::string inside = dir_ + "/t/quillmere-1";
  const std::string outside = dir_ + "/kept.json";
  // Begins with the temporary directory's own text but resolves to kept.json outside it, so
  // comparing prefixes alone would delete the wrong file.
  const std::string sneaky = dir_ + "/t/../kept.json";
  std::ofstream(inside) << "x";
  std::ofstream(outside) << "x";

  // Leaving a file outside the directory alone counts as success, not as an error.
  EXPECT_TRUE(removeIfTemporary(outside));
  EXPECT_TRUE(removeIfTemporary(sneaky));
  EXPECT_TRUE(fs::exists(outside));

  EXPECT_TRUE(removeIfTemporary(inside));
  EXPECT_FALSE(fs::exists(inside));

  // The file is already gone, so a second removal fails and names the path.
  Status again = removeIfTemporary(inside);
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().text.find(inside), std::string::npos);
}

}  // namespace
}  // namespace qm
