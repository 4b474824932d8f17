// Refusals of every library reach a caller as the one shared kind.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "vorna/base/error.h"
#include "vorna/core/graph.h"
#include "vorna/embeddings/matrix.h"
#include "vorna/events/bus.h"
#include "vorna/storage/storage.h"

namespace vorna {
namespace {

std::shared_ptr<core::MemoryNode> node_with_id(const std::string& id) {
  auto node = std::make_shared<core::MemoryNode>();
  node->id = id;
  node->content = "a memory of " + id;
  return node;
}

// Each case provokes a refusal in a different library, and the single catch clause below must take
// them all. An exception of another type escapes the loop and fails the test, leaving the later
// cases unrun.
TEST(ErrorVocabularyTest, OneCatchOfInvalidValueErrorSeesEveryLibrarysRefusal) {
  struct Case {
    std::string_view unit;
    std::function<void()> refuse;
    std::string_view message;
  };
  const Case kCases[] = {
      {"graph",
       [] {
         core::MemoryGraph graph;
         graph.add_node(node_with_id("a"));
         // The first add is accepted; the repeated id is what gets refused.
         graph.add_node(node_with_id("a"));
       },
       "Node with ID a already exists"},
      {"bus", [] { events::EventBus bus(0); }, "max_workers must be greater than 0"},
      {"matrix",
       [] {
         embeddings::EmbeddingMatrix matrix;
         matrix.add("a", std::vector<double>{1.0, 0.0});
         // The first row sets the width to 2, so this row of 1 is refused.
         matrix.add("b", std::vector<double>{1.0});
       },
       "Embedding dimension mismatch: expected 2, got 1"},
      {"storage contract", [] { storage::create_storage_backend("nope"); }, "Unsupported backend type: nope."},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.unit);
    try {
      c.refuse();
      // Reached only when nothing was thrown. It doesn't return, so the remaining cases still run.
      ADD_FAILURE() << "not refused";
    } catch (const InvalidValueError& error) {
      // A substring match lets a library add more text around the expected words.
      EXPECT_THAT(error.what(), ::testing::HasSubstr(std::string(c.message)));
    }
  }
}

}  // namespace
}  // namespace vorna
