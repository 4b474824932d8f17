#include "vorna/interchange/switch.h"

#include <map>
#include <string_view>

namespace vorna::interchange {

namespace {

bool is_blank(std::string_view text) {
  for (char c : text) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\v' && c != '\f') return false;
  }
  return true;
}

bool marks_deleted(const MemoryRecord& record) { return record.deleted || record.event == "delete"; }

}  // namespace

std::set<std::string> effective_deletions(const std::vector<MemoryRecord>& records) {
  std::map<std::string, std::string> predecessor;
  for (const auto& record : records) {
    if (record.supersedes && !record.supersedes->empty()) predecessor[record.record_id] = *record.supersedes;
  }
  std::set<std::string> gone;
  for (const auto& record : records) {
    if (!marks_deleted(record)) continue;
    std::string id = record.record_id;
    // Follow the revision chain back; the set stops a cycle.
    while (gone.insert(id).second) {
      auto it = predecessor.find(id);
      if (it == predecessor.end()) break;
      id = it->second;
    }
  }
  return gone;
}

std::optional<std::string> _should_skip(const MemoryRecord& record, bool include_deleted,
                                        const std::set<std::string>& gone) {
  if (record.metadata.is_object() && json_truthy(record.metadata.value("content_absent", Json(false)))) {
    return "content_absent";
  }
  bool deleted = marks_deleted(record) || gone.count(record.record_id) > 0;
  if (deleted && !include_deleted) return "deleted";
  if (is_blank(record.text) && !marks_deleted(record)) return "empty";
  return std::nullopt;
}

std::vector<std::string> SwitchReport::lines() const {
  std::vector<std::string> out;
  out.push_back("read       : " + std::to_string(records_read) + " records from " +
                (source_system.empty() ? std::string("the source") : source_system));
  out.push_back("imported   : " + std::to_string(imported) + " memories");
  out.push_back("superseded : " + std::to_string(superseded) + " revisions carried across");
  if (retracted != 0) out.push_back("retracted  : " + std::to_string(retracted) + " memories the source marked deleted");
  if (skipped_deleted != 0) {
    out.push_back("not imported: " + std::to_string(skipped_deleted) +
                  " the source marks deleted -- your deletion there is honoured here. Use --include-deleted to "
                  "bring them in retracted instead.");
  }
  if (skipped_content_absent != 0) {
    out.push_back("not imported: " + std::to_string(skipped_content_absent) +
                  " the source listed without their text (a summary is not the memory).");
  }
  if (skipped_empty != 0) out.push_back("not imported: " + std::to_string(skipped_empty) + " empty records.");
  if (unresolved_predecessors != 0) {
    out.push_back("note       : " + std::to_string(unresolved_predecessors) +
                  " revision link(s) name a memory this file does not contain, so the chain starts mid-way. The "
                  "export is partial, not wrong.");
  }
  if (cap_binding) {
    out.push_back("note       : the record cap bound this run, so it is INCOMPLETE. Raise --max-records and run again.");
  }
  return out;
}

SwitchServices default_switch_services() { return SwitchServices{}; }

}  // namespace vorna::interchange
