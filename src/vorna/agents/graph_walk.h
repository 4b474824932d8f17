#pragma once

// The background agents' walk over many ids of one graph: the ids are taken
// once, then visited a chunk at a time, each chunk under one hold of the
// graph mutex, so a recall or a write waits behind one chunk at most, never
// behind the whole walk.

#include <cstddef>
#include <functional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace vorna {
class EventFlag;
}

namespace vorna::core {
class MemoryGraph;
}

namespace vorna::agents {

struct ChunkedWalkOptions {
  // Ids visited under one hold of the graph mutex (0 counts as 1).
  std::size_t chunk_size = 500;
  // Read with the mutex released before a chunk; once set, the walk ends
  // there. Null: the walk is never stopped. Must outlive the walk.
  const EventFlag* stop = nullptr;
  // Whether the flag is read before the first chunk too, or only between
  // chunks (a walk that always makes some progress).
  bool stop_before_first = true;
};

struct ChunkedWalkResult {
  // The ids of the chunks entered: where a stop came, the first id not
  // visited; otherwise the end of the last chunk entered.
  std::size_t walked = 0;
  // True when the stop flag ended the walk.
  bool stopped = false;
};

// Called under the graph mutex for each id in turn. A visitor returning bool
// ends the walk with false (the rest of its chunk and every later chunk are
// skipped); one returning void visits every id. The id may be gone from the
// graph by then: the mutex was let go since the ids were taken.
using ChunkVisitor = std::function<bool(const std::string& id)>;
// Called with the mutex released after each chunk, with the number of ids
// walked so far: work that must not run under the graph mutex (events to a
// host, progress hooks) goes here.
using AfterChunk = std::function<void(std::size_t walked)>;

namespace graph_walk_detail {
ChunkedWalkResult walk(core::MemoryGraph& graph, const std::vector<std::string>& ids,
                       const ChunkedWalkOptions& options, const ChunkVisitor& visit, const AfterChunk& after_chunk);

template <typename Visit>
ChunkVisitor visitor(Visit&& visit) {
  if constexpr (std::is_void_v<std::invoke_result_t<Visit&, const std::string&>>) {
    return [&visit](const std::string& id) {
      visit(id);
      return true;
    };
  } else {
    return [&visit](const std::string& id) { return static_cast<bool>(visit(id)); };
  }
}
}  // namespace graph_walk_detail

// The graph's node ids, taken under its mutex.
std::vector<std::string> snapshot_node_ids(core::MemoryGraph& graph);

// Walks `ids` in order, a chunk at a time (see ChunkVisitor and AfterChunk).
// Exceptions of the callbacks pass, with the mutex released. Requires: the
// caller holds no lock that comes after the graph mutex.
template <typename Visit>
ChunkedWalkResult walk_ids_in_chunks(core::MemoryGraph& graph, const std::vector<std::string>& ids,
                                     const ChunkedWalkOptions& options, Visit&& visit,
                                     const AfterChunk& after_chunk = {}) {
  return graph_walk_detail::walk(graph, ids, options, graph_walk_detail::visitor(visit), after_chunk);
}

// Takes the graph's node ids, then walks them as walk_ids_in_chunks does.
template <typename Visit>
ChunkedWalkResult walk_node_ids_in_chunks(core::MemoryGraph& graph, const ChunkedWalkOptions& options, Visit&& visit,
                                          const AfterChunk& after_chunk = {}) {
  const std::vector<std::string> ids = snapshot_node_ids(graph);
  return graph_walk_detail::walk(graph, ids, options, graph_walk_detail::visitor(visit), after_chunk);
}

}  // namespace vorna::agents
