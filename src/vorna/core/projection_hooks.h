#pragma once

// What the memory graph tells the read models kept beside it (the
// projection layer a host may attach): every node entered into or taken
// out of the graph's indexes, and the reset of a whole re-index.

#include <memory>
#include <string>

namespace vorna::core {

class MemoryNode;

// Implemented by the projection layer. The graph calls these on its own
// thread, inside its index maintenance, and lets any error they throw reach
// its own caller. The layer outlives its attachment to the graph.
class ProjectionHooks {
 public:
  virtual ~ProjectionHooks() = default;
  // The node was entered into the graph's indexes.
  virtual void on_node_added(const std::shared_ptr<MemoryNode>& node) = 0;
  // The node was taken out by the values it carries now.
  virtual void on_node_removed(const std::string& node_id, const std::shared_ptr<MemoryNode>& node) = 0;
  // The id was taken out by id alone (its node object may have changed).
  virtual void on_node_full_remove(const std::string& node_id) = 0;
  // Empties every read model (domain, entity and session indexes and their
  // reverse maps, session bundles, activation cache, salience entries and
  // order) and leaves the salience order marked clean: the graph is about
  // to enter every node again, or has just been cleared.
  virtual void reset_read_models() = 0;
};

}  // namespace vorna::core
