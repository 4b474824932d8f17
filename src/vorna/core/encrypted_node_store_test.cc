/*
 * Drives the node map against a fake sealer and checks both sides after each step: what the map
 * holds, what a read hands out, and what the sealer has stored, opened or been told to remove. A
 * node goes in through set, get_raw_node shows the held form, and at, get and the walks show the
 * opened form. The fake records its openings and removals, so a test can also prove that a call
 * never reached it. Log lines are captured as well, because a failed opening shows up only there
 * and not as an exception.
 */
#include "vorna/core/encrypted_node_store.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "vorna/base/log.h"
#include "vorna/core/engine_node.h"
#include "vorna/core/fake_sealer_for_tests.h"

namespace vorna::core {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// Must match the logger name the store writes under; otherwise lines() comes back empty and the
// log checks fail.
constexpr const char* kLogger = "vorna.core.encrypted_node_store";

// Leaving sensitivity out gives a node with none set, which the sealer does not seal.
std::shared_ptr<MemoryNode> make_node(std::string id, std::string content,
                                      std::optional<std::string> sensitivity = std::nullopt) {
  auto node = std::make_shared<MemoryNode>();
  node->id = std::move(id);
  node->content = std::move(content);
  node->sensitivity = std::move(sensitivity);
  return node;
}

// The framework builds a new fixture object for each test, so sealer entries, recorded calls and
// log lines do not carry over between tests.
class EncryptedNodeStoreTest : public ::testing::Test {
 protected:
  std::vector<std::string> lines() { return _capture.messages(kLogger); }

  LogCapture _capture;
  testing::FakeSealer _sealer;
  // The store keeps a reference to _sealer, so _sealer has to be declared first: members are built
  // in this order and destroyed in reverse.
  EncryptedNodeStore _store{_sealer};
};

TEST_F(EncryptedNodeStoreTest, NodesTheSealerDoesNotSealAreHeldAsGiven) {
  // The same id is used on each pass, so from the second pass on set replaces a held entry instead
  // of adding one.
  for (std::optional<std::string> sensitivity :
       {std::optional<std::string>(), std::optional<std::string>("bogus"),
        std::optional<std::string>("public"), std::optional<std::string>("Sensitive")}) {
    SCOPED_TRACE(sensitivity.value_or("<none>"));
    auto node = make_node("n", "plain", sensitivity);
    _store.set("n", node);
    EXPECT_EQ(_store.at("n"), node);  // the very object
    EXPECT_EQ(_store.get_raw_node("n"), node);
    EXPECT_FALSE(_sealer.has_entry("n"));
  }
  // Reading a node held in the clear must not ask the sealer at all, even though at ran four times
  // above.
  EXPECT_THAT(_sealer.openings, IsEmpty());
}

TEST_F(EncryptedNodeStoreTest, SealedNodesHoldOnlyTheirPlaceholder) {
  auto node = make_node("n1", "diagnosis: private", "CRITICAL");
  node->temporal.access_count = 7;
  _store.set("n1", node);

  auto raw = _store.get_raw_node("n1");
  EXPECT_EQ(raw->content, "[ENCRYPTED:n1]");
  EXPECT_EQ(raw->sensitivity, "CRITICAL");
  EXPECT_EQ(raw->temporal.access_count, 7);  // every other field kept
  EXPECT_EQ(raw->fields_set_object(), SHARED_FIELDS_SET);
  EXPECT_EQ(node->content, "diagnosis: private");  // the caller's node is unchanged
  EXPECT_EQ(_sealer.entries.at("n1"), "diagnosis: private");

  auto first = _store.at("n1");
  auto second = _store.get("n1");
  EXPECT_EQ(first->content, "diagnosis: private");
  EXPECT_EQ(second->content, "diagnosis: private");
  EXPECT_NE(first, second);  // each opening is a fresh copy
  EXPECT_NE(first, node);
  EXPECT_EQ(_store.get_raw_node("n1")->content, "[ENCRYPTED:n1]");  // held entry stays sealed

  std::vector<std::string> walked;
  // Each step yields a pair by value; the const reference keeps that temporary alive for the body,
  // so one step costs exactly one opening.
  for (const auto& [id, opened] : _store.items()) walked.push_back(id + "=" + opened->content);
  for (const auto& opened : _store.values()) walked.push_back(opened->content);
  EXPECT_THAT(walked, ElementsAre("n1=diagnosis: private", "diagnosis: private"));

  // The four are at, get, one step of items and one step of values. The get_raw_node calls add
  // none.
  ASSERT_EQ(_sealer.openings.size(), 4u);
  for (const auto& [purpose, reseal] : _sealer.openings) {
    EXPECT_EQ(purpose, "node_store_access");
    EXPECT_TRUE(reseal);
  }
}

TEST_F(EncryptedNodeStoreTest, ChangingSensitivityMovesTheContentBetweenMapAndSealer) {
  _store.set("n", make_node("n", "v1", "critical"));
  auto clear = make_node("n", "v2", "public");
  _store.set("n", clear);
  // Without this removal the sealer would keep "v1" for an id whose current content is "v2".
  EXPECT_FALSE(_sealer.has_entry("n"));
  EXPECT_EQ(_store.get_raw_node("n"), clear);

  _store.set("n", make_node("n", "v3", "critical"));
  EXPECT_EQ(_store.get_raw_node("n")->content, "[ENCRYPTED:n]");
  EXPECT_EQ(_store.at("n")->content, "v3");
  // Three calls to set on one id leave one entry, whichever way the content moved.
  EXPECT_EQ(_store.size(), 1u);
}

TEST_F(EncryptedNodeStoreTest, ReadsThatCannotOpenReturnTheSealedCopyAndLog) {
  struct Case {
    const char* label;
    std::function<void(EncryptedNodeStore&, testing::FakeSealer&)> setup;
    const char* line;
  };
  // The first two cases have nothing to open and share one message; the third has an entry whose
  // opening fails, so its line carries the sealer's reason.
  const Case cases[] = {
      {"clear content shaped like a placeholder",
       [](EncryptedNodeStore& store, testing::FakeSealer&) {
         // Accepted by set because it is not the placeholder of "n" itself, yet it has the
         // placeholder shape, so a read tries to open it.
         store.set("n", make_node("n", "[ENCRYPTED:other]"));
       },
       "[F18] Node n has sentinel but no encrypted entry"},
      {"sealer shut down",
       [](EncryptedNodeStore& store, testing::FakeSealer& sealer) {
         store.set("n", make_node("n", "secret words", "critical"));
         sealer.shutdown();
       },
       "[F18] Node n has sentinel but no encrypted entry"},
      {"sealed bytes fail authentication",
       [](EncryptedNodeStore& store, testing::FakeSealer& sealer) {
         store.set("n", make_node("n", "secret words", "critical"));
         sealer.fail_open = true;
       },
       "[F18] Failed to decrypt node n: authentication tag mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Clearing comes before the sealer is replaced because it also removes the held ids there. The
    // assignment on the next line reuses the same object, so the store's reference stays valid.
    _store.clear();
    _sealer = testing::FakeSealer();
    c.setup(_store, _sealer);
    auto before_raw = _store.get_raw_node("n");
    auto entries_before = _sealer.entries;
    // Drops whatever the setup logged, so that the check below sees the lines of this one read.
    _capture.clear();

    auto got = _store.at("n");
    EXPECT_EQ(got, before_raw);  // the held node, unopened
    EXPECT_TRUE(is_sentinel(got->content));
    EXPECT_THAT(lines(), ElementsAre(c.line));
    EXPECT_THAT(lines(), ElementsAre(Not(HasSubstr("secret words"))));
    EXPECT_EQ(_store.get_raw_node("n"), before_raw);
    // A failed opening must not cost the sealed entry, since it holds the only copy of the
    // content.
    EXPECT_EQ(_sealer.entries, entries_before);
  }
}

TEST_F(EncryptedNodeStoreTest, SealingErrorsKeepThePreviousEntry) {
  auto previous = make_node("n", "old", "public");
  _store.set("n", previous);
  _sealer.shut_down = true;
  // Sealing has to succeed before the map is touched; the old node would otherwise be lost
  // together with the new one.
  EXPECT_THROW(_store.set("n", make_node("n", "new secret", "critical")), testing::FakeSealerError);
  EXPECT_EQ(_store.get_raw_node("n"), previous);
  // For an id not yet held, the failure must leave no half-made entry behind.
  EXPECT_THROW(_store.set("m", make_node("m", "x", "critical")), testing::FakeSealerError);
  EXPECT_FALSE(_store.contains("m"));
}

TEST_F(EncryptedNodeStoreTest, ANodesOwnPlaceholderIsNeverSealedOverItsContent) {
  _store.set("n", make_node("n", "the real text", "critical"));
  // Writing back the held copy (for instance after a failed opening) would
  // seal "[ENCRYPTED:n]" over the real text.
  auto sealed_copy = _store.get_raw_node("n");
  // The held copy is still "critical", so storing it would go through sealing.
  EXPECT_THROW(_store.set("n", sealed_copy), SealedPlaceholderError);
  // Lowering its sensitivity would drop the sealed content with the entry.
  auto lowered = make_node("n", "[ENCRYPTED:n]", "public");
  EXPECT_THROW(_store.set("n", lowered), SealedPlaceholderError);
  // Both refusals must come before any change to the sealer, or the text would already be gone
  // when the exception arrives.
  EXPECT_EQ(_sealer.entries.at("n"), "the real text");
  EXPECT_EQ(_store.at("n")->content, "the real text");

  // Another id's placeholder, or one with no content behind it, is ordinary text.
  _store.set("m", make_node("m", "[ENCRYPTED:n]", "public"));
  // The sealer holds nothing for "k" and would not seal a public node, so no content can be lost.
  _store.set("k", make_node("k", "[ENCRYPTED:k]", "public"));
  EXPECT_EQ(_store.size(), 3u);
}

TEST_F(EncryptedNodeStoreTest, PopAndEraseDropTheSealersEntry) {
  // The two-argument pop returns its fallback even when that is null; the one-argument form throws
  // for the same id.
  EXPECT_EQ(_store.pop("absent", nullptr), nullptr);
  EXPECT_THROW(_store.pop("absent"), NodeKeyError);
  EXPECT_THROW(_store.erase("absent"), NodeKeyError);
  EXPECT_THROW(_store.at("absent"), NodeKeyError);
  auto fallback = make_node("f", "fallback");
  EXPECT_EQ(_store.get("absent", fallback), fallback);
  EXPECT_THAT(_sealer.removals, IsEmpty());  // absent ids never reach the sealer

  _store.set("s", make_node("s", "sealed text", "critical"));
  auto popped = _store.pop("s");
  // Shows the order inside pop: open first, then remove, as the plaintext cannot be recovered
  // afterwards.
  EXPECT_EQ(popped->content, "sealed text");
  EXPECT_FALSE(_sealer.has_entry("s"));
  EXPECT_FALSE(_store.contains("s"));

  _store.set("c", make_node("c", "clear"));
  _store.erase("c");
  // Erasing passes the id on even for "c", which was never sealed, while storing "c" in the clear
  // recorded no removal.
  EXPECT_THAT(_sealer.removals, ElementsAre("s", "c"));
  EXPECT_EQ(_store.size(), 0u);
}

TEST_F(EncryptedNodeStoreTest, ClearDropsTheEntriesOfHeldIdsOnly) {
  // Put straight into the sealer, so the store does not know this id and clear must leave it
  // alone.
  _sealer.entries["foreign"] = "kept";
  _store.set("a", make_node("a", "x", "critical"));
  _store.set("b", make_node("b", "y"));
  _store.clear();
  EXPECT_EQ(_store.size(), 0u);
  EXPECT_FALSE(_sealer.has_entry("a"));
  EXPECT_TRUE(_sealer.has_entry("foreign"));
}

TEST_F(EncryptedNodeStoreTest, KeysFollowInsertionOrderLive) {
  _store.set("b", make_node("b", "1"));
  // Taken while only "b" is held; "a" still appears below because the view reads the map itself.
  auto keys = _store.keys();
  _store.set("a", make_node("a", "2", "critical"));
  _store.set("b", make_node("b", "3"));  // replaced in place
  std::vector<std::string> ids(keys.begin(), keys.end());
  EXPECT_THAT(ids, ElementsAre("b", "a"));
  EXPECT_TRUE(keys.contains("a"));
  EXPECT_THAT(_sealer.openings, IsEmpty());  // walking ids opens nothing
}

TEST_F(EncryptedNodeStoreTest, PreviewsHideSealedContentAndCutLongText) {
  std::string long_text;
  // Alternates a two-byte and a one-byte character, 225 bytes in all. A cut at 100 bytes would
  // split the 67th character, whereas 100 characters take 150 bytes.
  for (int i = 0; i < 150; ++i) long_text += (i % 2 == 0) ? "\xc3\xa9" : "a";  // 150 characters
  _store.set("sealed", make_node("sealed", "secret", "critical"));
  _store.set("empty", make_node("empty", ""));
  // The marker without an id is not a placeholder, so this is ordinary text and reading it opens
  // nothing.
  _store.set("plain-marker", make_node("plain-marker", "[ENCRYPTED]"));
  _store.set("long", make_node("long", long_text));
  struct Case {
    const char* id;
    std::int64_t max_len;
    std::string expected;
  };
  std::string first100;
  for (int i = 0; i < 100; ++i) first100 += (i % 2 == 0) ? "\xc3\xa9" : "a";
  // The sealed marker ignores the length limit, even 0, while clear content is cut to it and a
  // limit beyond the end returns the whole text.
  const Case cases[] = {
      {"absent", 100, ""},
      {"sealed", 100, "[ENCRYPTED]"},
      {"sealed", 0, "[ENCRYPTED]"},
      {"empty", 100, ""},
      {"plain-marker", 100, "[ENCRYPTED]"},
      {"long", 100, first100},
      {"long", 0, ""},
      {"long", 1000, long_text},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.id) + " " + std::to_string(c.max_len));
    EXPECT_EQ(_store.get_content_preview(c.id, c.max_len), c.expected);
  }
  EXPECT_EQ(_store.get_content_preview("long"), first100);
  EXPECT_EQ(_store.at("plain-marker")->content, "[ENCRYPTED]");
  EXPECT_THAT(_sealer.openings, IsEmpty());
}

}  // namespace
}  // namespace vorna::core
