// The lexical arm: tokenizer, the incremental BM25 index with its exact
// pruned top-k search, and the per-graph index cache behind lexical_ids.
//
// Built with -ffp-contract=off: the pruned search and the full scoring
// must compute every score with the same operations, bit for bit.

#include <algorithm>
#include <cmath>
#include <functional>
#include <mutex>
#include <unordered_map>

#include "vorna/retrieval/lexical_recall.h"
#include "vorna/retrieval/lexical_recall_internal.h"
#include "vorna/base/error.h"
#include "vorna/base/log.h"
#include "vorna/base/text.h"
#include "vorna/core/engine_node.h"
#include "vorna/core/graph.h"
#include "vorna/core/id_set.h"

namespace vorna::retrieval {
namespace lexical {
namespace {

// Ranks a graph's retrievable nodes against a query text with BM25. A call to lexical_ids takes
// the process-wide lock, finds or creates the graph's cached index, lets maintain() bring it in
// line with the retrievable ids when the stamp differs, then asks top_ids for the winners.
// Documents live in numbered slots and each term keeps its postings sorted by slot; the merging,
// bisection and tie-breaking rely on that order. top_ids accumulates scores in a scratch array
// held by the index and returns it to zero before it ends, so searches on one index must not
// overlap.
const std::shared_ptr<spdlog::logger>& logger() {
  static const auto log = get_logger("vorna.agents.lexical_recall");
  return log;
}

// Accepts lower-case letters and digits only, so text has to be lower-cased before it is scanned.
bool is_token_char(char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// The one contribution of a term to a document, used by the full scoring
// and the pruned search alike, in exactly this order of operations.
inline double contribution(double idf, double tf, double dl, double avgdl_prime) noexcept {
  // Length normalisation: a document of exactly average length gives tf + K1, one twice as long
  // gives tf + K1 * (1 + B), so the same count is worth less in a longer text. The caller passes
  // an average that is not zero.
  const double denom = tf + K1 * ((1.0 - B) + (B * dl) / avgdl_prime);
  return ((idf * tf) * (K1 + 1.0)) / denom;
}

// Stays above zero even for a term found in every document: n = 10, df = 10 gives log(1 + 0.5 /
// 10.5), about 0.047, while df = 1 gives about 1.99. The search depends on this, since it reads a
// score of exactly 0.0 as "not touched yet".
double inverse_document_frequency(std::int64_t n, std::int64_t df) {
  // The float sum 1.0 + ratio, then the logarithm (not a log1p).
  return std::log(1.0 + (static_cast<double>(n - df) + 0.5) / (static_cast<double>(df) + 0.5));
}

// The k-th largest of `values` (1-based; k <= values.size()), ties counted
// separately. Reorders `values`.
double kth_largest(std::vector<double>& values, std::size_t k) {
  // With {3, 1, 3, 2} and k = 2 the answer is 3, because the second 3 takes a rank of its own. k
  // must be at least 1, or k - 1 wraps round.
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(k - 1), values.end(),
                   std::greater<double>());
  return values[k - 1];
}

}  // namespace

// Splits into maximal runs of token characters: "Foo-bar 42" gives "foo", "bar", "42". Documents
// and queries both go through here, so a change to the splitting must reach the indexed documents
// too, or terms stop matching.
std::vector<std::string> tokenize(std::string_view text) {
  bool ascii = true;
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      ascii = false;
      break;
    }
  }
  // After lower-casing, a non-ASCII character is bytes >= 0x80 only, which
  // never belong to a token: scanning bytes splits exactly at characters.
  const std::string lowered = ascii ? ascii_lower(text) : unicode_lower(text);
  std::vector<std::string> tokens;
  std::size_t i = 0;
  const std::size_t n = lowered.size();
  while (i < n) {
    if (!is_token_char(lowered[i])) {
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    while (j < n && is_token_char(lowered[j])) ++j;
    tokens.emplace_back(lowered, i, j - i);
    i = j;
  }
  return tokens;
}

// Tries the node map first and calls get_node, which may page a stub in, only when that yields no
// node. Nothing is returned for a missing node or empty content, whereas content such as "--"
// yields an empty token list; maintain() skips the former but indexes the latter as a document of
// length 0.
std::optional<std::vector<std::string>> content_tokens(LexicalGraph& graph, std::string_view nid) {
  std::shared_ptr<core::MemoryNode> node;
  if (graph.has_node_map()) node = graph.node_map_get(nid);
  if (!node) node = graph.get_node(nid);
  if (!node || node->content.empty()) return std::nullopt;
  return tokenize(node->content);
}

// Pairs the version with the size of the id set as a cheap sign of change. If the graph offers
// only one of the two there is no stamp, and lexical_ids then runs maintain() on every call.
std::optional<GraphStamp> graph_stamp(LexicalGraph& graph) {
  const auto version = graph.retrievable_version();
  if (!version) return std::nullopt;
  const auto ids = graph.retrievable_ids_snapshot();
  if (!ids) return std::nullopt;
  return GraphStamp{*version, static_cast<std::int64_t>(ids->size())};
}

// ---- BM25: documents ------------------------------------------------------------

BM25::BM25(const std::vector<std::string>& ids, const std::vector<std::vector<std::string>>& docs) {
  // Surplus entries of the longer list are ignored, and for a repeated id the first document wins,
  // because add() skips ids it already holds.
  const std::size_t n = std::min(ids.size(), docs.size());
  for (std::size_t i = 0; i < n; ++i) add(ids[i], docs[i]);
}

// Gives each distinct term a dense number that indexes _term_names, _postings and _tf_scratch
// alike, so the three must grow together. remove() leaves the term's number in place even when its
// last posting goes.
std::uint32_t BM25::intern(const std::string& term) {
  auto it = _term_ids.find(term);
  if (it != _term_ids.end()) return it->second;
  const auto id = static_cast<std::uint32_t>(_term_names.size());
  _term_names.push_back(term);
  _postings.emplace_back();
  _tf_scratch.push_back(0);
  _term_ids.emplace(term, id);
  return id;
}

void BM25::add(const std::string& nid, const std::vector<std::string>& toks) {
  // An id already indexed keeps its old tokens; to replace them, remove() it first.
  if (_slot_of.contains(nid)) return;
  std::vector<std::uint32_t> terms;
  for (const auto& tok : toks) {
    const std::uint32_t tid = intern(tok);
    // Counts occurrences in the scratch and notes each term on first sight: the tokens a, b, a
    // give terms {a, b} with counts 2 and 1. This needs every scratch count to be zero on entry,
    // which the loop over terms below restores.
    if (_tf_scratch[tid]++ == 0) terms.push_back(tid);
  }
  std::int32_t slot;
  // Freed slots are used again before the arrays grow, so a slot number identifies a document only
  // while that document stays indexed.
  if (!_free.empty()) {
    slot = _free.back();
    _free.pop_back();
    _ids[slot] = nid;
    _live[slot] = true;
    _doc_lens[slot] = static_cast<double>(toks.size());
  } else {
    slot = static_cast<std::int32_t>(_ids.size());
    _ids.push_back(nid);
    _live.push_back(true);
    _doc_lens.push_back(static_cast<double>(toks.size()));
    _terms.emplace_back();
  }
  _slot_of.emplace(nid, slot);
  for (std::uint32_t tid : terms) {
    const std::int32_t tf = _tf_scratch[tid];
    _tf_scratch[tid] = 0;
    Postings& p = _postings[tid];
    // A slot above the last posting is appended, which is the usual case for a new slot. A reused
    // slot 3 entering {0, 2, 5} is inserted at position 2, and its count goes to the same position
    // in tfs so that the two arrays stay parallel.
    if (p.slots.empty() || p.slots.back() < slot) {
      p.slots.push_back(slot);
      p.tfs.push_back(tf);
    } else {
      // A reused slot goes to its ordered place.
      const auto pos = std::lower_bound(p.slots.begin(), p.slots.end(), slot) - p.slots.begin();
      p.slots.insert(p.slots.begin() + pos, slot);
      p.tfs.insert(p.tfs.begin() + pos, tf);
    }
    // A sole posting makes the maximum exact again. While the maximum is marked stale it is left
    // alone, since only a full pass over tfs can tell its true value.
    if (p.slots.size() == 1) {
      p.max_tf = tf;
      p.max_tf_stale = false;
    } else if (!p.max_tf_stale) {
      p.max_tf = std::max(p.max_tf, tf);
    }
  }
  _terms[slot] = std::move(terms);
  ++_n;
  _total_len += static_cast<std::int64_t>(toks.size());
}

void BM25::remove(std::string_view nid) {
  auto it = _slot_of.find(nid);
  if (it == _slot_of.end()) return;
  const std::int32_t slot = it->second;
  _slot_of.erase(it);
  // _terms holds the document's distinct terms, so removal visits just those posting lists instead
  // of the whole vocabulary.
  for (std::uint32_t tid : _terms[slot]) {
    Postings& p = _postings[tid];
    const auto pos = std::lower_bound(p.slots.begin(), p.slots.end(), slot) - p.slots.begin();
    if (pos == static_cast<std::ptrdiff_t>(p.slots.size()) || p.slots[pos] != slot) continue;
    const std::int32_t tf = p.tfs[pos];
    p.slots.erase(p.slots.begin() + pos);
    p.tfs.erase(p.tfs.begin() + pos);
    if (p.slots.empty()) {
      p = Postings{};  // gives the memory back
    } else if (tf == p.max_tf) {
      // Another document may share this count, so the old maximum may still be right; marking it
      // avoids a rescan on each removal.
      p.max_tf_stale = true;  // recomputed when a query next needs it
    }
  }
  --_n;
  // The length must be read before it is zeroed below. The total is kept as an integer, so adds
  // and removals leave no rounding drift in avgdl().
  _total_len -= static_cast<std::int64_t>(_doc_lens[slot]);
  _ids[slot].clear();
  _live[slot] = false;
  _doc_lens[slot] = 0.0;
  std::vector<std::uint32_t>().swap(_terms[slot]);
  // The slot is offered for reuse only after its postings are gone; otherwise the next document
  // placed there would inherit matches from the old one.
  _free.push_back(slot);
}

std::vector<std::string> BM25::indexed_ids() const {
  std::vector<std::string> out;
  out.reserve(_slot_of.size());
  for (const auto& [id, slot] : _slot_of) out.push_back(id);
  return out;
}

std::optional<std::int32_t> BM25::slot_of(std::string_view nid) const {
  auto it = _slot_of.find(nid);
  if (it == _slot_of.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> BM25::id_at(std::int32_t slot) const {
  // A freed slot within range also yields nothing, as its id has been cleared.
  if (slot < 0 || static_cast<std::size_t>(slot) >= _ids.size() || !_live[slot]) return std::nullopt;
  return _ids[slot];
}

// Returns nothing both for a term never seen and for one whose postings have all been removed, so
// callers can count on a document frequency of at least 1. It is not const because it settles a
// stale max_tf, which the score ceiling needs.
std::optional<PostingView> BM25::_posting_arrays(std::string_view term) {
  auto it = _term_ids.find(term);
  if (it == _term_ids.end()) return std::nullopt;
  Postings& p = _postings[it->second];
  if (p.slots.empty()) return std::nullopt;
  if (p.max_tf_stale) {
    p.max_tf = *std::max_element(p.tfs.begin(), p.tfs.end());
    p.max_tf_stale = false;
  }
  return PostingView{p.slots, p.tfs, p.max_tf};
}

// ---- BM25: scoring --------------------------------------------------------------

double BM25::_term_score_ceiling(double idf, std::int32_t max_tf) {
  const double tf = static_cast<double>(max_tf);
  return ((idf * tf) * (K1 + 1.0)) / (tf + K1 * (1.0 - B));
}

double BM25::avgdl() const {
  return _n != 0 ? static_cast<double>(_total_len) / static_cast<double>(_n) : 0.0;
}

std::vector<PlanEntry> BM25::_plan(std::string_view query) {
  std::vector<std::string> terms = tokenize(query);
  std::sort(terms.begin(), terms.end());
  // A word repeated in the query counts once: "cat the cat" plans just "cat" and "the".
  terms.erase(std::unique(terms.begin(), terms.end()), terms.end());
  std::vector<PlanEntry> plan;
  for (auto& term : terms) {
    const auto postings = _posting_arrays(term);
    if (!postings) continue;
    const auto df = static_cast<std::int64_t>(postings->slots.size());
    const double idf = inverse_document_frequency(_n, df);
    plan.push_back(PlanEntry{_term_score_ceiling(idf, postings->max_tf), std::move(term), idf, *postings});
  }
  // Ceiling descending, then term ascending (byte order is code-point order).
  std::sort(plan.begin(), plan.end(), [](const PlanEntry& a, const PlanEntry& b) {
    if (a.ceiling != b.ceiling) return a.ceiling > b.ceiling;
    return a.term < b.term;
  });
  return plan;
}

// The unpruned scoring: every posting of every planned term, added in plan order into an array
// indexed by slot. Slots without a match, freed ones included, stay at 0.0.
std::optional<std::vector<double>> BM25::_score_array(std::string_view query) {
  const double avg = avgdl();
  const double avg_prime = avg == 0.0 ? 1.0 : avg;
  const auto plan = _plan(query);
  if (plan.empty()) return std::nullopt;
  std::vector<double> acc(_ids.size(), 0.0);
  for (const auto& e : plan) {
    for (std::size_t k = 0; k < e.postings.slots.size(); ++k) {
      const std::int32_t s = e.postings.slots[k];
      acc[s] += contribution(e.idf, static_cast<double>(e.postings.tfs[k]), _doc_lens[s], avg_prime);
    }
  }
  return acc;
}

std::vector<std::pair<std::int32_t, double>> BM25::scores(std::string_view query) {
  std::vector<std::pair<std::int32_t, double>> out;
  const auto acc = _score_array(query);
  if (!acc) return out;
  for (std::size_t s = 0; s < acc->size(); ++s) {
    // Contributions are positive, so zero means that no query term occurs in the document.
    if ((*acc)[s] != 0.0) out.emplace_back(static_cast<std::int32_t>(s), (*acc)[s]);
  }
  return out;
}

void BM25::clear_scratch() {
  // Resets just the slots the last search wrote, so the cost follows the matches and not the size
  // of the index.
  for (std::int32_t s : _touched) _acc[s] = 0.0;
  _touched.clear();
}

std::vector<std::string> BM25::top_ids(std::string_view query, std::int64_t top_k) {
  if (_n == 0 || top_k <= 0) return {};
  const auto plan = _plan(query);
  if (plan.empty()) return {};
  const std::size_t m = plan.size();

  // suffix[i]: the correctly rounded sum of the ceilings of entries i..m-1.
  std::vector<double> suffix(m + 1, 0.0);
  {
    std::vector<double> tail;
    // Works from the last entry back: ceilings 3, 2, 1 give suffix 6, 3, 1, 0. suffix[i] is thus
    // the most a document can still gain from entries i onward.
    for (std::size_t i = m; i-- > 0;) {
      tail.push_back(plan[i].ceiling);
      suffix[i] = exact_sum(tail);
    }
  }

  const double avg = avgdl();
  const double avg_prime = avg == 0.0 ? 1.0 : avg;
  // The scratch covers every slot, freed ones too, since slot numbers index it directly.
  if (_acc.size() < _ids.size()) _acc.resize(_ids.size(), 0.0);
  // The scratch must be zero again whatever happens below.
  struct ScratchGuard {
    BM25& self;
    // Runs on every exit, exceptions included, and only after rank() has read the scores for the
    // return value.
    ~ScratchGuard() { self.clear_scratch(); }
  } guard{*this};

  // A larger top_k is cut to one more than the number of slots. With 3 slots and top_k = 1000, k
  // is 4, which the probe can never reach, so every term is scanned in full.
  const auto k = static_cast<std::size_t>(std::min<std::int64_t>(top_k, static_cast<std::int64_t>(_ids.size()) + 1));
  std::vector<std::int32_t> probe;
  bool has_probe = false;
  std::size_t scanned = 0;
  double kth = 0.0;
  std::vector<double> values;

  // Dense phase: whole postings, until no untouched document can reach the
  // k-th score found so far.
  for (std::size_t i = 0; i < m; ++i) {
    const double remaining = suffix[i];
    if (has_probe && probe.size() >= k) {
      values.clear();
      // The probe holds documents already scored, though not necessarily all of them. Scores only
      // rise, so its k-th largest is a lower bound on the final k-th score.
      for (std::int32_t s : probe) values.push_back(_acc[s]);
      kth = kth_largest(values, k);
      // The test is strict because an untouched document that could equal the k-th score might
      // still win on its lower slot. With k = 1 and ceilings 3, 2, 1, a best score of 2.8 after
      // the first term goes on (3 remains), while 4 after the second stops (1 remains) with
      // scanned = 2.
      if (kth > remaining) break;
    }
    const PlanEntry& e = plan[i];
    for (std::size_t j = 0; j < e.postings.slots.size(); ++j) {
      const std::int32_t s = e.postings.slots[j];
      // The slot is recorded before its score changes, so if the push throws, the guard still
      // leaves the scratch at zero. The zero test keeps each slot in the list once.
      if (_acc[s] == 0.0) _touched.push_back(s);
      _acc[s] += contribution(e.idf, static_cast<double>(e.postings.tfs[j]), _doc_lens[s], avg_prime);
    }
    scanned = i + 1;
    if (!has_probe) {
      probe.assign(e.postings.slots.begin(), e.postings.slots.end());
      has_probe = true;
    } else if (probe.size() < k) {
      // The probe grows only until it holds k documents, which is enough for a valid bound. Both
      // inputs are sorted by slot, as set_union requires.
      std::vector<std::int32_t> joined;
      joined.reserve(probe.size() + e.postings.slots.size());
      std::set_union(probe.begin(), probe.end(), e.postings.slots.begin(), e.postings.slots.end(),
                     std::back_inserter(joined));
      probe = std::move(joined);
    }
  }

  // The touched slots whose score is at least `floor`, ascending: a dense
  // scan when many slots were touched, else a sort of the touched list.
  const auto touched_at_least = [&](double floor) {
    std::vector<std::int32_t> out;
    // With 1000 slots, 63 touched ones lead to the dense scan (63 * 16 = 1008) and 62 to the sort.
    // Both branches return ascending slots, which the bisection below and the tie order in rank()
    // depend on.
    if (_touched.size() * 16 > _acc.size()) {
      for (std::size_t s = 0; s < _ids.size(); ++s) {
        if (_acc[s] != 0.0 && _acc[s] >= floor) out.push_back(static_cast<std::int32_t>(s));
      }
    } else {
      for (std::int32_t s : _touched) {
        if (_acc[s] >= floor) out.push_back(s);
      }
      std::sort(out.begin(), out.end());
    }
    return out;
  };

  std::vector<std::int32_t> hits;
  // All terms were added in full, so the scores are final and no survivor pass is needed.
  if (scanned == m) {
    hits = touched_at_least(0.0);
  } else {
    // Survivor phase: only documents that may still reach the top k are
    // scored further, each located in a term's postings by bisection.
    const double floor = kth - suffix[scanned];
    std::vector<std::int32_t> survivors = touched_at_least(floor);
    for (std::size_t j = scanned; j < m; ++j) {
      const PlanEntry& e = plan[j];
      const auto& slots = e.postings.slots;
      if (!slots.empty() && !survivors.empty()) {
        auto from = slots.begin();
        for (std::int32_t sv : survivors) {
          // Survivors and postings both ascend, so each search resumes where the last one ended;
          // reaching the end means no later survivor has this term.
          from = std::lower_bound(from, slots.end(), sv);
          if (from == slots.end()) break;
          if (*from == sv) {
            const auto pos = from - slots.begin();
            // Survivors are already in _touched, so the guard clears these additions as well.
            // Terms are still taken in plan order, which gives the same sums as the full scoring.
            _acc[sv] += contribution(e.idf, static_cast<double>(e.postings.tfs[pos]), _doc_lens[sv], avg_prime);
          }
        }
      }
      const double rest = suffix[j + 1];
      // After the last term nothing is left to gain, and with k or fewer survivors there is nobody
      // to drop; rank() does the final cut.
      if (rest <= 0.0 || survivors.size() <= k) continue;
      values.clear();
      for (std::int32_t s : survivors) values.push_back(_acc[s]);
      // The same reasoning as for the floor, now with fresher scores and a smaller remainder.
      // Documents exactly on the bound stay, as they may still tie for the last place.
      const double bound = kth_largest(values, k) - rest;
      std::erase_if(survivors, [&](std::int32_t s) { return !(_acc[s] >= bound); });
    }
    std::erase_if(survivors, [&](std::int32_t s) { return !(_acc[s] > 0.0); });
    hits = std::move(survivors);
  }
  return rank(hits, top_k);
}

// Reads the scores from the scratch, so it has to run before clear_scratch(). The hits must arrive
// in ascending slot order.
std::vector<std::string> BM25::rank(const std::vector<std::int32_t>& hits, std::int64_t top_k) const {
  if (hits.empty()) return {};
  std::vector<std::size_t> cand;
  const auto count = static_cast<std::int64_t>(hits.size());
  // Preselects only when it pays: for top_k = 5, 41 hits are cut down first, but 40 are simply
  // sorted. Testing top_k < count first keeps a huge top_k out of the multiplication.
  if (top_k < count && count > 8 * top_k) {
    std::vector<double> values;
    values.reserve(hits.size());
    for (std::int32_t s : hits) values.push_back(_acc[s]);
    const double kth_b = kth_largest(values, static_cast<std::size_t>(top_k));
    for (std::size_t p = 0; p < hits.size(); ++p) {
      // Everything tied with the k-th score is kept, so cand may exceed top_k until the sort has
      // settled the ties and the resize trims it.
      if (_acc[hits[p]] >= kth_b) cand.push_back(p);
    }
  } else {
    cand.resize(hits.size());
    for (std::size_t p = 0; p < hits.size(); ++p) cand[p] = p;
  }
  // Positions are in ascending slot order, so a stable sort by score gives
  // score descending, then slot ascending.
  std::stable_sort(cand.begin(), cand.end(),
                   [&](std::size_t a, std::size_t b) { return _acc[hits[a]] > _acc[hits[b]]; });
  if (static_cast<std::int64_t>(cand.size()) > top_k) cand.resize(static_cast<std::size_t>(top_k));
  std::vector<std::string> out;
  out.reserve(cand.size());
  for (std::size_t p : cand) {
    const std::int32_t s = hits[p];
    if (_live[s]) out.push_back(_ids[s]);
  }
  return out;
}

// ---- The per-graph cache ----------------------------------------------------------

namespace {

struct CacheEntry {
  std::weak_ptr<const void> alive;
  std::unique_ptr<BM25> index;
};

// One re-entrant lock for every lexical call of the process, taken after
// the graph mutex (which the caller holds), never before it.
std::recursive_mutex& lexical_lock() {
  static std::recursive_mutex lock;
  return lock;
}

std::unordered_map<std::uint64_t, CacheEntry>& cache() {
  static std::unordered_map<std::uint64_t, CacheEntry> entries;
  return entries;
}

}  // namespace

// Returns the numbers of ids added and removed. Ids already indexed are not read again, which
// keeps a pass cheap when little has changed.
std::pair<std::int64_t, std::int64_t> maintain(LexicalGraph& graph, BM25& index) {
  const auto live = graph.retrievable_ids_snapshot();
  if (!live) throw StateError("the graph offers no retrievable ids");
  std::vector<std::string> gone;
  index.for_each_indexed([&](const std::string& id) {
    // Ids are gathered first and removed afterwards, since remove() alters the index being walked.
    // Removing before adding also lets the new documents take the freed slots.
    if (!live->contains(id)) gone.push_back(id);
  });
  for (const auto& id : gone) index.remove(id);
  std::int64_t added = 0;
  std::string id;
  for (const core::IdText& member : *live) {
    id.assign(member);
    if (index.contains(id)) continue;
    auto toks = content_tokens(graph, id);
    if (!toks) continue;  // tried again by the next pass
    index.add(id, *toks);
    ++added;
  }
  return {added, static_cast<std::int64_t>(gone.size())};
}

std::size_t cache_size() {
  std::lock_guard guard(lexical_lock());
  return cache().size();
}

void clear_cache_for_tests() {
  std::lock_guard guard(lexical_lock());
  cache().clear();
}

// The cache keeps ownership, and the lock is released on return, so the pointer is good only until
// the entry is dropped. Null means that the graph has no entry.
BM25* cached_index_for_tests(const LexicalGraph& graph) {
  std::lock_guard guard(lexical_lock());
  auto it = cache().find(graph.instance_id());
  return it == cache().end() ? nullptr : it->second.index.get();
}

}  // namespace lexical

std::vector<std::string> lexical_ids(LexicalGraph& graph, std::string_view query, std::int64_t top_k) noexcept {
  using namespace lexical;
  if (top_k <= 0) return {};
  try {
    const auto count = graph.node_count();
    // Leaves before the lock is taken, so a graph without nodes gets no cache entry.
    if (!count || *count == 0) return {};
    std::lock_guard guard(lexical_lock());
    auto& entries = cache();
    // Keys are never reused, so an entry whose graph is gone can only be dropped.
    std::erase_if(entries, [](const auto& item) { return item.second.alive.expired(); });
    auto& entry = entries[graph.instance_id()];
    if (!entry.index) entry = CacheEntry{graph.liveness_token(), std::make_unique<BM25>()};
    BM25& index = *entry.index;
    const auto stamp = graph_stamp(graph);
    if (!stamp || stamp != index.maintained_at) {
      maintain(graph, index);
      // Set only after maintain() has finished. If that throws, for instance because the graph
      // offers no ids, the old stamp stays and the next call tries again.
      index.maintained_at = stamp;
    }
    return index.top_ids(query, top_k);
  } catch (const std::exception& e) {
    // The query is named by its digest: the daemon log is plaintext.
    logger()->error(
        "lexical (BM25) arm FAILED for query {}; returning no candidates. The fusion is unaffected, but any "
        "measurement of this arm is now reading a broken arm as a negative result.\n{}",
        query_log_form(utf8_cut(query, 120)), exception_trace(e));
  } catch (...) {
    logger()->error(
        "lexical (BM25) arm FAILED for query {}; returning no candidates. The fusion is unaffected, but any "
        "measurement of this arm is now reading a broken arm as a negative result.",
        query_log_form(utf8_cut(query, 120)));
  }
  return {};
}

std::vector<std::string> lexical_ids(core::MemoryGraph& graph, std::string_view query, std::int64_t top_k) noexcept {
  // The view may be a temporary because the cache is keyed by the graph's own instance id, so the
  // index outlives the view and serves later calls.
  MemoryGraphLexicalView view(graph);
  return lexical_ids(view, query, top_k);
}

// ---- The memory graph's view ------------------------------------------------------

std::uint64_t MemoryGraphLexicalView::instance_id() const { return _graph.instance_id(); }

std::weak_ptr<const void> MemoryGraphLexicalView::liveness_token() const { return _graph.liveness_token(); }

std::optional<std::int64_t> MemoryGraphLexicalView::node_count() {
  return static_cast<std::int64_t>(_graph.node_count());
}

std::optional<std::int64_t> MemoryGraphLexicalView::retrievable_version() { return _graph.retrievable_version(); }

std::shared_ptr<const core::IdSet> MemoryGraphLexicalView::retrievable_ids_snapshot() {
  return _graph.retrievable_ids_snapshot();
}

std::shared_ptr<core::MemoryNode> MemoryGraphLexicalView::node_map_get(std::string_view id) {
  // The record as held: a stub's summary content, a sealed placeholder as
  // it stands; nothing is opened or paged in.
  return _graph.node_map().get_raw(id);
}

// content_tokens comes here only when the raw node map has no entry for the id.
std::shared_ptr<core::MemoryNode> MemoryGraphLexicalView::get_node(std::string_view id) { return _graph.get_node(id); }

}  // namespace vorna::retrieval
