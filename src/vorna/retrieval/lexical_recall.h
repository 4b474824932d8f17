#pragma once

// The lexical arm of recall: the best-matching node ids of a graph for a
// query text, by BM25 over the contents of its retrievable nodes, from an
// incremental index kept per graph.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorna::core {
class IdSet;
class MemoryGraph;
class MemoryNode;
}  // namespace vorna::core

namespace vorna::retrieval {

// What the lexical arm reads of a graph. An operation the graph does not
// offer answers nothing (or null).
class LexicalGraph {
 public:
  virtual ~LexicalGraph() = default;
  // A key no other graph of the process has had or will have.
  virtual std::uint64_t instance_id() const = 0;
  // Resolves while the graph lives and never afterwards.
  virtual std::weak_ptr<const void> liveness_token() const = 0;
  // Entries of the node map, stubs included; nothing counts as 0.
  virtual std::optional<std::int64_t> node_count() = 0;
  // Grows on every change of the retrievable set; nothing when not offered.
  virtual std::optional<std::int64_t> retrievable_version() = 0;
  // A consistent copy of the retrievable ids, or null when not offered.
  virtual std::shared_ptr<const core::IdSet> retrievable_ids_snapshot() = 0;
  // Whether the graph offers a node map that node_map_get reads.
  virtual bool has_node_map() const = 0;
  // The node map's entry as held (no paging), or null.
  virtual std::shared_ptr<core::MemoryNode> node_map_get(std::string_view id) = 0;
  // The node (a stub may be paged in), or null.
  virtual std::shared_ptr<core::MemoryNode> get_node(std::string_view id) = 0;
};

// The lexical view of a memory graph. Reads the graph unlocked: the caller
// holds the graph's access_mutex() across every use.
class MemoryGraphLexicalView final : public LexicalGraph {
 public:
  explicit MemoryGraphLexicalView(core::MemoryGraph& graph) : _graph(graph) {}
  std::uint64_t instance_id() const override;
  std::weak_ptr<const void> liveness_token() const override;
  std::optional<std::int64_t> node_count() override;
  std::optional<std::int64_t> retrievable_version() override;
  std::shared_ptr<const core::IdSet> retrievable_ids_snapshot() override;
  bool has_node_map() const override { return true; }
  std::shared_ptr<core::MemoryNode> node_map_get(std::string_view id) override;
  std::shared_ptr<core::MemoryNode> get_node(std::string_view id) override;

 private:
  core::MemoryGraph& _graph;
};

// The node ids of `graph` that best match `query` by BM25, best first, at
// most `top_k`. Empty for `top_k` <= 0, a graph without nodes, a query
// without matching terms, and on any failure (logged once on
// "vorna.agents.lexical_recall", the query named by its digest). Never
// throws. The graph's index is brought up to date with its retrievable
// ids first when its stamp moved.
// Locking: the caller holds the graph's access_mutex() (the recall does,
// across retrieve); this takes the process-wide lexical lock after it and
// never takes or releases the graph mutex. Lexical calls run one at a time.
std::vector<std::string> lexical_ids(LexicalGraph& graph, std::string_view query, std::int64_t top_k) noexcept;
std::vector<std::string> lexical_ids(core::MemoryGraph& graph, std::string_view query, std::int64_t top_k) noexcept;

}  // namespace vorna::retrieval
