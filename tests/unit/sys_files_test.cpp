#include "sys/files.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <thread>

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

// A pipe has no size to go by: the text must still arrive whole, across
// several buffer growths, and a failed read must name the path.
TEST(Files, ReadsDescriptorWithoutSize) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::string content(300000, 'p');
  content[100000] = 'q';
  std::thread writer([&] {
    size_t sent = 0;
    while (sent < content.size()) {
      ssize_t n = ::write(fds[1], content.data() + sent, content.size() - sent);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    ::close(fds[1]);
  });
  auto r = readDescriptor(fds[0], "pipe");
  writer.join();
  ::close(fds[0]);
  EXPECT_EQ(r.value(), content);

  TempDir tmp;
  int dir = ::open(tmp.path.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(dir, 0);
  auto bad = readDescriptor(dir, "d");
  ::close(dir);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text, "read d: Is a directory");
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
