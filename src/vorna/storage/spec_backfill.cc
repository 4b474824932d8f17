/*
 * Saves every row flagged as carrying a spec again, chunk by chunk, and checks each one by reading
 * it back. run_spec_backfill looks for the marker, takes the id list once, and passes each chunk
 * through load_chunk and each id through backfill_one, which saves before verify_row reads. All
 * steps write into one SpecBackfillReport, whose failure counters decide in finish whether the
 * marker is stored. No position in the list is kept, so a run after an incomplete one starts again
 * from the first listed id.
 */
#include "vorna/storage/spec_backfill.h"

#include <algorithm>
#include <unordered_map>

#include "vorna/base/log.h"
#include "vorna/core/engine_node.h"
#include "vorna/core/graph.h"
#include "vorna/storage/sqlite_backend.h"

namespace vorna::storage {

namespace {

// Caps the id lists, not the counters: with 250 failures failed_ids holds the first 200 while the
// counters still add up to 250. This also bounds the marker text and the warning line, which
// contain these lists.
constexpr std::size_t MAX_LISTED_IDS = 200;

std::shared_ptr<spdlog::logger> spec_backfill_logger() { return get_logger("vorna.storage.spec_backfill"); }

// Keeps only the id; the caller raises the counter for the kind of failure.
void note_failure(SpecBackfillReport& report, const std::string& id) {
  if (report.failed_ids.size() < MAX_LISTED_IDS) report.failed_ids.push_back(id);
}

// The failure counters are left out because a marker is stored only when they are all zero. The
// order of the keys shows in the stored text, which the tests compare literally.
Json marker_payload(const SpecBackfillReport& report) {
  Json payload = Json::object();
  payload["total"] = report.total;
  payload["verified"] = report.verified;
  payload["multi_spec_count"] = report.multi_spec_count;
  payload["multi_spec"] = report.multi_spec;
  payload["column_corrected"] = report.column_corrected;
  // Null for a store without spec rows, since that run returns before finish sets the time.
  payload["finished_at"] = report.finished_at ? Json(*report.finished_at) : Json(nullptr);
  return payload;
}

// ['a', 'b'], as the warning lists the failed ids.
std::string quoted_list(const std::vector<std::string>& ids) {
  std::string out = "[";
  for (const auto& id : ids) {
    // Longer than the opening bracket means an id is already there, so the first one gets no
    // comma.
    if (out.size() > 1) out += ", ";
    out += python_repr(Json(id));
  }
  return out + "]";
}

// Step 1: the nodes of one chunk as full records: paged in through the
// graph when there is one, else read from the store. Ids without a record
// are absent.
std::unordered_map<std::string, NodePtr> load_chunk(SQLiteBackend& storage, core::MemoryGraph* graph,
                                                    const std::vector<std::string>& chunk) {
  std::unordered_map<std::string, NodePtr> nodes;
  if (graph != nullptr) {
    // Must come before the lookups below, which only read what the graph holds. An id whose paging
    // failed can still come back as a stub; backfill_one turns that away.
    graph->_batch_materialize(chunk);
    for (const auto& id : chunk) {
      if (NodePtr node = graph->node_map().get(id)) nodes[id] = node;
    }
  } else {
    for (auto& [id, node] : storage.load_nodes_batch(chunk)) nodes[id] = node;
  }
  return nodes;
}

// Step 2: the spec fields a node carries; more than one is recorded.
Json record_spec_fields(SpecBackfillReport& report, const std::string& id, const core::MemoryNode& node) {
  Json found = Json::array();
  for (const auto& name : core::get_node_class().SPEC_FIELD_NAMES) {
    auto value = node.get_field(name);
    if (value && !value->is_null()) found.push_back(name);
  }
  // Counted per node, not per field: three filled fields add 1. This runs before the save, so a
  // node whose save then fails is still counted.
  if (found.size() > 1) {
    ++report.multi_spec_count;
    if (report.multi_spec.size() < MAX_LISTED_IDS) report.multi_spec.push_back(Json{{"id", id}, {"fields", found}});
  }
  return found;
}

// Step 4: reads the row back; true when it carries the spec kind the node
// resolves to (or, for a node without a spec, when the row could be read).
bool verify_row(SQLiteBackend& storage, const std::string& id, const core::MemoryNode& node, bool expect_spec,
                SpecBackfillReport& report) {
  std::optional<Json> record = storage.load_node_raw_dict(id);
  if (!record) return false;
  // The id was listed because its row was flagged, yet the node has no spec: the flag was stale,
  // and the save just made is what rewrites it.
  if (!expect_spec) {
    ++report.column_corrected;
    return true;
  }
  const Json* spec = record->is_object() && record->contains("spec") ? &(*record)["spec"] : nullptr;
  std::optional<std::string> stored_kind;
  // A missing or non-string kind leaves stored_kind empty, which equals no actual kind name.
  if (spec && spec->is_object() && spec->contains("kind") && (*spec)["kind"].is_string()) {
    stored_kind = (*spec)["kind"].get<std::string>();
  }
  return spec && !spec->is_null() && stored_kind == node.resolved_spec_kind();
}

// Steps 2 to 4 for one id of a chunk.
void backfill_one(SQLiteBackend& storage, const std::string& id, const NodePtr* node, SpecBackfillReport& report) {
  // A node that is still a stub has no record to save: re-saving it would
  // write nothing and "verify" the old row.
  if (node == nullptr || !*node || !(*node)->_materialized) {
    ++report.load_failed;
    note_failure(report, id);
    return;
  }
  const Json found = record_spec_fields(report, id, **node);
  // Step 3: saved again through the current row writer.
  if (!storage.save_node(*node)) {
    ++report.save_failed;
    note_failure(report, id);
    return;
  }
  ++report.saved;
  // A spec is expected when a spec field is filled or the spec member itself is set; either one is
  // enough to demand a matching kind in the row.
  if (verify_row(storage, id, **node, !found.empty() || (*node)->spec.has_value(), report)) {
    ++report.verified;
  } else {
    ++report.verify_failed;
    note_failure(report, id);
  }
}

// Step 5: the marker for a clean run, and the closing log line.
void finish(SQLiteBackend& storage, SpecBackfillReport& report, bool aborted) {
  report.finished_at = format_iso(Timestamp::now());
  // A stopped run is incomplete even without failures, as the ids after the stop were never tried.
  report.complete = !aborted && report.failures() == 0;
  if (report.complete) {
    // Stored before the log line, so an error thrown here leaves no COMPLETE message behind.
    storage.set_meta_value(MARKER_KEY, json_dump(marker_payload(report)));
    spec_backfill_logger()->info("[spec-backfill] COMPLETE: {}/{} verified ({} multi-spec, {} stale-column corrected)",
                                 report.verified, report.total, report.multi_spec_count, report.column_corrected);
  } else {
    spec_backfill_logger()->warn(
        "[spec-backfill] INCOMPLETE (aborted={}): {}/{} verified, {} load / {} save / {} verify failures -- marker "
        "NOT written, will re-run next boot. Failed ids (first {}): {}",
        aborted ? "True" : "False", report.verified, report.total, report.load_failed, report.save_failed,
        report.verify_failed, MAX_LISTED_IDS, quoted_list(report.failed_ids));
  }
}

}  // namespace

Json SpecBackfillReport::to_json() const {
  Json out = Json::object();
  out["skipped"] = skipped;
  out["complete"] = complete;
  // A skipped run counted nothing, so its report ends here instead of showing zeros that look like
  // results.
  if (skipped) {
    out["marker"] = marker ? Json(*marker) : Json(nullptr);
    return out;
  }
  out["total"] = total;
  out["saved"] = saved;
  out["verified"] = verified;
  out["column_corrected"] = column_corrected;
  out["load_failed"] = load_failed;
  out["save_failed"] = save_failed;
  out["verify_failed"] = verify_failed;
  out["multi_spec_count"] = multi_spec_count;
  out["multi_spec"] = multi_spec;
  out["failed_ids"] = failed_ids;
  out["started_at"] = started_at;
  if (finished_at) out["finished_at"] = *finished_at;
  return out;
}

Json run_spec_backfill(SQLiteBackend& storage, core::MemoryGraph* graph, const SpecBackfillOptions& options) {
  // A chunk size of 0 would never advance the loop below. Checked before the marker, so a bad
  // value throws even when the run would be skipped.
  if (options.chunk_size < 1) throw InvalidValueError("chunk_size must be at least 1");
  SpecBackfillReport report;

  if (auto marker = storage.get_meta_value(MARKER_KEY); marker && !options.force) {
    spec_backfill_logger()->info("[spec-backfill] Already complete (marker present); skipping");
    report.skipped = true;
    report.complete = true;
    report.marker = *marker;
    return report.to_json();
  }

  // Read once, because saving can clear a row's flag and so change what a second listing would
  // return; total and the chunk bounds rely on a fixed list.
  const std::vector<std::string> ids = storage.list_spec_node_ids();
  report.total = static_cast<std::int64_t>(ids.size());
  report.started_at = format_iso(Timestamp::now());
  // Handled before the loop, so neither callback is called and finish does not run.
  if (report.total == 0) {
    report.complete = true;
    storage.set_meta_value(MARKER_KEY, json_dump(marker_payload(report)));
    spec_backfill_logger()->info("[spec-backfill] Nothing to do (0 spec rows)");
    return report.to_json();
  }

  bool aborted = false;
  for (std::int64_t start = 0; start < report.total; start += options.chunk_size) {
    // Polled only between chunks, so a chunk once begun is worked through to its end unless
    // something throws.
    if (options.should_stop && options.should_stop()) {
      aborted = true;
      spec_backfill_logger()->info("[spec-backfill] Stopped (shutdown) at {}/{}", start, report.total);
      break;
    }
    // With 120 ids and chunks of 50 the ends are 50, 100 and 120; the minimum keeps the last chunk
    // inside the list.
    const std::int64_t end = std::min(report.total, start + options.chunk_size);
    const std::vector<std::string> chunk(ids.begin() + start, ids.begin() + end);
    const auto nodes = load_chunk(storage, graph, chunk);
    for (const auto& id : chunk) {
      auto it = nodes.find(id);
      // An id that load_chunk did not return is passed as null and becomes a load failure, so it
      // still counts towards the total.
      backfill_one(storage, id, it == nodes.end() ? nullptr : &it->second, report);
    }
    // Reports ids worked through, failed ones included, not ids verified.
    if (options.on_chunk) options.on_chunk(end, report.total);
  }
  finish(storage, report, aborted);
  return report.to_json();
}

}  // namespace vorna::storage
