#include "vorna/storage/spec_backfill.h"

#include <algorithm>
#include <stdexcept>
#include <unordered_map>

#include "vorna/base/log.h"
#include "vorna/core/engine_node.h"
#include "vorna/core/graph.h"
#include "vorna/storage/sqlite_backend.h"

namespace vorna::storage {

namespace {

constexpr std::size_t MAX_LISTED_IDS = 200;

std::shared_ptr<spdlog::logger> logger() { return get_logger("vorna.storage.spec_backfill"); }

void note_failure(Json& report, const std::string& id) {
  if (report["failed_ids"].size() < MAX_LISTED_IDS) report["failed_ids"].push_back(id);
}

Json marker_payload(const Json& report) {
  Json payload = Json::object();
  payload["total"] = report["total"];
  payload["verified"] = report["verified"];
  payload["multi_spec_count"] = report["multi_spec_count"];
  payload["multi_spec"] = report["multi_spec"];
  payload["column_corrected"] = report["column_corrected"];
  payload["finished_at"] = report.contains("finished_at") ? report["finished_at"] : Json(nullptr);
  return payload;
}

// ['a', 'b'], as the warning lists the failed ids.
std::string quoted_list(const Json& ids) {
  std::string out = "[";
  for (const auto& id : ids) {
    if (out.size() > 1) out += ", ";
    out += python_repr(id);
  }
  return out + "]";
}

void add(Json& report, const char* key) { report[key] = report[key].get<std::int64_t>() + 1; }

}  // namespace

Json run_spec_backfill(SQLiteBackend& storage, core::MemoryGraph* graph, const SpecBackfillOptions& options) {
  if (options.chunk_size < 1) throw InvalidValueError("chunk_size must be at least 1");
  const std::vector<std::string>& spec_fields = core::get_node_class().SPEC_FIELD_NAMES;

  if (auto marker = storage.get_meta_value(MARKER_KEY); marker && !options.force) {
    logger()->info("[spec-backfill] Already complete (marker present); skipping");
    Json report = Json::object();
    report["skipped"] = true;
    report["complete"] = true;
    report["marker"] = *marker;
    return report;
  }

  const std::vector<std::string> ids = storage.list_spec_node_ids();
  const auto total = static_cast<std::int64_t>(ids.size());
  Json report = Json::object();
  report["skipped"] = false;
  report["complete"] = false;
  report["total"] = total;
  for (const char* key : {"saved", "verified", "column_corrected", "load_failed", "save_failed", "verify_failed",
                          "multi_spec_count"}) {
    report[key] = 0;
  }
  report["multi_spec"] = Json::array();
  report["failed_ids"] = Json::array();
  report["started_at"] = format_iso(Timestamp::now());

  if (total == 0) {
    report["complete"] = true;
    storage.set_meta_value(MARKER_KEY, json_dump(marker_payload(report)));
    logger()->info("[spec-backfill] Nothing to do (0 spec rows)");
    return report;
  }

  bool aborted = false;
  for (std::int64_t start = 0; start < total; start += options.chunk_size) {
    if (options.should_stop && options.should_stop()) {
      aborted = true;
      logger()->info("[spec-backfill] Stopped (shutdown) at {}/{}", start, total);
      break;
    }
    const std::int64_t end = std::min(total, start + options.chunk_size);
    std::vector<std::string> chunk(ids.begin() + start, ids.begin() + end);

    std::unordered_map<std::string, NodePtr> nodes;
    if (graph != nullptr) {
      graph->_batch_materialize(chunk);
      for (const auto& id : chunk) {
        if (NodePtr node = graph->node_map().get(id)) nodes[id] = node;
      }
    } else {
      for (auto& [id, node] : storage.load_nodes_batch(chunk)) nodes[id] = node;
    }

    for (const auto& id : chunk) {
      auto it = nodes.find(id);
      // A node that is still a stub has no record to save: re-saving it
      // would write nothing and "verify" the old row.
      if (it == nodes.end() || !it->second || !it->second->_materialized) {
        add(report, "load_failed");
        note_failure(report, id);
        continue;
      }
      const NodePtr& node = it->second;

      Json found = Json::array();
      for (const auto& name : spec_fields) {
        auto value = node->get_field(name);
        if (value && !value->is_null()) found.push_back(name);
      }
      if (found.size() > 1) {
        add(report, "multi_spec_count");
        if (report["multi_spec"].size() < MAX_LISTED_IDS) {
          report["multi_spec"].push_back(Json{{"id", id}, {"fields", found}});
        }
      }

      if (!storage.save_node(node)) {
        add(report, "save_failed");
        note_failure(report, id);
        continue;
      }
      add(report, "saved");

      std::optional<Json> record = storage.load_node_raw_dict(id);
      const bool expect_spec = !found.empty() || node->spec.has_value();
      if (!record) {
        add(report, "verify_failed");
        note_failure(report, id);
      } else if (!expect_spec) {
        add(report, "column_corrected");
        add(report, "verified");
      } else {
        const Json* spec = record->is_object() && record->contains("spec") ? &(*record)["spec"] : nullptr;
        std::optional<std::string> stored_kind;
        if (spec && spec->is_object() && spec->contains("kind") && (*spec)["kind"].is_string()) {
          stored_kind = (*spec)["kind"].get<std::string>();
        }
        if (spec && !spec->is_null() && stored_kind == node->resolved_spec_kind()) {
          add(report, "verified");
        } else {
          add(report, "verify_failed");
          note_failure(report, id);
        }
      }
    }
    if (options.on_chunk) options.on_chunk(end, total);
  }

  report["finished_at"] = format_iso(Timestamp::now());
  const std::int64_t failures = report["load_failed"].get<std::int64_t>() +
                                report["save_failed"].get<std::int64_t>() +
                                report["verify_failed"].get<std::int64_t>();
  report["complete"] = !aborted && failures == 0;
  if (report["complete"].get<bool>()) {
    storage.set_meta_value(MARKER_KEY, json_dump(marker_payload(report)));
    logger()->info("[spec-backfill] COMPLETE: {}/{} verified ({} multi-spec, {} stale-column corrected)",
                   report["verified"].get<std::int64_t>(), total, report["multi_spec_count"].get<std::int64_t>(),
                   report["column_corrected"].get<std::int64_t>());
  } else {
    logger()->warn(
        "[spec-backfill] INCOMPLETE (aborted={}): {}/{} verified, {} load / {} save / {} verify failures -- marker "
        "NOT written, will re-run next boot. Failed ids (first {}): {}",
        aborted ? "True" : "False", report["verified"].get<std::int64_t>(), total,
        report["load_failed"].get<std::int64_t>(), report["save_failed"].get<std::int64_t>(),
        report["verify_failed"].get<std::int64_t>(), MAX_LISTED_IDS, quoted_list(report["failed_ids"]));
  }
  return report;
}

}  // namespace vorna::storage
