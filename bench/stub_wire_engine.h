#pragma once

// A wire engine that answers every verb with an empty object, for the
// benchmarks that measure the wire server itself: what they time is the
// connection handling, not a verb's work.

#include "vorna/base/json.h"
#include "vorna/server/wire_engine.h"

namespace vorna::bench {

class StubWireEngine final : public server::WireEngine {
 public:
  void initialize() override {}
  Json sdk_remember(const Json&, const Json&, const Json&, const Json&, const Json&, const Json&, const Json&,
                    const Json&) override {
    return Json::object();
  }
  Json sdk_remember_batch(const Json&) override { return Json::object(); }
  Json sdk_recall(const Json&, const Json&, const Json&) override { return Json::object(); }
  Json sdk_show(const Json&) override { return Json::object(); }
  Json sdk_search(const Json&, const Json&, const Json&) override { return Json::object(); }
  Json sdk_retract(const Json&, const Json&) override { return Json::object(); }
  Json sdk_forget(const Json&, const Json&, const Json&) override { return Json::object(); }
  Json sdk_supersede(const Json&, const Json&) override { return Json::object(); }
  Json sdk_connect(const Json&, const Json&, const Json&) override { return Json::object(); }
  Json sdk_status() override { return Json::object(); }
  Json sdk_nodes(const Json&, const Json&, const Json&) override { return Json::object(); }
  Json sdk_bulk_load(const Json&) override { return Json::object(); }
};

}  // namespace vorna::bench
