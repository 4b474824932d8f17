// Content, domain, entity, session and skill search: single linear passes
// over the held records, with no index but the candidate set.

#include <algorithm>
#include <string>
#include <unordered_set>
#include <vector>

#include "vorna/base/text.h"
#include "vorna/core/graph.h"

namespace vorna::core {

namespace {

// Calls `match` on the held record of every candidate: the retrievable set,
// or every entry of the node map; appends the records it accepts.
template <class Match>
std::vector<MemoryGraph::NodePtr> walk_candidates(const NodeMap& nodes, const IdSet& retrievable,
                                                  bool retrievable_only, Match&& match) {
  std::vector<MemoryGraph::NodePtr> found;
  // The first path looks up each retrievable id and returns matches in the order of that set; the
  // second follows the node map. Both test for a null record before match dereferences it.
  if (retrievable_only) {
    for (const std::string& id : retrievable.to_vector()) {
      MemoryGraph::NodePtr node = nodes.get(id);
      if (node && match(*node)) found.push_back(std::move(node));
    }
  } else {
    nodes.for_each([&](std::string_view, const MemoryGraph::NodePtr& node) {
      if (node && match(*node)) found.push_back(node);
    });
  }
  return found;
}

// Compares whole strings exactly, case included: "data" does not find "database".
bool contains_text(const std::vector<std::string>& list, std::string_view text) {
  return std::find(list.begin(), list.end(), text) != list.end();
}

}  // namespace

std::vector<MemoryGraph::NodePtr> MemoryGraph::search_by_content(std::string_view query, bool case_sensitive,
                                                                 bool retrievable_only) const {
  // The query is lowered once here, while each node's content is lowered again on every search.
  // Ignoring case, "Foo" becomes "foo" and finds "FOOD". An empty query matches every candidate,
  // because find returns 0 for it.
  const std::string needle = case_sensitive ? std::string(query) : unicode_lower(query);
  return walk_candidates(_nodes, _retrievable_node_ids, retrievable_only, [&](const MemoryNode& node) {
    if (case_sensitive) return node.content.find(needle) != std::string::npos;
    return unicode_lower(node.content).find(needle) != std::string::npos;
  });
}

std::vector<MemoryGraph::NodePtr> MemoryGraph::search_by_domain(std::string_view domain, bool retrievable_only) const {
  return walk_candidates(_nodes, _retrievable_node_ids, retrievable_only,
                         [&](const MemoryNode& node) { return contains_text(node.context.domain, domain); });
}

std::vector<MemoryGraph::NodePtr> MemoryGraph::search_by_entities(const std::vector<std::string>& entities,
                                                                  bool match_all, bool retrievable_only) const {
  // Without this return, an empty list with match_all would accept every candidate, since all_of
  // is true for an empty range.
  if (entities.empty()) return {};
  // Duplicates in the request collapse here and do not affect the match. For wanted {a, b}, a node
  // holding only a passes the any test and fails the all test.
  const std::unordered_set<std::string> wanted(entities.begin(), entities.end());
  return walk_candidates(_nodes, _retrievable_node_ids, retrievable_only, [&](const MemoryNode& node) {
    const std::unordered_set<std::string> held(node.context.entities.begin(), node.context.entities.end());
    if (match_all) {
      return std::all_of(wanted.begin(), wanted.end(), [&](const std::string& e) { return held.contains(e); });
    }
    return std::any_of(wanted.begin(), wanted.end(), [&](const std::string& e) { return held.contains(e); });
  });
}

std::vector<MemoryGraph::NodePtr> MemoryGraph::search_by_session(std::string_view session_id,
                                                                 bool retrievable_only) const {
  return walk_candidates(_nodes, _retrievable_node_ids, retrievable_only, [&](const MemoryNode& node) {
    // The session can be recorded in the general context or in the episodic one, and either match
    // is enough. Each optional part is tested before it is dereferenced; a node with neither is
    // rejected.
    if (node.context.session_id && *node.context.session_id == session_id) return true;
    return node.episodic_context && node.episodic_context->session_id &&
           *node.episodic_context->session_id == session_id;
  });
}

// Looks for the query as a substring of the capability's name, not of the node's content. An empty
// query returns every skill that has a string name and still leaves out those without one.
std::vector<MemoryGraph::NodePtr> MemoryGraph::get_skills_by_name(std::string_view name_query,
                                                                  bool case_sensitive) const {
  const std::string needle = case_sensitive ? std::string(name_query) : unicode_lower(name_query);
  std::vector<NodePtr> found;
  for (NodePtr& node : get_skills()) {
    // The capability record comes from a host's node class; the base
    // record has none.
    const std::optional<Json> capability = node->get_field("capability");
    // An absent field and an explicit JSON null are both treated as having no capability; such
    // skills are skipped without an error.
    if (!capability || capability->is_null()) continue;
    if (!capability->is_object()) continue;
    const auto name = capability->find("name");
    // The type test has to precede get<std::string>, which throws for a value that is not a
    // string.
    if (name == capability->end() || !name->is_string()) continue;
    const std::string text = name->get<std::string>();
    const std::string haystack = case_sensitive ? text : unicode_lower(text);
    // get_skills returned a list of its own, so the pointer can be moved out of it; the name was
    // already copied into text.
    if (haystack.find(needle) != std::string::npos) found.push_back(std::move(node));
  }
  return found;
}

}  // namespace vorna::core
