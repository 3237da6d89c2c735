#include "sys/files.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

namespace qm {
namespace {

namespace fs = std::filesystem;

struct TempDir {
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "qm-files-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path); }
  fs::path path;
};

TEST(Files, ReadsWholeFileWithNulBytesAndLinks) {
  TempDir tmp;
  std::string content(200000, 'x');
  content[7] = '\0';
  std::ofstream(tmp.path / "f", std::ios::binary) << content;
  fs::create_symlink(tmp.path / "f", tmp.path / "link");
  EXPECT_EQ(readFile((tmp.path / "f").string()).value(), content);
  EXPECT_EQ(readFileNotDirectory((tmp.path / "link").string()).value(), content);
  EXPECT_FALSE(isDirectory((tmp.path / "link").string()));
}

TEST(Files, ErrorsNameThePath) {
  TempDir tmp;
  const std::string missing = (tmp.path / "missing").string();
  auto r = readFile(missing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "open " + missing + ": No such file or directory");
  EXPECT_EQ(r.error().sysErrno, ENOENT);

  auto st = readFileNotDirectory(missing);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text, "stat " + missing + ": No such file or directory");
  EXPECT_EQ(st.error().sysErrno, ENOENT);

  // A file in place of a directory on the way is a different condition.
  std::ofstream(tmp.path / "plain") << "x";
  auto notDir = readFileNotDirectory((tmp.path / "plain" / "x").string());
  ASSERT_FALSE(notDir);
  EXPECT_EQ(notDir.error().sysErrno, ENOTDIR);
}

TEST(Files, DirectoryIsNotAFile) {
  TempDir tmp;
  fs::create_directory(tmp.path / "d");
  fs::create_symlink(tmp.path / "d", tmp.path / "dlink");
  for (const char* name : {"d", "dlink"}) {
    const std::string p = (tmp.path / name).string();
    EXPECT_TRUE(isDirectory(p));
    auto r = readFileNotDirectory(p);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, p + " isn't a file");
  }
}

}  // namespace
}  // namespace qm
