// The writing verbs remember, supersede and connect, the valid times of
// writes, and the bulk-load window with its deferred edge formation.

#include <algorithm>
#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "vorna/base/log.h"
#include "vorna/base/text.h"
#include "vorna/core/epistemic_classifier.h"
#include "vorna/core/graph.h"
#include "vorna/core/graph_semantics.h"
#include "vorna/core/valid_time.h"
#include "vorna/server/engine.h"
#include "vorna/server/engine_internal.h"
#include "vorna/storage/storage.h"

namespace vorna::server {

using detail::describe_current_failure;
using detail::engine_logger;
using detail::short_node_id;

namespace {

// A raw request value in its plain text form: text as given, anything else
// as its JSON (Python) form.
std::string plain_text(const Json& value) {
  // Text goes out without the quotes json_dump would put around it: the date 2024-13 stands bare
  // in the invalid_param message, and a declared class reaches the classifier as the client typed
  // it.
  if (value.is_string()) return value.get<std::string>();
  if (value.is_number_float()) return python_float_repr(value.get<double>());
  return json_dump(value);
}

}  // namespace

// Only the declared class is turned into text here. The confidence is handed on as raw JSON, so
// reading and bounding it is left to classify_write: a declared " Fact " with confidence 1.5 comes
// out as class fact with confidence 1.0, and a confidence sent as the text "0.2" counts as 0.2.
core::ClassifiedWrite detail::grade_write(const std::string& content, const Json& classification, const Json& confidence) {
  // The declared class arrives as the client sent it: text as it is, any
  // other value (a number, a flag) by its plain text form, nothing for a
  // value that counts as empty.
  const std::string declared = json_truthy(classification) ? plain_text(classification) : std::string();
  return core::classify_write(content, declared, confidence);
}

// ---- Valid times ----------------------------------------------------------------------------------

std::pair<VornaEngine::ValidTimes, std::optional<Json>> VornaEngine::_parse_valid_time(const Json& observed_at,
                                                                                     const Json& valid_from,
                                                                                     const Json& valid_to) {
  // Returns either the times that were given or an error reply, never both. The fields are read in
  // a fixed order and the first unusable one ends the loop, so with observed_at "bad" and valid_to
  // "worse" the client hears about observed_at only.
  ValidTimes values;
  const std::pair<const char*, const Json*> fields[] = {
      {"observed_at", &observed_at}, {"valid_from", &valid_from}, {"valid_to", &valid_to}};
  for (const auto& [name, raw] : fields) {
    std::optional<Timestamp> parsed;
    try {
      // The second argument is true for valid_to alone and makes a coarse date mean the end of its
      // period: "2024" as observed_at is 2024-01-01T00:00:00, but as valid_to it is
      // 2024-12-31T23:59:59.999999. A full date such as "2024-05-01" stays at midnight even as
      // valid_to.
      parsed = core::parse_iso(*raw, std::string_view(name) == "valid_to");
    } catch (const InvalidValueError&) {
      Json error = Json::object();
      error["error"] = std::string(name) + " is not an ISO-8601 date: " + plain_text(*raw);
      error["error_type"] = "invalid_param";
      // Times parsed before the bad one are dropped: an empty list goes back with the error, so no
      // caller can apply half of a request.
      return {ValidTimes{}, std::move(error)};
    }
    // An empty or null value parses to nothing and gets no entry. The caller then leaves that
    // field of the node as it was created, instead of overwriting it with an empty time.
    if (parsed) values.emplace_back(name, *parsed);
  }
  return {std::move(values), std::nullopt};
}

// ---- remember -------------------------------------------------------------------------------------------

Json VornaEngine::_remember_reply(const core::MemoryNode& node, std::int64_t connections) {
  // Both outcomes of remember answer through this one shape: a new memory, and the already stored
  // holder of the same content. For the holder every value is read from the existing node, so the
  // class and confidence may differ from what the client just declared.
  Json reply = Json::object();
  reply["node_id"] = node.id;
  reply["classification"] = to_string(node.epistemic.classification);
  reply["confidence"] = node.epistemic.confidence;
  reply["memory_kind"] = to_string(node.memory_kind);
  reply["connections_created"] = connections;
  reply["origin"] = to_string(node.provenance.origin_type);
  reply["trust_score"] = node.get_trust_score();
  reply["validation_flags"] = node.validation.flags;
  reply["enrichment_pending"] = false;
  return reply;
}

// The work is ordered so that refusals come first and slow work stays outside the graph mutex:
// check the content and the times, take the writer lock, build, grade and embed the node, then
// take the graph mutex to add, save and link it. Whatever fails after the node is added and before
// it is saved takes it out again; what fails after the save is only logged.
Json VornaEngine::remember(const Json& content_arg, const Json& /*context*/, const Json& origin,
                           const Json& classification, const Json& confidence, const Json& observed_at,
                           const Json& valid_from, const Json& valid_to) {
  _ensure();
  // A purge left pending is tried again after each write, once this one
  // has let its locks go.
  const PurgeRetryAfterWrite after_write{*this};
  // This throw lies outside the try below, so a wrong type leaves remember as an exception, while
  // later failures become error replies. A value that counts as empty, such as null, is not a
  // wrong type and gets the "content is empty" reply.
  if (json_truthy(content_arg) && !content_arg.is_string()) throw WrongTypeError("content must be text");
  const std::string content = json_truthy(content_arg) ? content_arg.get<std::string>() : std::string();
  // The stripped text serves this test only; the node below is built from the content with its
  // outer blanks intact.
  if (py_strip(content).empty()) {
    Json error = Json::object();
    error["error"] = "content is empty";
    error["error_type"] = "backend_error";
    return error;
  }
  // Times are parsed before any lock is taken and before a node exists, so a bad date leaves graph
  // and store untouched.
  auto [times, time_error] = _parse_valid_time(observed_at, valid_from, valid_to);
  if (time_error) return *time_error;
  // The lookup runs before the writer lock is taken. Its result is used further down, under the
  // graph mutex, where the holders are claimed just ahead of the duplicate check.
  const std::vector<StoredHolders> stored = _ensure_for_new_contents({content});

  try {
    // The lock order is the writer lock first, then the graph mutex; supersede, connect and
    // bulk_load follow it too. Taking them the other way round anywhere could deadlock against
    // these verbs. The writer lock is held to the end, so the bulk-load window cannot open or
    // close in the middle of a write.
    std::lock_guard writer(_lock);
    NodePtr node = core::get_node_class().create(Json{{"content", content}, {"state", "active"}});
    core::share_node_fields_set(node);
    node->provenance.origin_type = core::origin_type_for(origin);
    core::apply_classified_write(*node, detail::grade_write(content, classification, confidence));
    for (const auto& [field, value] : times) {
      if (field == "observed_at") node->temporal.observed_at = value;
      if (field == "valid_from") node->temporal.valid_from = value;
      if (field == "valid_to") node->temporal.valid_to = value;
    }

    // The embedding, the slow part, is computed before the graph mutex is
    // taken, so readers do not wait for it: the node is this thread's own
    // until it is added. A failure is kept for the point where embedding
    // used to happen, so that a duplicate is still corroborated.
    std::optional<std::vector<float>> vector;
    std::exception_ptr embed_failure;
    try {
      // The vector may stay empty without any failure: when vectors are deferred, or when the
      // service has none for the content, as with an "[ENCRYPTED]" text. The node is then saved
      // without one.
      if (!_vectors_deferred.load(std::memory_order_relaxed)) vector = _service->content_vector(*node);
    } catch (...) {
      embed_failure = std::current_exception();
    }

    std::unique_lock graph_guard(_graph->access_mutex());
    // Before the boot's index completion, the stored holder of the content
    // is filed as the completion would file it.
    _claim_stored_holders(stored);
    // add_node refuses a content that an active node already holds. Very short texts are exempt:
    // "ten chars!" written twice is one memory, while "nine char" written twice makes two.
    if (!_graph->add_node(node)) {
      // A duplicate: the holder of the same content is corroborated instead.
      const NodePtr existing = _graph->find_active_duplicate(*node);
      if (!existing) {
        Json error = Json::object();
        error["error"] = "duplicate content";
        error["error_type"] = "backend_error";
        return error;
      }
      // A full copy, taken before the corroboration changes the shared node in place; undo has
      // nothing else to restore from.
      const core::EpistemicMetadata before = existing->epistemic;
      core::record_corroboration(*existing);
      // Through update_node: the class may have moved, and the class
      // listings must follow it.
      _graph->update_node(existing);
      // A corroboration the store did not take (a full disk) is undone, so
      // memory and store agree; the content is held all the same, and the
      // answer is its holder, as stored.
      const auto undo = [&] {
        // The class listings are refreshed on the way back as well, because the corroboration may
        // already have moved the node to another class.
        existing->epistemic = before;
        _graph->update_node(existing);
      };
      try {
        if (!_storage->save_node(existing)) {
          engine_logger()->warn("vorna remember: corroboration write-through failed: the store refused the write "
                                "of {}; its corroboration is not recorded",
                                vorna::short_id(existing->id));
          undo();
        }
      } catch (const std::exception& error) {
        engine_logger()->warn("vorna remember: corroboration write-through failed: {}",
                              detail::describe_failure(error));
        undo();
      }
      // The node built for this call is discarded here, together with its declared class,
      // confidence and valid times; the holder gains only the corroboration. No edges are formed
      // for it, hence the 0, and a kept embedding failure is never raised.
      return _remember_reply(*existing, 0);
    }

    // From here on a failure undoes the node: an error answer means nothing
    // of this write can be recalled.
    bool saved = false;
    try {
      // Raised inside this try on purpose: the node is in the graph by now, and only the catch
      // below takes it out again.
      if (embed_failure) std::rethrow_exception(embed_failure);
      // This puts the vector in the matrix and the index as well.
      if (vector) _service->store_content_vector(*node, std::move(*vector));
      // Saved after the vector is stored on the node, so that the row written to the store carries
      // the embedding too.
      saved = _storage->save_node(node);
    } catch (...) {
      // Both removals are needed: the graph drops the node, and the service drops the vector it
      // may already have put in its matrix. The exception then travels on to the outer catch,
      // which turns it into the error reply.
      _graph->remove_node(node->id);
      _service->notify_node_removed(node->id);
      throw;
    }
    if (!saved) {
      // The store refused without raising (its incident write lock): the
      // memory would live in memory only and be lost at restart.
      _graph->remove_node(node->id);
      _service->notify_node_removed(node->id);
      Json error = Json::object();
      error["error"] = "node persist failed";
      error["error_type"] = "backend_error";
      return error;
    }

    // From here the memory is safely stored, and nothing below may turn the answer into an error.
    // Forming edges is an extra: its failures are logged and the reply still names the new node.
    std::int64_t connections = 0;
    if (_extension && _bulk_cm) {
      // While a window is open only the id is queued, and the reply reports 0 connections.
      // _form_deferred makes the edges when the window ends.
      _bulk_pending_form.push_back(node->id);
    } else if (_extension) {
      try {
        const FormationResult formed = _extension->on_ingest(*_graph, node);
        for (const auto& edge : formed.created) {
          // Each edge has its own try, so one failing write does not keep the remaining edges, or
          // the evictions after them, from being written.
          try {
            _storage->save_edge(edge);
          } catch (...) {
            engine_logger()->warn("vorna remember: edge write-through failed: {}", describe_current_failure());
          }
        }
        for (const auto& edge_id : formed.evicted_edge_ids) {
          try {
            _storage->delete_edge(edge_id);
          } catch (...) {
            engine_logger()->warn("vorna remember: edge eviction write-through failed: {}",
                                  describe_current_failure());
          }
        }
        // Counts the edges formed in the graph, including one whose write to the store has just
        // failed and been logged.
        connections = static_cast<std::int64_t>(formed.created.size());
      } catch (...) {
        engine_logger()->warn("vorna remember: extension formation failed: {}", describe_current_failure());
      }
    }
    return _remember_reply(*node, connections);
  } catch (const std::exception& error) {
    engine_logger()->warn("vorna remember failed: {}", detail::describe_failure(error));
    return _backend_error(error);
  }
}

// ---- supersede ------------------------------------------------------------------------------------------

Json VornaEngine::supersede(const std::string& predecessor_id, const std::string& successor_id) {
  // Links two nodes so that the successor replaces the predecessor, then writes both through.
  // Unlike connect, a failed write does not undo the link: the reply says linked true and
  // persisted false, and the client can tell that memory is ahead of the store.
  _ensure_unfailed();
  try {
    std::lock_guard writer(_lock);
    // An id need not be complete: an upper-cased prefix with a trailing blank resolves as well,
    // provided exactly one node matches. More than one match is answered as ambiguous, none as not
    // found. The predecessor is resolved first, so when both ids are bad the reply names the
    // predecessor.
    const UniqueId pred_found = _resolve_unique_node_id(predecessor_id);
    if (!pred_found.id) {
      return pred_found.matches > 1 ? _ambiguous(predecessor_id, pred_found) : _not_found(predecessor_id);
    }
    const UniqueId succ_found = _resolve_unique_node_id(successor_id);
    if (!succ_found.id) {
      return succ_found.matches > 1 ? _ambiguous(successor_id, succ_found) : _not_found(successor_id);
    }
    const std::optional<std::string>& pred = pred_found.id;
    const std::optional<std::string>& succ = succ_found.id;
    std::lock_guard graph_guard(_graph->access_mutex());
    bool linked = false;
    try {
      // There are two kinds of refusal: an InvalidValueError is answered as dangling_refused with
      // its own text, and a plain false as refused with both resolved ids. In either case nothing
      // has been written to the store.
      linked = _graph->supersede(*pred, *succ);
    } catch (const InvalidValueError& error) {
      Json reply = Json::object();
      reply["error"] = error.what();
      reply["error_type"] = "dangling_refused";
      return reply;
    }
    if (!linked) {
      Json reply = Json::object();
      reply["error"] =
          "supersede refused: the predecessor is absent, the ids are identical, or the successor's declared "
          "derivation does not carry the predecessor's content (i-0116)";
      reply["error_type"] = "refused";
      reply["predecessor_id"] = *pred;
      reply["successor_id"] = *succ;
      return reply;
    }
    bool persisted = true;
    try {
      // A refused write lets the loop go on to the other node, while a raised one ends it, so the
      // successor may then not have been tried. Either way persisted turns false.
      for (const auto& id : {*pred, *succ}) {
        if (const NodePtr node = _graph->get_node(id); node && !_storage->save_node(node)) persisted = false;
      }
    } catch (...) {
      persisted = false;
      engine_logger()->warn("vorna supersede write-through failed ({} -> {}): {}", short_node_id(*pred),
                            short_node_id(*succ), describe_current_failure());
    }
    Json reply = Json::object();
    reply["predecessor_id"] = *pred;
    reply["successor_id"] = *succ;
    reply["linked"] = true;
    reply["persisted"] = persisted;
    return reply;
  } catch (const std::exception& error) {
    engine_logger()->warn("vorna supersede failed: {}", detail::describe_failure(error));
    return _backend_error(error);
  }
}

// ---- connect ----------------------------------------------------------------------------------------------

Json VornaEngine::connect(const std::string& source_id, const std::string& target_id, const std::string& relation) {
  // Adds one edge and, for two relations, changes what the engine believes about the nodes. Memory
  // is changed first and the store second; if the store fails at any point, both are taken back,
  // so the client gets either a complete link or an error with no link.
  _ensure_unfailed();
  try {
    std::lock_guard writer(_lock);
    const UniqueId source_found = _resolve_unique_node_id(source_id);
    if (!source_found.id) {
      return source_found.matches > 1 ? _ambiguous(source_id, source_found) : _not_found(source_id);
    }
    const UniqueId target_found = _resolve_unique_node_id(target_id);
    if (!target_found.id) {
      return target_found.matches > 1 ? _ambiguous(target_id, target_found) : _not_found(target_id);
    }
    const std::optional<std::string>& source = source_found.id;
    const std::optional<std::string>& target = target_found.id;
    // The relation is lower-cased but not trimmed, and an unknown one is not an error: "SUPPORTS"
    // is supports, while " supports" with a leading blank and "whatever" both become semantic. The
    // reply names the kind really used, which is how a client notices.
    const core::RelationshipType kind =
        core::parse<core::RelationshipType>(unicode_lower(relation)).value_or(core::RelationshipType::SEMANTIC);

    auto edge = std::make_shared<core::MemoryEdge>();
    edge->source_node = *source;
    edge->target_node = *target;
    edge->relationship.type = kind;
    edge->weight.current = 0.7;
    edge->weight.initial = 0.7;

    std::lock_guard graph_guard(_graph->access_mutex());
    _graph->add_edge(edge);

    // Epistemic changes go through update_node: the class may move, and
    // the class listings must follow it. Each changed node keeps its former
    // epistemic record, so a write the store does not take is undone in
    // memory too: the client is told, and nothing of the link outlives it.
    std::vector<std::pair<NodePtr, core::EpistemicMetadata>> changed;
    if (kind == core::RelationshipType::CONTRADICTS) {
      // A contradiction weakens both ends. A fact held at 0.9 falls to 0.6, and auto_classify then
      // makes it an assumption. The former record must be copied before record_contradiction runs,
      // or the undo would restore the changed values.
      for (const auto& id : {*source, *target}) {
        const NodePtr node = _graph->get_node(id);
        if (!node) continue;
        changed.emplace_back(node, node->epistemic);
        node->epistemic.record_contradiction();
        node->epistemic.classification = node->epistemic.auto_classify();
        _graph->update_node(node);
      }
    } else if (kind == core::RelationshipType::SUPPORTS) {
      // Support counts for the target alone: the source's id becomes a piece of its evidence, and
      // the source itself stays unchanged. Relations other than these two leave both nodes'
      // records alone.
      if (const NodePtr node = _graph->get_node(*target)) {
        changed.emplace_back(node, node->epistemic);
        node->epistemic.add_evidence(*source);
        node->epistemic.classification = node->epistemic.auto_classify();
        _graph->update_node(node);
      }
    }

    bool edge_saved = false;
    std::vector<NodePtr> saved_nodes;
    std::optional<std::string> failure;
    try {
      // The edge is written first, then the changed nodes. failure is both the message for the
      // client and the stop sign of the loop, so nothing more is written after the first refusal.
      // edge_saved and saved_nodes record what did land, for the undo.
      edge_saved = _storage->save_edge(edge);
      if (!edge_saved) failure = "edge persist failed";
      for (std::size_t i = 0; !failure && i < changed.size(); ++i) {
        if (_storage->save_node(changed[i].first)) {
          saved_nodes.push_back(changed[i].first);
        } else {
          failure = "node persist failed";
        }
      }
    } catch (const std::exception& error) {
      engine_logger()->warn("vorna connect: write-through failed: {}", detail::describe_failure(error));
      failure = error.what();
    }
    if (failure) {
      // The records in memory are restored before the store is touched again, because save_node
      // writes a node as it stands: the saved nodes are written a second time below to put their
      // old records back.
      for (auto& [node, before] : changed) {
        node->epistemic = before;
        _graph->update_node(node);
      }
      _graph->remove_edge(edge->id);
      try {
        if (edge_saved) _storage->delete_edge(edge->id);
        for (const auto& node : saved_nodes) _storage->save_node(node);
      } catch (...) {
        // A failing undo is only logged; the client still receives the first failure, the one that
        // made the link impossible.
        engine_logger()->warn("vorna connect: undoing the partial write failed: {}", describe_current_failure());
      }
      Json error = Json::object();
      error["error"] = *failure;
      error["error_type"] = "backend_error";
      return error;
    }
    Json reply = Json::object();
    reply["source_id"] = *source;
    reply["target_id"] = *target;
    reply["relation"] = to_string(kind);
    return reply;
  } catch (const std::exception& error) {
    engine_logger()->warn("vorna connect failed: {}", detail::describe_failure(error));
    return _backend_error(error);
  }
}

// ---- bulk-load window -----------------------------------------------------------------------------------

Json VornaEngine::bulk_load(const Json& state_arg) {
  // Opens, closes or reports the window in which edges are not formed per write but once at the
  // end. An engaged _bulk_cm is the sign that a window is open, and it carries the names that
  // end_bulk_load needs to restore what begin_bulk_load dropped. Opening twice or closing twice is
  // answered with changed false, not with an error.
  _ensure_vectors();
  const std::string state =
      json_truthy(state_arg) ? unicode_lower(py_strip(plain_text(state_arg))) : std::string("status");
  // Every state takes the writer lock: the writing verbs read the window
  // and the pending list under it.
  std::lock_guard writer(_lock);
  if (state == "begin") {
    Json reply = Json::object();
    reply["bulk_load"] = "open";
    if (_bulk_cm) {
      reply["changed"] = false;
      reply["note"] = "a window was already open";
      return reply;
    }
    auto* sqlite = dynamic_cast<storage::SQLiteBackend*>(_storage.get());
    // Thrown, not answered: there is no try in this verb, so the caller sees the exception.
    if (!sqlite) throw StateError("this store has no bulk-load window");
    _bulk_cm = sqlite->begin_bulk_load();
    reply["changed"] = true;
    return reply;
  }
  if (state == "end") {
    Json reply = Json::object();
    reply["bulk_load"] = "closed";
    if (!_bulk_cm) {
      reply["changed"] = false;
      reply["note"] = "no window was open";
      return reply;
    }
    std::optional<Json> formation;
    std::optional<std::string> formation_error;
    try {
      // Runs while the window is still open, so the new edges are written before the dropped
      // indexes come back. A failure here is reported in the reply and does not keep the window
      // from closing.
      formation = _form_deferred();
    } catch (const std::exception& error) {
      engine_logger()->warn("vorna bulk_load end: deferred formation failed; this window's nodes remain edgeless: {}",
                            detail::describe_failure(error));
      formation_error = error.what();
    }
    const std::vector<std::string> dropped = std::move(*_bulk_cm);
    // Moving the names out leaves the optional engaged but empty, so without this reset the window
    // would still count as open.
    _bulk_cm.reset();
    if (auto* sqlite = dynamic_cast<storage::SQLiteBackend*>(_storage.get())) sqlite->end_bulk_load(dropped);
    reply["changed"] = true;
    // The key is absent when no node was pending or no extension is present, since _form_deferred
    // then has nothing to report.
    if (formation) reply["formation"] = std::move(*formation);
    if (formation_error) reply["formation_error"] = *formation_error;
    return reply;
  }
  if (state == "status") {
    Json reply = Json::object();
    reply["bulk_load"] = _bulk_cm ? "open" : "closed";
    reply["changed"] = false;
    if (_bulk_cm && !_bulk_pending_form.empty()) reply["pending_formation"] = _bulk_pending_form.size();
    return reply;
  }
  Json error = Json::object();
  // The message quotes the value as the client sent it, not the trimmed and lower-cased form that
  // was compared.
  error["error"] = "unknown bulk_load state " + python_repr(state_arg) + "; expected begin, end or status";
  error["error_type"] = "backend_error";
  return error;
}

std::optional<Json> VornaEngine::_form_deferred() {
  // The caller holds the writer lock, which guards this list. It is emptied before anything can
  // fail, so a node is tried at one window end only and a failed formation is not repeated at the
  // next.
  std::vector<std::string> taken = std::exchange(_bulk_pending_form, {});
  if (taken.empty() || !_extension) return std::nullopt;

  std::lock_guard graph_guard(_graph->access_mutex());
  std::vector<NodePtr> resolved;
  for (const auto& id : taken) {
    // A queued node may have been removed while the window was open; it is skipped here and
    // counted in the warning and in the report.
    if (NodePtr node = _graph->get_node(id)) resolved.push_back(std::move(node));
  }
  if (resolved.size() < taken.size()) {
    engine_logger()->warn("vorna bulk_load end: {} of {} deferred node(s) no longer resolve and will stay edgeless",
                          taken.size() - resolved.size(), taken.size());
  }
  const auto started = std::chrono::steady_clock::now();

  std::vector<EdgePtr> created;
  std::vector<std::string> evicted;
  if (_extension->has_on_ingest_batch()) {
    // An exception from the batch hook ends the whole formation and reaches bulk_load as
    // formation_error. In the per-node branch below a failure costs only that node's edges, and
    // the others are still formed.
    FormationResult formed = _extension->on_ingest_batch(*_graph, resolved);
    created = std::move(formed.created);
    evicted = std::move(formed.evicted_edge_ids);
  } else {
    engine_logger()->warn(
        "vorna bulk_load end: extension has no on_ingest_batch; forming per node against predecessors only");
    for (const auto& node : resolved) {
      try {
        FormationResult formed = _extension->on_ingest(*_graph, node);
        created.insert(created.end(), formed.created.begin(), formed.created.end());
        evicted.insert(evicted.end(), formed.evicted_edge_ids.begin(), formed.evicted_edge_ids.end());
      } catch (...) {
        engine_logger()->warn("vorna bulk_load end: formation failed for {}: {}", short_node_id(node->id),
                              describe_current_failure());
      }
    }
  }

  std::unordered_set<std::string> refused;
  auto* sqlite = dynamic_cast<storage::SQLiteBackend*>(_storage.get());
  if (!created.empty()) {
    std::sort(created.begin(), created.end(), [](const EdgePtr& a, const EdgePtr& b) { return a->id < b->id; });
    if (sqlite) {
      // The graph mutex is held before the session takes the store's lock.
      storage::BulkWriteSession session(*sqlite);
      sqlite->bulk_write_session(session, [&](storage::BulkWriteSession& s) { s.write_edges(created); });
      // Refused edges do not raise; the session collects their ids. The set keeps them out of the
      // list of written edges further down.
      refused = session.unsaved_edge_ids;
    } else {
      _storage->save_edges_bulk(created);
    }
    if (!refused.empty()) {
      engine_logger()->warn("vorna bulk_load end: {} of {} formed edge(s) were refused by the store and did NOT land",
                            refused.size(), created.size());
    }
  }
  bool evictions_deleted = true;
  if (!evicted.empty()) {
    try {
      if (sqlite) {
        sqlite->delete_edges_bulk(evicted);
      } else {
        for (const auto& id : evicted) _storage->delete_edge(id);
      }
    } catch (...) {
      // A failed eviction is logged and formation goes on, but the flag is kept: the evicted edges
      // may then still be in the store.
      evictions_deleted = false;
      engine_logger()->warn("vorna bulk_load end: edge eviction write-through failed: {}", describe_current_failure());
    }
  }

  std::vector<std::string> written;
  // The graph is told about edges that reached the store and no others. With 5 formed and 1
  // refused, 4 ids are passed on. Evictions go all or nothing: if deleting them failed, none is
  // reported as deleted.
  for (const auto& edge : created) {
    if (!refused.contains(edge->id)) written.push_back(edge->id);
  }
  core::PersistedIds persisted;
  persisted["added_edges"] = written;
  persisted["dirty_edges"] = written;
  persisted["blob_changed_edges"] = written;
  persisted["deleted_edges"] = evictions_deleted ? evicted : std::vector<std::string>{};
  _graph->clear_persisted_changes(persisted);

  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  Json report = Json::object();
  report["pending_nodes"] = taken.size();
  report["formed_nodes"] = resolved.size();
  // This counts every edge formed, refused ones included, so the number that landed is
  // edges_created minus edges_refused.
  report["edges_created"] = created.size();
  report["edges_evicted"] = evicted.size();
  report["edges_refused"] = refused.size();
  report["wall_s"] = round_half_even(wall, 3);
  return report;
}

}  // namespace vorna::server
