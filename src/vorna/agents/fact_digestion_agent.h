#pragma once

// The fact-digestion agent: a background agent that asks the host's
// language model to restate salient memories as short, self-contained
// facts and stores each new fact as an active semantic fact node derived
// from its source. A creation-time watermark keeps a memory from being
// digested twice. Logs through "vorna.events.fact_digestion_agent"; every
// line begins "[fact_digestion] ".

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "vorna/base/json.h"
#include "vorna/base/time.h"
#include "vorna/events/agents.h"
#include "vorna/llm/rate_limiter.h"

namespace vorna::core {
class MemoryGraph;
class MemoryNode;
enum class OriginType;
}  // namespace vorna::core

namespace vorna::llm {
class LLMProvider;
}

namespace vorna::agents {

// The module's constants.
namespace fact_digestion {
inline constexpr double DEFAULT_INTERVAL = 3600.0;           // seconds between cycles
inline constexpr std::int64_t DEFAULT_MAX_DIGESTS_PER_CYCLE = 20;
inline constexpr std::int64_t DEFAULT_MIN_CONTENT_LENGTH = 40;  // code points
inline constexpr double DEFAULT_MIN_ACCESSIBILITY = 0.2;
inline constexpr double DEFAULT_FACT_CONFIDENCE = 0.75;
// Most fact hashes a completed cycle keeps and a checkpoint holds.
inline constexpr std::size_t FACT_HASH_CACHE_LIMIT = 10000;
// Origins whose memories are never digested: SYSTEM_DERIVED,
// SYSTEM_CONSOLIDATED and KNOWLEDGE_PACKAGE.
extern const std::array<core::OriginType, 3> NON_DIGESTIBLE_ORIGINS;
}  // namespace fact_digestion

// What a host may set when it builds the agent, by name; every field has
// its default. Nothing is validated or converted.
struct FactDigestionSettings {
  // Asked for facts; none: every cycle is skipped.
  std::shared_ptr<llm::LLMProvider> llm_provider{};
  double interval = fact_digestion::DEFAULT_INTERVAL;
  // Most sources one cycle digests (0 or less: none).
  std::int64_t max_digests_per_cycle = fact_digestion::DEFAULT_MAX_DIGESTS_PER_CYCLE;
  std::int64_t min_content_length = fact_digestion::DEFAULT_MIN_CONTENT_LENGTH;
  double min_accessibility = fact_digestion::DEFAULT_MIN_ACCESSIBILITY;
  double fact_confidence = fact_digestion::DEFAULT_FACT_CONFIDENCE;
  // None: the limiter's default limits and cost rates.
  std::optional<llm::RateLimitConfig> rate_limit_config{};
  bool enable_digestion = true;
  // The model named with each extraction call; none lets the provider choose.
  std::optional<std::string> model_hint{};
  // The rate limiter's clock; must outlive the agent.
  const Clock* clock = &system_clock();
};

// Restates salient memories as fact nodes, one digestion cycle per interval
// on its own agent thread (the runtime's loop). A memory is salient when it
// is active, holds readable content of at least min_content_length code
// points, does not come from the system itself (derived, consolidated or a
// knowledge package), and is episodic, user-sourced or accessible enough.
// Each cycle takes the oldest salient memories created after the watermark,
// at most max_digests_per_cycle of them, asks the provider for facts, adds
// every fact not seen before as a node derived from its source, and moves
// the watermark (creation time and node id) past them.
//
// Ownership: the host owns the agent through a std::shared_ptr (the
// runtime's rule); the agent shares the graph and the provider with it.
//
// Thread-safety: process runs on the agent's thread (or a host-driven
// cycle), one cycle at a time. save_state, restore_state,
// get_digestion_stats and repr may be called from any thread meanwhile.
// Graph stretches run under MemoryGraph::access_mutex(), never across a
// provider call. The agent's state mutex guards its counters, watermark,
// fact-hash cache and last scan; it comes after the graph mutex, is held
// only for short reads and updates, and nothing (graph, provider, limiter)
// is called under it. The provider is called with no lock of the agent's
// held.
class FactDigestionAgent : public events::CognitiveAgent {
 public:
  using NodePtr = std::shared_ptr<core::MemoryNode>;

  // The counts of the last source selection.
  struct LastScan {
    std::int64_t scanned = 0;         // nodes looked at
    std::int64_t past_watermark = 0;  // of those, created after the watermark
    // Salient among those, before the cap. A stub that selection did not
    // need to page in is judged by what it shows (its provenance is a
    // placeholder).
    std::int64_t salient = 0;

    bool operator==(const LastScan&) const = default;
  };

  // The agent is named "fact_digestion". Throws InvalidValueError for a null
  // graph or bus. Subscribes to nothing and starts nothing.
  FactDigestionAgent(std::shared_ptr<core::MemoryGraph> graph, std::shared_ptr<events::EventBus> bus,
                     FactDigestionSettings settings = {}, events::AgentOptions options = {});
  ~FactDigestionAgent() override;

  // Scanned for sources; receives the fact nodes.
  const std::shared_ptr<core::MemoryGraph> graph;
  const std::shared_ptr<llm::LLMProvider> llm_provider;
  const std::int64_t max_digests_per_cycle;
  const std::int64_t min_content_length;
  const double min_accessibility;
  const double fact_confidence;
  const bool enable_digestion;
  const std::optional<std::string> model_hint;
  // Records the usage of every extraction call that returned; never asked
  // for permission.
  llm::RateLimiter rate_limiter;

  // One digestion cycle. Errors other than a failed provider call or
  // derivation link end the cycle (the old watermark stays).
  void process() override;

  // The base's checkpoint plus "fact_digestion": {"watermark" (ISO text in
  // the offset it was restored with, or null), "fact_hashes" (the newest
  // FACT_HASH_CACHE_LIMIT), "sources_digested", "facts_created",
  // "total_cost_usd", "watermark_id" (the id of the newest digested node,
  // or null)}.
  Json save_state() const override;
  // Restores the base's statistics and, when the map has a non-empty
  // "fact_digestion" section, the watermark, hashes and lifetime totals.
  // A watermark of null, "", 0 or false leaves the watermark as it is; one
  // that is no ISO time clears it. Throws WrongTypeError, changing nothing,
  // for a section that is not a map, "fact_hashes" that is not a list, a
  // count that is not an integer or a cost that is not a number (and for
  // whatever the base refuses). Non-text hashes are skipped.
  void restore_state(const Json& state) override;

  // "sources_digested", "facts_created", "total_cost_usd" (rounded to 6
  // places), "llm_calls", "watermark", "fact_hash_cache",
  // "last_cycle_sources", "last_cycle_facts", "enabled", "llm_available"
  // (asks the provider once).
  Json get_digestion_stats() const;
  // "FactDigestionAgent(facts=0, sources=0, enabled=True, llm=no)"; llm
  // says whether a provider is set, not whether it is available.
  std::string repr() const override;

 protected:
  // The creation time of `node`. Call under the graph mutex.
  virtual std::optional<Timestamp> _node_created_at(const core::MemoryNode& node) const;
  // The salience rules on the record as given. Call under the graph mutex.
  bool _is_salient(const core::MemoryNode& node) const;
  // The sources of this cycle: salient nodes created after the watermark,
  // ordered by (creation time, id), at most max_digests_per_cycle. Sets
  // the last scan. Takes the graph mutex itself.
  std::vector<NodePtr> _get_digestible_sources();
  // False without a provider, when it reports itself unavailable or when
  // asking it fails. Asks afresh at every call.
  bool _is_llm_available() const;
  // The fact texts the provider gives for `node`, in its order. A failing
  // call gives none (one warning); errors after the call returned pass on.
  // None either (one info line) when, by the time the answer arrives, the
  // graph no longer holds `node` as an active memory.
  std::vector<std::string> _extract_facts(const NodePtr& node);
  // SHA-256 (lower-case hex) of the lower-cased text with its white space
  // runs collapsed to single blanks.
  static std::string _fact_hash(std::string_view content);
  // Adds `fact_text` as a fact node derived from `source`: true when the
  // graph took it, false when its hash is known, the graph refused it, or
  // the graph no longer holds `source` as an active memory (then the hash is
  // not remembered). Takes the graph mutex.
  bool _create_fact_node(const std::string& fact_text, const NodePtr& source);
  // Records `fact` as extracted from the node `source_id`
  // (MemoryGraph::record_derivation); a seam through which tests fail the
  // link. Called under the graph mutex.
  virtual void _record_derivation(const NodePtr& fact, const std::string& source_id);

  // Copies of the shared state, for the cycle and tests.
  LastScan _last_scan_counts() const;
  std::size_t _fact_hash_count() const;

 private:
  // How far digestion has come: the newest digested creation time, and the
  // id of the node that had it (absent: every node of that time counts as
  // digested).
  struct Watermark {
    ZonedTime time;
    std::optional<std::string> id;
  };
  // The fact hashes in insertion order, so trims and checkpoints keep the
  // newest.
  struct HashCache {
    std::unordered_set<std::string> members;
    std::deque<std::string> order;

    bool contains(const std::string& hash) const { return members.contains(hash); }
    void insert(const std::string& hash);
    // Drops the oldest hashes down to `limit`.
    void trim(std::size_t limit);
    void clear();
  };

  // Whether (created, id) comes after `mark`.
  static bool _after(Timestamp created, std::string_view id, const Watermark& mark);
  static std::string _watermark_text(const std::optional<Watermark>& mark);
  std::string _extraction_prompt(std::string_view content) const;

  mutable std::mutex _state_mutex;  // after the graph mutex; a leaf
  std::optional<Watermark> _watermark;
  HashCache _fact_hashes;
  std::int64_t _sources_digested = 0;
  std::int64_t _facts_created = 0;
  double _total_cost_usd = 0.0;
  std::int64_t _cycle_sources = 0;
  std::int64_t _cycle_facts = 0;
  std::int64_t _llm_calls = 0;
  LastScan _last_scan;
};

}  // namespace vorna::agents
