/*
 * Gives a storage backend its inherited defaults, harvests index fields from a node's JSON map,
 * and builds and records forget tombstones. Defaults for optional features answer a neutral
 * constant, while those for stubs, embeddings and searches load the whole store through
 * load_all_nodes and filter or convert it in memory, so their cost follows the size of the store
 * and not of the answer. Results offered as a walk are gathered in full and then wrapped in a
 * cursor. Tombstone writes, whether they follow the default erasure or are asked for directly,
 * pass through one helper that turns a failure into a warning, because the erasure has already
 * happened by then.
 */
#include "vorna/storage/protocol.h"

#include <algorithm>
#include <exception>
#include <unordered_set>

#include "vorna/base/json.h"
#include "vorna/base/log.h"
#include "vorna/base/text.h"
#include "vorna/base/time.h"
#include "vorna/core/engine_node.h"
#include "vorna/core/record.h"
#include "vorna/core/sealing.h"

namespace vorna::storage {

// The id is tested first because the message about bad content quotes it. Other text fields of the
// node are not looked at here.
void require_storable_text(const core::MemoryNode& node) {
  if (!utf8_valid(node.id)) throw InvalidValueError("Node id is not valid UTF-8");
  if (!utf8_valid(node.content)) {
    throw InvalidValueError("Node " + short_id(node.id) + ": content is not valid UTF-8");
  }
}

namespace {

// The logger is allocated once and never freed, so the reference stays valid even for code that
// logs while static objects are being destroyed.
const std::shared_ptr<spdlog::logger>& protocol_logger() {
  static const auto& logger = *new std::shared_ptr<spdlog::logger>(get_logger("vorna.storage.protocol"));
  return logger;
}

// Yields the elements of a vector it owns.
template <class T>
class VectorCursor final : public RowCursor<T> {
 public:
  explicit VectorCursor(std::vector<T> rows) : _rows(std::move(rows)) {}
  std::optional<T> next() override {
    if (_next >= _rows.size()) return std::nullopt;
    // Each element is moved out, so a row can be handed out only once and the cursor cannot be
    // rewound.
    return std::move(_rows[_next++]);
  }

 private:
  std::vector<T> _rows;
  std::size_t _next = 0;
};

// A value as text: text unchanged, anything else in Python's printed form.
std::string json_text_form(const Json& value) {
  // A string is taken as it is because its printed form would carry quotes; the number 5 becomes
  // "5" and null becomes "None".
  if (value.is_string()) return value.get<std::string>();
  return python_repr(value);
}

// Answers null both for a value that is no object and for a missing key, so lookups can be chained
// over input of unexpected shape. A key that holds JSON null still gives a pointer, to that null
// value. The pointer borrows from `object`.
const Json* object_member(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

}  // namespace

Json StorageMetadata::to_dict() const {
  Json out = Json::object();
  out["backend_type"] = backend_type;
  out["path"] = path ? Json(*path) : Json(nullptr);
  out["node_count"] = node_count;
  out["edge_count"] = edge_count;
  out["created_at"] = created_at ? Json(format_iso(*created_at)) : Json(nullptr);
  out["last_modified"] = last_modified ? Json(format_iso(*last_modified)) : Json(nullptr);
  out["version"] = version;
  // Created as an object so that an empty `extra` is written as {} and not as null.
  Json extra_map = Json::object();
  for (const auto& [key, value] : extra) extra_map[key] = value;
  out["extra"] = std::move(extra_map);
  return out;
}

// The updates are dropped; the 0 tells the caller that none was stored.
std::int64_t StorageBackend::batch_update_counters(const std::vector<CounterUpdate>&) { return 0; }

bool StorageBackend::staging_enqueue(const std::string&, std::int64_t, std::int64_t,
                                     const std::string&, const std::string&) {
  return false;
}

std::vector<StagedTask> StorageBackend::staging_drain(std::int64_t) { return {}; }
std::int64_t StorageBackend::staging_count() { return 0; }
std::int64_t StorageBackend::staging_clear() { return 0; }

std::unordered_set<std::string> StorageBackend::get_recent_node_ids(std::int64_t) { return {}; }

bool StorageBackend::vacuum() { return true; }

namespace {

// record_tombstones of `entries` for `id_count` ids, a failure logged as
// one warning and answered 0.
std::int64_t record_tombstones_logged(StorageBackend& storage, const std::vector<TombstoneEntry>& entries,
                                      std::size_t id_count) {
  // A 0 can mean a failed write or that no entry was new; only the log tells the two apart.
  try {
    return storage.record_tombstones(entries);
  } catch (const std::exception& error) {
    protocol_logger()->warn(
        "forget: tombstone write failed for {} id(s); the erasure stands but an export cannot say it was "
        "deliberate\n{}",
        id_count, error.what());
    return 0;
  }
}

}  // namespace

// The order matters: tombstones come last, so a refusal on the way returns before any is written.
// There is no rollback here, so rows deleted before a refusal stay deleted.
std::optional<std::int64_t> StorageBackend::erase_nodes(const std::vector<std::string>& node_ids,
                                                        const std::vector<NodePtr>& repaired,
                                                        const std::vector<TombstoneEntry>& tombstones) {
  std::int64_t deleted = 0;
  for (const std::string& id : node_ids) {
    if (delete_node(id)) {
      // A false from delete_node can mean absent or refused, and node_exists decides which. With
      // ids a, b, c where b was never stored, b is passed over and the answer is 2; if b is still
      // there after the call, the erasure ends with nothing.
      ++deleted;
    } else if (node_exists(id)) {
      return std::nullopt;
    }
  }
  for (const NodePtr& node : repaired) {
    if (!save_node(node)) return std::nullopt;
  }
  if (!tombstones.empty()) record_tombstones_logged(*this, tombstones, tombstones.size());
  return deleted;
}

bool StorageBackend::purge_erased() { return vacuum(); }
std::int64_t StorageBackend::pending_purge_count() { return 0; }

std::int64_t StorageBackend::record_tombstones(const std::vector<TombstoneEntry>&) { return 0; }

std::int64_t StorageBackend::restore_tombstones(const std::vector<TombstoneEntry>&,
                                                const std::optional<std::string>&) {
  return 0;
}

std::vector<Tombstone> StorageBackend::load_tombstones() { return {}; }
std::int64_t StorageBackend::drop_tombstones(const std::vector<std::string>&) { return 0; }
std::optional<std::string> StorageBackend::tombstone_coverage_start() { return std::nullopt; }

// Absent optional values are written as null and flags as the integers 1 and 0, so every stub has
// the same keys.
std::vector<Json> StorageBackend::load_node_stubs() {
  std::vector<Json> stubs;
  for (const NodePtr& node : load_all_nodes()) {
    const core::MemoryNode& n = *node;
    Json stub = Json::object();
    stub["id"] = n.id;
    stub["content"] = n.content;
    stub["memory_kind"] = std::string(core::to_string(n.memory_kind));
    stub["epistemic_classification"] = std::string(core::to_string(n.epistemic.classification));
    stub["state"] = std::string(core::to_string(n.state));
    stub["created_at"] = format_iso(n.temporal.created_at);
    stub["accessibility"] = n.accessibility;
    stub["salience_score"] = n.salience.score;
    stub["cluster_id"] = n.cluster_id ? Json(*n.cluster_id) : Json(nullptr);
    stub["is_gateway"] = n.is_gateway ? 1 : 0;
    stub["last_accessed"] = format_iso(n.temporal.last_accessed);
    stub["access_count"] = n.temporal.access_count;
    stub["superseded_by"] = n.superseded_by ? Json(*n.superseded_by) : Json(nullptr);
    stub["supersedes"] = n.supersedes ? Json(*n.supersedes) : Json(nullptr);
    stub["significant"] = n.significant ? 1 : 0;
    stub["decay_resistance"] = n.decay_resistance;
    stub["has_spec"] = core::node_carries_spec(n) ? 1 : 0;
    stub["sensitivity"] = n.sensitivity ? Json(*n.sensitivity) : Json(nullptr);
    stubs.push_back(std::move(stub));
  }
  return stubs;
}

// The options have no effect here: all stubs are in memory before the first is handed out.
RowCursorPtr<Json> StorageBackend::iter_node_stubs(const WalkOptions&) {
  return std::make_unique<VectorCursor<Json>>(load_node_stubs());
}

// The pointer leads into this stub or its node, so it must not outlive them. `compact` is tested
// first, as `values` means something only then.
const std::string* BootStub::id() const noexcept { return compact ? &values.id : node ? &node->id : nullptr; }

// Nothing means that there is no such read; an empty list would instead claim a store without
// nodes.
std::optional<std::vector<BootStub>> StorageBackend::load_boot_stubs(const core::NodeClass&) { return std::nullopt; }

// Vectors are copied out of their nodes, and nodes without one are left out.
RowCursorPtr<EmbeddingEntry> StorageBackend::load_node_embeddings(const WalkOptions&) {
  std::vector<EmbeddingEntry> rows;
  for (const NodePtr& node : load_all_nodes()) {
    if (node->content_embedding) rows.emplace_back(node->id, *node->content_embedding);
  }
  return std::make_unique<VectorCursor<EmbeddingEntry>>(std::move(rows));
}

// An empty query is found in every text, so it matches every node up to the limit.
std::vector<NodePtr> StorageBackend::search_nodes_by_content(const std::string& query, std::int64_t limit) {
  const std::string needle = unicode_lower(query);
  std::vector<NodePtr> found;
  for (NodePtr& node : load_all_nodes()) {
    if (unicode_lower(node->content).find(needle) == std::string::npos) continue;
    found.push_back(std::move(node));
    // The size is cast to signed so that a negative limit stops the search; compared as unsigned,
    // -1 would become a huge limit.
    if (static_cast<std::int64_t>(found.size()) >= limit) break;
  }
  return found;
}

std::vector<NodePtr> StorageBackend::search_nodes_by_domain(const std::string& domain, std::int64_t limit) {
  std::vector<NodePtr> found;
  for (NodePtr& node : load_all_nodes()) {
    const auto& domains = node->context.domain;
    if (std::find(domains.begin(), domains.end(), domain) == domains.end()) continue;
    found.push_back(std::move(node));
    if (static_cast<std::int64_t>(found.size()) >= limit) break;
  }
  return found;
}

std::int64_t StorageBackend::update_embeddings_bulk(const std::vector<EmbeddingEntry>&) {
  return 0;
}

RowCursorPtr<IndexFieldRow> StorageBackend::iter_node_index_fields(const WalkOptions&) {
  return std::make_unique<EmptyCursor<IndexFieldRow>>();
}

void StorageBackend::exit(std::exception_ptr) { close(); }

// Every value's type is tested before it is read, since a typed read of the wrong kind would
// throw. Fields that do not fit are left unset.
HarvestedIndexFields harvest_index_fields(const Json& payload) {
  HarvestedIndexFields out;
  if (const Json* context = object_member(payload, "context")) {
    const Json* domain = object_member(*context, "domain");
    // The truth test applies to the whole value, not to list elements: "" or null gives no domain,
    // "a" gives one, and ["a", null] gives "a" and "None".
    if (domain != nullptr && json_truthy(*domain)) {
      if (domain->is_array()) {
        for (const Json& element : *domain) out.domains.push_back(json_text_form(element));
      } else {
        out.domains.push_back(json_text_form(*domain));
      }
    }
  }
  if (const Json* provenance = object_member(payload, "provenance")) {
    const Json* project = object_member(*provenance, "source_project");
    if (project != nullptr && json_truthy(*project)) out.source_project = json_text_form(*project);
    if (const Json* sources = object_member(*provenance, "derived_from"); sources != nullptr && sources->is_array()) {
      // Unlike domains, entries that are not texts are skipped rather than converted.
      for (const Json& source : *sources) {
        if (source.is_string()) out.derived_from.push_back(source.get<std::string>());
      }
    }
  }
  if (const Json* content = object_member(payload, "content"); content != nullptr && content->is_string()) {
    out.content_fingerprint = harvested_content_fingerprint(content->get_ref<const std::string&>());
  }
  if (const Json* temporal = object_member(payload, "temporal")) {
    if (const Json* at = object_member(*temporal, "expires_at"); at != nullptr && at->is_string()) {
      out.expires_at = at->get<std::string>();
    }
    if (const Json* policy = object_member(*temporal, "expiration_policy"); policy != nullptr && policy->is_string()) {
      out.expiration_policy = policy->get<std::string>();
    }
    // A non-empty json_big_integer marks an integer beyond 64 bits. JSON booleans are not numbers
    // and fail the test as well.
    if (const Json* rate = object_member(*temporal, "streaming_decay_rate");
        rate != nullptr && rate->is_number() && json_big_integer(*rate).empty()) {
      out.streaming_decay_rate = rate->get<double>();
    }
  }
  return out;
}

std::optional<std::string> harvested_content_fingerprint(const std::string& text) {
  // Text from a parsed document is valid UTF-8; a map built in memory
  // might not be, and this function never fails.
  if (!utf8_valid(text)) return std::nullopt;
  // Stripping comes first so that outer whitespace neither counts towards the length, hides the
  // sentinel nor changes the fingerprint: "  short  " counts as 5 characters and gets none. The
  // sentinel is excluded because all records holding it would otherwise share one fingerprint.
  const std::string stripped = py_strip(text);
  if (stripped == core::ENCRYPTED_CONTENT_SENTINEL || utf8_length(stripped) < MIN_FINGERPRINT_CONTENT_LEN) {
    return std::nullopt;
  }
  return core::content_fingerprint(stripped);
}

// The clock is read once, before the loop, and not at all without ids. A repeated id gives a
// repeated entry.
std::vector<TombstoneEntry> forget_tombstone_entries(const std::vector<std::string>& node_ids, const Clock* clock) {
  std::vector<TombstoneEntry> entries;
  if (node_ids.empty()) return entries;
  const std::string forgotten_at = format_iso(clock != nullptr ? clock->now() : system_clock().now());
  entries.reserve(node_ids.size());
  for (const std::string& id : node_ids) entries.emplace_back(id, forgotten_at);
  return entries;
}

std::int64_t record_forget_tombstones(StorageBackend* storage, const std::vector<std::string>& node_ids,
                                      const Clock* clock) {
  if (storage == nullptr || node_ids.empty()) return 0;
  // The entries are built before the helper's try block is entered, so an error while building
  // them reaches the caller; only a failed write is absorbed.
  return record_tombstones_logged(*storage, forget_tombstone_entries(node_ids, clock), node_ids.size());
}

}  // namespace vorna::storage
