#include "vorna/interchange/switch.h"

#include <algorithm>
#include <exception>
#include <functional>
#include <numeric>
#include <string_view>
#include <unordered_map>
#include <cmath>
#include <utility>

#include "vorna/base/interrupt.h"
#include "vorna/base/text.h"

namespace vorna::interchange {

namespace {

bool marks_deleted(const MemoryRecord& record) { return record.deleted || record.event == EVENT_DELETE; }

bool has_link(const MemoryRecord& record) { return record.supersedes && !record.supersedes->empty(); }

// Runs one guarded step: an ordinary error becomes its message; an
// interrupt or a full disk is no ordinary error and passes.
template <class Step>
std::optional<std::string> guarded(Step&& step) {
  try {
    step();
    return std::nullopt;
  } catch (const InterruptedError&) {
    throw;
  } catch (const DiskFullError&) {
    throw;
  } catch (const std::exception& error) {
    return std::string(error.what());
  }
}

// The memories an earlier run carried across as revisions. A record's
// memory is found from the top of its chain down: the memory its successor
// record is held as now (a revision found the same way, else the current
// memory of the successor's content, else one of that content held in
// another state), and below that the memory of the record's content that
// it supersedes. Each record is looked up once; a
// loop of revision links finds nothing where it closes.
class HeldRevisions {
 public:
  HeldRevisions(const std::vector<MemoryRecord>& records, std::size_t walked, MemoryWriter& writer,
                const std::function<bool(const MemoryRecord&)>& imported,
                std::function<std::string(const MemoryRecord&)> content_of)
      : _records(records), _writer(writer), _content_of(std::move(content_of)), _state(walked, State::UNKNOWN),
        _found(walked) {
    for (std::size_t i = 0; i < walked; ++i) {
      if (has_link(records[i]) && imported(records[i])) _successors[*records[i].supersedes].push_back(i);
    }
  }

  // The memory record `index` was carried across as, superseded by the
  // memory of a later revision; nothing when it is none.
  std::optional<HeldMemory> revision(std::size_t index) {
    for (std::size_t successor : successors(index)) held_now(successor);
    return below(index);
  }

  // Record `index` landed on `node_id` in this run: that is the memory it
  // is held as now.
  void landed(std::size_t index, std::string node_id) {
    _found[index] = std::move(node_id);
    _state[index] = State::DONE;
  }

  // The walked records, each after every record that supersedes it and in
  // input order otherwise: records by their distance below the top of their
  // chain. Depth first without recursion; a loop of links is cut where it
  // closes.
  std::vector<std::size_t> successors_first() const {
    const std::size_t count = _state.size();
    std::vector<std::size_t> depth(count, 0);
    enum class Mark : unsigned char { NEW, ON_PATH, DONE };
    std::vector<Mark> mark(count, Mark::NEW);
    std::vector<std::pair<std::size_t, std::size_t>> path;  // a record and its next successor to visit
    for (std::size_t root = 0; root < count; ++root) {
      if (mark[root] != Mark::NEW) continue;
      mark[root] = Mark::ON_PATH;
      path.emplace_back(root, 0);
      while (!path.empty()) {
        const std::size_t index = path.back().first;
        const std::vector<std::size_t>& above = successors(index);
        if (path.back().second < above.size()) {
          const std::size_t successor = above[path.back().second++];
          if (mark[successor] == Mark::NEW) {
            mark[successor] = Mark::ON_PATH;
            path.emplace_back(successor, 0);
          } else if (mark[successor] == Mark::DONE) {
            depth[index] = std::max(depth[index], depth[successor] + 1);
          }
          continue;
        }
        mark[index] = Mark::DONE;
        path.pop_back();
        if (!path.empty()) depth[path.back().first] = std::max(depth[path.back().first], depth[index] + 1);
      }
    }
    std::vector<std::size_t> order(count);
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return depth[a] < depth[b]; });
    return order;
  }

  // Whether `predecessor_id` was found held as superseded by `successor_id`.
  bool linked(const std::string& predecessor_id, const std::string& successor_id) const {
    return _links.count({predecessor_id, successor_id}) > 0;
  }

 private:
  enum class State { UNKNOWN, LOOKING, DONE };

  const std::vector<std::size_t>& successors(std::size_t index) const {
    static const std::vector<std::size_t> none;
    auto it = _successors.find(_records[index].record_id);
    return it == _successors.end() ? none : it->second;
  }

  // The revision of record `index` below the memory a decided successor is
  // held as.
  std::optional<HeldMemory> below(std::size_t index) {
    const std::vector<std::size_t>& above = successors(index);
    if (above.empty()) return std::nullopt;
    const std::string content = _content_of(_records[index]);
    for (std::size_t successor : above) {
      if (successor == index || _state[successor] != State::DONE || !_found[successor]) continue;
      if (std::optional<HeldMemory> found = _writer.find_revision(content, *_found[successor])) {
        _links.emplace(found->id, *_found[successor]);
        return found;
      }
    }
    return std::nullopt;
  }

  // The memory record `start` is held as now. Up the chain depth first,
  // without recursion: one memory's chain of revisions may be long.
  std::optional<std::string> held_now(std::size_t start) {
    if (_state[start] != State::UNKNOWN) return _found[start];
    std::vector<std::size_t> path{start};
    _state[start] = State::LOOKING;
    while (!path.empty()) {
      const std::size_t index = path.back();
      const std::vector<std::size_t>& above = successors(index);
      auto next = std::find_if(above.begin(), above.end(),
                               [&](std::size_t successor) { return _state[successor] == State::UNKNOWN; });
      if (next != above.end()) {
        _state[*next] = State::LOOKING;
        path.push_back(*next);
        continue;
      }
      std::optional<std::string> found;
      if (std::optional<HeldMemory> revision = below(index)) {
        found = std::move(revision->id);
      } else if (std::optional<std::string> current = _writer.find_current(_content_of(_records[index]))) {
        found = std::move(current);
      } else if (std::optional<HeldMemory> elsewise = _writer.find_held(_content_of(_records[index]))) {
        found = std::move(elsewise->id);
      }
      _found[index] = std::move(found);
      _state[index] = State::DONE;
      path.pop_back();
    }
    return _found[start];
  }

  const std::vector<MemoryRecord>& _records;
  MemoryWriter& _writer;
  std::function<std::string(const MemoryRecord&)> _content_of;
  std::unordered_map<std::string, std::vector<std::size_t>> _successors;
  std::vector<State> _state;
  // What each DONE record is held as (nothing also while it is LOOKING).
  std::vector<std::optional<std::string>> _found;
  std::set<std::pair<std::string, std::string>> _links;
};

}  // namespace

std::set<std::string> effective_deletions(const std::vector<MemoryRecord>& records) {
  // The first record of each id stands for the id.
  std::unordered_map<std::string, std::size_t> first_of;
  for (std::size_t i = 0; i < records.size(); ++i) first_of.emplace(records[i].record_id, i);

  std::set<std::string> gone;
  std::vector<std::size_t> frontier;
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (marks_deleted(records[i])) frontier.push_back(i);
  }
  while (!frontier.empty()) {
    const MemoryRecord& record = records[frontier.back()];
    frontier.pop_back();
    if (!gone.insert(record.record_id).second) continue;
    if (!has_link(record) || gone.count(*record.supersedes) > 0) continue;
    // A predecessor before the input's start is not in it and stays out.
    if (auto it = first_of.find(*record.supersedes); it != first_of.end()) frontier.push_back(it->second);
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
  if (!py_strip(record.text).empty()) return std::nullopt;
  if (marks_deleted(record)) return std::nullopt;
  return "empty";
}

std::string _context_line(const MemoryRecord& record) {
  std::string line = "imported_from=" + record.source_system + " source_id=" + record.record_id;
  if (record.created_at && !record.created_at->empty()) line += " source_created_at=" + *record.created_at;
  if (record.updated_at && !record.updated_at->empty()) line += " source_updated_at=" + *record.updated_at;
  if (record.actor && !record.actor->empty()) line += " source_actor=" + *record.actor;
  return line;
}

SwitchReport switch_(const std::vector<MemoryRecord>& records, MemoryWriter& writer, bool include_deleted,
                     std::int64_t max_records, const SwitchProgress& progress) {
  SwitchReport report;
  report.records_read = static_cast<std::int64_t>(records.size());
  // Over the whole input: a deletion beyond the cap still keeps its
  // earlier revisions out.
  const std::set<std::string> gone = effective_deletions(records);
  if (!records.empty()) report.source_system = records.front().source_system;
  std::size_t walked = records.size();
  if (report.records_read > max_records) {
    report.cap_binding = true;
    walked = static_cast<std::size_t>(std::max<std::int64_t>(max_records, 0));
  }
  const auto total = static_cast<std::int64_t>(walked);

  const auto content_of = [&](const MemoryRecord& record) {
    std::string content = py_strip(record.text);
    if (content.empty() && gone.count(record.record_id) > 0) {
      content = "[deleted in " + record.source_system + "] the source recorded that memory " + record.record_id +
                " was deleted and did not keep its text";
    }
    return content;
  };
  const auto imported = [&](const MemoryRecord& record) {
    return !_should_skip(record, include_deleted, gone).has_value();
  };
  {
    std::vector<std::string> contents;
    for (std::size_t i = 0; i < walked; ++i) {
      if (imported(records[i])) contents.push_back(content_of(records[i]));
    }
    writer.expect_contents(contents);
  }
  report.cannot_tell = writer.cannot_tell_held();
  HeldRevisions held(records, walked, writer, imported, content_of);

  // A writer that cannot look a memory up by its content finds a revision
  // only below the memory its successor landed on in this run.
  std::vector<std::size_t> order;
  if (writer.looks_up_content()) {
    order.resize(walked);
    std::iota(order.begin(), order.end(), std::size_t{0});
  } else {
    order = held.successors_first();
  }

  const std::string retraction_reason = "the source system (" + report.source_system +
                                        ") marked this memory deleted; imported with --include-deleted";
  // The memories this run retracted, each counted once; and those the
  // deleted records landed on, retracted again when a link of this run
  // ends their retraction.
  std::set<std::string> retracted_here;
  std::set<std::string> deleted_nodes;
  const auto retract = [&](const std::string& node_id) {
    auto failure = guarded([&] {
      if (writer.retract(node_id, retraction_reason) && retracted_here.insert(node_id).second) ++report.retracted;
    });
    if (failure) report.failures.push_back("retract " + node_id + ": " + *failure);
  };

  std::unordered_map<std::string, std::string> landed;
  SwitchStep step;
  step.records_total = total;
  // The links the link pass will make, as far as the records so far tell:
  // one for each record naming a predecessor that was stored new, and as
  // many of those still to come as were stored new among all so far.
  std::int64_t naming = 0;
  for (std::size_t i = 0; i < walked; ++i) {
    if (has_link(records[i])) ++naming;
  }
  std::int64_t naming_handled = 0;
  std::int64_t naming_new = 0;
  for (const std::size_t i : order) {
    const MemoryRecord& record = records[i];
    const std::int64_t imported_before = report.imported;
    std::optional<std::string> to_retract;
    auto failure = guarded([&] {
      auto reason = _should_skip(record, include_deleted, gone);
      if (reason) {
        if (*reason == "content_absent") ++report.skipped_content_absent;
        if (*reason == "deleted") ++report.skipped_deleted;
        if (*reason == "empty") ++report.skipped_empty;
        return;
      }
      const bool in_gone = gone.count(record.record_id) > 0;
      // A deleted record whose memory could be held retracted unseen would
      // be stored a second time: it stays out, and the report says why.
      if (in_gone && report.cannot_tell) {
        ++report.skipped_unchecked;
        return;
      }
      std::string node_id;
      std::optional<HeldMemory> found = held.revision(i);
      if (!found) found = writer.find_held(content_of(record));
      if (found) {
        node_id = found->id;
        ++report.already_held;
        // A deleted record's memory that is history, not retracted, is
        // retracted now.
        if (in_gone && !found->retracted) to_retract = node_id;
      } else if (in_gone) {
        node_id = writer.remember_retracted(content_of(record), _context_line(record));
        const bool was_held = writer.last_remember_was_held();
        if (was_held) {
          ++report.already_held;
        } else {
          ++report.imported;
        }
        if (!writer.last_remember_retracted()) {
          to_retract = node_id;
        } else if (!was_held && retracted_here.insert(node_id).second) {
          ++report.retracted;
        }
      } else {
        node_id = writer.remember(content_of(record), _context_line(record));
        if (writer.last_remember_was_held()) {
          ++report.already_held;
        } else {
          ++report.imported;
        }
      }
      landed[record.record_id] = node_id;
      held.landed(i, node_id);
      if (in_gone) deleted_nodes.insert(std::move(node_id));
    });
    if (failure) {
      report.failures.push_back("import " + record.source_system + ":" + record.record_id + ": " + *failure);
    }
    // A memory that could not be stored retracted (or a current one a
    // deleted record landed on) is retracted in the same step.
    if (to_retract) retract(*to_retract);
    ++step.records_done;
    if (has_link(record)) {
      ++naming_handled;
      if (report.imported > imported_before) ++naming_new;
    }
    step.links_total = naming_new + static_cast<std::int64_t>(std::llround(
                                        static_cast<double>(naming - naming_handled) *
                                        static_cast<double>(report.imported) / static_cast<double>(step.records_done)));
    if (progress) progress(step);
  }

  // The links still to make, in input order: (predecessor, successor)
  // memory ids, where both landed, are two memories and are not linked yet.
  std::vector<std::pair<std::size_t, std::pair<std::string, std::string>>> links;
  for (std::size_t i = 0; i < walked; ++i) {
    const MemoryRecord& record = records[i];
    if (!has_link(record)) continue;
    auto successor = landed.find(record.record_id);
    if (successor == landed.end()) continue;
    auto predecessor = landed.find(*record.supersedes);
    if (predecessor == landed.end()) {
      ++report.unresolved_predecessors;
      continue;
    }
    if (predecessor->second == successor->second) continue;
    if (held.linked(predecessor->second, successor->second)) continue;
    links.emplace_back(i, std::make_pair(predecessor->second, successor->second));
  }
  step.links_total = static_cast<std::int64_t>(links.size());
  for (const auto& [i, pair] : links) {
    const MemoryRecord& record = records[i];
    // Named, not bound: a lambda below captures them.
    const std::string& predecessor = pair.first;
    const std::string& successor = pair.second;
    interruption_point();
    bool linked = false;
    auto failure = guarded([&] { linked = writer.supersede(predecessor, successor); });
    if (failure) {
      report.failures.push_back("supersede " + *record.supersedes + " -> " + record.record_id + ": " + *failure);
    } else if (linked) {
      ++report.superseded;
      // The link made the predecessor history, which ends a retraction:
      // a deleted one is retracted again at once.
      // Each memory is counted once, however many retractions it took.
      if (deleted_nodes.count(predecessor) > 0) retract(predecessor);
    } else {
      report.failures.push_back("supersede " + *record.supersedes + " -> " + record.record_id +
                                " refused by the engine");
    }
    ++step.links_done;
    if (progress) progress(step);
  }
  return report;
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
  if (already_held != 0 && cannot_tell) {
    out.push_back("not imported: " + std::to_string(already_held) + " already held here as current memories.");
  } else if (already_held != 0) {
    out.push_back("not imported: " + std::to_string(already_held) +
                  " already held here (an earlier run brought them in, or the same text was there), so none "
                  "was stored twice.");
  }
  if (cannot_tell) {
    std::string line = "note       : " + *cannot_tell + ", so ";
    if (skipped_unchecked != 0) {
      line += std::to_string(skipped_unchecked) +
              " record(s) the source marks deleted were not brought in (whether they are held already could not "
              "be checked), and ";
    }
    line += "the records were checked against its current memories only: one it holds retracted or superseded may "
            "have been stored again as current. Run the switch again once the daemon can list them.";
    out.push_back(std::move(line));
  }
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

}  // namespace vorna::interchange
