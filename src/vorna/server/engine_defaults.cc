// The collaborators the engine builds when none is handed in: a retriever
// that ranks by the embedding service's text search, a cross-encoder stage that is
// switched by VORNA_RERANK but has no model to load, and the time helpers
// of recall for explicit ISO-8601 times.

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "vorna/base/env.h"
#include "vorna/base/text.h"
#include "vorna/core/graph.h"
#include "vorna/server/engine_ports.h"

namespace vorna::server {

namespace {

// ---- Exact-scan retriever ---------------------------------------------------------------------------

// Ranks the retrievable nodes by the similarity of their vectors to the
// query's through the embedding service's text search, best first.
class ExactScanRetriever final : public RecallRetriever {
 public:
  // Keeps a reference, not a copy, so the service must outlive the retriever.
  explicit ExactScanRetriever(EmbeddingService& service) : _service(service) {}

  RetrievalRows retrieve(const std::string& query, core::MemoryGraph& graph,
                         const RetrievalContext& context) override {
    RetrievalRows rows;
    // A zero or negative limit, or an empty graph, gives no rows without asking the embedding
    // service.
    if (context.max_results <= 0 || graph.node_count() == 0) return rows;
    // The snapshot stays in a local so that the set the candidate view is built from lives through
    // the search.
    const auto retrievable = graph.retrievable_ids_snapshot();
    const embeddings::IdSetView candidates(*retrievable);
    const auto scored = _service.search_by_text(query, {}, context.max_results, 0.0, &candidates, &graph.node_map());
    for (const auto& [held, similarity] : scored) {
      const auto node = graph.get_node(held->id);
      // An id the search returns but the graph no longer gives a node for is dropped, so fewer
      // than max_results rows can come back.
      if (!node) continue;
      // Four decimals, ties to even: 0.87654 becomes 0.8765. Activation and raw similarity both
      // carry this value, and each row is a seed, because no edges are followed from the matches.
      const double strength = round_half_even(similarity, 4);
      Json row = Json::object();
      row["node_id"] = node->id;
      row["content"] = node->content;
      row["activation"] = strength;
      row["is_seed"] = true;
      row["raw_similarity"] = strength;
      rows.push_back(std::move(row));
    }
    return rows;
  }

 private:
  EmbeddingService& _service;
};

// ---- Cross-encoder stage without a model -------------------------------------------------------------

class NoModelReranker final : public RecallReranker {
 public:
  // Read from the environment on each call. Unset means on, and so does any word but the four
  // below, the empty text included; " OFF " is stripped and lowered to "off" and switches the
  // stage off. The answer is independent of available(), which stays false.
  bool enabled() override {
    const auto raw = env_get("VORNA_RERANK");
    if (!raw) return true;
    const std::string word = unicode_lower(py_strip(*raw));
    return !(word == "0" || word == "false" || word == "off" || word == "no");
  }
  bool available() override { return false; }
  void prewarm() override {}
  std::int64_t depth() override { return 40; }
  std::int64_t superseded_penalty() override { return 4; }
  // With no model to score the pairs, the pool comes back whole and in its given order.
  RetrievalRows rerank_pool(const std::string&, const RetrievalRows& pool, const NodeLookupFn&,
                            std::int64_t) override {
    return pool;
  }
};

// ---- Time helpers for explicit times -------------------------------------------------------------------

constexpr std::int64_t kDayMicros = 86'400'000'000;

// Empty text is refused, and so is a sign or a space, so std::stoi on four characters that pass
// cannot throw and yields 0 to 9999.
bool all_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Handles only times the caller states outright. Nothing is read from the words of a query:
// parse_as_of and is_chronological answer no for any text, and chronological_view hands the rows
// back in their order.
class ExplicitTime final : public RecallTime {
 public:
  // Null and blank values mean that no time was given and yield nullopt; other text that cannot be
  // read throws InvalidValueError. With `end` set, a bare year or month stands for its last
  // microsecond instead of its first.
  std::optional<Timestamp> parse_iso(const Json& value, bool end) override {
    if (value.is_null()) return std::nullopt;
    std::string text;
    if (value.is_string()) {
      text = value.get<std::string>();
    } else if (value.is_number_float()) {
      text = python_float_repr(value.get<double>());
    } else {
      // An integer goes through its JSON text, so the number 2024 is read as the year "2024".
      text = json_dump(value);
    }
    text = py_strip(text);
    if (text.empty()) return std::nullopt;
    // Built from the stripped text before any rewriting, so the message quotes what the caller
    // gave.
    const std::string refusal = "not an ISO-8601 date: " + text;
    const auto start_of = [&](const std::string& iso) {
      auto t = vorna::parse_iso(iso);
      if (!t) throw InvalidValueError(refusal);
      return *t;
    };
    if (text.size() == 4 && all_digits(text)) {
      const int year = std::stoi(text);
      if (year < 1) throw InvalidValueError(refusal);
      if (!end) return start_of(text + "-01-01");
      // Midnight of the last day plus a day less one microsecond: "2024" ends at
      // 2024-12-31T23:59:59.999999.
      return Timestamp::from_micros(start_of(text + "-12-31").micros() + kDayMicros - 1);
    }
    if (text.size() == 7 && all_digits(text.substr(0, 4)) && text[4] == '-' && all_digits(text.substr(5))) {
      const int year = std::stoi(text.substr(0, 4));
      const int month = std::stoi(text.substr(5));
      if (year < 1 || month < 1 || month > 12) throw InvalidValueError(refusal);
      const Timestamp first = start_of(text + "-01");
      if (!end) return first;
      // December is worked out from its own last day, since month + 1 would be 13 and, for 9999,
      // the next year would need five digits.
      if (month == 12) return Timestamp::from_micros(start_of(text.substr(0, 4) + "-12-31").micros() + kDayMicros - 1);
      // One microsecond before the next month starts, which spares a table of month lengths:
      // "2024-02" goes to 2024-03-01 and back to 2024-02-29T23:59:59.999999.
      return Timestamp::from_micros(start_of(fmt::format("{:04d}-{:02d}-01", year, month + 1)).micros() - 1);
    }
    std::string replaced = text;
    // Spells the UTC suffix as a numeric offset before parsing: "2024-05-01T10:00:00Z" becomes
    // "2024-05-01T10:00:00+00:00". The inserted text holds no Z, so the loop ends.
    for (std::size_t at = replaced.find('Z'); at != std::string::npos; at = replaced.find('Z', at)) {
      replaced.replace(at, 1, "+00:00");
    }
    if (auto t = vorna::parse_iso(replaced)) return t;
    throw InvalidValueError(refusal);
  }

  std::optional<Timestamp> parse_as_of(const std::string&) override { return std::nullopt; }
  bool is_chronological(const std::string&) override { return false; }

  bool valid_at(const core::MemoryNode& node, Timestamp t) override {
    const Timestamp known = node.temporal.observed_at.value_or(node.temporal.created_at);
    // The earlier of observation and creation counts. A memory created in March but observed in
    // January is known from January; one observed in May is still known from March.
    if (std::min(known, node.temporal.created_at) > t) return false;
    if (node.temporal.valid_from && *node.temporal.valid_from > t) return false;
    // The interval is half open: a node is valid at exactly valid_from but no longer at exactly
    // valid_to.
    if (node.temporal.valid_to && !(*node.temporal.valid_to > t)) return false;
    return true;
  }

  // Reorders without dropping: valid rows come first, then the rest, each group in its incoming
  // order. A row whose node cannot be found counts among the rest.
  RetrievalRows partition_by_validity(const RetrievalRows& rows, const NodeLookupFn& get_node,
                                      Timestamp t) override {
    RetrievalRows valid;
    RetrievalRows others;
    for (const Json& row : rows) {
      const auto node = get_node(row.at("node_id").get<std::string>());
      (node && valid_at(*node, t) ? valid : others).push_back(row);
    }
    valid.insert(valid.end(), others.begin(), others.end());
    return valid;
  }

  std::pair<RetrievalRows, bool> chronological_view(const RetrievalRows& rows, const NodeLookupFn&,
                                                    const SubjectEdgesFn&) override {
    return {rows, false};
  }
};

// ---- Write grading by declaration ------------------------------------------------------------

// Takes the caller's declared class and confidence as they are: a class
// word that names a class sets it, a number in [0, 1] (or its text) sets the
// confidence; anything else keeps the node's defaults.
class DeclaredGrader final : public WriteGrader {
 public:
  void grade(core::MemoryNode& node, const std::string&, const Json& declared,
             const Json& declared_confidence) override {
    if (declared.is_string()) {
      if (auto cls = core::parse<core::EpistemicClassification>(unicode_lower(py_strip(declared.get<std::string>())))) {
        node.epistemic.classification = *cls;
      }
    }
    std::optional<double> confidence;
    if (declared_confidence.is_number()) {
      confidence = declared_confidence.get<double>();
    } else if (declared_confidence.is_string()) {
      confidence = py_float_from_text(declared_confidence.get<std::string>());
    }
    // Both bounds are allowed. A value outside them is ignored rather than clamped, so 1.5 leaves
    // the node's confidence as it was; NaN fails the comparisons and is ignored too.
    if (confidence && 0.0 <= *confidence && *confidence <= 1.0) node.epistemic.confidence = *confidence;
  }

  void record_corroboration(core::MemoryNode& node) override {
    node.epistemic.record_verification(core::VerificationMethod::MULTIPLE_SOURCES, true);
    // Comes after the verification is recorded so that the class is derived with it in place. The
    // result replaces the class the node had, a declared one included.
    node.epistemic.classification = node.epistemic.auto_classify();
  }
};

}  // namespace

std::unique_ptr<WriteGrader> default_write_grader() { return std::make_unique<DeclaredGrader>(); }

// The caller owns the retriever and must keep `service` alive for as long as it is used.
std::unique_ptr<RecallRetriever> default_retriever(EmbeddingService& service) {
  return std::make_unique<ExactScanRetriever>(service);
}

std::unique_ptr<RecallReranker> default_reranker() { return std::make_unique<NoModelReranker>(); }

std::unique_ptr<RecallTime> default_recall_time() { return std::make_unique<ExplicitTime>(); }

}  // namespace vorna::server
