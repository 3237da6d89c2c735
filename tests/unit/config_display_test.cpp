// The JSON display formatter: exact output bytes for the line shapes the
// configuration encoder writes, coloured and plain.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "config/json_display.hpp"

namespace qm {
namespace {

// Wraps text in one colour sequence and one reset: "32" and "false" give the escape for green, the
// word, then the reset.
std::string paint(std::string_view params, std::string_view text) {
  return "\x1b[" + std::string(params) + "m" + std::string(text) + "\x1b[0m";
}
// A key part in the default key colour followed by the ": " separator.
std::string key(std::string_view k) {
  // k carries its indentation and quotes. The separator's colour follows the key directly, so a
  // single reset closes both.
  return "\x1b[34m" + std::string(k) + "\x1b[31;1m: \x1b[0m";
}
// The piece that ends every value line, with or without its comma.
std::string end(std::string_view comma) {
  // With an empty comma the colour sequence and the reset are still written, so end("") is not the
  // same as a bare line feed.
  return paint("31;1", comma) + "\n";
}
// A closing bracket and its comma: two halves, one reset.
std::string closeComma(std::string_view bracket) {
  // Differs from painting the bracket and calling end: there is no reset between bracket and
  // comma.
  return "\x1b[35;1m" + std::string(bracket) + "\x1b[31;1m,\x1b[0m\n";
}

// One input with its expected output from both formatters.
struct FormatCase {
  const char* name;
  // The last line has no line feed; the formatters add one.
  std::string input;
  std::string plain;
  // The test appends the extra line feed itself, so rows must leave it out.
  std::string colour;  // without the final extra line feed
};

// Two quotes and 198 letters make exactly 200 bytes, the length the wrapping rows count on.
const std::string k200 = "\"" + std::string(198, 'v') + "\"";

// Rows with several lines also test state carried between lines, such as being inside a list. At
// width 120, a value at column 20 has room for 120 - 20 - 2 = 98 bytes. Continuation lines are
// indented by 21, one past the opening quote, and hold 120 - 21 - 2 = 97, which leaves 5 of the
// 200 bytes. Escaped line breaks use the same indentation rule: for the key "name" the quote is at
// column 12, so the next part starts at 13.
const FormatCase kFormatCases[] = {
    {"number member, byte for byte", "    \"port\": 443,", "    \"port\": 443,\n",
     "\x1b[34m    \"port\"\x1b[31;1m: \x1b[0m\x1b[38;5;205m443\x1b[0m\x1b[31;1m,\x1b[0m\n"},
    {"literals and the last member without a comma",
     "    \"tls\": false,\n    \"x\": true,\n    \"y\": null",
     "    \"tls\": false,\n    \"x\": true,\n    \"y\": null\n",
     key("    \"tls\"") + paint("32", "false") + end(",") + key("    \"x\"") + paint("32", "true") +
         end(",") + key("    \"y\"") + paint("38;5;209", "null") + end("")},
    {"comment and lone bracket lines", "{\n  // note: x,\n    # hash\n}",
     "{\n  // note: x,\n    # hash\n}\n",
     paint("35;1", "{") + "\n" + paint("37", "  // note: x,") + "\n" + paint("37", "    # hash") +
         "\n" + paint("35;1", "}") + "\n"},
    {"empty list leaves the list state off", "    \"ca\": [],\n    \"custom\": \"\"",
     "    \"ca\": [],\n    \"custom\": \"\"\n",
     key("    \"ca\"") + paint("35;1", "[]") + end(",") + key("    \"custom\"") +
         paint("38;5;33", "\"\"") + end("")},
    {"list of strings keeps the element indentation",
     "    \"ca\": [\n        \"a.pem\",\n        \"b: c\"\n    ],\n    \"n\": 1",
     "    \"ca\": [\n        \"a.pem\",\n        \"b: c\"\n    ],\n    \"n\": 1\n",
     key("    \"ca\"") + paint("35;1", "[") + "\n" + paint("38;5;33", "        \"a.pem\"") +
         end(",") + paint("38;5;33", "        \"b: c\"") + end("") + closeComma("    ]") +
         key("    \"n\"") + paint("38;5;205", "1") + end("")},
    {"list of objects: only the first brace is a list element",
     "\"certs\": [\n    {\n        \"cert\": \"a\"\n    },\n    {\n        \"cert\": \"b\"\n    "
     "}\n]",
     "\"certs\": [\n    {\n        \"cert\": \"a\"\n    },\n    {\n        \"cert\": \"b\"\n    "
     "}\n]\n",
     key("\"certs\"") + paint("35;1", "[") + "\n" + paint("35;1", "    {") + end("") +
         key("        \"cert\"") + paint("38;5;33", "\"a\"") + end("") + closeComma("    }") +
         paint("35;1", "    {") + "\n" + key("        \"cert\"") + paint("38;5;33", "\"b\"") +
         end("") + paint("35;1", "    }") + "\n" + paint("35;1", "]") + "\n"},
    {"object value opened on the key line", "    \"listen\": {\n        \"port\": 1\n    },",
     "    \"listen\": {\n        \"port\": 1\n    },\n",
     key("    \"listen\"") + paint("35;1", "{") + "\n" + key("        \"port\"") +
         paint("38;5;205", "1") + end("") + closeComma("    }")},
    {"escapes of & < > undone, others kept",
     "\"c\": \"a \\u0026 b \\u003cx\\u003e \\t \\\" \\u003C\",",
     "\"c\": \"a & b <x> \\t \\\" \\u003C\",\n",
     key("\"c\"") + paint("38;5;33", "\"a & b <x> \\t \\\" \\u003C\"") + end(",")},
    {"escaped line break splits the value just right of the quote",
     "    \"name\": \"x\\ny\\n\\u0026z\",",
     "    \"name\": \"x\n             y\n             &z\",\n",
     key("    \"name\"") + paint("38;5;33", "\"x") + "\n" + std::string(13, ' ') +
         paint("38;5;33", "y") + "\n" + std::string(13, ' ') + paint("38;5;33", "&z\"") + end(",")},
    {"escaped backslash before n also splits", "\"v\": \"a\\\\nb\"", "\"v\": \"a\\\n      b\"\n",
     key("\"v\"") + paint("38;5;33", "\"a\\") + "\n" + std::string(6, ' ') +
         paint("38;5;33", "b\"") + end("")},
    {"200-byte value at column 20 wraps into 98, 97 and 5 bytes",
     "  \"abcdefghijklmn\": " + k200 + ",",
     "  \"abcdefghijklmn\": " + k200.substr(0, 98) + " \n" + std::string(21, ' ') +
         k200.substr(98, 97) + " \n" + std::string(21, ' ') + k200.substr(195) + ",\n",
     key("  \"abcdefghijklmn\"") +
         paint("38;5;33", k200.substr(0, 98) + " \n" + std::string(21, ' ') + k200.substr(98, 97) +
                              " \n" + std::string(21, ' ') + k200.substr(195)) +
         end(",")},
    {"list element wraps at the column of the last key line",
     "  \"abcdefghijklmn\": [\n" + k200 + "\n  ]",
     "  \"abcdefghijklmn\": [\n" + k200.substr(0, 98) + " \n" + std::string(21, ' ') +
         k200.substr(98, 97) + " \n" + std::string(21, ' ') + k200.substr(195) + "\n  ]\n",
     key("  \"abcdefghijklmn\"") + paint("35;1", "[") + "\n" +
         paint("38;5;33", k200.substr(0, 98) + " \n" + std::string(21, ' ') + k200.substr(98, 97) +
                              " \n" + std::string(21, ' ') + k200.substr(195)) +
         end("") + paint("35;1", "  ]") + "\n"},
};

// Runs both formatters on the same input, so a row that passes in one and fails in the other
// points to the colouring.
TEST(JsonDisplay, FormatsEachLineShape) {
  for (const FormatCase& c : kFormatCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PlainJSON(c.input, 120), c.plain);
    // An empty key colour selects the default, the 34 that key() writes.
    EXPECT_EQ(ColorJSON(c.input, "", 120), c.colour + "\n");
  }
}

// Width 0 turns wrapping off, so the 200-byte value stays on one line.
TEST(JsonDisplay, KeyColourAndWidthZero) {
  const std::string input = "\"k\": " + k200;
  // The given colour replaces only that of the key; separator and value keep theirs.
  EXPECT_EQ(ColorJSON(input, "38;5;1", 0),
            "\x1b[38;5;1m\"k\"\x1b[31;1m: \x1b[0m" + paint("38;5;33", k200) + end("") + "\n");
  // Plain output ends in one line feed, where coloured output has two.
  EXPECT_EQ(PlainJSON(input, 0), input + "\n");
}

// Arguments and result of one direct call to multiLines, without any JSON around the text.
struct WrapCase {
  const char* name;
  std::string text;
  // Column at which the text starts. It reduces the room on the first line but is not written
  // there.
  int indent;
  int width;
  // Written after a space at the end of each broken line; when empty, the space remains.
  std::string mark;
  std::string expected;
};

// Room on a line is width - indent - 2, the 2 being for the space and the mark: width 8 and indent
// 0 give 6 bytes, "abcdef". Later lines are indented by one more than the indent, which is first
// capped at half the width: indent 12 at width 16 becomes 8 + 1 = 9, leaving room for 5. A first
// room of exactly 0 gives an empty first line, while a negative first room, or no room on later
// lines, leaves the text unwrapped.
const WrapCase kWrapCases[] = {
    {"fits", "abc", 4, 20, "|", "abc"},
    {"empty text", "", 4, 20, "|", ""},
    {"chunks with a mark", "abcdefghijk", 0, 8, "|", "abcdef |\n ghijk"},
    {"continuation indent capped at half the width", "abcdefghijkl", 12, 16, "",
     "ab \n         cdefg \n         hijkl"},
    {"raw line feed becomes an escape and a break", "ab\ncd", 2, 40, "|", "ab\\n |\n   cd"},
    {"first room of exactly 0", "abcd", 8, 10, "", " \n      ab \n      cd"},
    {"first room negative: unwrapped", "abcdefghijkl", 9, 10, "", "abcdefghijkl"},
    {"next room 0: unwrapped", "abcdefghijkl", 0, 3, "", "abcdefghijkl"},
    {"negative width: unwrapped", "abcdefghijkl", 0, -5, "", "abcdefghijkl"},
    {"negative indent: unwrapped", "abcdefghijkl", -30, 8, "", "abcdefghijkl"},
    {"width 0: unchanged", "ab\ncd", 0, 0, "", "ab\ncd"},
};

TEST(JsonDisplay, MultiLines) {
  for (const WrapCase& c : kWrapCases) {
    SCOPED_TRACE(c.name);
    // Exact comparison, so the spaces before line breaks count too.
    EXPECT_EQ(multiLines(c.text, c.indent, c.width, c.mark), c.expected);
  }
}

// Only the lower-case escapes for the characters <, > and & are undone.
TEST(JsonDisplay, DecodeEscapeText) {
  const std::pair<std::string, std::string> cases[] = {
      {"a \\u0026 b", "a & b"},
      {"\\u003c\\u003e\\u0026\\u0026", "<>&&"},
      {"\\u003C \\u0027 \\t \\\" \\\\", "\\u003C \\u0027 \\t \\\" \\\\"},
      {"tail \\u002", "tail \\u002"},
      {"", ""},
  };
  // Streams the input on failure, since the rows have no names.
  for (const auto& [in, out] : cases) EXPECT_EQ(decodeEscapeText(in), out) << in;
}

}  // namespace
}  // namespace qm
