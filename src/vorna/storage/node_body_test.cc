#include "vorna/storage/node_body.h"

#include <cmath>

#include <gtest/gtest.h>

#include "vorna/base/json.h"

namespace vorna::storage {
namespace {

// A node class of a host with a field of its own in the map.
class TaggedNode : public core::MemoryNode {
 public:
  std::string tag = "t\"ag\n";
  Json to_dict() const override {
    Json out = MemoryNode::to_dict();
    out["tag"] = tag;
    return out;
  }
};

// The stored body is the node map less the vector (and the content, for the
// plain store), byte for byte as the map's own dump writes it.
TEST(NodeBodyTest, IsTheDumpOfTheMapLessTheErasedMembers) {
  auto full = core::node_from_dict({
      {"id", "node-1"},
      {"content", "Grüße aus Köln — 東京 ✓"},
      {"content_embedding", {0.25, -1.5, 3.0}},
      {"memory_kind", "episodic"},
      {"epistemic", {{"classification", "fact"}, {"confidence", 0.9}, {"evidence_node_ids", {"e1", "e2"}}}},
      {"temporal", {{"created_at", "2025-12-31T23:59:59+00:00"}, {"last_accessed", "2026-01-01T00:00:00.000001+00:00"}}},
      {"context", {{"domain", {"home", "Straße"}}, {"session_id", "s"}}},
      {"spec", {{"kind", "goal"}, {"data", {{"steps", {1, 2.5}}}}}},
      {"significant", true},
      {"superseded_by", "node-2"},
      {"data_type_tags", {"a", "b"}},
  });
  auto nan_vector = std::make_shared<core::MemoryNode>();
  nan_vector->content_embedding = std::vector<float>{0.1f, std::nanf(""), -2.5f};
  nan_vector->accessibility = std::nan("");
  auto tagged = std::make_shared<TaggedNode>();
  tagged->content = "tagged";
  const struct {
    const char* name;
    core::NodePtr node;
  } cases[] = {{"full", full}, {"defaults", std::make_shared<core::MemoryNode>()}, {"nan", nan_vector},
               {"derived", tagged}};
  for (const auto& c : cases) {
    for (bool with_content : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (with_content ? " with content" : ""));
      Json map = c.node->to_dict();
      map.erase("content_embedding");
      if (!with_content) map.erase("content");
      EXPECT_EQ(node_body_json(*c.node, with_content), json_dump(map));
    }
  }
}

}  // namespace
}  // namespace vorna::storage
