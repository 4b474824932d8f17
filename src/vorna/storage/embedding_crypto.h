#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// The byte layout of a stored embedding. Plain: the vector's values as
// IEEE-754 float32, little-endian, 4 bytes each, no header. Sealed: the
// 8-byte magic "VEMBv1\0\0" followed by the plain bytes sealed by a
// BlobCipher under the record type "nodes.embedding" and the node's id.
// Stateless; every function may run on any thread.
namespace vorna::storage {

inline constexpr std::string_view EMBEDDING_ENVELOPE_MAGIC{"VEMBv1\0\0", 8};
inline constexpr std::string_view EMBEDDING_AAD_RECORD_TYPE = "nodes.embedding";

// Opens many blobs in a row on one thread, each with the answer (or the
// error) of its cipher's decrypt_blob. Owned by one thread; must not outlive
// its cipher.
class BlobOpener {
 public:
  virtual ~BlobOpener() = default;
  virtual std::string open(std::string_view ciphertext, std::string_view record_type,
                           std::string_view record_id) = 0;
};

// What sealing needs of the store's encryption manager: seal and open raw
// bytes bound to a record type and id. Opening must fail (throw) for another
// key, record type or id. The storage encryption manager implements it.
class BlobCipher {
 public:
  virtual ~BlobCipher() = default;
  virtual std::string encrypt_blob(std::string_view plaintext, std::string_view record_type,
                                   std::string_view record_id) const = 0;
  virtual std::string decrypt_blob(std::string_view ciphertext, std::string_view record_type,
                                   std::string_view record_id) const = 0;
  // An opener for a thread that opens many blobs; the default one asks
  // decrypt_blob for each.
  virtual std::unique_ptr<BlobOpener> blob_opener() const;
};

// True when `blob` starts with the sealed layout's magic.
bool is_encrypted_embedding(const std::optional<std::string>& blob);
bool is_encrypted_embedding(std::string_view blob);
inline bool is_encrypted_embedding(const std::string& blob) { return is_encrypted_embedding(std::string_view(blob)); }

// The stored bytes of `embedding`: plain without `enc`, sealed with it (an
// empty vector packs to 0 plain bytes, or to the magic and the sealed empty
// string). The cipher's errors propagate.
std::string pack_embedding(std::span<const float> embedding, const BlobCipher* enc = nullptr,
                           std::string_view node_id = "");
// As above; each value is rounded to the nearest float32.
std::string pack_embedding(std::span<const double> embedding, const BlobCipher* enc = nullptr,
                           std::string_view node_id = "");

// The vector stored in `blob`, or nothing when there is no readable vector:
// an absent or empty blob (quietly), a plain length that is not a multiple
// of 4, a sealed blob without a cipher or one that fails to open (these
// three logged at WARNING with the node id, "<unknown>" when empty). Never
// throws for stored data.
std::optional<std::vector<float>> unpack_embedding(const std::optional<std::string>& blob,
                                                   const BlobCipher* enc = nullptr,
                                                   std::string_view node_id = "");

// The vector unpack_embedding reads from a `blob` it reads without a
// warning; nothing for every blob it would warn about or answer nothing
// for. Never logs; safe on several threads at once when `enc` is.
std::optional<std::vector<float>> open_embedding_quietly(std::string_view blob, const BlobCipher* enc,
                                                         std::string_view node_id);
// As above, opening a sealed blob through `opener` (one of `enc`'s, null
// without `enc`): the same answers.
std::optional<std::vector<float>> open_embedding_quietly(std::string_view blob, BlobOpener* opener,
                                                         std::string_view node_id);

// What open_embedding_into gave: the vector written into the row, a vector
// of another length, or nothing when the blob does not open quietly.
struct OpenedInto {
  bool written = false;
  std::optional<std::vector<float>> other;
};
// As open_embedding_quietly through `opener`, but a vector of row.size()
// values is written straight into `row` (which is left as it was
// otherwise), so that no vector of its own is made for it.
OpenedInto open_embedding_into(std::string_view blob, BlobOpener* opener, std::string_view node_id,
                               std::span<float> row);

}  // namespace vorna::storage
