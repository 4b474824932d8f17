#pragma once

// Plain-text views of memories for a host that embeds the library: the show,
// history, search and nodes views. A host passes its ViewHost; the views read
// the host's graph (and page nodes in through get_node), so the caller holds
// the graph mutex, MemoryGraph::access_mutex(), for the whole call. The views
// take no lock, keep no state between calls and change nothing.

#include <cstdint>
#include <functional>
#include <vector>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "vorna/base/time.h"
#include "vorna/core/graph.h"

namespace vorna::retrieval {
class GossipRetriever;
}

namespace vorna::llm {
class LLMProvider;
class RateLimiter;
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
  virtual retrieval::GossipRetriever* retriever() = 0;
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

// ---- Deep recall ------------------------------------------------------------

// One node of a deep recall result.
struct RecallDeepEntry {
  std::string node_id;
  std::string content;
  double activation = 0.0;
  std::optional<std::vector<std::int64_t>> found_in_passes;
};

// One pass of a deep recall run.
struct RecursiveRetrievalPass {
  std::int64_t pass_number = 0;
  std::string query;
  std::optional<std::string> refinement_strategy;
  bool llm_used = false;
  std::vector<std::string> new_node_ids;
  std::int64_t duplicate_count = 0;
};

// What a recursive retriever hands back.
struct RecursiveRetrievalResult {
  std::vector<RecallDeepEntry> nodes;
  std::int64_t total_passes = 0;
  std::int64_t total_unique_nodes = 0;
  std::vector<std::string> clusters_covered;
  double cluster_coverage = 0.0;
  double topic_diversity = 0.0;
  std::string termination_reason;
  double volume_achieved = 0.0;
  bool horn_triggered = false;
  std::vector<RecursiveRetrievalPass> passes;
};

struct RecursiveRetrievalConfig {
  std::int64_t max_passes = 4;          // 1 .. 10
  std::int64_t max_total_results = 15;  // 1 .. 100
  bool enable_llm_refinement = false;
};

// A retriever that answers one query in several passes.
class RecursiveRetriever {
 public:
  virtual ~RecursiveRetriever() = default;
  virtual RecursiveRetrievalResult retrieve(const std::string& query) = 0;
};

// Builds a recursive retriever from the host's retriever and graph, the LLM
// provider and rate limiter (null unless LLM refinement is on) and the config.
using RecursiveRetrieverFactory = std::function<std::unique_ptr<RecursiveRetriever>(
    retrieval::GossipRetriever* gossip_retriever, MemoryGraph& graph, llm::LLMProvider* llm_provider,
    const RecursiveRetrievalConfig& config, llm::RateLimiter* rate_limiter)>;

// Registers the factory run_recall_deep uses (an empty one unregisters).
// Thread-safe.
void set_recursive_retriever_factory(RecursiveRetrieverFactory factory);

// No recursive retriever is registered.
class NoRecursiveRetrieverError : public StateError {
 public:
  using StateError::StateError;
};

// Builds a retriever with `max_passes` clamped to 1..10 and `limit` to
// 1..100 (provider and rate limiter only with `use_llm`) and runs `query`.
// Throws NoRecursiveRetrieverError when no factory is registered; failures of
// the retriever reach the caller.
RecursiveRetrievalResult run_recall_deep(ViewHost& pipeline, const std::string& query, std::int64_t max_passes = 4,
                                         std::int64_t limit = 15, bool use_llm = false,
                                         llm::LLMProvider* llm_provider = nullptr,
                                         llm::RateLimiter* rate_limiter = nullptr);

// An ISO-8601 date or date-time ("Z" read as +00:00, no zone read as UTC),
// or nothing for empty or malformed text.
std::optional<Timestamp> parse_iso_or_none(std::string_view value);

// Keeps the entries of `result.nodes` whose node was created inside the
// inclusive window; a bound that is empty or malformed leaves that side open.
// Entries whose node is gone are dropped. Returns the number dropped; with
// both bounds empty returns 0 and touches nothing. `result.nodes` is replaced
// only after the whole walk.
std::int64_t filter_recall_deep_by_dates(ViewHost& pipeline, RecursiveRetrievalResult& result,
                                         std::string_view date_from = "", std::string_view date_to = "");

// A deep recall result as text ("compact" selects the one-line-per-node
// layout, anything else the full one) and the ids of the nodes shown, in
// order. A negative limit shows nothing.
std::pair<std::string, std::vector<std::string>> format_recall_deep_result(
    ViewHost& pipeline, std::string_view query, const RecursiveRetrievalResult& result, std::int64_t limit,
    std::string_view fmt = "full", const std::vector<std::string>* header_extra_lines = nullptr,
    const std::vector<std::string>* compact_extra_lines = nullptr);

}  // namespace vorna::core
