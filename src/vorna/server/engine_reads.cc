// The reading verbs: status, nodes, show and search. None takes the writer
// lock; each reads the graph and its nodes under the graph mutex.

#include <algorithm>
#include <charconv>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "vorna/base/regex.h"
#include "vorna/base/text.h"
#include "vorna/base/time.h"
#include "vorna/core/graph.h"
#include "vorna/core/materialize.h"
#include "vorna/server/engine.h"
#include "vorna/server/engine_internal.h"
#include "vorna/storage/storage.h"

namespace vorna::server {

using detail::describe_current_failure;
using detail::engine_logger;

namespace {

Json optional_time(const std::optional<Timestamp>& t) { return t ? Json(format_iso(*t)) : Json(nullptr); }

}  // namespace

// ---- status ---------------------------------------------------------------------------------------

Json VornaEngine::status() {
  // The counts come from the graph's stubs and the matrix as they stand:
  // right after a start, as `vorna start` asks it, the status waits neither
  // for the boot's index completion nor, beyond a moment, for the stored
  // vectors; "loading" names what is still being filled in.
  const bool vectors_in = _ensure_fill_within(STATUS_FILL_WAIT);
  bool indexes_in = true;
  {
    std::lock_guard fill_guard(_fill_mutex);
    indexes_in = !_indexes_filling;
  }
  try {
    // The counts come from the graph: the store counts no table for them.
    const storage::StorageMetadata metadata = _storage->get_metadata_uncounted();
    const std::string backend_type = metadata.backend_type.empty() ? "sqlite" : metadata.backend_type;
    Json storage_path = metadata.path && !metadata.path->empty() ? Json(*metadata.path) : Json(nullptr);

    Json reply = Json::object();
    {
      std::lock_guard graph_guard(_graph->access_mutex());
      reply["node_count"] = _graph->node_count();
      reply["edge_count"] = _graph->edge_count();
      reply["contradiction_count"] = _graph->get_contradiction_edges().size();
    }
    reply["storage_backend"] = backend_type;
    reply["storage_path"] = storage_path;
    // Without its model the provider cannot say its dimension: the status
    // still answers, and says so.
    std::string model;
    int dimension = 0;
    std::optional<std::string> embedding_error;
    try {
      model = _service->model_name();
      dimension = std::max(0, _service->dimension());
    } catch (const std::exception& error) {
      embedding_error = error.what();
      engine_logger()->warn("vorna status: the embedding model is unavailable: {}", detail::describe_failure(error));
    }
    reply["embedding_model"] = model.empty() ? "unknown" : model;
    reply["embedding_dimension"] = dimension;
    reply["embedded_count"] = _service->embedding_matrix().count();
    {
      // From the class index: listing the nodes would page every stub of a
      // demand-paged graph in, and hold the mutex for as long.
      using core::EpistemicClassification;
      std::lock_guard graph_guard(_graph->access_mutex());
      reply["facts"] = _graph->count_nodes_by_classification(EpistemicClassification::FACT);
      reply["assumptions"] = _graph->count_nodes_by_classification(EpistemicClassification::ASSUMPTION);
      reply["speculations"] = _graph->count_nodes_by_classification(EpistemicClassification::SPECULATION);
    }
    reply["rerank"] = _rerank_state();
    const auto path = _service->retrieval_path();
    reply["retrieval_path"] = path ? Json(*path) : Json(nullptr);
    // Memories still waiting for a vector, and whether the model answers.
    reply["embedding_backlog"] = embedding_backlog();
    reply["embedding_available"] = !embedding_error.has_value();
    if (embedding_error) reply["embedding_error"] = *embedding_error;
    // Forgotten memories whose bytes the store's files may still hold.
    reply["pending_purges"] = _storage->pending_purge_count();
    Json loading = Json::array();
    if (!vectors_in) loading.push_back("embeddings");
    if (!indexes_in) loading.push_back("indexes");
    if (_storage->entering_content_lookup()) loading.push_back("content tags");
    reply["loading"] = std::move(loading);
    return reply;
  } catch (const std::exception& error) {
    engine_logger()->warn("vorna status failed: {}", detail::describe_failure(error));
    return _backend_error(error);
  }
}

// ---- nodes ------------------------------------------------------------------------------------------

Json VornaEngine::nodes(const Json& filter_type, const Json& limit, const Json& cursor) {
  _ensure_indexes();
  try {
    std::string filter = "all";
    if (json_truthy(filter_type)) {
      if (!filter_type.is_string()) throw WrongTypeError("filter_type must be text");
      filter = py_strip(unicode_lower(filter_type.get<std::string>()));
    }
    if (!cursor.is_null()) return _nodes_page(filter, json_to_int(limit), cursor);
    std::lock_guard graph_guard(_graph->access_mutex());
    std::vector<NodePtr> listing;
    if (filter == "facts") {
      listing = _graph->get_facts();
    } else if (filter == "assumptions") {
      listing = _graph->get_assumptions();
    } else if (filter == "speculations") {
      listing = _graph->get_speculations();
    } else if (filter == "retracted") {
      // What was withdrawn and kept: a switch run finds the memories it
      // brought in retracted before.
      listing = _graph->get_nodes_by_state(core::NodeState::RETRACTED);
    } else if (filter == "historical") {
      listing = _graph->get_nodes_by_state(core::NodeState::HISTORICAL);
    } else {
      filter = "all";
      listing = _graph->all_nodes();
    }
    const std::size_t stop = py_slice_stop(json_to_int(limit), listing.size());
    Json entries = Json::array();
    for (std::size_t i = 0; i < stop; ++i) {
      const auto& node = listing[i];
      Json entry = Json::object();
      entry["node_id"] = node->id;
      entry["classification"] = to_string(node->epistemic.classification);
      entry["confidence"] = node->epistemic.confidence;
      entry["content_preview"] = detail::preview(node->content, 60);
      entries.push_back(std::move(entry));
    }
    Json reply = Json::object();
    reply["filter_type"] = filter;
    reply["total"] = listing.size();
    reply["nodes"] = std::move(entries);
    return reply;
  } catch (const std::exception& error) {
    engine_logger()->warn("vorna nodes failed: {}", detail::describe_failure(error));
    return _backend_error(error);
  }
}

Json VornaEngine::_nodes_page(const std::string& filter, std::int64_t limit, const Json& cursor) {
  core::NodeState state;
  if (filter == "retracted") {
    state = core::NodeState::RETRACTED;
  } else if (filter == "historical") {
    state = core::NodeState::HISTORICAL;
  } else {
    throw InvalidValueError("a cursor pages the \"retracted\" and \"historical\" listings only, not \"" + filter +
                            "\"");
  }
  if (limit < 1) throw InvalidValueError("a page needs a limit of at least 1");
  // The cursor is the node slot the page starts at: a memory that stays in
  // the state keeps its slot, so no page lists it twice or skips it.
  std::uint32_t from = 0;
  const std::string text = cursor.get<std::string>();
  if (!text.empty()) {
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), from);
    if (error != std::errc() || end != text.data() + text.size()) {
      throw InvalidValueError("cursor is not one a page of this listing gave: " + text);
    }
  }
  // One more than asked for tells whether another page follows.
  const auto wanted = static_cast<std::size_t>(std::min<std::int64_t>(limit, 100000));
  std::lock_guard graph_guard(_graph->access_mutex());
  const std::vector<std::pair<std::uint32_t, std::string>> ids = _graph->state_ids_from(state, from, wanted + 1);
  std::vector<NodePtr> page;
  std::vector<std::string> stub_ids;
  for (std::size_t i = 0; i < std::min(wanted, ids.size()); ++i) {
    NodePtr node = _graph->peek_node(ids[i].second);
    if (node && core::MemoryGraph::is_stub(*node)) stub_ids.push_back(node->id);
    page.push_back(std::move(node));
  }
  // A stub's fields are read beside the graph, not paged into it: a long
  // listing leaves the graph as it found it, and reads of each record only
  // what the page shows of it.
  std::unordered_map<std::string, core::ListedFields> read;
  if (!stub_ids.empty()) read = _graph->read_listed_beside(stub_ids);
  Json entries = Json::array();
  std::size_t bytes = 0;
  // The slot the next page starts at; the end when it is past the last.
  constexpr std::uint64_t END = std::uint64_t{1} << 32;
  std::uint64_t next = ids.size() > wanted ? ids[wanted].first : END;
  for (std::size_t i = 0; i < page.size(); ++i) {
    const NodePtr& node = page[i];
    if (!node) continue;  // gone since the index named it
    const auto it = read.find(node->id);
    const bool stored = it != read.end();
    const std::string& content = stored ? it->second.content : node->content;
    if (!entries.empty() && bytes + content.size() > PAGE_CONTENT_BYTES) {
      next = ids[i].first;
      break;
    }
    bytes += content.size();
    Json entry = Json::object();
    entry["node_id"] = node->id;
    entry["classification"] = to_string(node->epistemic.classification);
    entry["confidence"] = stored ? it->second.confidence : node->epistemic.confidence;
    entry["content_preview"] = detail::preview(content, 60);
    entry["state"] = to_string(node->state);
    entry["content"] = content;
    entry["domain"] = stored ? it->second.domain : node->context.domain;
    entries.push_back(std::move(entry));
  }
  Json reply = Json::object();
  reply["filter_type"] = filter;
  reply["total"] = _graph->count_nodes_by_state(state);
  reply["nodes"] = std::move(entries);
  reply["next_cursor"] = next == END ? Json(nullptr) : Json(std::to_string(next));
  return reply;
}

// ---- show ---------------------------------------------------------------------------------------------

Json VornaEngine::show(const std::string& node_id) {
  _ensure_indexes();
  try {
    const auto resolved = _resolve_node_id(node_id);
    if (!resolved) return _not_found(node_id);
    std::lock_guard graph_guard(_graph->access_mutex());
    const NodePtr node = _graph->get_node(*resolved);
    if (!node) return _not_found(node_id);

    Json connections = Json::array();
    for (const auto& neighbour : _graph->get_neighbors(*resolved)) {
      const auto edge = _graph->get_edge_between(*resolved, neighbour->id);
      Json entry = Json::object();
      entry["node_id"] = neighbour->id;
      entry["content_preview"] = detail::preview(neighbour->content, 40);
      entry["relation"] = edge ? std::string(to_string(edge->relationship.type)) : std::string("semantic");
      connections.push_back(std::move(entry));
    }

    Json reply = Json::object();
    reply["id"] = node->id;
    reply["content"] = node->content;
    reply["classification"] = to_string(node->epistemic.classification);
    reply["confidence"] = node->epistemic.confidence;
    reply["memory_kind"] = to_string(node->memory_kind);
    reply["state"] = to_string(node->state);
    reply["superseded_by"] = node->superseded_by.value_or("");
    reply["supersedes"] = node->supersedes.value_or("");
    reply["trust_score"] = node->get_trust_score();
    reply["origin_type"] = to_string(node->provenance.origin_type);
    reply["created_at"] = format_iso_blank(node->temporal.created_at);
    reply["observed_at"] = optional_time(node->temporal.observed_at);
    reply["valid_from"] = optional_time(node->temporal.valid_from);
    reply["valid_to"] = optional_time(node->temporal.valid_to);
    reply["access_count"] = node->temporal.access_count;
    reply["connections"] = std::move(connections);
    reply["entities"] = node->context.entities;
    reply["domain"] = node->context.domain;
    reply["validation_flags"] = node->validation.flags;
    return reply;
  } catch (const std::exception& error) {
    engine_logger()->warn("vorna show failed: {}", detail::describe_failure(error));
    return _backend_error(error);
  }
}

// ---- search ---------------------------------------------------------------------------------------------

Json VornaEngine::search(const Json& pattern, const Json& case_sensitive, const Json& limit) {
  _ensure_indexes();
  try {
    std::string expression;
    if (json_truthy(pattern)) {
      if (!pattern.is_string()) throw WrongTypeError("first argument must be string or compiled pattern");
      expression = pattern.get<std::string>();
    }
    std::optional<Regex> compiled;
    try {
      compiled.emplace(expression, json_truthy(case_sensitive) ? REGEX_NONE : REGEX_IGNORECASE);
    } catch (const InvalidValueError& error) {
      Json reply = Json::object();
      reply["error"] = std::string("Invalid regex: ") + error.what();
      reply["error_type"] = "backend_error";
      return reply;
    }
    Json matches = Json::array();
    std::lock_guard graph_guard(_graph->access_mutex());
    for (const auto& node : _graph->all_nodes()) {
      if (node->state == core::NodeState::RETRACTED) continue;
      if (core::is_unreadable(node->content)) continue;
      std::optional<RegexMatch> matched;
      try {
        matched = compiled->search(node->content);
      } catch (const RegexLimitError&) {
        // A subject too costly for the pattern fails the search rather
        // than being skipped: the caller must not read silence as no match.
        throw;
      } catch (const InvalidValueError&) {
        continue;  // content that is not UTF-8 never matches
      }
      if (!matched) continue;
      Json entry = Json::object();
      entry["node_id"] = node->id;
      entry["content"] = node->content;
      entry["classification"] = to_string(node->epistemic.classification);
      entry["matched_text"] = std::string(matched->text());
      matches.push_back(std::move(entry));
      if (static_cast<std::int64_t>(matches.size()) >= json_to_int(limit)) break;
    }
    Json reply = Json::object();
    reply["pattern"] = pattern;
    reply["total_matches"] = matches.size();
    reply["matches"] = std::move(matches);
    return reply;
  } catch (const std::exception& error) {
    engine_logger()->warn("vorna search failed: {}", detail::describe_failure(error));
    return _backend_error(error);
  }
}

}  // namespace vorna::server
