/*
 * Packs stub records into rows and rebuilds them by copying a blank stub, or reusing a folded
 * record, and setting the row's values over it. This is exact only while foldable's checks, the
 * two store helpers (store_values and store_shared) and set_values cover the record's fields
 * between them. Domain lists are shared between rows by a counted index, and four rare texts live
 * in _extras. A single record goes through fold; a batch goes through make_rows, store_own,
 * finish_fold and then release_folded, whose thread is joined before another starts and before the
 * table is cleared or destroyed.
 */
#include "vorna/core/graph_stub_table.h"

#include <system_error>
#include <typeinfo>
#include <utility>

#include "vorna/base/thread.h"

#include "vorna/core/engine_node.h"

namespace vorna::core {

namespace {

// A stub as the default node class's from_stub makes it, every value at
// its default: the blank each rebuilt record is copied from (a copy draws
// no id and reads no clock).
const MemoryNode& blank_stub() {
  // Allocated once and never deleted, so records can still be built while other statics are being
  // destroyed.
  static const NodePtr& blank = *new NodePtr(memory_node_class().from_stub(Json::object({{"id", ""}})));
  return *blank;
}

// The key of a domain list: each text after its length, so that no two
// lists share a key.
std::string domain_key(const std::vector<std::string>& domain) {
  // For example {"ab", "c"} and {"a", "bc"} join to the same text, but their keys begin with the
  // lengths 2 and 1. The length goes in as raw bytes of size_t, so a key means something only
  // within this process.
  std::string key;
  for (const std::string& text : domain) {
    const std::size_t size = text.size();
    key.append(reinterpret_cast<const char*>(&size), sizeof size);
    key.append(text);
  }
  return key;
}

// The creation, access and consolidation times and the access count are left out because a row
// stores them.
bool temporal_fits(const TemporalMetadata& t) {
  return !t.observed_at && !t.valid_from && !t.valid_to && !t.expires_at &&
         t.expiration_policy == ExpirationPolicy::MARK_DECAYED && !t.streaming_decay_rate;
}

// The three below check member by member, cheaper than comparing whole
// structures with the blank's (a fold runs them for every record a lookup
// built): every member must be checked, so a member added to one of these
// structures is added here and to the foldable case table of the tests.
bool associations_fit(const AssociationMetadata& a, const AssociationMetadata& blank) {
  return !a.emotional_valence && a.emotional_intensity == blank.emotional_intensity && a.importance_markers.empty();
}

bool provenance_fits(const ProvenanceChain& p, const ProvenanceChain& blank) {
  return p.origin_type == blank.origin_type && !p.origin_id && !p.origin_timestamp && p.derived_from.empty() &&
         p.derivation_method == blank.derivation_method && !p.external_author && !p.external_publication &&
         !p.external_date && p.provenance_chain.empty() && p.ingestion_stamp.is_null() && !p.source_project;
}

bool validation_fits(const ValidationMetadata& v) {
  return !v.validated && !v.sanitized && !v.original_length && v.flags.empty() && !v.max_severity && !v.summary;
}

// Copying the classification into a default structure makes the comparison ignore that one field,
// which the row carries; the others must equal their defaults.
bool epistemic_fits(const EpistemicMetadata& e) {
  EpistemicMetadata expected;
  expected.classification = e.classification;
  return e == expected;
}

}  // namespace

// Fields that a row or its extras carry, such as the salience score or cluster_id, are
// deliberately not compared. A field added to the record must be either stored and restored or
// checked here, otherwise a fold loses it silently.
bool StubTable::foldable(const MemoryNode& node) {
  if (node._materialized || typeid(node) != typeid(MemoryNode)) return false;
  if (node.fields_set_object() != SHARED_FIELDS_SET) return false;
  const MemoryNode& blank = blank_stub();
  return !node.content_embedding && epistemic_fits(node.epistemic) && temporal_fits(node.temporal) &&
         node.salience.factors == blank.salience.factors && !node.context.session_id &&
         node.context.entities.empty() && node.context.sequence == 0 &&
         associations_fit(node.associations, blank.associations) && !node.episodic_context && !node.spec &&
         provenance_fits(node.provenance, blank.provenance) && node.ownership == blank.ownership &&
         validation_fits(node.validation) && !node.significant_reason && node.data_type_tags.empty();
}

// Each call adds one row to the list's count, to be matched by one drop_domain. The empty list is
// index 0 and bypasses both the key index and the count.
std::uint32_t StubTable::hold_domain(const std::vector<std::string>& domain) {
  if (domain.empty()) return 0;
  std::string key = domain_key(domain);
  auto it = _domain_index.find(key);
  if (it == _domain_index.end()) {
    std::uint32_t list;
    if (!_free_domains.empty()) {
      list = _free_domains.back();
      _free_domains.pop_back();
    } else {
      // Index 0 is taken from construction on, so the first distinct list gets 1.
      list = static_cast<std::uint32_t>(_domain_lists.size());
      _domain_lists.emplace_back();
      // Room for every list to be freed, so that dropping one (on erase,
      // which must not throw) never allocates.
      _free_domains.reserve(_domain_lists.size());
    }
    // The key is copied here because the list keeps its own, which drop_domain needs to find this
    // entry again.
    it = _domain_index.emplace(key, list).first;
    _domain_lists[list].texts = domain;
    _domain_lists[list].key = std::move(key);
  }
  ++_domain_lists[it->second].rows;
  return it->second;
}

// Testing for 0 first keeps the empty list's unsigned count from wrapping below zero. The index
// entry goes before the key is emptied, and the swaps free the memory that clearing would retain.
void StubTable::drop_domain(std::uint32_t list) noexcept {
  if (list == 0 || --_domain_lists[list].rows != 0) return;
  _domain_index.erase(_domain_lists[list].key);
  std::vector<std::string>().swap(_domain_lists[list].texts);
  std::string().swap(_domain_lists[list].key);
  _free_domains.push_back(list);
}

void StubTable::store_values(Row& row, const MemoryNode& node) noexcept {
  row.created_at = node.temporal.created_at.micros();
  row.last_accessed = node.temporal.last_accessed.micros();
  row.consolidated = node.temporal.consolidated_at.has_value();
  // Zero is only filler when there is no consolidation time; the flag beside it is what set_values
  // reads.
  row.consolidated_at = row.consolidated ? node.temporal.consolidated_at->micros() : 0;
  row.access_count = node.temporal.access_count;
  row.salience_score = node.salience.score;
  row.accessibility = node.accessibility;
  row.decay_resistance = node.decay_resistance;
  row.memory_kind = static_cast<std::uint8_t>(node.memory_kind);
  row.state = static_cast<std::uint8_t>(node.state);
  row.classification = static_cast<std::uint8_t>(node.epistemic.classification);
  row.significant = node.significant;
  row.is_gateway = node.is_gateway;
  row.has_spec = node._has_spec;
}

void StubTable::store_shared(std::uint32_t slot, Row& row, const MemoryNode& node) {
  // A row folded again mostly keeps its list: compare before hashing.
  if (node.context.domain != _domain_lists[row.domain].texts) {
    // The new list is held before the old one is dropped, so if hold_domain throws, the row still
    // points at a list that counts it.
    const std::uint32_t list = hold_domain(node.context.domain);
    drop_domain(row.domain);
    row.domain = list;
  }
  if (node.superseded_by || node.supersedes || node.cluster_id || node.sensitivity) {
    _extras[slot] = Extras{node.superseded_by, node.supersedes, node.cluster_id, node.sensitivity};
    row.has_extras = true;
  } else if (row.has_extras) {
    // The record has lost its rare texts since the last store, so the old ones must not reappear
    // in a build.
    _extras.erase(slot);
    row.has_extras = false;
  }
}

// A row whose chunk was just made has domain 0, so store_shared compares it with the empty list
// and drops nothing.
void StubTable::store(std::uint32_t slot, const MemoryNode& node) {
  Row& row = _rows.ensure(slot);
  row.content = node.content;
  store_shared(slot, row, node);
  store_values(row, node);
}

void StubTable::fold(std::uint32_t slot, std::shared_ptr<MemoryNode>& record) {
  store(slot, *record);
  if (_kept.size() < MAX_KEPT) {
    if (_kept.capacity() == 0) _kept.reserve(MAX_KEPT);
    _kept.push_back(std::move(record));
  }
  // Does nothing when the record was moved into _kept; otherwise the caller's reference ends here,
  // on the calling thread.
  record.reset();
}

// store_own and finish_fold index rows without making chunks, so this has to run before them for
// the same slots.
void StubTable::make_rows(const std::vector<std::uint32_t>& slots, std::size_t workers) {
  _rows.make_chunks_of(slots, workers);
}

bool StubTable::store_own(std::uint32_t slot, const MemoryNode& record) {
  // Only the slot's row is written, the rest of the table only read:
  // several threads may store at once.
  Row& row = _rows[slot];
  row.content = record.content;
  store_values(row, record);
  // A row that already has extras also answers true, so that finish_fold can erase or replace them
  // even when the record carries none.
  return record.superseded_by || record.supersedes || record.cluster_id || record.sensitivity || row.has_extras ||
         record.context.domain != _domain_lists[row.domain].texts;
}

void StubTable::finish_fold(std::uint32_t slot, std::shared_ptr<MemoryNode>& record, bool shared) {
  if (shared) store_shared(slot, _rows[slot], *record);
  if (_kept.size() < MAX_KEPT) {
    if (_kept.capacity() == 0) _kept.reserve(MAX_KEPT);
    _kept.push_back(std::move(record));
  } else {
    _folded.push_back(std::move(record));
  }
  record.reset();
}

void StubTable::release_folded() {
  if (_folded.empty()) return;
  // Assigning to a std::thread that is still joinable terminates the process, so the previous
  // release is joined first.
  wait_released();
  try {
    _releasing = std::thread([records = std::move(_folded)]() mutable {
      set_thread_name("vorna-stub-free");
      records.clear();
    });
  } catch (const std::system_error&) {
    // No thread to be had: they go here.
  }
  std::vector<std::shared_ptr<MemoryNode>>().swap(_folded);
}

// Does nothing when no thread was started or it was already joined, so repeated calls are
// harmless.
void StubTable::wait_released() {
  if (_releasing.joinable()) _releasing.join();
}

StubTable::~StubTable() { wait_released(); }

// Every value is written, absent ones by a reset, because a reused record still carries those of
// the row it was last folded into.
void StubTable::set_values(MemoryNode& n, const Row& row, const std::vector<std::string>& domain,
                           const Extras* extras) {
  n.content = row.content;
  n.context.domain = domain;
  n.temporal.created_at = Timestamp::from_micros(row.created_at);
  n.temporal.last_accessed = Timestamp::from_micros(row.last_accessed);
  if (row.consolidated) {
    n.temporal.consolidated_at = Timestamp::from_micros(row.consolidated_at);
  } else {
    n.temporal.consolidated_at.reset();
  }
  n.temporal.access_count = row.access_count;
  n.salience.score = row.salience_score;
  n.accessibility = row.accessibility;
  n.decay_resistance = row.decay_resistance;
  n.memory_kind = static_cast<MemoryKind>(row.memory_kind);
  n.state = static_cast<NodeState>(row.state);
  n.epistemic.classification = static_cast<EpistemicClassification>(row.classification);
  n.significant = row.significant;
  n.is_gateway = row.is_gateway;
  n._has_spec = row.has_spec;
  if (extras != nullptr) {
    n.superseded_by = extras->superseded_by;
    n.supersedes = extras->supersedes;
    n.cluster_id = extras->cluster_id;
    n.sensitivity = extras->sensitivity;
  } else {
    n.superseded_by.reset();
    n.supersedes.reset();
    n.cluster_id.reset();
    n.sensitivity.reset();
  }
}

std::shared_ptr<MemoryNode> StubTable::build(std::uint32_t slot, std::string_view id, bool reuse_kept) const {
  const Row& row = _rows[slot];
  // A kept record differs from the blank only in what is set below.
  std::shared_ptr<MemoryNode> node;
  // Taking a kept record changes _kept even though the method is const, which is why concurrent
  // builds must pass false.
  const bool reused = reuse_kept && !_kept.empty();
  if (reused) {
    node = std::move(_kept.back());
    _kept.pop_back();
  } else {
    node = std::make_shared<MemoryNode>(blank_stub());
  }
  node->id = id;
  set_values(*node, row, _domain_lists[row.domain].texts, row.has_extras ? &_extras.at(slot) : nullptr);
  // A kept record passed foldable with the shared fields-set, so only a fresh copy has to be given
  // it.
  if (!reused) share_node_fields_set(*node);
  return node;
}

// Nothing is released for an earlier row: a domain list it held would stay counted, hence the need
// for an empty slot. The extras flag is set from the pointer, whatever the stub's row says.
void StubTable::put(std::uint32_t slot, StoredStub& stub) {
  Row& row = _rows.ensure(slot);
  row = std::move(stub.row);
  row.domain = 0;
  row.has_extras = stub.extras != nullptr;
  if (stub.extras) _extras[slot] = std::move(*stub.extras);
  stub.extras.reset();
}

std::shared_ptr<MemoryNode> StubTable::record_of(const StoredStub& stub) {
  auto node = std::make_shared<MemoryNode>(blank_stub());
  node->id = stub.id;
  static const auto& no_domain = *new std::vector<std::string>;
  set_values(*node, stub.row, no_domain, stub.extras.get());
  share_node_fields_set(*node);
  return node;
}

void StubTable::erase(std::uint32_t slot) noexcept {
  if (Row* row = _rows.find(slot)) {
    // The list is dropped while the row still names it; resetting the row first would lose the
    // index and leave the count one too high.
    drop_domain(row->domain);
    *row = Row{};
  }
  _extras.erase(slot);
}

void StubTable::clear() noexcept {
  wait_released();
  _folded.clear();
  _rows.clear();
  _kept.clear();
  _extras.clear();
  // Keeps list 0, which new rows refer to by default. The freed indexes are cleared along with the
  // lists: a leftover 5, say, would make hold_domain write past the single list that remains.
  _domain_lists.resize(1);
  _domain_lists.shrink_to_fit();
  _domain_index.clear();
  _free_domains.clear();
}

}  // namespace vorna::core
