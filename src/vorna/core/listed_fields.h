#pragma once

// The few fields a listing of stored memories shows of each, read from a
// stored node's map without building its record: its content, confidence
// and domains. A listing of a million retracted memories reads them page by
// page, and building each record (every field, its vector) cost it far more
// than the read.

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vorna::core {

class MemoryNode;

struct ListedFields {
  std::string node_id;
  std::string content;
  double confidence = 0.0;
  std::vector<std::string> domain;
};

// The fields of a node's stored map (JSON text), or nothing when the text
// does not plainly give each of them: not JSON, not an object, a field
// missing, given twice, of another type, or a confidence outside 0..1. Such
// a map is left to the record's own reader, which decides what it holds.
// With `content_given`, the content is not looked for (a store that keeps
// it in a column of its own) and `content` is left empty.
std::optional<ListedFields> read_listed_fields(std::string_view map_text, bool content_given = false);

// The listed fields of a record read whole.
ListedFields listed_fields_of(const std::string& node_id, const MemoryNode& record);

// The entries of `found` for the ids of `asked`, in that order, each id
// once; ids not found are left out. Takes the entries out of `found`.
std::vector<ListedFields> listed_in_asked_order(const std::vector<std::string>& asked,
                                                std::unordered_map<std::string, ListedFields>& found);

}  // namespace vorna::core
