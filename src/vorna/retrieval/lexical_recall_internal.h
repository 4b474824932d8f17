#pragma once

// The lexical arm's index and its helpers, behind lexical_ids. Only the
// lexical recall itself, its tests and its benchmark include this header.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "vorna/retrieval/lexical_recall.h"
#include "vorna/core/ordered_map.h"

namespace vorna::retrieval::lexical {

// BM25 term-frequency saturation and length normalisation weight.
inline constexpr double K1 = 1.5;
inline constexpr double B = 0.75;

// The tokens of `text`: full Unicode lower-casing, then every maximal run
// of ASCII letters a-z and digits 0-9, in order, repetitions kept.
std::vector<std::string> tokenize(std::string_view text);

// The tokens of the node `nid` of `graph`: the node map's entry as held
// (a stub or a sealed placeholder is read as it is), else the graph's
// node lookup. Nothing when no node is found or its content is empty.
// Errors of the graph pass through.
std::optional<std::vector<std::string>> content_tokens(LexicalGraph& graph, std::string_view nid);

// (retrievable version, number of retrievable ids), or nothing when the
// graph offers either not.
using GraphStamp = std::pair<std::int64_t, std::int64_t>;
std::optional<GraphStamp> graph_stamp(LexicalGraph& graph);

// A term's postings, ascending by slot, with their term frequencies. The
// spans stay valid until the index next changes.
struct PostingView {
  std::span<const std::int32_t> slots;
  std::span<const std::int32_t> tfs;
  std::int32_t max_tf = 0;
};

// One entry of a query plan, in the order it is applied.
struct PlanEntry {
  double ceiling = 0.0;
  std::string term;
  double idf = 0.0;
  PostingView postings;
};

// An incremental BM25 index over documents (id, tokens), one slot per live
// document; freed slots are reused last-freed first. Terms are interned to
// 32-bit ids; each term keeps its posting slots and term frequencies in two
// vectors kept sorted by slot, so no query sorts postings. Documents keep
// their distinct term ids; document lengths live in a double vector kept
// current. The score accumulator is scratch owned by the index.
// Owned by the per-graph cache (or a test).
// Thread-safety: none, not even for queries (they use the scratch); the
// cache calls it only under its process-wide lock.
class BM25 {
 public:
  BM25() = default;
  // Adds (ids[i], docs[i]) pairwise, up to the shorter list.
  BM25(const std::vector<std::string>& ids, const std::vector<std::vector<std::string>>& docs);

  // ---- documents ----
  // Indexes `toks` under `nid`; an id already indexed changes nothing.
  void add(const std::string& nid, const std::vector<std::string>& toks);
  // Takes `nid` out; an id not indexed changes nothing.
  void remove(std::string_view nid);
  bool contains(std::string_view nid) const { return _slot_of.contains(nid); }
  // The live ids (the keys of the slot map), in no particular order.
  std::vector<std::string> indexed_ids() const;
  // Calls fn(id) for each live id; the index must not change meanwhile.
  template <class F>
  void for_each_indexed(F&& fn) const {
    for (const auto& [id, slot] : _slot_of) fn(id);
  }
  std::size_t live_count() const noexcept { return static_cast<std::size_t>(_n); }
  std::size_t slot_count() const noexcept { return _ids.size(); }
  std::int64_t total_len() const noexcept { return _total_len; }
  // The slot of a live id.
  std::optional<std::int32_t> slot_of(std::string_view nid) const;
  // The id in a slot, or nothing for a freed slot.
  std::optional<std::string> id_at(std::int32_t slot) const;

  // ---- postings ----
  // Nothing when no live document holds `term`.
  std::optional<PostingView> _posting_arrays(std::string_view term);
  // One length per slot (a freed slot reads 0).
  const std::vector<double>& _doc_len_array() const noexcept { return _doc_lens; }

  // ---- scoring ----
  static double _term_score_ceiling(double idf, std::int32_t max_tf);
  std::vector<PlanEntry> _plan(std::string_view query);
  // The per-slot scores of a full scoring, or nothing for an empty plan.
  std::optional<std::vector<double>> _score_array(std::string_view query);
  // (slot, score) for every slot with a non-zero score, ascending by slot.
  std::vector<std::pair<std::int32_t, double>> scores(std::string_view query);
  // The ids of the `top_k` best documents, by score descending then slot
  // ascending: exactly what a full scoring sorted that way gives.
  std::vector<std::string> top_ids(std::string_view query, std::int64_t top_k);

  // The graph stamp of the last reconciliation; only the cache reads it.
  std::optional<GraphStamp> maintained_at;

 private:
  struct Postings {
    std::vector<std::int32_t> slots;  // ascending
    std::vector<std::int32_t> tfs;    // aligned with slots
    std::int32_t max_tf = 0;
    bool max_tf_stale = false;
  };
  using IdMap = std::unordered_map<std::string, std::int32_t, core::TransparentStringHash, std::equal_to<>>;
  using TermMap = std::unordered_map<std::string, std::uint32_t, core::TransparentStringHash, std::equal_to<>>;

  std::uint32_t intern(const std::string& term);
  double avgdl() const;
  // Ranks `hits` (ascending slots with their scores in the accumulator).
  std::vector<std::string> rank(const std::vector<std::int32_t>& hits, std::int64_t top_k) const;
  // Sets the accumulator back to zero at `touched` and empties it.
  void clear_scratch();

  std::vector<std::string> _ids;               // by slot; "" for a freed slot
  std::vector<bool> _live;                     // by slot
  std::vector<double> _doc_lens;               // by slot; 0 for a freed slot
  std::vector<std::vector<std::uint32_t>> _terms;  // by slot: distinct term ids, first occurrence order
  std::vector<Postings> _postings;             // by term id
  std::vector<std::string> _term_names;        // by term id
  TermMap _term_ids;
  IdMap _slot_of;
  std::vector<std::int32_t> _free;             // stack of freed slots
  std::int64_t _n = 0;
  std::int64_t _total_len = 0;

  // Query scratch: one score per slot, zero outside `_touched`.
  std::vector<double> _acc;
  std::vector<std::int32_t> _touched;
  // Add scratch: a count per term id, zero outside the document's terms.
  std::vector<std::int32_t> _tf_scratch;
};

// The process-wide cache's entry count (dead graphs' entries are dropped at
// the next call). For tests.
std::size_t cache_size();
// Drops every cache entry. For tests.
void clear_cache_for_tests();
// The cached index of `graph`, or null. For tests; the caller holds no
// reference across another lexical call.
BM25* cached_index_for_tests(const LexicalGraph& graph);
// Runs one reconciliation of `index` with the graph's retrievable ids;
// returns (added, removed).
std::pair<std::int64_t, std::int64_t> maintain(LexicalGraph& graph, BM25& index);

}  // namespace vorna::retrieval::lexical
