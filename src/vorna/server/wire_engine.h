#pragma once

// What the wire server needs of an engine: its verbs as the wire names them,
// each taking the request's parameters as the JSON values the client sent.

#include "vorna/base/json.h"

namespace vorna::server {

// The engine as the wire server sees it. VornaEngine implements it; the
// wire server's tests use a fake. Every parameter arrives as the JSON value
// read from the request (null stays null); checking and converting them is
// the engine's business, and an argument it cannot use is thrown, which the
// wire turns into a -1 error. Thread-safety: every method may be called from
// many connection threads at once.
class WireEngine {
 public:
  virtual ~WireEngine() = default;

  // Loads everything the verbs need; returns at once when already done.
  virtual void initialize() = 0;

  virtual Json sdk_remember(const Json& content, const Json& context, const Json& origin,
                            const Json& classification, const Json& confidence, const Json& observed_at,
                            const Json& valid_from, const Json& valid_to) = 0;
  virtual Json sdk_remember_batch(const Json& items) = 0;
  virtual Json sdk_recall(const Json& query, const Json& limit, const Json& as_of) = 0;
  virtual Json sdk_show(const Json& node_id) = 0;
  virtual Json sdk_search(const Json& pattern, const Json& case_sensitive, const Json& limit) = 0;
  virtual Json sdk_retract(const Json& node_id, const Json& reason) = 0;
  virtual Json sdk_forget(const Json& node_id, const Json& reason, const Json& cascade) = 0;
  virtual Json sdk_supersede(const Json& predecessor_id, const Json& successor_id) = 0;
  virtual Json sdk_connect(const Json& source_id, const Json& target_id, const Json& relation) = 0;
  // The engine's status map; the wire server adds its own members to it.
  virtual Json sdk_status() = 0;
  virtual Json sdk_nodes(const Json& filter_type, const Json& limit, const Json& cursor) = 0;
  virtual Json sdk_bulk_load(const Json& state) = 0;
};

}  // namespace vorna::server
