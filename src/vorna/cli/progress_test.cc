// The progress lines of the long commands, seen as a user at a terminal sees
// them, and absent where standard error is no terminal.

#include <fcntl.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "key_env.h"
#include "pty_child.h"
#include "temp_dir.h"
#include "vorna/base/env.h"
#include "vorna/base/json.h"
#include "vorna/base/progress_line.h"
#include "vorna/base/time.h"
#include "vorna/cli/cli.h"
#include "vorna/interchange/switch.h"
#include "vorna/storage/sqlite_backend.h"

namespace vorna::cli {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using vorna::testing::CleanKeyEnv;
using vorna::testing::PtyChild;
using vorna::testing::TempDir;

constexpr int kNodes = 30;
constexpr int kEdges = 12;

struct Step {
  std::string command;
  std::vector<std::string> args;
  std::string total;  // "/<records>, " as the counts line shows it
  std::vector<std::string> stages;  // the stage lines, in order
};

class CommandProgressTest : public ::testing::Test {
 protected:
  void SetUp() override {
    _env.set("VORNA_STORAGE_PASSWORD", "correct horse battery");
    auto store = storage::SQLiteBackend::open(path("store.db"));
    std::vector<Json> nodes, edges;
    for (int i = 0; i < kNodes; ++i) {
      nodes.push_back(json_parse(R"({"id":"n)" + std::to_string(i) + R"(","content":"memory )" + std::to_string(i) +
                                 R"("})"));
    }
    for (int i = 0; i < kEdges; ++i) {
      edges.push_back(json_parse(R"({"id":"e)" + std::to_string(i) + R"(","source_node":"n)" + std::to_string(i) +
                                 R"(","target_node":"n)" + std::to_string(i + 1) + R"("})"));
    }
    store->save_nodes_raw_bulk(nodes);
    store->save_edges_raw_bulk(edges);
    store->close();
  }

  std::string path(const std::string& name) const { return (_dir / name).string(); }

  // The five commands, each on what the one before it wrote.
  std::vector<Step> steps(const std::string& run) const {
    const std::string records = "/" + std::to_string(kNodes + kEdges) + ", ";
    return {
        {"export",
         {"export", "--db", path("store.db"), "--out", path(run + "-export.jsonl.gz")},
         records,
         {"stage 1 of 1: reading the store's records"}},
        {"import",
         {"import", "--in", path(run + "-export.jsonl.gz"), "--db", path(run + "-imported.db")},
         records,
         {"stage 1 of 1: writing the new store"}},
        {"backup",
         {"backup", "--db", path("store.db"), "--out", path(run + ".vornabak")},
         records,
         {"stage 1 of 1: reading the store's records"}},
        {"verify", {"verify", "--in", path(run + ".vornabak")}, records, {"stage 1 of 1: opening the records"}},
        {"restore",
         {"restore", "--in", path(run + ".vornabak"), "--db", path(run + "-restored.db")},
         records,
         {"stage 1 of 1: writing the new store"}},
    };
  }

  CleanKeyEnv _clean;
  ScopedEnv _env;
  TempDir _dir;
};

// Runs the command in a child with the process's own streams, its standard
// error being `err_fd` when that is given; every report prints once the
// timing is put to zero.
int run_command(const Step& step, int err_fd) {
  if (err_fd >= 0) ::dup2(err_fd, STDERR_FILENO);
  set_progress_timing_for_testing(0.0, 0.0, {.seconds = 0.0, .records = 0});
  Console console{std::cout, std::cerr};
  const int status = main(step.args, console);
  std::cout.flush();
  std::cerr.flush();
  return status;
}

TEST_F(CommandProgressTest, EachLongCommandShowsItsCountsOnATerminal) {
  for (const Step& step : steps("tty")) {
    SCOPED_TRACE(step.command);
    PtyChild child([&step] { return run_command(step, -1); });
    ASSERT_EQ(child.wait(), 0) << child.output();
    const std::string tag = "[" + step.command + "]";
    EXPECT_THAT(child.output(), HasSubstr(tag + "   "));
    EXPECT_THAT(child.output(), HasSubstr(step.total)) << child.output();
    EXPECT_THAT(child.output(), ::testing::ContainsRegex(" [0-9]+ records/s, about [^ ]+ left in this stage"));
    EXPECT_THAT(child.output(), HasSubstr("[ok] "));
    // Every stretch the command runs is one of its stages, numbered in turn.
    std::vector<std::string> named;
    std::istringstream lines(child.output());
    for (std::string line; std::getline(lines, line);) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.rfind(tag + " ", 0) == 0 && line.rfind(tag + "  ", 0) != 0) named.push_back(line.substr(tag.size() + 1));
    }
    EXPECT_EQ(named, step.stages) << child.output();
  }
}

TEST_F(CommandProgressTest, NoProgressLineWhereStandardErrorIsNoTerminal) {
  for (const Step& step : steps("pipe")) {
    SCOPED_TRACE(step.command);
    const fs::path err_path = _dir / (step.command + ".err");
    const int err_fd = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(err_fd, 0);
    // Standard output stays on the terminal, so that only standard error
    // being no terminal turns the lines off.
    PtyChild child([&step, err_fd] { return run_command(step, err_fd); });
    ASSERT_EQ(child.wait(), 0) << child.output();
    ::close(err_fd);
    const std::string err = testing::read_file(err_path);
    const std::string tag = "[" + step.command + "]";
    EXPECT_THAT(err, Not(HasSubstr(tag))) << err;
    EXPECT_THAT(child.output(), Not(HasSubstr(tag))) << child.output();
    EXPECT_THAT(child.output(), HasSubstr("[ok] "));
  }
}

// Remembers every record as a new memory.
class CountingWriter : public interchange::MemoryWriter {
 public:
  std::string remember(const std::string&, const std::string&) override { return "n" + std::to_string(++_next); }
  bool supersede(const std::string&, const std::string&) override { return true; }
  bool retract(const std::string&, const std::string&) override { return true; }

 private:
  int _next = 0;
};

// A switch of 300 records through a writer in this process, run in a child
// with the process's own streams, its standard error `err_fd` when given.
int run_switch(int err_fd) {
  if (err_fd >= 0) ::dup2(err_fd, STDERR_FILENO);
  set_progress_timing_for_testing(0.0, 0.0, {.seconds = 0.0, .records = 0});
  interchange::SwitchServices services;
  services.available = true;
  services.parse = [](const std::string&, const std::string&) {
    std::vector<interchange::MemoryRecord> records(300);
    for (std::size_t i = 0; i < records.size(); ++i) {
      records[i].record_id = std::to_string(i);
      records[i].text = "memory " + std::to_string(i);
      records[i].source_system = "mem0";
    }
    return records;
  };
  services.connect_wire_writer = [](const std::optional<std::string>&) -> std::unique_ptr<interchange::MemoryWriter> {
    return std::make_unique<CountingWriter>();
  };
  services.run = [](const std::vector<interchange::MemoryRecord>& records, interchange::MemoryWriter& writer,
                    bool include_deleted, std::int64_t cap, const interchange::SwitchProgress& progress) {
    return interchange::switch_(records, writer, include_deleted, cap, progress);
  };
  CommandArgs args;
  args.command = "switch";
  args.source_system = "mem0";
  args.path = "history.db";
  args.wire = true;
  Console console{std::cout, std::cerr};
  const int status = _run_switch(args, console, services);
  std::cout.flush();
  std::cerr.flush();
  return status;
}

TEST(SwitchProgressTest, OneCountsLineRewrittenAtATerminalAndNoneInAFile) {
  {
    PtyChild child([] { return run_switch(-1); });
    ASSERT_EQ(child.wait(), 0) << child.output();
    const std::string& shown = child.output();
    EXPECT_THAT(shown, HasSubstr("[switch] bringing the records in\r\n"));
    // Every count after the first is written over the one before it, on one
    // line that ends before the report.
    const auto first = shown.find("\r[switch]   1/300, ");
    const auto last = shown.find("\r[switch]   300/300, ");
    ASSERT_NE(first, std::string::npos) << shown;
    ASSERT_NE(last, std::string::npos) << shown;
    EXPECT_EQ(shown.find('\n', first), shown.find('\n', last));
    EXPECT_THAT(shown.substr(last), ::testing::ContainsRegex("^\r\\[switch\\]   300/300, [0-9]+ records/s, about <1s left"));
    EXPECT_LT(last, shown.find("Switch from mem0 complete:"));
    EXPECT_THAT(shown, Not(HasSubstr("... ")));
  }
  TempDir dir;
  const fs::path err_path = dir / "switch.err";
  const int err_fd = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(err_fd, 0);
  PtyChild child([err_fd] { return run_switch(err_fd); });
  ASSERT_EQ(child.wait(), 0) << child.output();
  ::close(err_fd);
  EXPECT_EQ(testing::read_file(err_path), "");
  EXPECT_THAT(child.output(), HasSubstr("  imported   : 300 memories"));
}

// A switch's time left on a fake timeline of steps: records at one pace,
// then the links at theirs, then the store's close. From a tenth of the run
// on, every time left is within half and twice the truth, whatever a
// record costs (without a model, over the wire, with a model's remembers),
// the links and the close included.
TEST(SwitchTimeLeftTest, FromATenthOfTheRunOnTheTimeLeftIsWithinHalfAndTwiceTheTruth) {
  struct Case {
    const char* name;
    std::int64_t records;
    std::int64_t links;
    double record_s;  // seconds a record takes
    double link_s;    // seconds a link takes
    double close_s;   // seconds of the close in all
    SwitchWeights weights = SWITCH_WEIGHTS;
  };
  const Case kCases[] = {
      {"into a store, no model", 20000, 6000, 0.0003, 0.00037, 0.08},
      {"over the wire", 20000, 6000, 0.00075, 0.0009, 0.0, SWITCH_WIRE_WEIGHTS},
      {"a model embeds each record", 20000, 6000, 0.005, 0.00037, 0.08},
      {"no links", 5000, 0, 0.0003, 0.0, 0.02},
      {"links nearly every record", 10000, 9000, 0.0003, 0.00037, 0.04},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    struct Report {
      double at;
      interchange::SwitchStep step;
    };
    std::vector<Report> reports;
    double now = 0.0;
    for (std::int64_t i = 1; i <= c.records; ++i) {
      now += c.record_s;
      reports.push_back({now, {i, c.records, 0, c.links}});
    }
    for (std::int64_t i = 1; i <= c.links; ++i) {
      now += c.link_s;
      reports.push_back({now, {c.records, c.records, i, c.links}});
    }
    const double end = now + c.close_s;
    SwitchTimeLeft left(c.weights);
    double worst_low = 1.0;
    double worst_high = 1.0;
    int checked = 0;
    for (const Report& r : reports) {
      left.report(r.step, r.at);
      // The last hundredth is shown as "<1s" on any run of a minute or less.
      if (r.at < 0.1 * end || end - r.at < 0.01 * end) continue;
      const auto estimate = left.seconds_left(r.at);
      ASSERT_TRUE(estimate.has_value()) << r.step.records_done << " " << r.step.links_done;
      const double ratio = *estimate / (end - r.at);
      worst_low = std::min(worst_low, ratio);
      worst_high = std::max(worst_high, ratio);
      ++checked;
    }
    EXPECT_GT(checked, 0);
    EXPECT_GE(worst_low, 0.5);
    EXPECT_LE(worst_high, 2.0);
  }
}

// No time left before a record was timed; the last record's report starts
// the link pass, which is timed at its own pace once it has run a while.
TEST(SwitchTimeLeftTest, NoTimeLeftBeforeARecordIsTimedAndTheLinksAreTimedAtTheirOwnPace) {
  SwitchTimeLeft left;
  EXPECT_EQ(left.seconds_left(0.0), std::nullopt);
  left.report({1, 100, 0, 50}, 1.0);
  EXPECT_EQ(left.seconds_left(1.0), std::nullopt);
  left.report({100, 100, 0, 50}, 100.0);  // a second a record
  // The links by the weight's ceiling, the close by its own.
  ASSERT_TRUE(left.seconds_left(100.0).has_value());
  EXPECT_NEAR(*left.seconds_left(100.0),
              50 * SWITCH_WEIGHTS.link_at_most_s + 100 * SWITCH_WEIGHTS.close_at_most_s, 1e-9);
  left.report({100, 100, 10, 50}, 120.0);  // two seconds a link, past a second of the pass
  EXPECT_NEAR(*left.seconds_left(120.0), 40 * 2.0 + 100 * SWITCH_WEIGHTS.close_at_most_s, 1e-9);
}

// A stage of a fixture command: its first `burst` records come at once (read
// ahead from a buffer), the rest at a steady `rate`.
struct TimedStage {
  std::string name;
  std::int64_t total;
  std::int64_t burst;
  double rate;  // records per second after the burst
};

constexpr double kReportEvery = 0.05;  // seconds of the fake clock between reports

// The seconds a stage still takes once `done` of its records are done.
double stage_time_left(const TimedStage& stage, std::int64_t done) {
  return static_cast<double>(stage.total - std::max(done, stage.burst)) / stage.rate;
}

// The seconds a rendered time left stands for at most: "<1s" is under one.
double rendered_seconds(const std::string& text) {
  if (text == "<1s") return 1.0;
  double seconds = 0;
  std::smatch part;
  std::string rest = text.substr(1);  // past the "~"
  const std::regex unit("^([0-9]+)([hms])");
  while (std::regex_search(rest, part, unit)) {
    const double n = std::stod(part[1].str());
    seconds += part[2] == "h" ? n * 3600 : part[2] == "m" ? n * 60 : n;
    rest = part.suffix();
  }
  return seconds;
}

// A command of three timed stages on a fake clock, printed on a terminal:
// every stage line is numbered in turn, no time left a line gives is less
// than half of what its stage then still takes, and the first report of a
// stage (its read-ahead, a twentieth of a second in) gives no rate.
TEST(StagedProgressTest, TheTimeLeftHoldsForTheStageAndATinySampleGivesNoRate) {
  const std::vector<TimedStage> stages = {
      {"opening the records", 100000, 8192, 15000.0},
      {"reading the records", 100000, 8192, 40000.0},
      {"writing the new store", 100000, 8192, 20000.0},
  };
  struct Case {
    const char* name;
    double quiet_for, every;
  };
  const Case cases[] = {
      {"as a user sees it", ProgressLine::QUIET_SECONDS, ProgressLine::EVERY_SECONDS},
      {"a line at every report", 0.0, 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PtyChild child([&stages, &c] {
      FakeClock clock;
      std::vector<std::string> names;
      for (const TimedStage& stage : stages) names.push_back(stage.name);
      ProgressLine line(std::cerr, "[restore]", stderr_is_terminal(), clock, c.quiet_for, c.every, {}, names);
      for (const TimedStage& stage : stages) {
        line.begin(stage.name, stage.total);
        for (std::int64_t done = 0; done < stage.total;) {
          clock.advance(kReportEvery);
          const auto step = static_cast<std::int64_t>(kReportEvery * stage.rate);
          done = done == 0 ? stage.burst : std::min<std::int64_t>(stage.total, done + step);
          line.advance(done);
        }
      }
      std::cerr.flush();
      return 0;
    });
    ASSERT_EQ(child.wait(), 0) << child.output();

    const std::regex counts(
        R"(^\[restore\]   ([0-9]+)/([0-9]+)(, ([0-9]+) records/s, about (\S+) left( in this stage)?)?$)");
    const std::regex named(R"(^\[restore\] stage ([0-9]+) of ([0-9]+): (.*)$)");
    std::istringstream lines(child.output());
    int stage = -1;
    bool first_of_stage = false;
    int estimates = 0;
    for (std::string text; std::getline(lines, text);) {
      if (!text.empty() && text.back() == '\r') text.pop_back();
      SCOPED_TRACE(text);
      std::smatch m;
      if (std::regex_match(text, m, named)) {
        ASSERT_GT(std::stoi(m[1].str()) - 1, stage);
        stage = std::stoi(m[1].str()) - 1;
        ASSERT_LT(stage, static_cast<int>(stages.size()));
        EXPECT_EQ(m[2].str(), std::to_string(stages.size()));
        EXPECT_EQ(m[3].str(), stages[stage].name);
        first_of_stage = true;
        continue;
      }
      ASSERT_TRUE(std::regex_match(text, m, counts)) << child.output();
      ASSERT_GE(stage, 0) << "a counts line before any stage line";
      const std::int64_t done = std::stoll(m[1].str());
      const TimedStage& at = stages[stage];
      if (first_of_stage && c.every == 0.0) {
        // The burst alone, a twentieth of a second in: no rate from that.
        EXPECT_EQ(done, at.burst);
        EXPECT_FALSE(m[3].matched);
      }
      first_of_stage = false;
      if (!m[3].matched) continue;
      ++estimates;
      EXPECT_TRUE(m[6].matched) << "the time left does not say it is the stage's";
      const double shown = rendered_seconds(m[5].str());
      EXPECT_GE(2.0 * shown, stage_time_left(at, done));
    }
    EXPECT_EQ(stage, static_cast<int>(stages.size()) - 1) << child.output();
    EXPECT_GT(estimates, 3) << child.output();
  }
}

}  // namespace
}  // namespace vorna::cli
