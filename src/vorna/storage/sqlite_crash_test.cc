// A writer killed at random moments loses nothing it acknowledged: a child
// process writes memories through a write-through manager and through bulk
// sessions, reporting each id once its write returned; the parent kills it
// with SIGKILL, reopens the store with a demand-paged boot and finds every
// reported memory with its vector, in a store that passes its integrity
// check.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "temp_dir.h"
#include "vorna/core/engine_node.h"
#include "vorna/core/graph.h"
#include "vorna/storage/auto_persist.h"
#include "vorna/storage/sqlite_backend.h"

namespace vorna::storage {
namespace {

using vorna::testing::TempDir;
using NodePtr = std::shared_ptr<core::MemoryNode>;

std::vector<float> vector_of(int trial, int i) {
  return {static_cast<float>(trial), static_cast<float>(i), 0.5F, -1.25F, 3.0F, 0.0F, 7.5F, 1.0F};
}

NodePtr memory(int trial, int i) {
  auto n = std::make_shared<core::MemoryNode>();
  n->id = "t" + std::to_string(trial) + "-" + std::to_string(i);
  n->content = "memory " + std::to_string(i) + " of writer " + std::to_string(trial);
  n->content_embedding = vector_of(trial, i);
  return n;
}

void report(int fd, const std::string& id) {
  const std::string line = id + "\n";
  if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) ::_exit(1);
}

// The child: never returns.
[[noreturn]] void write_until_killed(const std::filesystem::path& path, int trial, int fd) {
  auto store = SQLiteBackend::open(path);
  core::MemoryGraph graph;
  AutoPersistManager manager(graph, *store, PersistMode::WRITE_THROUGH);
  for (int i = 0;; i += 4) {
    NodePtr single = memory(trial, i);
    manager.add_node(single);  // raises rather than return unstored
    report(fd, single->id);
    std::vector<NodePtr> batch = {memory(trial, i + 1), memory(trial, i + 2), memory(trial, i + 3)};
    auto session = store->bulk_write_session([&](BulkWriteSession& s) { s.write_nodes(batch); });
    for (const NodePtr& n : batch) {
      if (!session->unsaved_node_ids.contains(n->id)) report(fd, n->id);
    }
  }
}

std::vector<std::string> read_lines(int fd, std::size_t wanted, std::string& pending) {
  std::vector<std::string> lines;
  char buffer[256];
  while (wanted == 0 || lines.size() < wanted) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got <= 0) break;
    pending.append(buffer, static_cast<std::size_t>(got));
    for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
      lines.push_back(pending.substr(0, end));
      pending.erase(0, end + 1);
    }
  }
  return lines;
}

TEST(SqliteCrashTest, EveryAcknowledgedMemorySurvivesAKillAtARandomMoment) {
  TempDir dir;
  const auto path = dir / "store.db";
  SQLiteBackend::open(path)->close();
  std::mt19937 random(20261217);
  std::vector<std::pair<int, std::string>> acknowledged;  // (trial, id)
  for (int trial = 0; trial < 10; ++trial) {
    SCOPED_TRACE("trial " + std::to_string(trial));
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(pipe_fds[0]);
      write_until_killed(path, trial, pipe_fds[1]);
    }
    ::close(pipe_fds[1]);
    std::string pending;
    const std::size_t before_kill = 1 + random() % 40;
    std::vector<std::string> ids = read_lines(pipe_fds[0], before_kill, pending);
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    // What the child reported before it died counts too.
    for (std::string& id : read_lines(pipe_fds[0], 0, pending)) ids.push_back(std::move(id));
    ::close(pipe_fds[0]);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer ended by itself: " << status;
    ASSERT_GE(ids.size(), before_kill);
    for (const std::string& id : ids) acknowledged.emplace_back(trial, id);

    // Every memory acknowledged so far, in this trial or an earlier one.
    auto store = SQLiteBackend::open(path);
    auto check = store->execute_raw("PRAGMA integrity_check");
    ASSERT_FALSE(check.empty());
    EXPECT_EQ(std::get<std::string>(check.at(0).at(0)), "ok");
    auto graph = store->load_graph_demand_paged();
    for (const auto& [written_in, id] : acknowledged) {
      auto node = graph->get_node(id);
      ASSERT_NE(node, nullptr) << id;
      const int i = std::stoi(id.substr(id.find('-') + 1));
      EXPECT_EQ(node->content_embedding, vector_of(written_in, i)) << id;
    }
    store->close();
  }
}

}  // namespace
}  // namespace vorna::storage
