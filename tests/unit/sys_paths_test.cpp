#include "sys/paths.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

namespace qm {
namespace {

namespace fs = std::filesystem;

// A fresh directory under the system temporary directory, removed afterwards.
struct TempDir {
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "qm-paths-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path); }
  fs::path path;
};

// Sets an environment variable for one test and restores it afterwards.
class EnvGuard {
 public:
  EnvGuard(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~EnvGuard() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Restores the working directory after a test that changes it.
class CwdGuard {
 public:
  CwdGuard() : old_(fs::current_path()) {}
  ~CwdGuard() { fs::current_path(old_); }

 private:
  fs::path old_;
};

void writeFile(const fs::path& p, fs::perms perms) {
  std::ofstream(p) << "#!/bin/sh\n";
  fs::permissions(p, perms);
}

TEST(Paths, CleanJoinDir) {
  struct Case {
    const char* in;
    const char* clean;
    const char* dir;
  };
  const Case cases[] = {
      {"", ".", "."},
      {"a", "a", "."},
      {"/", "/", "/"},
      {"//a//b/", "/a/b", "/a/b"},
      {"a/./b/.", "a/b", "a/b"},
      {"a/b/../c", "a/c", "a"},
      {"/..", "/", "/"},
      {"/../a/..", "/", "/a"},
      {"../../a", "../../a", "../.."},
      {"a/../..", "..", "."},
      {"/etc/quillmere/config.json", "/etc/quillmere/config.json", "/etc/quillmere"},
      {"x/", "x", "x"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(cleanPath(c.in), c.clean) << "clean " << c.in;
    EXPECT_EQ(dirName(c.in), c.dir) << "dir " << c.in;
  }

  struct JoinCase {
    const char* dir;
    const char* name;
    const char* joined;
  };
  const JoinCase joins[] = {
      {"/etc/quillmere", "sub.json", "/etc/quillmere/sub.json"},
      {"/etc/quillmere", "../x", "/etc/x"},
      {"/etc/quillmere", "", "/etc/quillmere"},
      {"/etc/", "/abs", "/etc/abs"},
      {".", " sub.json", " sub.json"},
      {"", "a//b", "a/b"},
      {"a", "../..", ".."},
  };
  for (const JoinCase& j : joins) {
    EXPECT_EQ(joinPath(j.dir, j.name), j.joined) << j.dir << " + " << j.name;
  }
}

TEST(Paths, AbsPathUsesWorkingDirectory) {
  TempDir tmp;
  CwdGuard cwd;
  fs::current_path(tmp.path);
  const std::string here = fs::current_path().string();
  EXPECT_EQ(absPath("x/../y//z").value(), here + "/y/z");
  EXPECT_EQ(absPath("").value(), here);
  EXPECT_EQ(absPath("/a/./b/..").value(), "/a");
}

class LookPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(tmp.path / "bin");
    fs::create_directories(tmp.path / "other");
    writeFile(tmp.path / "bin" / "tool", fs::perms::owner_all);
    writeFile(tmp.path / "bin" / "plain", fs::perms::owner_read | fs::perms::owner_write);
    writeFile(tmp.path / "other" / "plain", fs::perms::owner_all);
    fs::create_directories(tmp.path / "bin" / "dir");
  }
  TempDir tmp;
};

TEST_F(LookPathTest, SearchesPathInOrder) {
  const std::string bin = (tmp.path / "bin").string();
  const std::string other = (tmp.path / "other").string();
  EnvGuard path("PATH", bin + ":" + other);
  EXPECT_EQ(lookPath("tool").value(), bin + "/tool");
  // A file without execute permission and a directory are passed over.
  EXPECT_EQ(lookPath("plain").value(), other + "/plain");
  auto dir = lookPath("dir");
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().sysErrno, ENOENT);
  auto missing = lookPath("nothing-here");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().sysErrno, ENOENT);
  EXPECT_NE(missing.error().text.find("nothing-here"), std::string::npos);
}

TEST_F(LookPathTest, RefusesMatchThroughRelativeEntry) {
  CwdGuard cwd;
  fs::current_path(tmp.path);
  writeFile(tmp.path / "exe", fs::perms::owner_all);
  struct Case {
    const char* pathList;
    const char* name;
  };
  // An empty entry stands for the working directory.
  const Case cases[] = {
      {"bin", "tool"}, {"./bin", "tool"}, {":/nonexistent", "exe"}, {"/nonexistent::", "exe"}};
  for (const Case& c : cases) {
    EnvGuard path("PATH", c.pathList);
    auto r = lookPath(c.name);
    ASSERT_FALSE(r) << c.pathList;
    EXPECT_NE(r.error().sysErrno, ENOENT) << c.pathList;
    EXPECT_NE(r.error().text.find("relative"), std::string::npos) << r.error().text;
  }
}

TEST_F(LookPathTest, NameWithSlashMustBeExecutableFile) {
  const std::string tool = (tmp.path / "bin" / "tool").string();
  EXPECT_EQ(lookPath(tool).value(), tool);
  for (const char* bad : {"bin/plain", "bin/dir", "bin/missing"}) {
    auto r = lookPath((tmp.path / bad).string());
    ASSERT_FALSE(r) << bad;
    EXPECT_NE(r.error().text.find(bad), std::string::npos) << r.error().text;
  }
  EXPECT_EQ(lookPath((tmp.path / "bin/missing").string()).error().sysErrno, ENOENT);
}

TEST(Paths, EmptyPathFindsNothing) {
  EnvGuard path("PATH", "");
  auto r = lookPath("sh");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().sysErrno, ENOENT);
}

}  // namespace
}  // namespace qm
