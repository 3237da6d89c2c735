/*
 * Tests how the program finds its home directory, its own directory and its configuration file,
 * using real files in a temporary directory. Small guard classes change process-wide state
 * (environment, program name, working directory) and put it back when their scope ends, so tests
 * in one process do not disturb each other. The fixture builds the directory tree, and shell
 * scripts placed in its bin directory stand in for system commands once PATH points there. A
 * derived fixture adds a program file and collects warnings for the tests of the complete search.
 */
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

#include "config/discovery.hpp"
#include "sys/program.hpp"

namespace qm {
namespace {

namespace fs = std::filesystem;

// Sets (or, with nullopt, unsets) an environment variable for one test.
class EnvGuard {
 public:
  // Keeps the pointer, not a copy of the name, so the name must outlive the guard; the tests pass
  // string literals.
  EnvGuard(const char* name, const std::optional<std::string>& value) : name_(name) {
    // Copied at once, because setenv and unsetenv may invalidate what getenv returned.
    if (const char* old = std::getenv(name)) old_ = old;
    // An empty string is a value and sets the variable to empty, which differs from unsetting it.
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  // Guards in one scope are destroyed in reverse order, so nested changes of the same variable
  // unwind correctly.
  ~EnvGuard() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  // Without a value when the variable did not exist before; the destructor then removes it.
  std::optional<std::string> old_;
};

// Replaces the process-wide program name for one scope. The old name is read in the initializer
// list, before the body sets the new one.
class ProgramNameGuard {
 public:
  explicit ProgramNameGuard(std::optional<std::string> name) : old_(programName()) {
    setProgramName(std::move(name));
  }
  ~ProgramNameGuard() { setProgramName(old_); }

 private:
  std::optional<std::string> old_;
};

// Returns to the starting directory at the end of the test body, which is before TearDown deletes
// the temporary tree.
class CwdGuard {
 public:
  CwdGuard() : old_(fs::current_path()) {}
  ~CwdGuard() { fs::current_path(old_); }

 private:
  fs::path old_;
};

// Gives each test its own tree with empty home and bin directories below dir, removed again
// afterwards.
class DiscoveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X characters in place, so it needs a writable buffer rather than a
    // literal.
    std::string tmpl = (fs::temp_directory_path() / "qm-disc-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    fs::create_directories(dir / "home");
    fs::create_directories(dir / "bin");
  }
  void TearDown() override { fs::remove_all(dir); }

  std::string path(const std::string& rel) const { return (dir / rel).string(); }
  void write(const std::string& rel, const std::string& text) {
    // The temporary stream is closed at the end of this statement, so the content can be read as
    // soon as write returns.
    std::ofstream(dir / rel, std::ios::binary) << text;
  }
  // The interpreter is given by absolute path, so the script still runs when PATH holds only the
  // test's bin directory.
  void script(const std::string& rel, const std::string& body) {
    write(rel, "#!/bin/sh\n" + body + "\n");
    fs::permissions(dir / rel, fs::perms::owner_all);
  }

  fs::path dir;
};

const char* kGoodConfig = "# users\n{\n  \"user\": \"nobody\",\n  \"tunnels\": []\n}\n";

TEST_F(DiscoveryTest, ReadConfigFile) {
  write("good.json", kGoodConfig);
  fs::create_symlink(dir / "good.json", dir / "link.json");
  Config cfg;
  // Reading through a symbolic link works like reading the file itself.
  ASSERT_TRUE(ReadConfigFile(cfg, path("link.json")));
  EXPECT_EQ(cfg.User, "nobody");
  EXPECT_TRUE(cfg.Tunnels.empty());
  // A list written as [] is empty but not null; the two states are kept apart.
  EXPECT_FALSE(cfg.Tunnels.isNull());

  // The lone colon stands on the third line, which is the number the expected message gives.
  write("bad-line.json", "{\n\"a\" 1\n:\n}");
  write("bad-type.json", "{\"user\": 1}");
  write("pem.json", R"({"tunnels":[{"listen":{"certs":[{"cert":"c","cert_pem":"P"}]}}]})");
  struct Case {
    std::string file;
    std::string error;
  };
  const Case cases[] = {
      {"home", path("home") + " isn't a file"},
      {"missing.json", "stat " + path("missing.json") + ": No such file or directory"},
      {"good.json/x", "stat " + path("good.json/x") + ": Not a directory"},
      {"bad-line.json", "Invalid colon (:) in line 3 of file " + path("bad-line.json")},
      {"bad-type.json", "invalid value at user: found the number 1, expected a string"},
  };
  for (const Case& c : cases) {
    Config out;
    Status st = ReadConfigFile(out, path(c.file));
    ASSERT_FALSE(st) << c.file;
    EXPECT_EQ(st.error().text, c.error);
  }

  Config display;
  ASSERT_TRUE(ReadConfigFile(display, path("pem.json"), Form::Display));
  // The display form drops the PEM text "P" that the file holds.
  EXPECT_EQ(display.Tunnels[0].Listen.Certs[0].CertPem, "");
}

// The value of HOME is taken as it is: a relative path with a space is neither checked nor
// changed.
TEST_F(DiscoveryTest, HomeFromEnvironment) {
  EnvGuard home("HOME", "some where/odd");
  EXPECT_EQ(HomeDir().value(), "some where/odd");
}

TEST_F(DiscoveryTest, HomeFromPasswordEntryWhenUnset) {
  const struct passwd* pw = ::getpwuid(::getuid());
  ASSERT_NE(pw, nullptr);
  // Unset and empty HOME are treated alike.
  for (const std::optional<std::string>& value : {std::optional<std::string>(), {""}}) {
    EnvGuard home("HOME", value);
    EXPECT_EQ(HomeDir().value(), pw->pw_dir);
  }
}

TEST_F(DiscoveryTest, HomeFallbacks) {
  EnvGuard home("HOME", std::nullopt);
  // With only the test's bin directory on PATH, getent and sh are found solely when a case writes
  // them.
  EnvGuard pathVar("PATH", path("bin"));
  const std::string uid = std::to_string(::getuid());
  struct Case {
    const char* name;
    std::string getent;  // script body, or empty for no getent on PATH
    std::string sh;      // script body, or empty for no sh on PATH
    std::string want;    // the home directory, or the error text after "!"
  };
  // The sixth field of the getent line is the home directory, trimmed: "u:x:1:1:g:/h/six" gives
  // /h/six. A getent that exits with an error ends the lookup, while a missing one, or a line with
  // too few fields, goes on to sh.
  const Case cases[] = {
      {"home field, arguments passed",
       "[ \"$1 $2\" = \"passwd " + uid + "\" ] || exit 9\necho ' u:x:1:1:g:/h/u:/bin/sh:x '", "",
       "/h/u"},
      {"empty home field", "echo 'u:x:1:1:::/bin/sh'", "", ""},
      {"six fields", "printf 'u:x:1:1:g:/h/six\\r\\n'", "", "/h/six"},
      {"no entry: exit status", "exit 2", "echo /never", "!exit status 2"},
      {"short entry goes on to sh", "echo 'u:x:1'", "echo ' /from/sh '", "/from/sh"},
      {"blank entry goes on to sh", "echo", "echo /from/sh", "/from/sh"},
      {"no getent", "", "[ \"$1\" = -c ] && [ \"$2\" = 'cd && pwd' ] && echo /via/sh", "/via/sh"},
      {"sh fails", "", "exit 4", "!exit status 4"},
      {"sh blank", "", "printf ' \\n\\t'", "!Blank output when reading home directory."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the scripts of the previous case; removing a file that does not exist is no error.
    fs::remove(dir / "bin" / "getent");
    fs::remove(dir / "bin" / "sh");
    if (!c.getent.empty()) script("bin/getent", c.getent);
    if (!c.sh.empty()) script("bin/sh", c.sh);
    auto r = HomeDir();
    if (c.want.starts_with("!")) {
      ASSERT_FALSE(r) << *r;
      EXPECT_EQ(r.error().text, c.want.substr(1));
    } else {
      ASSERT_TRUE(r) << r.error().text;
      EXPECT_EQ(*r, c.want);
    }
  }
}

TEST_F(DiscoveryTest, ExecDir) {
  script("bin/prog", "exit 0");
  fs::create_directories(dir / "bin" / "dir");
  CwdGuard cwd;
  fs::current_path(dir);
  // Asked again after the change of directory, so symbolic links in the temporary path are already
  // resolved in the expected strings.
  const std::string here = fs::current_path().string();
  // The first entry does not exist and must be passed over.
  EnvGuard pathVar("PATH", "/nonexistent:" + here + "/bin");
  struct Case {
    std::optional<std::string> name;
    std::string want;  // the directory, or empty for an error
  };
  const Case cases[] = {
      {here + "/bin/prog", here + "/bin"},
      {"./bin/../bin/prog", here + "/bin"},
      {"prog", here + "/bin"},
      {"bin/dir", ""},
      {"bin/missing", ""},
      {"", ""},
      {std::nullopt, ""},
  };
  for (const Case& c : cases) {
    ProgramNameGuard name(c.name);
    auto r = ExecDir();
    if (c.want.empty()) {
      EXPECT_FALSE(r) << c.name.value_or("(none)") << " gave " << *r;
    } else {
      ASSERT_TRUE(r) << r.error().text;
      EXPECT_EQ(*r, c.want);
    }
  }
  // bin/prog exists below the working directory, yet a relative PATH entry must not yield a
  // result.
  EnvGuard relative("PATH", "bin");
  ProgramNameGuard name("prog");
  EXPECT_FALSE(ExecDir());
}

class ReadConfigTest : public DiscoveryTest {
 protected:
  void SetUp() override {
    // Must run first, as it creates the directory the script goes into.
    DiscoveryTest::SetUp();
    script("bin/quillmere", "exit 0");
  }
  // A search with HOME at `home` and the program in dir/bin; warnings are
  // collected in `warnings`.
  std::expected<ConfigFile, Failure> search(const std::string& home) {
    // Both guards last until the search has returned, so the result is complete before the old
    // values come back.
    EnvGuard homeVar("HOME", home);
    ProgramNameGuard name(path("bin/quillmere"));
    return tryReadConfig("", collect);
  }
  // The read found `relative` (below dir), whose user is `user`.
  void expectFound(const std::expected<ConfigFile, Failure>& file, const std::string& relative,
                   const std::string& user) {
    // ASSERT in a helper leaves only the helper; the calling test goes on.
    ASSERT_TRUE(file) << renderFailure(file.error(), true);
    EXPECT_EQ(file->path, path(relative));
    EXPECT_EQ(file->config.User, user);
  }

  std::string warnings;
  // Captures this and appends to the member above, so text adds up over several searches in one
  // test.
  const Reporter collect{true, [this](std::string_view text) { warnings += text; }};
};

TEST_F(ReadConfigTest, ConfigOption) {
  write("c.json", kGoodConfig);
  CwdGuard cwd;
  fs::current_path(dir);
  auto file = tryReadConfig("./c.json", collect);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->path, "./c.json");
  EXPECT_EQ(file->config.User, "nobody");

  // A good file in the home directory shows that a failed explicit path does not fall back to the
  // search.
  write("home/quillmere.json", kGoodConfig);
  const std::string abs = fs::current_path().string() + "/missing.json";
  EnvGuard homeVar("HOME", path("home"));
  file = tryReadConfig("missing.json", collect);
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().code, 3);
  // The relative name appears as an absolute path. The second line is indented by nine spaces, the
  // length of "ABORTED: ".
  EXPECT_EQ(renderFailure(file.error(), true),
            "ABORTED: Failed to read configuration file: " + abs + ".\n         Error: stat " +
                abs + ": No such file or directory.\n");
  EXPECT_EQ(warnings, "");
}

TEST_F(ReadConfigTest, SearchOrder) {
  write("home/quillmere.json", "{\"user\": \"home\"}");
  write("bin/quillmere.json", "{\"user\": \"exec\"}");
  expectFound(search(path("home")), "home/quillmere.json", "home");
  // A home directory without the file is passed over silently, and the program's directory comes
  // next.
  expectFound(search(path("nothing-here")), "bin/quillmere.json", "exec");
  EXPECT_EQ(warnings, "");
}

TEST_F(ReadConfigTest, FailedHomeLookupWarnsAndGoesOn) {
  write("bin/quillmere.json", "{\"user\": \"exec\"}");
  // HomeDir fails with this exit status, which the warning then quotes.
  script("bin/getent", "exit 2");
  EnvGuard homeVar("HOME", std::nullopt);
  EnvGuard pathVar("PATH", path("bin"));
  ProgramNameGuard name(path("bin/quillmere"));
  expectFound(tryReadConfig("", collect), "bin/quillmere.json", "exec");
  EXPECT_EQ(warnings, "WARNING: Failed to fetch home path.\n         Error: exit status 2.\n");
}

TEST_F(ReadConfigTest, ExistingCandidateThatFailsEndsTheSearch) {
  // Would be found if the search went on after a failing candidate.
  write("bin/quillmere.json", "{}");
  write("plain", "x");
  fs::create_directories(dir / "dirhome" / "quillmere.json");
  fs::create_directories(dir / "badhome");
  fs::create_directories(dir / "inchome");
  write("badhome/quillmere.json", "{\"user\": 5}");
  write("inchome/quillmere.json", "{\n%missing.json\n}");
  struct Case {
    const char* home;
    const char* error;
  };
  const Case cases[] = {
      {"dirhome", "quillmere.json isn't a file"},
      {"plain", "Not a directory"},  // a file on the way is not a missing file
      {"badhome", "invalid value at user"},
      {"inchome", "missing.json: No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.home);
    const std::string candidate = path(c.home) + "/quillmere.json";
    auto file = search(path(c.home));
    ASSERT_FALSE(file);
    // Code 3 means a file was chosen but could not be read; code 2, in the next test, means none
    // was found.
    EXPECT_EQ(file.error().code, 3);
    const std::string text = renderFailure(file.error(), true);
    EXPECT_TRUE(text.starts_with("ABORTED: Failed to read configuration file: " + candidate +
                                 ".\n         Error: "))
        << text;
    EXPECT_NE(text.find(c.error), std::string::npos) << text;
  }
}

TEST_F(ReadConfigTest, NothingFound) {
  // The search also looks at this system path, so a file there would make the expected failure
  // impossible.
  if (fs::exists("/etc/quillmere/config.json")) {
    GTEST_SKIP() << "/etc/quillmere/config.json exists on this machine";
  }
  auto file = search(path("nothing-here"));
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().code, 2);
  EXPECT_EQ(renderFailure(file.error(), true), "ABORTED: Cannot find configuration file.\n");
}

}  // namespace
}  // namespace qm
