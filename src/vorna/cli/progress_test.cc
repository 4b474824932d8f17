// The progress lines of the long commands, seen as a user at a terminal sees
// them, and absent where standard error is no terminal.

#include <fcntl.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "key_env.h"
#include "pty_child.h"
#include "temp_dir.h"
#include "vorna/base/env.h"
#include "vorna/base/json.h"
#include "vorna/cli/cli.h"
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
        {"export", {"export", "--db", path("store.db"), "--out", path(run + "-export.jsonl.gz")}, records},
        {"import", {"import", "--in", path(run + "-export.jsonl.gz"), "--db", path(run + "-imported.db")}, records},
        {"backup", {"backup", "--db", path("store.db"), "--out", path(run + ".vornabak")}, records},
        {"verify", {"verify", "--in", path(run + ".vornabak")}, records},
        {"restore", {"restore", "--in", path(run + ".vornabak"), "--db", path(run + "-restored.db")}, records},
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
  set_progress_timing_for_testing(0.0, 0.0);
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
    EXPECT_THAT(child.output(), ::testing::ContainsRegex(" [0-9]+ records/s, about [^ ]+ left"));
    EXPECT_THAT(child.output(), HasSubstr("[ok] "));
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

}  // namespace
}  // namespace vorna::cli
