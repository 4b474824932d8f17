#pragma once

// Time helpers of the write and recall paths: client times read into UTC
// instants, as-of phrases of a query, the test for a chronological
// question, bi-temporal validity of a memory, and the time order of a set
// of recall rows that form one subject's sequence.
//
// Everything here is a pure function: no lock, no thread, no log. Node
// lookups go through the `get_node` the caller passes; the engine passes the
// graph's get_node (which may page stubs in), so it holds the graph mutex
// MemoryGraph::access_mutex() around these calls.
//
// Inside vorna::core, `parse_iso` names this file's reader; the base
// reader of ISO text is `vorna::parse_iso`, called qualified.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vorna/base/json.h"
#include "vorna/base/time.h"

namespace vorna::core {

class MemoryNode;

// ---- ISO times ------------------------------------------------------------------------

// Reads a client's time value into a UTC instant. Null, empty or blank text
// gives nothing. A bare year ("2024") or year and month ("2024-02") is the
// first instant of that period, or its last when `end` is set; other text is
// read as an ISO-8601 date or date-time (every "Z" read as "+00:00", no zone
// read as UTC). An integer is read by its digits, a float by its shortest
// text. Throws InvalidValueError ("not an ISO-8601 date: 2024-13", the
// stripped text) for anything else; a year 0000 in the reduced form is
// refused with the calendar's own message.
std::optional<Timestamp> parse_iso(const Json& value, bool end = false);
// An instant is already UTC: returned as it is.
std::optional<Timestamp> parse_iso(Timestamp value, bool end = false);

// "2024-07-15T08:30:00+00:00", microseconds only when non-zero; nothing for nothing.
std::optional<std::string> isoz(std::optional<Timestamp> value);

// The last instant (23:59:59.999999 UTC) of a year, a month or a day.
// Throws InvalidValueError for a year outside 1 to 9999 ("year 0 is out of
// range"), a month outside 1 to 12 ("month must be in 1..12") or a day the
// month does not have ("day is out of range for month").
Timestamp _end_of_year(std::int64_t year);
Timestamp _end_of_month(std::int64_t year, std::int64_t month);
Timestamp _end_of_day(std::int64_t year, std::int64_t month, std::int64_t day);

// ---- As-of phrases ---------------------------------------------------------------------

// The last instant of the day, month or year named by the first "as of" /
// "as at" phrase with a date ("as of March 2024", "as at the 5th May
// 2023"); nothing when there is none or the date is impossible. Never throws.
std::optional<Timestamp> parse_as_of(std::string_view text);

// ---- Chronological questions ------------------------------------------------------------

// Whether the query asks for chronological order ("in order", "in sequence",
// "chronologically", ...), quotations and multi-word title-case names aside.
bool is_chronological(std::string_view text);

// `text` with every quotation and every qualifying run of title-case words
// overwritten with "#", one per character: the result has as many
// characters as `text`.
std::string strip_names(std::string_view text);
// The title-run stage of strip_names alone.
std::string _blank_title_runs(std::string_view text);

// ---- Validity -----------------------------------------------------------------------------

// The node lookup of the recall helpers: the node of an id, or null. (Not
// materialize.h's NodeLookup interface, which graph.h brings in beside it.)
using RowNodeLookup = std::function<std::shared_ptr<const MemoryNode>(const std::string& node_id)>;

// The time key of a node without any time: 0001-01-01T00:00:00 UTC.
inline constexpr Timestamp NO_DATE = Timestamp::from_micros(-62135596800000000);

// observed_at, else created_at; nothing for a missing node.
std::optional<Timestamp> _observed(const MemoryNode* node);
// The node was observed at or before `t`.
bool known_at(const MemoryNode* node, Timestamp t);
// Known at `t`, and `t` within [valid_from, valid_to) (an unset bound is open).
bool valid_at(const MemoryNode* node, Timestamp t);
// (valid_from, true), else (observed_at, true), else (created_at, false);
// (nothing, false) for a missing node.
std::pair<std::optional<Timestamp>, bool> _key_and_source(const MemoryNode* node);
// The key of _key_and_source, or NO_DATE.
Timestamp time_key(const MemoryNode* node);

// A new list of the same rows: those whose node is valid at `t` first, then
// the rest, each part in input order. Every row must carry a text
// "node_id" (vorna::Error otherwise); errors of `get_node` pass on.
std::vector<Json> partition_by_validity(const std::vector<Json>& rows, const RowNodeLookup& get_node, Timestamp t);

// ---- Chronological order and subject sequences ---------------------------------------------

// The edges that touch a node: (id at the other end, relationship text).
using EdgeLister = std::function<std::vector<std::pair<std::string, std::string>>(const std::string& node_id)>;

// A new list of the rows sorted by time key (stably), a row that supersedes
// another row's memory placed after it; rows caught in a supersession cycle
// last, in time-key order.
std::vector<Json> chronological_order(const std::vector<Json>& rows, const RowNodeLookup& get_node);

// (chronological_order(rows), true) when the rows form one subject's
// sequence, else (a copy of the rows, false).
std::pair<std::vector<Json>, bool> chronological_view(const std::vector<Json>& rows, const RowNodeLookup& get_node,
                                                      const EdgeLister& edges = {});

// Whether the rows are one subject's history: rows joined by supersession,
// cluster or a subject edge (or, with no such link at all, by shared words)
// whose times lie apart. Errors of `edges` are swallowed per row; those of
// `get_node` pass on.
bool is_subject_sequence(const std::vector<Json>& rows, const RowNodeLookup& get_node, const EdgeLister& edges = {});

// The relationship texts whose edges join two rows.
const std::set<std::string, std::less<>>& subject_edge_kinds();

// Helpers of the subject-sequence test.
std::set<std::string> _content_tokens(std::string_view text);
double _lexical_overlap(const std::set<std::string>& a, const std::set<std::string>& b);
// Union-find over `size` positions; every position's root, the first
// position of a link attached under the second's root.
std::map<std::size_t, std::size_t> _components(std::size_t size,
                                              const std::vector<std::pair<std::size_t, std::size_t>>& links);
bool _spans_time(const std::vector<std::size_t>& group, const std::vector<std::optional<Timestamp>>& keys,
                 const std::vector<bool>& declared);

}  // namespace vorna::core
