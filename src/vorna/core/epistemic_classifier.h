#pragma once

// Write grading: the epistemic verdict a memory receives once, when it is
// written. A declared class wins; otherwise a checkable arithmetic claim is
// computed, a question or hedge makes a speculation, an attribution a weaker
// assumption, and plain declarative text an ordinary assumption. A repeated
// write counts as corroboration of the memory it repeats.
//
// Thread-safety: the pattern tables are built once and never change, so
// classify_write and is_declaration may run on any thread. The two
// operations on nodes change the node in place; the caller serialises them
// (the engine holds its write lock).

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "vorna/base/json.h"
#include "vorna/core/engine_node.h"

namespace vorna::core {

// The frozen write verdict.
struct ClassifiedWrite {
  EpistemicClassification classification = EpistemicClassification::ASSUMPTION;
  double confidence = 0.65;
  bool verified = false;
  VerificationMethod method = VerificationMethod::UNVERIFIED;
  std::string basis = "declarative";

  bool operator==(const ClassifiedWrite&) const = default;
};

// Default confidence of each declared class, in the order "fact",
// "assumption", "speculation"; the only declared classes that count.
inline constexpr std::pair<std::string_view, double> DECLARED_CONFIDENCE[] = {
    {"fact", 0.9}, {"assumption", 0.65}, {"speculation", 0.35}};

inline constexpr double HEDGED_CONFIDENCE = 0.35;
inline constexpr double ATTRIBUTED_CONFIDENCE = 0.6;
inline constexpr double DECLARATIVE_CONFIDENCE = 0.65;
inline constexpr double COMPUTED_TRUE_CONFIDENCE = 0.95;
inline constexpr double COMPUTED_FALSE_CONFIDENCE = 0.1;

// Deepest nesting of parentheses and unary signs an arithmetic side may
// have; a deeper side gives no verdict rather than exhausting the stack.
inline constexpr int ARITH_MAX_NESTING = 256;

// The verdict for a write of `content` (absent counts as empty), with the
// writer's declared class `declared` (empty: none) and the request's
// confidence value `declared_confidence` (a number, a boolean, a text read
// as a Python float, anything else keeps the table default). Never fails.
ClassifiedWrite classify_write(std::optional<std::string_view> content, std::string_view declared = "",
                               const std::optional<Json>& declared_confidence = std::nullopt);

// True when the verdict's basis begins with "declared_".
bool is_declaration(const ClassifiedWrite& verdict);

// Writes the verdict into the node's epistemic record: classification,
// confidence, verified flag and method; a verified verdict sets the
// verification count to 1. Nothing else changes.
void apply_classified_write(MemoryNode& node, const ClassifiedWrite& verdict);

// Counts one corroboration (a successful verification by MULTIPLE_SOURCES)
// and re-classifies the record. Does not persist the node.
void record_corroboration(MemoryNode& node);

// The verdict of a whole-text arithmetic comparison ("2 + 2 = 4"), or
// nothing when the text is no such claim or a side cannot be evaluated.
// `text` is the content already stripped of surrounding white space.
std::optional<ClassifiedWrite> try_arithmetic(std::string_view text);

}  // namespace vorna::core
