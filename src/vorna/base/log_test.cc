/*
 * Exercises the process-wide logging set-up from outside: what reaches log files, standard error
 * and captures, how levels and floors filter it, how a full log is moved aside, and how
 * exceptions, ids and queries are put into words. The logging state is shared by the whole
 * process, so loggers, floors, added files and the level outlive the test that made them. For that
 * reason the tests give their loggers names of their own, and those that change the level or the
 * terminal format end by setting INFO again. A new test must do the same, or the results come to
 * depend on the order of running.
 */
#include "vorna/base/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <string>
#include <sstream>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "temp_dir.h"
#include "vorna/base/error.h"
#include "vorna/base/private_file.h"
#include "vorna/base/text.h"

namespace vorna {
namespace {

// "2026-01-02 03:04:05,678": 'd' stands for any decimal digit.
constexpr std::string_view kStampShape = "dddd-dd-dd dd:dd:dd,ddd";

// The length check comes first, so one index serves both strings. Only the shape counts:
// "9999-99-99 99:99:99,999" passes too.
bool has_stamp_shape(std::string_view text) {
  if (text.size() != kStampShape.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool digit = std::isdigit(static_cast<unsigned char>(text[i])) != 0;
    // At a 'd' any digit will do; elsewhere the character must match exactly, such as the ',' at
    // index 19.
    if (kStampShape[i] == 'd' ? !digit : text[i] != kStampShape[i]) return false;
  }
  return true;
}

TEST(LogTest, LinesHaveTheDaemonFormat) {
  vorna::testing::TempDir dir;
  auto path = (dir / "vorna.log").string();
  add_log_file(path);
  add_log_file(path);  // a second add of the same file writes no line twice
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "a log file is private";
  auto logger = get_logger("vorna.test.format");
  logger->warn("disk is {}% full", 91);
  logger->info("plain");
  logger->error("bad");
  logger->critical("worse");
  logger->debug("hidden at the default level");
  // The file can be read without a flush because get_logger makes loggers that flush on every
  // record.
  std::string text = vorna::testing::read_file(path);
  // The time is checked by shape only; the rest of each line exactly.
  const std::vector<std::string> expected = {
      " WARNING vorna.test.format: disk is 91% full",
      " INFO vorna.test.format: plain",
      " ERROR vorna.test.format: bad",
      " CRITICAL vorna.test.format: worse",
  };
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  std::istringstream in(text);
  std::vector<std::string> lines;
  // getline drops the '\n' and yields no empty line after the last one, so four records give
  // exactly four lines.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), expected.size()) << text;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(lines[i]);
    // Guards the substr calls below: taking the rest from index 23 of a shorter line would throw.
    ASSERT_GE(lines[i].size(), kStampShape.size());
    EXPECT_TRUE(has_stamp_shape(std::string_view(lines[i]).substr(0, kStampShape.size())));
    EXPECT_EQ(lines[i].substr(kStampShape.size()), expected[i]);
  }
}

TEST(LogTest, ACommandShowsOnlyWarningsAndAboveAsBareLinesUntilTheDaemonsSetUp) {
  auto logger = get_logger("vorna.test.command");
  LogCapture capture;
  // Raises the level of the standard error sink alone; the logger stays at INFO, which is why the
  // capture still gets the informational line.
  configure_command_logging();
  ::testing::internal::CaptureStderr();
  logger->info("[SEC-PQ] an informational line");
  logger->warn("*** [SOMETHING] act on this");
  logger->error("it failed");
  const std::string shown = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(shown, "*** [SOMETHING] act on this\nit failed\n");
  // Other sinks still see every record at the loggers' level.
  EXPECT_EQ(capture.messages("vorna.test.command"),
            (std::vector<std::string>{"[SEC-PQ] an informational line", "*** [SOMETHING] act on this", "it failed"}));

  configure_logging("INFO");
  ::testing::internal::CaptureStderr();
  logger->info("plain again");
  const std::string daemon = ::testing::internal::GetCapturedStderr();
  // Only the end is compared, since the time stamp in front varies.
  EXPECT_TRUE(daemon.ends_with(" INFO vorna.test.command: plain again\n")) << daemon;
}

// "file" is a regular file, so nothing can be created beneath it and the add must fail with the
// project's own error type.
TEST(LogTest, AnUnwritableLogFileIsAnError) {
  vorna::testing::TempDir dir;
  vorna::testing::write_file(dir / "file", "x");
  EXPECT_THROW(add_log_file((dir / "file" / "vorna.log").string()), Error);
}

TEST(LogTest, GetLoggerReturnsOneLoggerPerName) {
  auto a = get_logger("vorna.test.same");
  EXPECT_EQ(a, get_logger("vorna.test.same"));
  // The same object is also entered in spdlog's registry, so both lookups must give the same
  // pointer.
  EXPECT_EQ(a, spdlog::get("vorna.test.same"));
  EXPECT_NE(a, get_logger("vorna.test.other"));
  EXPECT_EQ(a->name(), "vorna.test.same");
}

TEST(LogCaptureTest, SeesExistingAndLaterLoggersWhileItLives) {
  auto early = get_logger("vorna.test.early");
  early->info("before capture");
  {
    LogCapture capture;
    early->warn("node {} skipped", "n-1");
    get_logger("vorna.test.late")->error("late line");
    EXPECT_TRUE(capture.contains("n-1 skipped"));
    EXPECT_FALSE(capture.contains("before capture"));
    auto records = capture.records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].logger, "vorna.test.early");
    EXPECT_EQ(records[0].level, "WARNING");
    EXPECT_EQ(records[0].message, "node n-1 skipped");
    EXPECT_EQ(records[1].level, "ERROR");
    EXPECT_EQ(capture.messages("vorna.test.late"), std::vector<std::string>{"late line"});
    EXPECT_EQ(capture.messages().size(), 2u);
    capture.clear();
    EXPECT_TRUE(capture.records().empty());
  }
  // A new capture starts empty, and the destroyed one has left the shared sink.
  LogCapture after;
  early->info("after");
  EXPECT_EQ(after.messages(), std::vector<std::string>{"after"});
}

TEST(LogCaptureTest, LevelFollowsConfiguration) {
  auto logger = get_logger("vorna.test.level");
  LogCapture capture;
  struct Case {
    std::string_view level;
    std::vector<std::string> seen;
  };
  // One capture serves all cases and is cleared after each change of level. INFO comes last, so
  // the level is back at its default when the loop ends.
  const Case kCases[] = {
      {"DEBUG", {"d", "i", "w"}},
      {"WARNING", {"w"}},
      {"error", {}},
      {"nonsense", {"i", "w"}},  // anything unknown means INFO
      {"INFO", {"i", "w"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.level);
    configure_logging(c.level);
    capture.clear();
    logger->debug("d");
    logger->info("i");
    logger->warn("w");
    EXPECT_EQ(capture.messages(), c.seen);
  }
}

// A record must pass both the logger's level and its floor. At DEBUG, "d" and "i" pass the level
// but fall below the WARNING floor; once the level is ERROR, "w2" passes the floor but not the
// level. The child logger shares only a name prefix, so its "child d" is kept.
TEST(LogFloorTest, DropsRecordsBelowItWhateverTheLevel) {
  auto floored = get_logger("vorna.test.floor");
  auto child = get_logger("vorna.test.floor.child");
  set_log_floor("vorna.test.floor", spdlog::level::warn);
  LogCapture capture;
  configure_logging("DEBUG");  // resets every level; the floor stays
  floored->debug("d");
  floored->info("i");
  floored->warn("w");
  floored->error("e");
  child->debug("child d");
  floored->set_level(spdlog::level::err);  // a level above the floor still applies
  floored->warn("w2");
  floored->error("e2");
  configure_logging("INFO");
  EXPECT_EQ(capture.messages(), (std::vector<std::string>{"w", "e", "child d", "e2"}));
  EXPECT_EQ(log_floor("vorna.test.floor"), spdlog::level::warn);
  EXPECT_EQ(log_floor("vorna.test.floor.child"), spdlog::level::trace);
}

// Two threads share each name, so creating a logger is contended as well as writing to it. Four
// threads of 250 lines give 1000 records, 500 of them per logger.
TEST(LogCaptureTest, CollectsFromManyThreads) {
  LogCapture capture;
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([i] {
      auto logger = get_logger("vorna.test.thread" + std::to_string(i % 2));
      for (int j = 0; j < 250; ++j) logger->info("line {}", j);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(capture.records().size(), 1000u);
  EXPECT_EQ(capture.messages("vorna.test.thread0").size(), 500u);
}

TEST(ExceptionTraceTest, NamesTheTypeAndTheMessage) {
  EXPECT_EQ(exception_trace(StateError("the bus is closed")), "vorna::StateError: the bus is closed");
  EXPECT_EQ(exception_trace(std::out_of_range("x")), "std::out_of_range: x");
}

TEST(LogFormTest, IdsAndQueriesAppearOnlyInTheirLogForms) {
  struct Case {
    std::string_view text;
    std::string_view short_form;
  };
  const Case kCases[] = {
      {"", ""},
      {"foo", "foo"},
      {"0123456789abcdef", "01234567"},
      // Code points, not bytes: eight characters of "é" are sixteen bytes.
      {"ééééééééé", "éééééééé"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(short_id(c.text), c.short_form);
    const std::string form = query_log_form(c.text);
    EXPECT_EQ(form.size(), 9u);
    // The form must differ from a '#' followed by the start of the text's plain SHA-256.
    EXPECT_NE(form, "#" + sha256_hex(c.text).substr(0, 8));
    // An empty text is found in any string, at position 0, so the check cannot hold for it.
    if (c.text.size() > 3) {
      EXPECT_EQ(form.find(c.text), std::string::npos);
    }
  }
}

// Points standard error at `path` for the test's span and back again.
class StderrToFile {
 public:
  // The original descriptor is duplicated before standard error is redirected, so the destructor
  // can put it back. The flush sends any buffered text to the old target.
  explicit StderrToFile(const std::string& path) : _saved(::dup(STDERR_FILENO)) {
    std::fflush(stderr);
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
  }
  // Flushes before switching back, so buffered text still lands in the file.
  ~StderrToFile() {
    std::fflush(stderr);
    ::dup2(_saved, STDERR_FILENO);
    ::close(_saved);
  }

 private:
  int _saved;
};

// With two kept, each rotation renames ".1" over ".2" and the live file to ".1". After four rounds
// ".1" holds round 4 and ".2" round 3, while rounds 1 and 2 are gone.
TEST(RotateLogTest, MovesAFullLogAsideAndKeepsTheModeAndTheCount) {
  vorna::testing::TempDir dir;
  const std::string path = (dir / "vorna-server.log").string();
  const std::string other = (dir / "other.log").string();
  {
    StderrToFile redirect(path);
    // The mode given to open passes through the umask, so it is set outright for the check at the
    // end.
    ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
    for (int round = 1; round <= 4; ++round) {
      SCOPED_TRACE(round);
      const std::string line = "round " + std::to_string(round) + "\n";
      std::fputs(line.c_str(), stderr);
      std::fflush(stderr);
      // The file holds 8 bytes here, far below 1048576, so nothing moves; the limit of 1 below is
      // reached.
      EXPECT_FALSE(rotate_stdio_log(path, 1 << 20, 2));  // not full yet
      EXPECT_FALSE(rotate_stdio_log(other, 1, 2));         // not this process's log
      EXPECT_TRUE(rotate_stdio_log(path, 1, 2));
      // Just this round's line is there, which shows that the previous rotation had moved standard
      // error to a new file.
      EXPECT_EQ(read_whole_file(path + ".1"), line);
    }
    std::fputs("after\n", stderr);
    std::fflush(stderr);
  }
  EXPECT_EQ(read_whole_file(path), "after\n");
  EXPECT_EQ(read_whole_file(path + ".2"), "round 3\n");
  EXPECT_FALSE(std::filesystem::exists(path + ".3"));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

}  // namespace
}  // namespace vorna
