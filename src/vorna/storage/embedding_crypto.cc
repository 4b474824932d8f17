/*
 * Turns embedding vectors into stored bytes and back, optionally sealed by a cipher that binds
 * them to a record type and node id. Packing lays out the float32 bytes first and seals them
 * afterwards; reading looks for the magic, opens what follows it, and only then checks that the
 * plain length divides by 4. The logging reader and the quiet ones repeat these checks in the same
 * order, which keeps their answers alike. While reading, a view points either at the caller's blob
 * or at a local string of opened bytes, so that string must outlive the view.
 */
#include "vorna/storage/embedding_crypto.h"

#include <bit>
#include <cstdint>
#include <cstring>

#include "vorna/base/log.h"

namespace vorna::storage {

namespace {

std::shared_ptr<spdlog::logger> embedding_crypto_logger() { return get_logger("vorna.storage.embedding_crypto"); }

void append_le(std::string& out, float value) {
  auto bits = std::bit_cast<std::uint32_t>(value);
  char bytes[4] = {static_cast<char>(bits & 0xff), static_cast<char>((bits >> 8) & 0xff),
                   static_cast<char>((bits >> 16) & 0xff), static_cast<char>((bits >> 24) & 0xff)};
  // The explicit length keeps zero bytes, at which a C-string append would stop.
  out.append(bytes, 4);
}

// Used only on big-endian hosts.
[[maybe_unused]] float read_le(const char* p) {
  // Going through unsigned char prevents sign extension: where char is signed, the byte 0x80 would
  // widen to 0xffffff80 and the OR would overwrite the higher bytes.
  auto b = [&](int i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(p[i])); };
  return std::bit_cast<float>(b(0) | (b(1) << 8) | (b(2) << 16) | (b(3) << 24));
}

// The magic stays outside the ciphertext, so a reader can tell a sealed blob before it has a key.
// Without a cipher the bytes pass through unmarked.
std::string seal(std::string raw, const BlobCipher* enc, std::string_view node_id) {
  if (enc == nullptr) return raw;
  std::string out(EMBEDDING_ENVELOPE_MAGIC);
  out += enc->encrypt_blob(raw, EMBEDDING_AAD_RECORD_TYPE, node_id);
  return out;
}

std::string shown_id(std::string_view node_id) {
  return node_id.empty() ? std::string("<unknown>") : std::string(node_id);
}

// The little-endian float32 values of `raw` (a whole number of them).
std::vector<float> floats_of(std::string_view raw) {
  // The division rounds down, so callers must reject odd lengths first: 10 bytes would make room
  // for 2 floats (8 bytes) while the memcpy below copies all 10.
  std::vector<float> out(raw.size() / 4);
  if constexpr (std::endian::native == std::endian::little) {
    // A sealed empty vector opens to no bytes; memcpy with the null data()
    // of an empty vector is undefined even for a length of zero.
    if (!out.empty()) std::memcpy(out.data(), raw.data(), raw.size());
  } else {
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = read_le(raw.data() + 4 * i);
  }
  return out;
}

}  // namespace

bool is_encrypted_embedding(std::string_view blob) {
  return blob.size() >= EMBEDDING_ENVELOPE_MAGIC.size() &&
         blob.substr(0, EMBEDDING_ENVELOPE_MAGIC.size()) == EMBEDDING_ENVELOPE_MAGIC;
}

bool is_encrypted_embedding(const std::optional<std::string>& blob) {
  return blob && is_encrypted_embedding(std::string_view(*blob));
}

std::string pack_embedding(std::span<const float> embedding, const BlobCipher* enc,
                           std::string_view node_id) {
  std::string raw;
  if constexpr (std::endian::native == std::endian::little) {
    // A little-endian host already holds the floats in the stored layout, so one copy of the whole
    // span is enough.
    raw.assign(reinterpret_cast<const char*>(embedding.data()), embedding.size_bytes());
  } else {
    raw.reserve(embedding.size() * 4);
    for (float v : embedding) append_le(raw, v);
  }
  return seal(std::move(raw), enc, node_id);
}

std::string pack_embedding(std::span<const double> embedding, const BlobCipher* enc,
                           std::string_view node_id) {
  std::string raw;
  raw.reserve(embedding.size() * 4);
  // Narrowing comes before the bytes are made, so a double such as 0.1 reads back as its nearest
  // float32, not as the original double.
  for (double v : embedding) append_le(raw, static_cast<float>(v));
  return seal(std::move(raw), enc, node_id);
}

std::optional<std::vector<float>> unpack_embedding(const std::optional<std::string>& blob,
                                                   const BlobCipher* enc, std::string_view node_id) {
  if (!blob || blob->empty()) return std::nullopt;
  // Declared outside the branch because `raw` may view it until floats_of has copied the values.
  std::string opened;
  std::string_view raw = *blob;
  if (is_encrypted_embedding(raw)) {
    if (enc == nullptr) {
      embedding_crypto_logger()->warn(
          "[i-0118] encrypted embedding for node {} read without a key -- returning no vector", shown_id(node_id));
      return std::nullopt;
    }
    try {
      // The cipher never saw the magic when sealing, so it is cut off here. The node id has to
      // equal the one given to pack_embedding.
      opened = enc->decrypt_blob(raw.substr(EMBEDDING_ENVELOPE_MAGIC.size()), EMBEDDING_AAD_RECORD_TYPE,
                                 node_id);
    } catch (const std::exception& error) {
      embedding_crypto_logger()->warn(
          "[i-0118] embedding for node {} failed to decrypt ({}) -- returning no vector; re-embed "
          "the node to restore it",
          shown_id(node_id), error.what());
      return std::nullopt;
    }
    raw = opened;
  }
  // Checked after opening, so one test covers plain and sealed blobs. Zero bytes pass: a sealed
  // empty vector yields an empty vector, not nullopt.
  if (raw.size() % 4 != 0) {
    embedding_crypto_logger()->warn(
        "embedding of node {} is {} bytes, not whole float32 values -- its vector is unreadable", shown_id(node_id),
        raw.size());
    return std::nullopt;
  }
  return floats_of(raw);
}

namespace {

class DecryptingOpener final : public BlobOpener {
 public:
  explicit DecryptingOpener(const BlobCipher& cipher) : _cipher(cipher) {}
  std::string open(std::string_view ciphertext, std::string_view record_type, std::string_view record_id) override {
    return _cipher.decrypt_blob(ciphertext, record_type, record_id);
  }

 private:
  // Borrowed, not owned: the cipher has to stay alive for as long as the opener is used.
  const BlobCipher& _cipher;
};

}  // namespace

std::unique_ptr<BlobOpener> BlobCipher::blob_opener() const { return std::make_unique<DecryptingOpener>(*this); }

namespace {

// The plain bytes of `blob` as open_embedding_quietly reads them: `blob`
// itself, or what `opener` opened, kept in `opened`; nothing where that
// function answers nothing.
std::optional<std::string_view> plain_bytes_quietly(std::string_view blob, BlobOpener* opener,
                                                    std::string_view node_id, std::string& opened) {
  // Only an empty stored blob stops here; a sealed blob that opens to no bytes goes on and counts
  // as an empty vector.
  if (blob.empty()) return std::nullopt;
  std::string_view raw = blob;
  if (is_encrypted_embedding(raw)) {
    if (opener == nullptr) return std::nullopt;
    try {
      opened = opener->open(raw.substr(EMBEDDING_ENVELOPE_MAGIC.size()), EMBEDDING_AAD_RECORD_TYPE, node_id);
    } catch (const std::exception&) {
      return std::nullopt;
    }
    // The returned view now points into the caller's `opened`, which must stay alive and unchanged
    // while the view is in use.
    raw = opened;
  }
  if (raw.size() % 4 != 0) return std::nullopt;
  return raw;
}

}  // namespace

std::optional<std::vector<float>> open_embedding_quietly(std::string_view blob, BlobOpener* opener,
                                                         std::string_view node_id) {
  std::string opened;
  const auto raw = plain_bytes_quietly(blob, opener, node_id, opened);
  if (!raw) return std::nullopt;
  return floats_of(*raw);
}

OpenedInto open_embedding_into(std::string_view blob, BlobOpener* opener, std::string_view node_id,
                               std::span<float> row) {
  std::string opened;
  const auto raw = plain_bytes_quietly(blob, opener, node_id, opened);
  if (!raw) return {};
  // Both sizes are in bytes: a row of 3 floats takes exactly 12, while 8 opened bytes come back in
  // `other` as 2 values. Nothing has been written to `row` before this test, so it keeps its
  // contents on every earlier exit too.
  if (raw->size() != row.size_bytes()) return OpenedInto{false, floats_of(*raw)};
  if constexpr (std::endian::native == std::endian::little) {
    if (!row.empty()) std::memcpy(row.data(), raw->data(), raw->size());
  } else {
    for (std::size_t i = 0; i < row.size(); ++i) row[i] = read_le(raw->data() + 4 * i);
  }
  return OpenedInto{true, std::nullopt};
}

std::optional<std::vector<float>> open_embedding_quietly(std::string_view blob, const BlobCipher* enc,
                                                         std::string_view node_id) {
  if (blob.empty()) return std::nullopt;
  std::string opened;
  std::string_view raw = blob;
  if (is_encrypted_embedding(raw)) {
    if (enc == nullptr) return std::nullopt;
    try {
      opened = enc->decrypt_blob(raw.substr(EMBEDDING_ENVELOPE_MAGIC.size()), EMBEDDING_AAD_RECORD_TYPE,
                                 node_id);
    } catch (const std::exception&) {
      return std::nullopt;
    }
    raw = opened;
  }
  if (raw.size() % 4 != 0) return std::nullopt;
  return floats_of(raw);
}

}  // namespace vorna::storage
