// The memory graph's sealed node map and hot cache over the real in-memory
// sealing manager (core's own tests use a stand-in without a cipher).

#include <memory>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "vorna/base/log.h"
#include "vorna/core/encrypted_node_store.h"
#include "vorna/core/engine_node.h"
#include "vorna/core/graph.h"
#include "vorna/core/graph_test_peer.h"
#include "vorna/core/hot_cache.h"
#include "vorna/security/crypto/in_memory.h"

namespace vorna::crypto {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The manager accepts keys of exactly 32 bytes, so a fixed repeated character is enough here; the
// tests need a key of the right length, not an unpredictable one.
const std::string kKey(32, 'K');
// Long enough to span many cipher blocks, with multi-byte characters.
const std::string kSecret = "diagnosis: caf\xc3\xa9 \xe2\x82\xac " + std::string(5000, 'x') + " end";

// Sensitivity travels as text, just as a caller would give it, so the manager's own parsing of
// level names decides whether the node is sealed. An empty optional means no level, which is not
// sealed.
std::shared_ptr<core::MemoryNode> make_node(const std::string& id, const std::string& content,
                                            std::optional<std::string> sensitivity) {
  auto node = std::make_shared<core::MemoryNode>();
  node->id = id;
  node->content = content;
  node->sensitivity = std::move(sensitivity);
  return node;
}

// Members are built before the constructor body runs, so the key goes into a finished manager with
// default settings: only the critical level is sealed. No test here runs an event loop, so each
// opening closes before it returns.
class SealedGraphTest : public ::testing::Test {
 protected:
  SealedGraphTest() { manager->set_session_key(kKey); }

  LogCapture capture;
  std::shared_ptr<InMemoryEncryptionManager> manager = std::make_shared<InMemoryEncryptionManager>();
};

TEST_F(SealedGraphTest, TheNodeStoreKeepsOnlyThePlaceholderAndOpensTheWholeContent) {
  core::EncryptedNodeStore store(*manager);
  // The upper-case level still matches because level names are lower-cased before the lookup;
  // "internal" on the next line is not among the default levels and stays in the clear.
  store.set("s", make_node("s", kSecret, "CRITICAL"));
  store.set("o", make_node("o", "ordinary", "internal"));

  EXPECT_EQ(store.get_raw_node("s")->content, make_sentinel("s"));
  EXPECT_EQ(store.get_content_preview("s"), "[ENCRYPTED]");
  EXPECT_EQ(manager->node_ids(), std::vector<std::string>{"s"});
  const std::string sealed = manager->get_entry("s")->encrypted_data;
  // GCM does not pad, so the sealed form is the content plus a 12-byte nonce and a 16-byte tag:
  // 5025 bytes of content give 5053.
  EXPECT_EQ(sealed.size(), kSecret.size() + 28);
  EXPECT_EQ(sealed.find("diagnosis"), std::string::npos);

  EXPECT_EQ(store.at("s")->content, kSecret);
  EXPECT_EQ(store.at("o")->content, "ordinary");
  // No event loop runs here, so the opening was closed before it returned.
  EXPECT_EQ(manager->get_entry("s")->state, EncryptedNodeState::ENCRYPTED);
  // One record in all: storing, the raw read, the preview and the access to the ordinary node
  // opened nothing; only the access to "s" did.
  ASSERT_EQ(manager->audit_log().size(), 1u);
  EXPECT_EQ(manager->audit_log()[0].purpose, "node_store_access");
  EXPECT_TRUE(manager->audit_log()[0].re_encrypted_at.has_value());

  // Lowering the sensitivity holds the node in the clear and drops its seal.
  store.set("s", make_node("s", "now public", "public"));
  EXPECT_FALSE(manager->has_entry("s"));
  EXPECT_EQ(store.get_raw_node("s")->content, "now public");
  store.set("s", make_node("s", kSecret, "critical"));
  // Popping has to open the entry before dropping it, since the node in the store holds just the
  // placeholder.
  EXPECT_EQ(store.pop("s")->content, kSecret);
  EXPECT_FALSE(manager->has_entry("s"));
}

TEST_F(SealedGraphTest, ContentThatNoLongerOpensIsHandedOutSealedAndLoggedWithoutIt) {
  core::EncryptedNodeStore store(*manager);
  store.set("s", make_node("s", kSecret, "critical"));
  manager->set_session_key(std::string(32, 'Z'));  // the entry was sealed under the old key
  EXPECT_EQ(store.at("s")->content, make_sentinel("s"));
  manager->shutdown_sync();
  // Shutdown dropped the entry, so this access ends in the missing-entry log line, where the one
  // before it failed in the cipher. Both hand out the placeholder instead of throwing.
  EXPECT_EQ(store.at("s")->content, make_sentinel("s"));
  const auto lines = capture.messages("vorna.core.encrypted_node_store");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], HasSubstr("[F18] Failed to decrypt node s"));
  EXPECT_EQ(lines[1], "[F18] Node s has sentinel but no encrypted entry");
  for (const std::string& line : capture.messages()) EXPECT_THAT(line, Not(HasSubstr("diagnosis")));
}

TEST_F(SealedGraphTest, TheHotCacheNeverHoldsWhatTheManagerSeals) {
  core::HotNodeCache cache(core::HOT_CACHE_DEFAULT_SIZE, core::HOT_CACHE_MAX_MEMORY_MB, manager.get());
  cache.put(make_node("s", kSecret, "Critical"));
  cache.put(make_node("o", "ordinary", "sensitive"));
  EXPECT_FALSE(cache.contains("s"));
  EXPECT_TRUE(cache.contains("o"));
  // The settings object is shared, so the new level takes effect at the next decision. Putting "o"
  // again must then also remove the clear copy cached earlier, not merely decline the new one.
  manager->config()->apply_to_levels.insert(SensitivityLevel::SENSITIVE);
  cache.put(make_node("o", "ordinary", "sensitive"));
  EXPECT_FALSE(cache.contains("o"));
}

TEST_F(SealedGraphTest, AGraphWithTheManagerSealsCriticalContentAndReadsItBackWhole) {
  core::MemoryGraph graph(nullptr, manager);
  graph.add_node(make_node("s", kSecret, "critical"), true, false);
  graph.add_node(make_node("o", "ordinary text", std::nullopt), true, false);

  EXPECT_EQ(core::MemoryGraphTestPeer::_nodes(graph).get_raw("s")->content, make_sentinel("s"));
  EXPECT_TRUE(manager->has_entry("s"));
  EXPECT_FALSE(manager->has_entry("o"));
  EXPECT_FALSE(graph.hot_cache().contains("s"));
  // Looks at the cached contents themselves, so the secret would also be noticed if it were held
  // under another id.
  for (const auto& node : graph.hot_cache().nodes()) EXPECT_NE(node->content, kSecret);

  EXPECT_EQ(graph.get_node("s")->content, kSecret);
  EXPECT_EQ(graph.get_node("o")->content, "ordinary text");
  EXPECT_FALSE(graph.hot_cache().contains("s"));  // reading does not cache it either
  EXPECT_EQ(manager->get_stats().currently_decrypted, 0);

  // Removing the node from the graph must take its sealed entry along, or the manager would keep
  // content for a node that is gone.
  graph.remove_node("s");
  EXPECT_FALSE(manager->has_entry("s"));
}

}  // namespace
}  // namespace vorna::crypto
