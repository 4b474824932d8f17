/*
 * Checks the stored layout byte for byte, the round trip with and without a cipher, and the
 * warnings for blobs that cannot be read. A small fake cipher stands in for real encryption and
 * throws when a blob is opened under another record type or id. Captured log records tell the
 * silent nullopt of an absent blob from the reported one of a broken blob.
 */
#include "vorna/storage/embedding_crypto.h"

#include <gtest/gtest.h>

#include "vorna/base/log.h"

namespace vorna::storage {
namespace {

// A stand-in cipher: XOR with a key byte, bound to the record type and id by
// a prefix that opening checks.
class FakeCipher : public BlobCipher {
 public:
  explicit FakeCipher(char key) : _key(key) {}
  std::string encrypt_blob(std::string_view plaintext, std::string_view type, std::string_view id) const override {
    // For the id node-1 the prefix is "nodes.embedding:node-1|". It stays readable, and only the
    // payload is XORed, which the same key byte undoes on opening.
    std::string out = std::string(type) + ":" + std::string(id) + "|";
    for (char c : plaintext) out.push_back(static_cast<char>(c ^ _key));
    return out;
  }
  std::string decrypt_blob(std::string_view sealed, std::string_view type, std::string_view id) const override {
    const std::string prefix = std::string(type) + ":" + std::string(id) + "|";
    // substr clamps to the input's length, so input shorter than the prefix compares unequal and
    // throws. The exception's text reappears in a warning expected further down.
    if (sealed.substr(0, prefix.size()) != prefix) throw std::runtime_error("tag mismatch");
    std::string out;
    for (char c : sealed.substr(prefix.size())) out.push_back(static_cast<char>(c ^ _key));
    return out;
  }

 private:
  char _key;
};

TEST(EmbeddingBlobTest, PlainLayoutIsLittleEndianFloat32) {
  const std::vector<float> v = {1.0f, 2.0f};
  const std::vector<double> d = {1.0, 2.0};
  // The length 8 is needed because the literal holds zero bytes; 1.0f is 0x3f800000 and 2.0f is
  // 0x40000000, lowest byte first.
  const std::string golden("\x00\x00\x80\x3f\x00\x00\x00\x40", 8);
  EXPECT_EQ(pack_embedding(std::span<const float>(v)), golden);
  EXPECT_EQ(pack_embedding(std::span<const double>(d)), golden);
  EXPECT_EQ(unpack_embedding(golden), v);
}

TEST(EmbeddingBlobTest, AnAbsentBlobIsQuietAndABrokenOneIsReportedByItsNode) {
  {
    LogCapture capture;
    for (const std::optional<std::string>& blob : {std::optional<std::string>(), std::optional<std::string>("")}) {
      EXPECT_EQ(unpack_embedding(blob), std::nullopt);
    }
    EXPECT_TRUE(capture.records().empty());
  }
  LogCapture capture;
  // Ten bytes without the magic are taken as plain, and 10 % 4 leaves 2, so the length check
  // rejects them.
  EXPECT_EQ(unpack_embedding(std::string(10, 'x'), nullptr, "node-7"), std::nullopt);
  EXPECT_TRUE(capture.contains("embedding of node node-7 is 10 bytes, not whole float32 values"));
  EXPECT_EQ(pack_embedding(std::span<const float>()), "");
}

TEST(EmbeddingBlobTest, SealedLayoutRoundTripsOnlyUnderItsNode) {
  FakeCipher cipher('k');
  // Exact comparison works even for 1e-3f, since the float32 bits are stored whole and never
  // rounded again.
  const std::vector<float> v = {0.25f, -3.5f, 1e-3f};
  const std::string sealed = pack_embedding(std::span<const float>(v), &cipher, "node-1");
  EXPECT_EQ(sealed.substr(0, 8), std::string("VEMBv1\0\0", 8));
  EXPECT_TRUE(is_encrypted_embedding(sealed));
  EXPECT_EQ(unpack_embedding(sealed, &cipher, "node-1"), v);

  // Holds the magic and the cipher's prefix with no payload, so it opens to zero bytes and must
  // give an empty vector instead of nullopt.
  const std::string empty_sealed = pack_embedding(std::span<const float>(), &cipher, "node-1");
  EXPECT_EQ(unpack_embedding(empty_sealed, &cipher, "node-1"), std::vector<float>{});

  struct Case {
    const BlobCipher* cipher;
    const char* node_id;
    const char* warning;
  };
  // The rows without a cipher stop before any decryption; the last has the right key but the wrong
  // id, so the prefix check throws.
  const Case cases[] = {
      {nullptr, "node-1", "[i-0118] encrypted embedding for node node-1 read without a key -- returning no vector"},
      {nullptr, "", "[i-0118] encrypted embedding for node <unknown> read without a key"},
      {&cipher, "node-2", "[i-0118] embedding for node node-2 failed to decrypt (tag mismatch) -- returning no vector"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.warning);
    LogCapture capture;
    EXPECT_EQ(unpack_embedding(sealed, c.cipher, c.node_id), std::nullopt);
    EXPECT_TRUE(capture.contains(c.warning));
  }
}

TEST(EmbeddingBlobTest, OnlyTheFullMagicMarksASealedBlob) {
  const std::string magic("VEMBv1\0\0", 8);
  // Seven of the eight bytes are not enough: the trailing zeros belong to the magic.
  EXPECT_FALSE(is_encrypted_embedding(magic.substr(0, 7)));
  EXPECT_TRUE(is_encrypted_embedding(magic));
  EXPECT_FALSE(is_encrypted_embedding(std::optional<std::string>()));
  FakeCipher cipher('k');
  EXPECT_EQ(unpack_embedding(magic, &cipher, "n"), std::nullopt);  // fails to open
  // A plain blob read with a cipher decodes normally.
  EXPECT_EQ(unpack_embedding(std::string("\x00\x00\x80\x3f", 4), &cipher, "n"), std::vector<float>{1.0f});
}

}  // namespace
}  // namespace vorna::storage
