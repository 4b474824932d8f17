/*
 * Runs whole argument lists through parse_command_line and compares the status, both output
 * streams and the values that land in the bound fields. Two small programs serve as subjects: one
 * with options only, and one whose commands have options that share their first letters. Each case
 * builds its program afresh, because a parse writes into the fields and leaves its selection in
 * the parser. The last tests call the prefix expansion and the late error report directly.
 */
#include "vorna/base/cli_options.h"

#include <CLI/CLI.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "vorna/base/error.h"

namespace vorna {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// A daemon-like program: options only.
struct ServerLine {
  // The parser keeps references to the fields below, so the object has to stay where it was built
  // while `app` is in use.
  std::unique_ptr<CLI::App> app = make_command_line("prog.server");
  std::string data_dir = "data/vorna";
  std::string host = "127.0.0.1";
  std::int64_t port = 0;
  bool no_auth = false;
  std::string level = "INFO";

  ServerLine() {
    app->add_option("--data-dir", data_dir, "Data directory");
    app->add_option("--host", host, "Bind host");
    app->add_option("--port", port, "Bind port")->transform(decimal_integer());
    app->add_flag("--no-auth", no_auth, "No token");
    app->add_option("--log-level", level);
  }
};

// A tool with commands whose options overlap in their first letters.
struct ToolLine {
  // Both commands bind --data-dir to the same field, while --port belongs to "start" and the two
  // --db options to "backup". That split lets the tests see which command a prefix was looked up
  // in.
  std::unique_ptr<CLI::App> app = make_command_line("prog", "A tool.");
  std::string data_dir;
  std::string db;
  std::string db_path;
  std::int64_t port = 0;
  // Owned by `app`, like `backup`.
  CLI::App* start = nullptr;
  CLI::App* backup = nullptr;

  ToolLine() {
    // Makes a line without a command an error, which the empty argument list below relies on.
    app->require_subcommand(1);
    start = app->add_subcommand("start", "Start it.");
    start->add_option("--data-dir", data_dir);
    start->add_option("--port", port)->transform(decimal_integer());
    backup = app->add_subcommand("backup", "Back it up.");
    backup->add_option("--data-dir", data_dir);
    backup->add_option("--db", db);
    backup->add_option("--db-path", db_path);
  }
};

struct Outcome {
  // Empty when the program would go on with the parsed values.
  std::optional<int> status;
  std::string out;
  std::string err;
};

// Catches both streams as text, so a test can also check that nothing went to the wrong one.
Outcome run(CLI::App& app, const std::vector<std::string>& args) {
  std::ostringstream out, err;
  Outcome outcome;
  outcome.status = parse_command_line(app, args, out, err);
  outcome.out = out.str();
  outcome.err = err.str();
  return outcome;
}

TEST(CommandLineTest, ReadsPrefixesJoinedValuesAndDecimalIntegers) {
  struct Case {
    std::vector<std::string> args;
    std::string data_dir;
    std::int64_t port;
    bool no_auth;
  };
  // Fields that a line does not mention are expected to keep the defaults of ServerLine.
  const Case cases[] = {
      {{}, "data/vorna", 0, false},
      {{"--data-dir", "d"}, "d", 0, false},
      {{"--data", "d"}, "d", 0, false},
      {{"--d=d=x"}, "d=x", 0, false},  // only the first "=" splits
      {{"--po", "8123", "--no"}, "data/vorna", 8123, true},
      {{"--port=010"}, "data/vorna", 10, false},  // decimal, not octal
      {{"--port", " +1_000 "}, "data/vorna", 1000, false},
      {{"--port", "1", "--port", "2"}, "data/vorna", 2, false},  // the last one counts
      {{"--data-dir", "--po"}, "--po", 0, false},  // a value is never expanded
      {{"--data-dir", ""}, "", 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    ServerLine line;
    const Outcome outcome = run(*line.app, c.args);
    // Stops at a refused line, since the values compared below would mean nothing.
    ASSERT_FALSE(outcome.status.has_value()) << outcome.err;
    EXPECT_EQ(line.data_dir, c.data_dir);
    EXPECT_EQ(line.port, c.port);
    EXPECT_EQ(line.no_auth, c.no_auth);
    EXPECT_EQ(outcome.err, "");
  }
}

TEST(CommandLineTest, ParseErrorsGiveUsageAndStatusTwo) {
  struct Case {
    std::vector<std::string> args;
    std::string message_part;
  };
  const Case cases[] = {
      {{"--bogus"}, "--bogus"},
      {{"--port"}, "--port"},
      {{"--port", "abc"}, "invalid int value: 'abc'"},
      {{"--port", "0x10"}, "invalid int value: '0x10'"},
      {{"--port", "1.5"}, "invalid int value: '1.5'"},
      {{"stray"}, "stray"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    ServerLine line;
    const Outcome outcome = run(*line.app, c.args);
    EXPECT_EQ(outcome.status, COMMAND_LINE_ERROR_STATUS);
    EXPECT_EQ(outcome.out, "");
    // The program has no commands, so the usage ends after [OPTIONS], and the error line follows
    // directly.
    EXPECT_THAT(outcome.err, StartsWith("Usage: prog.server [OPTIONS]\nprog.server: error: "));
    EXPECT_THAT(outcome.err, HasSubstr(c.message_part));
  }
}

TEST(CommandLineTest, HelpGoesToStandardOutputWithStatusZero) {
  // "--he" works because the help flag is an ordinary option to the expansion, and the last list
  // asks for help after a valid option.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-h"}, {"--help"}, {"--he"}, {"--port", "1", "-h"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    ServerLine line;
    const Outcome outcome = run(*line.app, args);
    EXPECT_EQ(outcome.status, 0);
    EXPECT_THAT(outcome.out, HasSubstr("--data-dir"));
    EXPECT_THAT(outcome.out, HasSubstr("Bind port"));
    EXPECT_EQ(outcome.err, "");
  }
}

TEST(CommandLineTest, PrefixesAreLookedUpInTheCurrentCommand) {
  struct Case {
    std::vector<std::string> args;
    std::optional<int> status;
    std::string data_dir, db, db_path;
    std::int64_t port;
    std::string err_part;
  };
  // The same "--d" fits one option under "start" and three under "backup", where it is refused;
  // "--db-" is long enough to leave only --db-path.
  const Case cases[] = {
      {{"start", "--d", "x", "--p", "5"}, std::nullopt, "x", "", "", 5, ""},
      {{"backup", "--db", "s"}, std::nullopt, "", "s", "", 0, ""},  // exact beats longer names
      {{"backup", "--db-", "s"}, std::nullopt, "", "", "s", 0, ""},
      {{"backup", "--da=x"}, std::nullopt, "x", "", "", 0, ""},
      {{"backup", "--d", "x"},
       COMMAND_LINE_ERROR_STATUS, "", "", "", 0,
       "Usage: prog backup [OPTIONS]\nprog backup: error: ambiguous option: --d could match "
       "--data-dir, --db, --db-path\n"},
      {{"backup", "--port", "1"}, COMMAND_LINE_ERROR_STATUS, "", "", "", 0, "prog backup: error: "},
      {{"--data-dir", "x", "start"}, COMMAND_LINE_ERROR_STATUS, "", "", "", 0, "--data-dir"},
      {{}, COMMAND_LINE_ERROR_STATUS, "", "", "", 0, "Usage: prog [OPTIONS] {start,backup} ...\nprog: error: "},
      {{"stop"}, COMMAND_LINE_ERROR_STATUS, "", "", "", 0, "prog: error: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    ToolLine line;
    const Outcome outcome = run(*line.app, c.args);
    EXPECT_EQ(outcome.status, c.status) << outcome.err;
    // For refused lines only the message is checked; the value columns of those rows are not
    // compared.
    if (c.status) {
      EXPECT_THAT(outcome.err, HasSubstr(c.err_part));
      continue;
    }
    EXPECT_EQ(line.data_dir, c.data_dir);
    EXPECT_EQ(line.db, c.db);
    EXPECT_EQ(line.db_path, c.db_path);
    EXPECT_EQ(line.port, c.port);
  }
}

TEST(CommandLineTest, SubcommandHelpIsTheSubcommands) {
  ToolLine line;
  const Outcome outcome = run(*line.app, {"backup", "--help"});
  EXPECT_EQ(outcome.status, 0);
  EXPECT_THAT(outcome.out, HasSubstr("Back it up."));
  EXPECT_THAT(outcome.out, HasSubstr("--db-path"));
  // --port is an option of "start", so finding it here would mean the help covered more than the
  // selected command.
  EXPECT_THAT(outcome.out, ::testing::Not(HasSubstr("--port")));
}

TEST(CommandLineTest, ExpansionStopsAtDoubleDashAndKeepsUnknownNames) {
  ToolLine line;
  // The first "--po" stays because it is the value of --data-dir, the second because it follows
  // "--".
  EXPECT_EQ(expand_option_prefixes(*line.app, {"start", "--da", "--po", "--", "--po"}),
            (std::vector<std::string>{"start", "--data-dir", "--po", "--", "--po"}));
  // An unknown option does not claim the next word, so "--po=3" is still expanded and keeps its
  // joined value.
  EXPECT_EQ(expand_option_prefixes(*line.app, {"start", "--zz", "--po=3"}),
            (std::vector<std::string>{"start", "--zz", "--port=3"}));
  EXPECT_THROW(expand_option_prefixes(*line.app, {"backup", "--d"}), InvalidValueError);
}

TEST(CommandLineTest, LateErrorsAreReportedLikeParseErrors) {
  ToolLine line;
  // The report takes the command from this parse; without it the usage would name "prog" alone.
  ASSERT_FALSE(run(*line.app, {"start"}).status.has_value());
  std::ostringstream err;
  EXPECT_EQ(report_command_line_error(*line.app, "no good", err), COMMAND_LINE_ERROR_STATUS);
  EXPECT_EQ(err.str(), "Usage: prog start [OPTIONS]\nprog start: error: no good\n");
}

}  // namespace
}  // namespace vorna
