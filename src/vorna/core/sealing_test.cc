/*
 * Pins down the placeholder format and the life cycle of SecureContent. The placeholder test runs
 * building, recognising and parsing over one table and then round-trips several ids. The holder
 * tests follow a plaintext from construction through reads to a wipe or a move, and check that
 * later reads throw while copies taken earlier remain usable.
 */
#include "vorna/core/sealing.h"

#include <optional>
#include <string>
#include <utility>

#include <gtest/gtest.h>

namespace vorna::core {
namespace {

TEST(SentinelTest, PlaceholdersAreMadeRecognisedAndParsed) {
  EXPECT_EQ(make_sentinel("n-1"), "[ENCRYPTED:n-1]");
  EXPECT_EQ(make_sentinel(""), "[ENCRYPTED:]");
  const std::string uuid = "0b9d2c1e-4f7a-4c3b-9e2d-5a6b7c8d9e0f";
  // 11 characters of prefix, 36 of id and 1 of suffix.
  EXPECT_EQ(make_sentinel(uuid).size(), 48u);
  struct Case {
    std::string_view content;
    std::optional<std::string> node_id;  // nothing: no placeholder
  };
  const Case cases[] = {
      {"[ENCRYPTED:n-1]", "n-1"},
      {"[ENCRYPTED:]", ""},               // the empty id, not nothing
      {"[ENCRYPTED:a]b]", "a]b"},         // only the last character is dropped
      {"[ENCRYPTED:a:b]", "a:b"},
      {"[ENCRYPTED]", std::nullopt},      // the plain marker is not a per-node placeholder
      {"[ENCRYPTED:", std::nullopt},      // shorter than 12: ends with ':'
      {"[ENCRYPTED:n-1", std::nullopt},
      {" [ENCRYPTED:n-1]", std::nullopt},
      {"[ENCRYPTED:n-1] ", std::nullopt},
      {"[encrypted:n-1]", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    EXPECT_EQ(is_sentinel(c.content), c.node_id.has_value());
    // Compares optionals, so an empty id must come back as a present empty string and not as
    // nothing.
    EXPECT_EQ(extract_node_id_from_sentinel(c.content), c.node_id);
  }
  // Ids holding ']' or ':' survive the round trip because parsing cuts fixed lengths at both ends
  // and never searches for a delimiter.
  for (const std::string& id : {std::string("n-1"), uuid, std::string("x]y:z"), std::string("caf\xc3\xa9")}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(make_sentinel(id), std::string(ENCRYPTED_SENTINEL_PREFIX) + id + std::string(ENCRYPTED_SENTINEL_SUFFIX));
    EXPECT_EQ(extract_node_id_from_sentinel(make_sentinel(id)), id);
  }
}

TEST(SecureContentTest, ReadsUntilWipedAndRefusesAfterwards) {
  SecureContent secret("caf\xc3\xa9 plan");
  EXPECT_EQ(secret.get_str(), "caf\xc3\xa9 plan");
  secret.wipe();
  EXPECT_TRUE(secret.is_wiped());
  EXPECT_EQ(secret.size(), 0u);
  // Caught by hand because the message is checked as well as the type; an invalid-UTF-8 error has
  // the same type.
  try {
    secret.get_str();
    FAIL() << "read after wipe";
  } catch (const SecureContentError& e) {
    EXPECT_STREQ(e.what(), "SecureContent has been wiped");
  }
}

TEST(SecureContentTest, AMovedFromHolderCountsAsWiped) {
  SecureContent first("abc");
  SecureContent second(std::move(first));
  EXPECT_EQ(second.get_str(), "abc");
  EXPECT_TRUE(first.is_wiped());  // NOLINT(bugprone-use-after-move)
  EXPECT_THROW(first.get_str(), SecureContentError);
}

TEST(SecureContentTest, BytesThatAreNotUtf8AreRefused) {
  // The byte 0xff occurs nowhere in valid UTF-8.
  SecureContent bad(std::string_view("\xff\xfe", 2));
  EXPECT_THROW(bad.get_str(), SecureContentError);
  // A failed text read must not be mistaken for a wipe: the holder keeps its bytes.
  EXPECT_FALSE(bad.is_wiped());
}

TEST(SecureContentTest, CopiesReadsTextFormAndTruth) {
  struct Case {
    std::string content;
    std::size_t size;
    bool truthy;
    const char* text;
  };
  // Sizes count bytes, not characters: the one character "\xc3\xa9" has size 2. Empty content is
  // false as a bool yet still readable, which sets it apart from a wiped holder.
  const Case cases[] = {
      {"", 0, false, "SecureContent(0 bytes)"},
      {"\xc3\xa9", 2, true, "SecureContent(2 bytes)"},
      {std::string(17, 'x'), 17, true, "SecureContent(17 bytes)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    SecureContent held(c.content);
    EXPECT_EQ(held.size(), c.size);
    EXPECT_EQ(static_cast<bool>(held), c.truthy);
    EXPECT_EQ(held.describe(), c.text);
    EXPECT_EQ(held.get_str(), c.content);
    EXPECT_FALSE(held.wiped());
    // Taken before the wipe, since get_bytes() throws afterwards.
    SecureBytes copy = held.get_bytes();
    held.wipe();
    EXPECT_EQ(copy.copy_to_string(), c.content);  // a copy outlives the holder's wipe
    EXPECT_EQ(held.size(), 0u);
    EXPECT_FALSE(static_cast<bool>(held));
    EXPECT_EQ(held.describe(), "SecureContent(wiped)");
    EXPECT_THROW(held.get_bytes(), SecureContentError);
    EXPECT_THROW(held.view(), SecureContentError);
  }
}

TEST(SecureContentTest, TakesOverABufferAndKeepsBytesWhenNotText) {
  SecureBytes buffer{ByteView(std::string("\xff"))};
  // Noted before the move; finding the same address in the holder proves that the buffer itself
  // was handed over.
  const unsigned char* where = buffer.data();
  SecureContent held(std::move(buffer));
  EXPECT_EQ(reinterpret_cast<const unsigned char*>(held.view().data()), where);  // no copy
  EXPECT_THROW(held.get_str(), SecureContentError);
  // Raw reads skip the UTF-8 check, so bytes that get_str() refuses can still be fetched.
  EXPECT_EQ(held.get_bytes().copy_to_string(), "\xff");
}

}  // namespace
}  // namespace vorna::core
