// The recall verb and its tuning from the environment.

#include <algorithm>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "vorna/retrieval/reranker.h"
#include "vorna/base/numbers.h"
#include "vorna/base/env.h"
#include "vorna/base/text.h"
#include "vorna/core/coverage.h"
#include "vorna/core/graph.h"
#include "vorna/core/valid_time.h"
#include "vorna/embeddings/ann_index.h"
#include "vorna/embeddings/service.h"
#include "vorna/server/engine.h"
#include "vorna/server/engine_internal.h"

namespace vorna::server {

using detail::describe_current_failure;
using detail::engine_logger;

namespace {

// The variable's raw value, or nothing when it is absent, empty or blank.
std::optional<std::string> setting(std::string_view name) {
  auto raw = env_get(name);
  if (!raw || py_strip(*raw).empty()) return std::nullopt;
  return raw;
}

std::string quoted(const std::string& raw) { return python_repr(Json(raw)); }

// An integer setting in [lo, hi]: nothing when unset, the default (with a
// warning) when unusable. `suffix` ends both warnings.
std::int64_t int_setting(std::string_view name, std::int64_t lo, std::int64_t hi, std::int64_t fallback,
                         const std::string& suffix) {
  const auto raw = setting(name);
  if (!raw) return fallback;
  const auto value = parse_python_int(*raw);
  if (!value) {
    engine_logger()->warn("{}={} is not an integer; {}", name, quoted(*raw), suffix);
    return fallback;
  }
  if (!(lo <= *value && *value <= hi)) {
    engine_logger()->warn("{}={} is outside [{}, {}]; {}", name, quoted(*raw), lo, hi, suffix);
    return fallback;
  }
  return *value;
}

// Calls `use` with the nodes of `ids` (null where the graph holds none)
// under a hold that keeps them as they are, and answers what it answers.
// Recall's reads take a shared hold, beside other recalls, when every node
// is a full record already (peek_node changes nothing). When one is a stub
// by now (paged out since the retrieval), or `exclusive`, the nodes are
// looked up with get_node under the exclusive hold instead, which pages
// stubs in: the fields a row reports are those of the stored record.
template <class Use>
auto with_nodes(core::MemoryGraph& graph, const std::vector<std::string>& ids, bool exclusive, Use use) {
  std::vector<NodePtr> nodes(ids.size());
  if (!exclusive) {
    std::shared_lock read(graph.access_mutex());
    bool whole = true;
    for (std::size_t i = 0; i < ids.size() && whole; ++i) {
      nodes[i] = graph.peek_node(ids[i]);
      whole = !nodes[i] || nodes[i]->_materialized;
    }
    if (whole) return use(nodes);
  }
  std::lock_guard write(graph.access_mutex());
  for (std::size_t i = 0; i < ids.size(); ++i) nodes[i] = graph.get_node(ids[i]);
  return use(nodes);
}

Json optional_time(const std::optional<Timestamp>& t) {
  const auto text = core::isoz(t);
  return text ? Json(*text) : Json(nullptr);
}

}  // namespace

double _superseded_seed_factor() {
  const auto raw = setting(HISTORICAL_WEIGHT_ENV);
  if (!raw) return DEFAULT_SUPERSEDED_SEED_FACTOR;
  const std::string fallback = python_float_repr(DEFAULT_SUPERSEDED_SEED_FACTOR);
  const auto value = parse_python_float(*raw);
  if (!value) {
    engine_logger()->warn("{}={} is not a number; using default {}", HISTORICAL_WEIGHT_ENV, quoted(*raw), fallback);
    return DEFAULT_SUPERSEDED_SEED_FACTOR;
  }
  if (!(0.0 <= *value && *value <= 1.0)) {
    engine_logger()->warn("{}={} is outside [0.0, 1.0]; using default {}", HISTORICAL_WEIGHT_ENV, quoted(*raw),
                          fallback);
    return DEFAULT_SUPERSEDED_SEED_FACTOR;
  }
  return *value;
}

std::int64_t _superseded_rank_penalty() {
  return int_setting(SUPERSEDED_RANK_PENALTY_ENV, 0, 1000, DEFAULT_SUPERSEDED_RANK_PENALTY,
                     "using default " + std::to_string(DEFAULT_SUPERSEDED_RANK_PENALTY));
}

bool _coverage_lexical() {
  const auto raw = setting(COVERAGE_LEXICAL_ENV);
  if (!raw) return DEFAULT_COVERAGE_LEXICAL;
  const std::string word = unicode_lower(py_strip(*raw));
  if (word == "1" || word == "true" || word == "on" || word == "yes") return true;
  if (word == "0" || word == "false" || word == "off" || word == "no") return false;
  engine_logger()->warn("{}={} is not a recognised boolean; using default {}", COVERAGE_LEXICAL_ENV, quoted(*raw),
                        DEFAULT_COVERAGE_LEXICAL ? "True" : "False");
  return DEFAULT_COVERAGE_LEXICAL;
}

std::int64_t _coverage_rank_limit() {
  return int_setting(COVERAGE_RANK_LIMIT_ENV, 0, 500, 0, "using shipped default");
}

Json VornaEngine::recall(const Json& query_arg, const Json& limit, const Json& as_of_arg) {
  _ensure_recall_ready();
  if (json_truthy(query_arg) && !query_arg.is_string()) throw WrongTypeError("query must be text");
  const std::string query = json_truthy(query_arg) ? query_arg.get<std::string>() : std::string();

  // The as-of time: an explicit value wins (blanks count as given and name
  // no time); otherwise an "as of" phrase in the query.
  std::optional<Timestamp> as_of;
  if (json_truthy(as_of_arg)) {
    try {
      as_of = core::parse_iso(as_of_arg);
    } catch (const InvalidValueError&) {
      const std::string text = as_of_arg.is_string() ? as_of_arg.get<std::string>() : python_repr(as_of_arg);
      Json reply = Json::object();
      reply["error"] = "as_of is not an ISO-8601 date: " + text;
      reply["error_type"] = "invalid_param";
      return reply;
    }
  } else {
    as_of = core::parse_as_of(query);
  }
  const bool chronological = !as_of && core::is_chronological(query);
  const bool valid_time_mode = as_of.has_value() || chronological;

  try {
    return _recall_guarded(query, limit, as_of, valid_time_mode, chronological);
  } catch (const std::exception& error) {
    engine_logger()->warn("vorna recall failed: {}", detail::describe_failure(error));
    return _backend_error(error);
  }
}

Json VornaEngine::_recall_guarded(const std::string& query, const Json& limit,
                                  const std::optional<Timestamp>& as_of, bool valid_time_mode, bool chronological) {
  // Memories still waiting for their vector were not compared with the
  // query; counted before any lock is taken.
  const bool vectors_waiting = embedding_backlog() > 0;
  auto reply_of = [&](Json rows, bool truncated, bool ordered) {
    Json reply = Json::object();
    reply["query"] = query;
    reply["returned"] = rows.size();
    reply["truncated"] = truncated;
    reply["coverage"] = core::coverage_block(rows.get<std::vector<Json>>(), vectors_waiting);
    reply["nodes"] = std::move(rows);
    reply["as_of"] = optional_time(as_of);
    reply["order"] = ordered ? "chronological" : "relevance";
    // Key order of the reply: query, returned, truncated, nodes, coverage, as_of, order.
    Json ordered_reply = Json::object();
    for (const char* key : {"query", "returned", "truncated", "nodes", "coverage", "as_of", "order"}) {
      ordered_reply[key] = std::move(reply[key]);
    }
    return ordered_reply;
  };

  {
    std::shared_lock graph_read(_graph->access_mutex());
    if (_graph->node_count() == 0) return reply_of(Json::array(), false, false);
  }

  const std::int64_t L = json_to_int(limit);
  std::int64_t width = std::min(std::max(L, DEFAULT_MAX_RESULTS), MAX_RESULTS_CEILING);
  const bool rerank = retrieval::rerank_enabled() && _reranker->available();
  if (rerank) width = std::min(std::max(width, retrieval::rerank_depth()), MAX_RESULTS_CEILING);
  const std::int64_t seed_count = std::min(std::max(DEFAULT_SEED_COUNT, L), SEED_COUNT_CEILING);

  std::optional<RetrievalContext> context;
  if (_extension) {
    try {
      context = _extension->retrieval_context(width);
    } catch (...) {
      engine_logger()->warn("vorna recall: extension context failed; using default: {}", describe_current_failure());
      context.reset();
    }
  }
  if (!context) {
    context = RetrievalContext::create(Json{{"max_results", width}, {"seed_count", seed_count}});
  }
  // Each tuning value is set only where it differs, so the fields-set of an
  // extension's context keeps telling what the extension chose.
  if (const double factor = valid_time_mode ? 1.0 : _superseded_seed_factor();
      factor != context->superseded_seed_factor) {
    context->set_superseded_seed_factor(factor);
  }
  if (const std::int64_t penalty = valid_time_mode ? 0 : _superseded_rank_penalty();
      penalty != context->superseded_rank_penalty) {
    context->set_superseded_rank_penalty(penalty);
  }
  if (const bool lexical = _coverage_lexical(); lexical != context->coverage_lexical) {
    context->set_coverage_lexical(lexical);
  }
  if (const std::int64_t rank_limit = _coverage_rank_limit();
      rank_limit != 0 && rank_limit != context->coverage_rank_limit) {
    context->set_coverage_rank_limit(rank_limit);
  }

  // The query is embedded, and the matrix scanned for it, before the graph
  // mutex is taken. The retriever holds the mutex exclusively across the
  // retrieval (it reads and changes the graph); what follows only reads,
  // under shared holds, so recalls read their rows beside each other. The
  // cross-encoder runs under no hold. The retrieval runs in one of the
  // engine's places for recalls, taken once the query is embedded and the
  // matrix scanned for it (beside every other recall's scan).
  {
    // The query's pass in the embedding worker takes a few cores while the
    // machine is otherwise idle: a running index build gives them way as it
    // does to the scan and to the cross-encoder.
    const embeddings::BuildYield::Mark embedding(_service->ann_index().build_yield());
    _retriever->embed_query(query);
  }
  _retriever->prepare(query, *context);
  RetrievalRows pool;
  {
    _recall_places.acquire();
    struct Leave {
      std::counting_semaphore<MAX_RECALL_PLACES>& places;
      ~Leave() { places.release(); }
    } leave{_recall_places};
    pool = _retriever->retrieve(query, *_graph, *context);
  }
  if (pool.empty()) return reply_of(Json::array(), false, false);

  if (rerank) {
    const std::int64_t penalty = valid_time_mode ? 0 : retrieval::rerank_superseded_penalty();
    // The push-down reads the state of the rows' nodes: each look-up hands
    // out a copy made under a hold, so no field is read while a writer may
    // change it.
    const retrieval::PoolNodeLookup lookup = [this](std::string_view id) -> std::shared_ptr<core::MemoryNode> {
      return with_nodes(*_graph, {std::string(id)}, false,
                        [](const std::vector<NodePtr>& nodes) -> std::shared_ptr<core::MemoryNode> {
                          return nodes[0] ? std::make_shared<core::MemoryNode>(*nodes[0]) : nullptr;
                        });
    };
    // A running index build gives the cores to the cross-encoder as it does
    // to the scan: its threads run below the cross-encoder's pool, and the
    // share of them that this mark stops leaves the pool cores of its own.
    const embeddings::BuildYield::Mark reranking(_service->ann_index().build_yield());
    const std::vector<std::size_t> order = retrieval::rerank_pool(*_reranker, query, pool, lookup, penalty);
    RetrievalRows reordered;
    reordered.reserve(order.size());
    for (const std::size_t i : order) reordered.push_back(std::move(pool[i]));
    pool = std::move(reordered);
  }

  bool ordered = false;
  // The valid-time views page nodes in and walk their edges: their rows
  // are read in the same exclusive hold.
  std::unique_lock<SharedRecursiveMutex> valid_time_hold;
  if (as_of || chronological) {
    valid_time_hold = std::unique_lock(_graph->access_mutex());
    const core::RowNodeLookup get_node = [this](const std::string& id) -> std::shared_ptr<const core::MemoryNode> {
      return _graph->get_node(id);
    };
    if (as_of) {
      pool = core::partition_by_validity(pool, get_node, *as_of);
    } else {
      const std::size_t head_end = py_slice_stop(L, pool.size());
      RetrievalRows head(pool.begin(), pool.begin() + static_cast<std::ptrdiff_t>(head_end));
      auto [ordered_head, was_ordered] = core::chronological_view(
          head, get_node, [this](const std::string& id) { return _subject_edges(id); });
      ordered = was_ordered;
      ordered_head.insert(ordered_head.end(), pool.begin() + static_cast<std::ptrdiff_t>(head_end), pool.end());
      pool = std::move(ordered_head);
    }
  }

  // The rows are read from the nodes under one hold. A memory gone from the
  // graph by then (forgotten since the retrieval) is left out of the pool,
  // and the rows are read again from what is left: the answer is the one a
  // recall after the forget would give from this pool.
  std::size_t cut = 0;
  std::vector<std::string> ids;
  auto rows_of = [&](const std::vector<NodePtr>& nodes) {
    Json rows = Json::array();
    for (std::size_t i = 0; i < cut; ++i) {
      const Json& ni = pool[i];
      const core::MemoryNode& node = *nodes[i];
      const auto strength = ni.find("raw_similarity");
      Json row = Json::object();
      row["node_id"] = ids[i];
      row["content"] = ni.contains("content") ? ni.at("content") : Json("");
      row["classification"] = std::string(to_string(node.epistemic.classification));
      row["confidence"] = node.epistemic.confidence;
      row["score"] = ni.contains("activation") ? ni.at("activation") : Json(nullptr);
      row["match_strength"] = strength != ni.end() ? *strength : Json(nullptr);
      row["trust_score"] = node.get_trust_score();
      row["state"] = std::string(to_string(node.state));
      row["superseded_by"] = node.superseded_by.value_or("");
      row["valid_at"] = as_of ? Json(core::valid_at(&node, *as_of)) : Json(nullptr);
      row["observed_at"] = optional_time(node.temporal.observed_at);
      row["valid_from"] = optional_time(node.temporal.valid_from);
      row["valid_to"] = optional_time(node.temporal.valid_to);
      rows.push_back(std::move(row));
    }
    return rows;
  };
  std::optional<Json> rows;
  while (!rows) {
    cut = py_slice_stop(L, pool.size());
    ids.clear();
    for (std::size_t i = 0; i < cut; ++i) ids.push_back(pool[i].at("node_id").get<std::string>());
    rows = with_nodes(*_graph, ids, valid_time_hold.owns_lock(), [&](const std::vector<NodePtr>& nodes) {
      std::vector<bool> gone(cut, false);
      bool any_gone = false;
      for (std::size_t i = 0; i < cut; ++i) {
        gone[i] = nodes[i] == nullptr;
        any_gone = any_gone || gone[i];
      }
      if (!any_gone) return std::optional<Json>(rows_of(nodes));
      RetrievalRows kept;
      kept.reserve(pool.size());
      for (std::size_t i = 0; i < pool.size(); ++i) {
        if (i >= cut || !gone[i]) kept.push_back(std::move(pool[i]));
      }
      pool = std::move(kept);
      return std::optional<Json>();
    });
  }
  if (valid_time_hold.owns_lock()) valid_time_hold.unlock();
  // Cut off only when a memory past the cut still exists: rows of memories
  // forgotten since the retrieval are no answer that was held back.
  bool truncated = false;
  if (cut < pool.size()) {
    std::shared_lock shared_guard(_graph->access_mutex());
    for (std::size_t i = cut; i < pool.size() && !truncated; ++i) {
      truncated = _graph->has_node(pool[i].at("node_id").get<std::string>());
    }
  }
  return reply_of(std::move(*rows), truncated, ordered);
}

}  // namespace vorna::server
