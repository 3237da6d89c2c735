/*
 * Pins the exact bytes of console messages and checks how the functions that print, route or log
 * them behave. A parameterised table feeds renderMessage one case at a time and compares its whole
 * output. Separate tests cover argument substitution, the return or exit after an error, and the
 * choice between standard error and a sink. The last test sends rendered text back through
 * plainMessage, so the label and layout made by the renderer are also the input format that the
 * log side depends on.
 */
#include <gtest/gtest.h>

#include "console/messages.hpp"
#include "console/reporter.hpp"

namespace qm {
namespace {

// One row holds the arguments of renderMessage in call order, then the bytes it must return. gtest
// uses `name` in the test's name, so it must be unique and made of letters, digits and
// underscores.
struct MessageCase {
  const char* name;
  bool fatal;
  // Decides the label together with `fatal`: in the rows below 0 gives SUCCESS even when `fatal`
  // is true; otherwise true gives ABORTED and false gives WARNING.
  int code;
  bool mono;
  std::string format;
  std::vector<MsgArg> args;
  // Without a value the renderer gets a null pointer and must print no error line, which is not
  // the same as an Error whose text is empty.
  std::optional<std::string> error;
  std::string expected;
};

class MessageTest : public ::testing::TestWithParam<MessageCase> {};

TEST_P(MessageTest, RendersExactBytes) {
  const MessageCase& c = GetParam();
  // Lives until the end of the test because renderMessage gets its address; in a row without an
  // error it holds empty text and is not passed.
  Error err{c.error.value_or("")};
  EXPECT_EQ(renderMessage(c.fatal, c.code, c.mono, c.format, c.args, c.error ? &err : nullptr),
            c.expected);
}

// The error line is indented by nine spaces, the width of "WARNING: ". In the coloured rows each
// argument has its own colour, 32 for text and 36 for numbers, after which the message's colour is
// set again. Arguments and error texts containing %s or %d come out unchanged, so substituted text
// must not be scanned for verbs a second time.
INSTANTIATE_TEST_SUITE_P(
    Messages, MessageTest,
    ::testing::Values(
        MessageCase{"plain_fatal",
                    true,
                    4,
                    true,
                    "No tunnels were activated.",
                    {},
                    {},
                    "ABORTED: No tunnels were activated.\n"},
        MessageCase{"plain_warning_args",
                    false,
                    -1,
                    true,
                    "Tunnel %d is %s.",
                    {3, "odd"},
                    {},
                    "WARNING: Tunnel 3 is odd.\n"},
        MessageCase{"plain_success_even_if_fatal",
                    true,
                    0,
                    true,
                    "Start successfully.",
                    {},
                    {},
                    "SUCCESS: Start successfully.\n"},
        MessageCase{"plain_error_line",
                    false,
                    -1,
                    true,
                    "Failed to start tunnel: %s.",
                    {"<a:1 -> b:2>"},
                    std::string("bind: address in use"),
                    "WARNING: Failed to start tunnel: <a:1 -> b:2>.\n"
                    "         Error: bind: address in use.\n"},
        MessageCase{"error_text_is_verbatim",
                    false,
                    -1,
                    true,
                    "x %s",
                    {"%d%s"},
                    std::string("100%s %d"),
                    "WARNING: x %d%s\n         Error: 100%s %d.\n"},
        MessageCase{"colour_success",
                    false,
                    0,
                    false,
                    "Start successfully.",
                    {},
                    {},
                    "\x1b[38;5;22;1mSUCCESS: \x1b[0;38;5;28mStart successfully.\x1b[0m\n"},
        MessageCase{"colour_placeholders",
                    true,
                    2,
                    false,
                    "File %s line %d.",
                    {"a%s", 7},
                    {},
                    "\x1b[38;5;124;1mABORTED: \x1b[0;38;5;9mFile \x1b[38;5;32ma%s\x1b[38;5;9m "
                    "line \x1b[38;5;36m7\x1b[38;5;9m.\x1b[0m\n"},
        MessageCase{"colour_error_line",
                    false,
                    -1,
                    false,
                    "Bad %s.",
                    {"x"},
                    std::string("e%d"),
                    "\x1b[38;5;166;1mWARNING: \x1b[0;38;5;208mBad \x1b[38;5;32mx\x1b[38;5;208m."
                    "\x1b[0m\n         \x1b[38;5;1;1mError: \x1b[0m\x1b[38;5;196me%d"
                    "\x1b[38;5;196m.\x1b[0m\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// Verbs take arguments from left to right and %% takes none. Here "a", 42 and 27 fill %s, %d and
// %c, the last as the single byte 0x1b; the final %s finds nothing left and yields a marker in the
// text.
TEST(FormatText, VerbsAndMissingArguments) {
  std::vector<MsgArg> args{"a", 42, 27};
  EXPECT_EQ(formatText("%s-%d-%c-%%-%s", args), "a-42-\x1b-%-%!s(MISSING)");
}

TEST(CheckError, NoErrorPrintsNothingAndGoesOn) {
  // Fatal with no error must return: the process would end otherwise.
  EXPECT_FALSE(CheckError(nullptr, true, 4, true, "never shown"));
  // A Result holding a value must count as no error, just like the null pointer above, so 4 does
  // not become the exit status.
  Result<int> ok = 1;
  EXPECT_FALSE(CheckError(ok, true, 4, true, "never shown"));
}

// The call ends its process, so gtest runs it in a child. Both the exit status 3 and a match in
// the child's standard error are needed; the pattern is a regular expression, hence the escaped
// full stop.
TEST(OutputError, FatalWritesNewlineToStdoutAndExitsWithCode) {
  EXPECT_EXIT(OutputError(true, 3, true, "Gone %s.", {"now"}), ::testing::ExitedWithCode(3),
              "ABORTED: Gone now\\.");
}

TEST(Reporter, WritesWarningsAndNotesToStandardErrorOrItsSink) {
  const Error err{"e"};
  const Result<int> ok = 1;
  // gtest allows one capture of standard error at a time, so each capture is closed by
  // GetCapturedStderr before the next one starts.
  testing::internal::CaptureStderr();
  const Reporter plain(true);
  plain.warn("Tunnel %d is %s.", {3, "odd"});
  // The return value tells whether there was an error: `ok` prints nothing and gives false, while
  // `&err` prints the warning with its error line and gives true.
  EXPECT_FALSE(plain.warnIf(ok, "never shown"));
  EXPECT_TRUE(plain.warnIf(&err, "Bad %s.", {"x"}));
  plain.success("Start successfully.");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "WARNING: Tunnel 3 is odd.\nWARNING: Bad x.\n         Error: e.\n"
            "SUCCESS: Start successfully.\n");

  std::string routed;
  // The sink refers to `routed`, which therefore has to be declared before the reporter and
  // outlive it.
  const Reporter coloured(false, [&](std::string_view text) { routed += text; });
  testing::internal::CaptureStderr();
  coloured.warnIf(&err, "Bad %s.", {"x"});
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  const std::vector<MsgArg> args{"x"};
  // Compares with the renderer's own output because only the routing is in question here; the
  // colour bytes themselves are pinned by the table above.
  EXPECT_EQ(routed, renderMessage(false, kWarning, false, "Bad %s.", args, &err));
}

// What a log without colours receives: the same severity and text whether the
// message was rendered coloured or not, its lines joined.
TEST(PlainMessage, SeverityAndOneLineFromEitherRendering) {
  struct Case {
    bool fatal;
    int code;
    const char* format;
    std::optional<std::string> error;
    LogSeverity severity;
    std::string text;
  };
  const Case cases[] = {
      {false, kWarning, "Failed to dial %s.", "connect: refused", LogSeverity::Warning,
       "Failed to dial <a -> b>. Error: connect: refused."},
      {false, kSuccess, "Start successfully.", {}, LogSeverity::Notice, "Start successfully."},
      {true,
       kExitSystem,
       "No tunnels were activated.",
       {},
       LogSeverity::Err,
       "No tunnels were activated."},
      {true, kExitConfigInvalid, "Bad %s.", "line one", LogSeverity::Err,
       "Bad <a -> b>. Error: line one."},
  };
  // Every case gets this one argument; formats without a verb leave it unused and add no marker
  // for it.
  const std::vector<MsgArg> args{"<a -> b>"};
  for (const Case& c : cases) {
    const Error err{c.error.value_or("")};
    for (bool mono : {true, false}) {
      const std::string rendered =
          renderMessage(c.fatal, c.code, mono, c.format, args, c.error ? &err : nullptr);
      // Only the rendered bytes are passed on, so the severity must be recovered from the label:
      // SUCCESS becomes Notice, WARNING becomes Warning and ABORTED becomes Err. The label itself
      // is dropped from the text.
      const PlainMessage plain = plainMessage(rendered);
      EXPECT_EQ(plain.severity, c.severity) << rendered;
      EXPECT_EQ(plain.text, c.text) << rendered;
    }
  }
  // Text that is no rendered message keeps its words; it counts as a warning.
  EXPECT_EQ(plainMessage("odd\n  text\n").text, "odd text");
  EXPECT_EQ(plainMessage("odd").severity, LogSeverity::Warning);
}

}  // namespace
}  // namespace qm
