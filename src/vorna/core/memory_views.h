#pragma once

// Plain-text views of memories for a host that embeds the library: the show,
// history, search and nodes views. A host passes its ViewHost; the views read
// the host's graph (and page nodes in through get_node), so the caller holds
// the graph mutex, MemoryGraph::access_mutex(), for the whole call. The views
// take no lock, keep no state between calls and change nothing.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "vorna/base/time.h"
#include "vorna/core/graph.h"

namespace vorna::agents {
class GossipRetriever;
}

namespace vorna::core {

// What the views read from their host. Implemented by the host; the views
// never keep a reference beyond the call.
class ViewHost {
 public:
  virtual ~ViewHost() = default;
  virtual MemoryGraph& graph() = 0;
  // The node whose id is exactly `node_id` (paged in if need be), or null.
  virtual std::shared_ptr<MemoryNode> get_node(const std::string& node_id) = 0;
  // The number of memories the host's graph holds; 0 means empty.
  virtual std::int64_t node_count() = 0;
  // The host's retriever, handed on to deep recall; may be null.
  virtual agents::GossipRetriever* retriever() = 0;
};

// The most code points of node content the show view prints.
inline constexpr std::size_t SHOW_CONTENT_LIMIT = 16384;

// The full id of the first node (in the graph's order) whose id starts with
// `partial`, both lower-cased and `partial` stripped; nothing for a blank
// `partial` (the graph is then not walked).
std::optional<std::string> resolve_partial_node_id(const MemoryGraph& graph, std::string_view partial);

// The "Content: " block of the show view: the content whole, or its first
// SHOW_CONTENT_LIMIT code points and a notice line.
std::string _render_content(std::string_view content);

// One memory as text, and the full id shown; ("Node not found: <node_id>",
// nothing) when the id resolves to no node.
std::pair<std::string, std::optional<std::string>> build_show_view(ViewHost& pipeline, std::string_view node_id);

// The life of one memory as text, or "Node not found: <node_id>".
std::string build_history_view(ViewHost& pipeline, std::string_view node_id);

// Options of the search view. `time_budget_s` unset or 0 means no budget;
// `clock` (the system clock when null) supplies the monotonic readings.
struct SearchViewOptions {
  bool case_sensitive = false;
  std::int64_t limit = 20;
  std::optional<double> time_budget_s;
  const Clock* clock = nullptr;
};

// A regular-expression scan over the content of the nodes the graph holds in
// memory, as text. Stubs, sealed contents and nodes past the time budget are
// counted in a "[PARTIAL]" line. A negative limit lists nothing.
// A pattern scan over the regex engine's limits raises RegexLimitError.
std::string build_search_view(ViewHost& pipeline, std::string_view pattern, const SearchViewOptions& options = {});

// The coverage line of the search view, or "" when nothing was left out.
std::string _search_partial_line(std::int64_t scanned, std::int64_t unscannable, std::int64_t skipped_cold = 0,
                                 std::int64_t unscanned = 0);

// The memories of the graph, all or one epistemic class ("facts",
// "assumptions", "speculations"), one line each. A negative limit lists nothing.
std::string build_nodes_view(ViewHost& pipeline, std::optional<std::string_view> filter_type = std::nullopt,
                             std::int64_t limit = 20);

}  // namespace vorna::core
