/*
 * Checks how JSON text with comment, include and continuation lines is flattened into one string
 * without line ends, and which error comes back when a line can't follow what stands before it.
 * One table feeds whole texts to PreprocessJson; another calls checkJsonError directly with the
 * output so far and the next line. The fixture's tests write real files below a temporary
 * directory, because an include is resolved against the directory of the file that names it. They
 * cover name resolution, the file and line named in errors, cycles and nesting depth.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "config/preprocess.hpp"

namespace qm {
namespace {

namespace fs = std::filesystem;

// Has to stay above kTextCases, whose initialisers append it to the expected errors: objects in
// one file are constructed in the order of their definitions.
const std::string kPath = "/etc/quillmere/config.json";

struct TextCase {
  const char* name;
  std::string text;
  std::string want;   // the JSON text, when no error is expected
  std::string error;  // the exact error text, or empty
};

// A line ending in a space and a backslash goes on in the next line, which is cut at a column: the
// one after the third quote mark, or after the first if there are fewer than three. In the first
// "name" case the third quote is at column 12, counted from 0, so the next line loses its 13
// blanks and beta joins alpha directly. The mark takes one space with it, so two spaces leave one.
// A middle piece is checked for misplaced characters; the last is appended unchecked.
const TextCase kTextCases[] = {
    {"ordinary lines keep indentation, lose trailing space",
     "{\n  \"a\": 1,  \t\n    \"b\": 2\n}\n", "{  \"a\": 1,    \"b\": 2}", ""},
    {"CR LF line ends", "{\r\n  \"a\": 1\r\n}\r\n", "{  \"a\": 1}", ""},
    {"empty text", "", "", ""},
    {"comment lines dropped, indented too",
     "# top\n{\n  // inner\n\t#x\n  \"a\": \"x # y // z\" # kept\n",
     "{  \"a\": \"x # y // z\" # kept", ""},
    {"continuation column after the value's quote",
     "{\n    \"name\": \"alpha \\\n             beta\",\n    \"x\": 1\n}",
     "{    \"name\": \"alphabeta\",    \"x\": 1}", ""},
    {"two spaces before the mark keep one", "{\n    \"name\": \"alpha  \\\n             beta\"\n}",
     "{    \"name\": \"alpha beta\"}", ""},
    {"string over three lines", "{\n  \"k\": \"one \\\n        two \\\n        three\"\n}",
     "{  \"k\": \"onetwothree\"}", ""},
    {"middle piece is checked", "{\n  \"k\": \"alpha \\\n        ,beta \\\n        gamma\"\n}", "",
     "Invalid comma (,) in line 3 of file " + kPath},
    {"last piece is not checked", "{\n  \"k\": \"alpha \\\n        ,x\"\n}",
     "{  \"k\": \"alpha,x\"}", ""},
    {"comment and include lines inside a continuation are content",
     "{\n  \"k\": \"a \\\n        #b \\\n        %c\"\n}", "{  \"k\": \"a#b%c\"}", ""},
    {"fewer than three quotes: column after the first", "[\n  \"alpha \\\n   beta\"\n]",
     "[  \"alphabeta\"]", ""},
    {"no quote: column past the end", "[\n  12 \\\n     3\n]", "[  123]", ""},
    {"line shorter than the column adds nothing", "[\n  \"abc\": \"x \\\n  y", "[  \"abc\": \"x",
     ""},
    {"file ending in a marked line", "[\n  \"abc \\\n", "[  \"abc", ""},
    {"colon as first content", ":x\n", "", "Invalid colon (:) in line 1 of file " + kPath},
    {"closing brace after opening brace", "{\n}", "{}", ""},
    {"comma after upper-case literal", "[\n  TRUE\n  ,1\n]", "[  TRUE  ,1]", ""},
    {"null member before closing brace and comma", "{\n\"tunnels\": null\n,\"user\": null\n}",
     "{\"tunnels\": null,\"user\": null}", ""},
    {"misplaced quote reports its line", "{\n\n  \"a\": 1\n  \"b\": 2\n}", "",
     "Invalid quotatine mark (\") in line 4 of file " + kPath},
    {"unicode white space trimmed before the kind test", "{\n\u00a0\u3000# comment\n\"a\": 1\n}",
     "{\"a\": 1}", ""},
};

TEST(PreprocessJson, Texts) {
  // An empty error selects the success branch, so the empty text, whose result is empty too, is
  // still checked as a success.
  for (const TextCase& c : kTextCases) {
    SCOPED_TRACE(c.name);
    auto r = PreprocessJson(c.text, kPath);
    if (c.error.empty()) {
      // The operands after << are evaluated only when the assertion fails, so error() isn't called
      // on a success. ASSERT also leaves the test before the next line could dereference a failed
      // result.
      ASSERT_TRUE(r) << r.error().text;
      EXPECT_EQ(*r, c.want);
    } else {
      ASSERT_FALSE(r) << *r;
      EXPECT_EQ(r.error().text, c.error);
    }
  }
}

// The verdict comes from the line's first character after blanks and from how the output so far
// ends, with its trailing blanks skipped: "[1" plus blanks still accepts a comma. Literals are
// matched by their ending in either case, so "[xnull" passes while "[alse" doesn't.
TEST(CheckJsonError, Table) {
  struct Case {
    const char* soFar;
    const char* line;
    const char* error;  // the message's start, or nullptr for none
  };
  const Case cases[] = {
      {"", "{", nullptr},
      {"[1,", "  [", nullptr},
      {"\"a\":", "{", nullptr},
      {"[", "[", nullptr},
      {"1", "{", "Invalid left delimiter ({[)"},
      {"", "\"a\"", nullptr},
      {"{", "\"a\"", nullptr},
      {"[", "\"a\"", nullptr},
      {"1", "\"a\"", "Invalid quotatine mark (\")"},
      {"}", "\"a\"", "Invalid quotatine mark (\")"},
      {"", ":", "Invalid colon (:)"},
      {"{\"a\"", " : 1", nullptr},
      {"1", ":", "Invalid colon (:)"},
      {"", ",", nullptr},
      {"[1   \t", "  ,", nullptr},
      {"[\"a\"", ",", nullptr},
      {"[]", ",", nullptr},
      {"{}", ",", nullptr},
      {"[x", ",", "Invalid comma (,)"},
      {"[true", ",", nullptr},
      {"[FaLsE", ",", nullptr},
      {"[xnull", ",", nullptr},
      {"true", ",", "Invalid comma (,)"},  // four bytes never end in a literal
      {"[alse", ",", "Invalid comma (,)"},
      {"", "}", nullptr},
      {"{", "}", nullptr},
      {"[[", "]", nullptr},
      {"[null", "]", nullptr},
      {"[1,", "]", "Invalid right delimiter (}])"},
      {"x", "abc", nullptr},
      {"x", " \t ", nullptr},
  };
  for (const Case& c : cases) {
    // Path and line number are passed to be echoed, which lets the table hold just the start of
    // each message.
    Status st = checkJsonError(c.soFar, c.line, "/p/c.json", 7);
    if (c.error == nullptr) {
      EXPECT_TRUE(st) << "'" << c.soFar << "' + '" << c.line << "': " << st.error().text;
    } else {
      ASSERT_FALSE(st) << "'" << c.soFar << "' + '" << c.line << "'";
      EXPECT_EQ(st.error().text, std::string(c.error) + " in line 7 of file /p/c.json");
    }
  }
}

// The top-level file conf/config.json is never written: its text goes straight to PreprocessJson,
// and its path gives the directory for the includes.
class IncludeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "qm-pre-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so it needs the string's own writable buffer.
    dir = ::mkdtemp(tmpl.data());
    fs::create_directories(dir / "conf" / "inc");
    config = (dir / "conf" / "config.json").string();
  }
  // Runs even when an ASSERT ends a test early, so the files don't pile up.
  void TearDown() override { fs::remove_all(dir); }

  // The name is relative to dir, not to conf, so that a test can also place a file above the
  // configuration's directory. Binary mode keeps line ends as given, and the temporary stream is
  // closed at the end of the statement, before run() reads the file.
  void write(const fs::path& rel, const std::string& text) {
    std::ofstream(dir / rel, std::ios::binary) << text;
  }
  Result<std::string> run(const std::string& text) { return PreprocessJson(text, config); }

  fs::path dir;
  std::string config;
};

// Blanks before the % go, but a blank after it belongs to the name, hence the file " sp.json".
// Slashes at the end are dropped. The included text keeps its own indentation: the "  3" of
// inc/b.json arrives as "[  3]".
TEST_F(IncludeTest, ResolvesNames) {
  write("conf/sub.json", "\"a\": 1\n");
  write("conf/ sp.json", "\"sp\": 2");
  write("conf/inc/a.json", "\"b\": [\n%b.json\n]");  // relative to its own directory
  write("conf/inc/b.json", "  3");
  write("top.json", "\"top\": 4");
  struct Case {
    std::string line;
    std::string want;
  };
  const Case cases[] = {
      {"%sub.json", "\"a\": 1"},
      {"  %sub.json//", "\"a\": 1"},
      {"% sp.json", "\"sp\": 2"},
      {"%inc/a.json", "\"b\": [  3]"},
      {"%./inc/../sub.json", "\"a\": 1"},
      {"%../top.json", "\"top\": 4"},
      {"%" + (dir / "top.json").string(), "\"top\": 4"},
  };
  for (const Case& c : cases) {
    auto r = run("{\n" + c.line + "\n}");
    ASSERT_TRUE(r) << c.line << ": " << r.error().text;
    EXPECT_EQ(*r, "{" + c.want + "}") << c.line;
  }
}

TEST_F(IncludeTest, Errors) {
  write("conf/bad.json", "{\n\n\n  : 1\n}");
  write("conf/nested.json", "\n%bad.json");
  const std::string confDir = (dir / "conf").string();
  struct Case {
    std::string line;
    std::string error;
  };
  const Case cases[] = {
      {"%", confDir + " isn't a file"},
      {"%inc/", confDir + "/inc isn't a file"},
      {"%missing.json", "stat " + confDir + "/missing.json: No such file or directory"},
      {"%bad.json", "Invalid colon (:) in line 4 of file " + confDir + "/bad.json"},
      {"%nested.json", "Invalid colon (:) in line 4 of file " + confDir + "/bad.json"},
  };
  for (const Case& c : cases) {
    auto r = run("[\n\n" + c.line + "\n]");
    ASSERT_FALSE(r) << c.line;
    EXPECT_EQ(r.error().text, c.error) << c.line;
  }
}

TEST_F(IncludeTest, CyclesEndWithAnError) {
  write("conf/a.json", "%b.json\n");
  write("conf/b.json", "1,\n%inc/../a.json\n");
  write("conf/s%d%s.json", "%s%d%s.json");  // placeholders in a name stay text
  const std::string conf = (dir / "conf").string();
  struct Case {
    std::string line;
    std::string error;
  };
  const Case cases[] = {
      {"%a.json", "Include cycle in line 2 of file " + conf + "/b.json: " + conf +
                      "/a.json is already being included"},
      {"%s%d%s.json", "Include cycle in line 1 of file " + conf + "/s%d%s.json: " + conf +
                          "/s%d%s.json is already being included"},
  };
  for (const Case& c : cases) {
    auto r = run(c.line);
    ASSERT_FALSE(r) << c.line;
    EXPECT_EQ(r.error().text, c.error);
  }
}

TEST_F(IncludeTest, DeepNestingIsLimited) {
  // Writes f0.json to f(files-1).json, each including the next and the last holding 7. The longer
  // second chain overwrites the first, so the file that held 7 then includes another.
  const auto chain = [&](int files) {
    for (int i = 0; i < files; ++i) {
      const std::string next = i + 1 < files ? "%f" + std::to_string(i + 1) + ".json" : "7";
      write("conf/f" + std::to_string(i) + ".json", next);
    }
    return run("[\n%f0.json\n]");
  };
  auto ok = chain(kMaxIncludeDepth);
  ASSERT_TRUE(ok) << ok.error().text;
  EXPECT_EQ(*ok, "[7]");
  auto deep = chain(kMaxIncludeDepth + 8);
  ASSERT_FALSE(deep);
  // The 32 is spelled out here, so it has to change together with kMaxIncludeDepth. The text is
  // only searched up to "/f", which leaves open which file of the chain is named.
  EXPECT_NE(deep.error().text.find("Includes nested more than 32 deep in line 1 of file " +
                                   (dir / "conf").string() + "/f"),
            std::string::npos)
      << deep.error().text;
}

}  // namespace
}  // namespace qm
