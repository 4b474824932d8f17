/*
 * Reduces the rows of a recall reply to a verdict and the best strength among them, judged against
 * a gate taken from the environment. The scan runs first and the gate is read only if it found a
 * strength. Waiting vectors are applied last and can only turn "none" into "unknown".
 */
#include "vorna/core/coverage.h"

#include <cmath>
#include <optional>
#include <string>

#include "vorna/base/numbers.h"
#include "vorna/base/env.h"
#include "vorna/base/log.h"
#include "vorna/base/text.h"

namespace vorna::core {
namespace {

// Allocated once and not destroyed, so the returned reference stays valid even during static
// destruction at exit.
const std::shared_ptr<spdlog::logger>& coverage_logger() {
  static const auto& log = *new std::shared_ptr<spdlog::logger>(get_logger("vorna.core.coverage"));
  return log;
}

}  // namespace

double match_gate_threshold() {
  const std::string name(MATCH_GATE_THRESHOLD_ENV);
  const std::optional<std::string> raw = env_get(name);
  if (!raw || py_strip(*raw).empty()) return DEFAULT_MATCH_GATE_THRESHOLD;
  const std::optional<double> value = parse_python_float(*raw);
  const std::string fallback = python_float_repr(DEFAULT_MATCH_GATE_THRESHOLD);
  if (!value) {
    coverage_logger()->warn("{}={} is not a number; using default {}", name, python_repr(Json(*raw)), fallback);
    return DEFAULT_MATCH_GATE_THRESHOLD;
  }
  // Negated on purpose: NaN fails both comparisons and so lands here, while a test for `< 0.0 || >
  // 1.0` would let it through.
  if (!(0.0 <= *value && *value <= 1.0)) {
    coverage_logger()->warn("{}={} is outside [0.0, 1.0]; using default {}", name, python_repr(Json(*raw)), fallback);
    return DEFAULT_MATCH_GATE_THRESHOLD;
  }
  return *value;
}

Json coverage_block(const std::vector<Json>& nodes, bool vectors_waiting) {
  const Json* best = nullptr;
  for (const Json& row : nodes) {
    if (!row.is_object()) continue;
    const auto it = row.find("match_strength");
    if (it == row.end() || it->is_null()) continue;
    // The first non-null strength is taken as it is and later ones must be strictly greater: 0.5,
    // null, 0.6 gives 0.6, and a tie keeps the earlier row.
    if (best == nullptr || (it->is_number() && best->is_number() && it->get<double>() > best->get<double>())) {
      best = &*it;
    }
  }
  std::string verdict;
  if (nodes.empty()) {
    verdict = "none";
  } else if (best == nullptr) {
    verdict = "unknown";
  } else {
    const double gate = match_gate_threshold();
    verdict = best->is_number() && best->get<double>() >= gate ? "covered" : "none";
  }
  // A memory without a vector could not be compared: it may hold what was
  // asked, so "nothing on the question" would not be true.
  if (vectors_waiting && verdict == "none") verdict = "unknown";
  Json block = Json::object();
  block["verdict"] = verdict;
  block["best_match_strength"] = best ? *best : Json(nullptr);
  return block;
}

}  // namespace vorna::core
