/*
 * Checks the command-line parser through two tables, one of argument lists that give options and
 * one of argument lists that are refused, plus direct tests of the help summary and of the rule on
 * exclusive commands. Each table row goes through parseOptions, whose result holds the options
 * and, when parsing ends the program early, an exit with a status and a text for stderr. The tests
 * check whether that exit is set before they read further. Rows do not depend on each other, and
 * their names become part of the test names.
 */
#include <gtest/gtest.h>

#include "cli/options.hpp"

namespace qm {
namespace {

// Arguments that parse, and the options they give.
struct ParseCase {
  // Used as the suffix of the test name, so it must be unique within the suite and hold only
  // letters, digits and underscores.
  const char* name;
  std::vector<std::string> args;
  // Fields a row leaves alone keep the defaults of Options; a row with {} here expects nothing but
  // defaults.
  Options expected;
};

// Lets a row build its expected options in one expression: fn changes a default object in place
// and the result is returned.
Options with(auto fn) {
  Options o;
  fn(o);
  return o;
}

class ParseTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseTest, Table) {
  const ParseCase& c = GetParam();
  ParseResult r = parseOptions(c.args, "qm");
  // The text is streamed only when the check fails, and then exit is set, so the dereference
  // holds.
  ASSERT_FALSE(r.exit) << r.exit->stderrText;
  const Options& o = r.options;
  const Options& e = c.expected;
  // Compares field by field. A new option takes part only once it stands in both ties, at the same
  // position.
  EXPECT_EQ(std::tie(o.foreground, o.daemon, o.showPid, o.showcfg, o.passphrase, o.help, o.version,
                     o.mono, o.config),
            std::tie(e.foreground, e.daemon, e.showPid, e.showcfg, e.passphrase, e.help, e.version,
                     e.mono, e.config));
}

INSTANTIATE_TEST_SUITE_P(
    Options, ParseTest,
    ::testing::Values(ParseCase{"none", {}, {}},
                      ParseCase{"one_and_two_dashes", {"-mono", "--show-pid"}, with([](Options& o) {
                                  o.mono = o.showPid = true;
                                })},
                      ParseCase{"config_next_arg", {"-config", "a.json"}, with([](Options& o) {
                                  o.config = "a.json";
                                })},
                      ParseCase{"config_attached", {"--config=b=c.json"}, with([](Options& o) {
                                  // The value starts after the first equals sign; a second one
                                  // belongs to the value, so b=c.json arrives whole.
                                  o.config = "b=c.json";
                                })},
                      ParseCase{"config_takes_dash_value",
                                {"--config", "--mono"},
                                with([](Options& o) { o.config = "--mono"; })},
                      ParseCase{"config_attached_empty_is_unset", {"--config=x", "--config="}, {}},
                      ParseCase{"bool_values",
                                {"--mono=T", "--help=0", "--version=TRUE", "--daemon=f"},
                                with([](Options& o) { o.mono = o.version = true; })},
                      ParseCase{"last_wins", {"--mono", "--mono=false"}, {}},
                      ParseCase{"stops_at_word", {"foo", "--help"}, {}},
                      ParseCase{"stops_at_single_dash", {"-", "--help"}, {}},
                      ParseCase{"stops_after_double_dash",
                                {"--mono", "--", "--nope"},
                                with([](Options& o) { o.mono = true; })},
                      ParseCase{"bool_never_takes_next", {"--mono", "false"}, with([](Options& o) {
                                  // A boolean takes a value only after an equals sign. Here
                                  // "false" is a plain word that ends the parsing, and mono stays
                                  // true.
                                  o.mono = true;
                                })}),
    [](const auto& info) { return std::string(info.param.name); });

// Arguments the parser refuses: the first line of its message, then the
// summary, and exit status 2.
struct RejectCase {
  const char* name;
  std::vector<std::string> args;
  // Most messages show the flag with one dash even if two were typed; the syntax errors quote the
  // argument as given.
  std::string firstLine;
};

class RejectTest : public ::testing::TestWithParam<RejectCase> {};

TEST_P(RejectTest, Table) {
  const RejectCase& c = GetParam();
  ParseResult r = parseOptions(c.args, "qm");
  // Must stop the test on failure, since exit is dereferenced below.
  ASSERT_TRUE(r.exit);
  EXPECT_EQ(r.exit->status, 2);
  EXPECT_EQ(r.exit->stderrText.substr(0, r.exit->stderrText.find('\n')), c.firstLine);
  EXPECT_NE(r.exit->stderrText.find("Usage of qm:\n"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Options, RejectTest,
    ::testing::Values(
        RejectCase{"undefined", {"--nope"}, "flag provided but not defined: -nope"},
        RejectCase{"undefined_with_value", {"-x=1"}, "flag provided but not defined: -x"},
        RejectCase{"needs_argument", {"--config"}, "flag needs an argument: -config"},
        RejectCase{
            "bad_bool", {"--mono=maybe"}, "invalid boolean value \"maybe\" for -mono: parse error"},
        RejectCase{"bad_bool_quoted",
                   {"--mono=a\"b\x01"},
                   "invalid boolean value \"a\\\"b\\x01\" for -mono: parse error"},
        RejectCase{"bad_syntax_triple_dash", {"---x"}, "bad flag syntax: ---x"},
        RejectCase{"bad_syntax_equals", {"-=x"}, "bad flag syntax: -=x"}),
    [](const auto& info) { return std::string(info.param.name); });

// Asking for help is no error: the same kind of summary as after a refusal, but status 0 instead
// of 2.
TEST(OptionParser, DashHPrintsSummaryAndSucceeds) {
  std::vector<std::string> args{"-h"};
  ParseResult r = parseOptions(args, "/usr/bin/quillmere");
  ASSERT_TRUE(r.exit);
  EXPECT_EQ(r.exit->status, 0);
  EXPECT_EQ(r.exit->stderrText, optionSummary("/usr/bin/quillmere"));
}

// Byte-exact, so a new option needs its entry here in sorted place. The dash sorts before letters,
// which puts show-pid ahead of showcfg.
TEST(OptionParser, SummaryIsAlphabeticalWithHelpTexts) {
  EXPECT_EQ(optionSummary("qm"),
            "Usage of qm:\n"
            "  -check\n    \tCheck the configuration as a start would, without listening.\n"
            "  -config string\n    \tSpecify a configuration file.\n"
            "  -daemon\n    \tCreate fork process with configured user and group (internal "
            "used).\n"
            "  -foreground\n    \tRunning in the foreground, don't create fork process.\n"
            "  -help\n    \tDisplay the usage.\n"
            "  -mono\n    \tDisable to colorize the output.\n"
            "  -passphrase\n    \tWhether to display pass phrase when displaying configuration.\n"
            "  -reload\n    \tHand the configuration to the running process that serves it.\n"
            "  -show-pid\n    \tShow process ID.\n"
            "  -showcfg\n    \tShow current configuration.\n"
            "  -version\n    \tDisplay version information.\n");
}

TEST(OptionParser, ExclusiveCommands) {
  Options o;
  o.mono = o.showPid = o.passphrase = true;
  o.config = "x";
  // The first command in this object; the switches and the path set above only modify a run and do
  // not count.
  o.help = true;
  EXPECT_FALSE(commandsConflict(o));
  o.version = true;
  EXPECT_TRUE(commandsConflict(o));
  // Pointers to members let the loops pick fields: five commands against two give ten pairs.
  for (bool Options::*other : {&Options::foreground, &Options::daemon, &Options::showcfg,
                               &Options::help, &Options::version}) {
    for (bool Options::*command : {&Options::reload, &Options::check}) {
      // A fresh object per pair, so no flag is left over from the previous one.
      Options pair;
      pair.*command = true;
      EXPECT_FALSE(commandsConflict(pair));
      pair.*other = true;
      EXPECT_TRUE(commandsConflict(pair));
    }
  }
}

}  // namespace
}  // namespace qm
