/*
 * Checks the chunked walk on a graph of seven nodes in chunks of three, so the chunk ends fall at
 * 3, 6 and 7. The tests cover where a stop flag or a visitor ends the walk, when the graph mutex
 * is held and when it is free, whether a waiting thread gets in between two chunks, and that ids
 * taken at the start stay fixed while nodes are removed. Callbacks record what they see, and the
 * checks compare those records after the walk.
 */
#include "vorna/agents/graph_walk.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <shared_mutex>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "graph_fixtures.h"
#include "vorna/base/event_flag.h"
#include "vorna/core/graph.h"

namespace vorna::agents {
namespace {

// Seven memories, walked three at a time.
class GraphWalkTest : public ::testing::Test {
 protected:
  core::MemoryGraph graph;
  EventFlag stop;

  void SetUp() override {
    std::lock_guard guard(graph.access_mutex());
    for (int i = 0; i < 7; ++i) graph.add_node(vorna::testing::make_node("n" + std::to_string(i)), true, false);
  }

  ChunkedWalkOptions options(bool stop_before_first) {
    return {.chunk_size = 3, .stop = &stop, .stop_before_first = stop_before_first};
  }

  // Whether another thread finds the graph mutex free.
  bool mutex_free_elsewhere() {
    // The probe needs its own thread, since asking on the thread that holds the mutex would say
    // nothing about others. launch::async forces that thread, and get() waits for it, so the
    // probe's hold is over before the walk goes on.
    return std::async(std::launch::async, [this] {
             std::unique_lock guard(graph.access_mutex(), std::try_to_lock);
             return guard.owns_lock();
           }).get();
  }
};

TEST_F(GraphWalkTest, AStopEndsTheWalkAtAChunkBoundary) {
  struct Case {
    const char* name;
    bool stop_before_first;
    bool set_before;
    std::size_t set_after_chunk;  // 0: never
    std::size_t visited;
    std::size_t walked;
    bool stopped;
  };
  const Case cases[] = {
      {"no stop walks every chunk", true, false, 0, 7, 7, false},
      {"a stop before the walk", true, true, 0, 0, 0, true},
      {"a stop before the walk, checked between chunks only", false, true, 0, 3, 3, true},
      {"a stop after the first chunk", false, false, 1, 3, 3, true},
      {"a stop after the second chunk", true, false, 2, 6, 6, true},
      {"a stop after the last chunk changes nothing", true, false, 3, 7, 7, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    stop.clear();
    if (c.set_before) stop.set();
    std::vector<std::string> visited;
    std::size_t chunks = 0;
    const ChunkedWalkResult result = walk_node_ids_in_chunks(
        graph, options(c.stop_before_first), [&](const std::string& id) { visited.push_back(id); },
        [&](std::size_t) {
          // chunks is raised before the comparison, so it starts at 1 and a case with 0 never sets
          // the flag. In the last case the flag is set after the third chunk, when no further
          // chunk would read it.
          if (++chunks == c.set_after_chunk) stop.set();
        });
    EXPECT_EQ(visited.size(), c.visited);
    EXPECT_EQ(result.walked, c.walked);
    EXPECT_EQ(result.stopped, c.stopped);
  }
}

TEST_F(GraphWalkTest, VisitsUnderTheMutexAndLetsItGoBetweenChunks) {
  std::vector<bool> visit_saw_free;
  std::vector<std::size_t> boundaries;
  std::vector<bool> after_saw_free;
  // The visitor ends the walk at the fifth id: the rest of the second chunk
  // and the third chunk are skipped, and the second chunk still ends.
  const ChunkedWalkResult result = walk_node_ids_in_chunks(
      graph, {.chunk_size = 3},
      [&](const std::string&) {
        visit_saw_free.push_back(mutex_free_elsewhere());
        return visit_saw_free.size() < 5;
      },
      [&](std::size_t walked) {
        boundaries.push_back(walked);
        after_saw_free.push_back(mutex_free_elsewhere());
      });
  EXPECT_EQ(visit_saw_free, std::vector<bool>(5, false));
  // Five visits, yet the second boundary is 6: the count is the chunk's end, not the number of
  // visits.
  EXPECT_EQ(boundaries, (std::vector<std::size_t>{3, 6}));
  EXPECT_EQ(after_saw_free, (std::vector<bool>{true, true}));
  EXPECT_FALSE(result.stopped);
}

// A recall (shared) or a write (exclusive) that comes during a chunk gets
// in before the next chunk, however fast the walk comes back for it.
TEST_F(GraphWalkTest, AWaiterGetsInBeforeTheNextChunk) {
  for (const bool exclusive : {false, true}) {
    SCOPED_TRACE(exclusive ? "a waiting write" : "a waiting recall");
    std::atomic<bool> waiter_in{false};
    std::thread waiter;
    std::vector<bool> saw_waiter_in;
    walk_node_ids_in_chunks(graph, {.chunk_size = 3}, [&](const std::string&) {
      saw_waiter_in.push_back(waiter_in.load());
      // The first visit alone starts the waiter, then spins with the mutex held until the waiter
      // is queued, so the thread cannot come too late for the gap after this chunk.
      if (saw_waiter_in.size() != 1) return;
      waiter = std::thread([&] {
        if (exclusive) {
          std::lock_guard hold(graph.access_mutex());
          waiter_in = true;
        } else {
          std::shared_lock hold(graph.access_mutex());
          waiter_in = true;
        }
      });
      while (graph.access_mutex().waiting() == 0) std::this_thread::yield();
    });
    waiter.join();
    EXPECT_EQ(saw_waiter_in, (std::vector<bool>{false, false, false, true, true, true, true}));
  }
}

TEST_F(GraphWalkTest, TheIdsAreTakenOnceSoARemovalBetweenChunksShiftsNothing) {
  std::vector<std::string> offered;
  std::vector<std::string> gone;
  walk_node_ids_in_chunks(
      graph, {.chunk_size = 3},
      [&](const std::string& id) {
        offered.push_back(id);
        // n1 was visited before the removal and n4 was not, so n4 alone is missing when its turn
        // comes. Were the ids read again, position 3 would hold n5 and n3 would be skipped.
        if (!graph.get_node_thin(id)) gone.push_back(id);
      },
      [&](std::size_t walked) {
        if (walked != 3) return;
        std::lock_guard guard(graph.access_mutex());
        graph.remove_node("n1");
        graph.remove_node("n4");
      });
  EXPECT_EQ(offered, (std::vector<std::string>{"n0", "n1", "n2", "n3", "n4", "n5", "n6"}));
  EXPECT_EQ(gone, std::vector<std::string>{"n4"});
}

}  // namespace
}  // namespace vorna::agents
