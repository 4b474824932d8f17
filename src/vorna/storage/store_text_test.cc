// Both stores refuse text that is not UTF-8 at their door, before anything
// is written, instead of taking it and losing it at the next read.

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "temp_dir.h"
#include "vorna/base/error.h"
#include "vorna/core/engine_node.h"
#include "vorna/storage/json_backend.h"
#include "vorna/storage/sqlite_backend.h"

namespace vorna::storage {
namespace {

NodePtr node_with(const std::string& id, const std::string& content) {
  auto node = std::make_shared<core::MemoryNode>();
  node->id = id;
  node->content = content;
  node->state = core::NodeState::ACTIVE;
  return node;
}

TEST(StoreTextTest, TextThatIsNotUtf8IsRefusedBeforeAnythingIsWritten) {
  vorna::testing::TempDir dir;
  struct Store {
    const char* name;
    std::shared_ptr<StorageBackend> backend;
  };
  const Store stores[] = {
      {"sqlite", std::shared_ptr<SQLiteBackend>(SQLiteBackend::open<SQLiteBackend>(dir / "s.db"))},
      {"json", std::make_shared<JSONBackend>(dir / "s.json")},
  };
  for (const auto& store : stores) {
    SCOPED_TRACE(store.name);
    StorageBackend& b = *store.backend;
    EXPECT_THROW(b.save_node(node_with("bad-content", "caf\xe9 au lait")), InvalidValueError);
    EXPECT_THROW(b.save_node(node_with("bad-\xff-id", "fine text")), InvalidValueError);
    // One bad node in a bulk write writes none of them.
    EXPECT_THROW(b.save_nodes_bulk({node_with("good-1", "fine text"), node_with("bad-2", "caf\xe9")}),
                 InvalidValueError);
    EXPECT_EQ(b.count_nodes(), 0);
    EXPECT_FALSE(b.node_exists("good-1"));
    EXPECT_TRUE(b.save_node(node_with("good-1", "caf\xc3\xa9 au lait")));
    EXPECT_EQ(b.load_node("good-1")->content, "caf\xc3\xa9 au lait");
  }
}

}  // namespace
}  // namespace vorna::storage
