#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorna/base/error.h"
#include "vorna/base/secure_bytes.h"

namespace vorna::core {

// The plain marker that stored rows carry in `content` where the real
// content lives only in the row's sealed record.
inline constexpr std::string_view ENCRYPTED_CONTENT_SENTINEL = "[ENCRYPTED]";

// The two ends of a per-node placeholder: prefix, node id, suffix.
inline constexpr std::string_view ENCRYPTED_SENTINEL_PREFIX = "[ENCRYPTED:";
inline constexpr std::string_view ENCRYPTED_SENTINEL_SUFFIX = "]";

// "[ENCRYPTED:" + `node_id` + "]": the content placeholder of a node whose
// content is sealed in memory. The id is taken as it is (no escaping).
std::string make_sentinel(std::string_view node_id);

// True when `content` begins with "[ENCRYPTED:" and ends with "]" (exact,
// case-sensitive, untrimmed). The plain marker "[ENCRYPTED]" is not a
// per-node placeholder and gives false.
bool is_sentinel(std::string_view content) noexcept;

// The node id inside a placeholder: the text between the prefix and the
// last character, possibly empty. Nothing when `content` is no placeholder.
std::optional<std::string> extract_node_id_from_sentinel(std::string_view content);

// A SecureContent that was read after its wipe ("SecureContent has been
// wiped"), or whose bytes are not UTF-8 text.
class SecureContentError : public StateError {
 public:
  using StateError::StateError;
};

// The holder of one decrypted plaintext. It owns its buffer and wipes it
// (random bytes, then zeros, then empty) when wiped or destroyed, so a
// caller that drops it right after reading leaves no plaintext buffer
// behind. Move-only; a moved-from holder is empty and counts as wiped.
// Every read returns a fresh copy; the text form shows the length only.
// Thread-safety: reads may run concurrently; a wipe must not overlap them.
class SecureContent {
 public:
  // Copies `plaintext` (UTF-8 text or raw bytes) into a buffer of its own;
  // the caller wipes its copy. Empty content is accepted.
  explicit SecureContent(std::string_view plaintext);
  // Takes over `plaintext` itself: no copy is made.
  explicit SecureContent(SecureBytes&& plaintext) noexcept;
  ~SecureContent();
  SecureContent(SecureContent&& other) noexcept;
  SecureContent& operator=(SecureContent&& other) noexcept;
  SecureContent(const SecureContent&) = delete;
  SecureContent& operator=(const SecureContent&) = delete;

  // The plaintext as UTF-8 text (an ordinary string, not wiped with the
  // holder). Throws SecureContentError "SecureContent has been wiped" after
  // a wipe, and SecureContentError when the bytes are not valid UTF-8 (the
  // holder stays readable).
  std::string get_str() const;
  // The same text without a copy, valid until the holder is wiped, moved
  // or destroyed; the same errors as get_str.
  std::string_view text() const;
  // A fresh copy of the bytes in a wiping holder. Throws SecureContentError
  // "SecureContent has been wiped" after a wipe.
  SecureBytes get_bytes() const;
  SecureBytes get_bytearray() const { return get_bytes(); }
  // The held bytes without a copy, valid until the holder is wiped, moved
  // or destroyed. Throws SecureContentError after a wipe.
  ByteView view() const;

  // Overwrites and releases the buffer. Idempotent.
  void wipe() noexcept;
  bool is_wiped() const noexcept { return _wiped; }
  bool wiped() const noexcept { return _wiped; }
  // 0 when wiped.
  std::size_t size() const noexcept { return _wiped ? 0 : _data.size(); }
  // True when not wiped and not empty.
  explicit operator bool() const noexcept { return size() > 0; }
  // "SecureContent(17 bytes)" or "SecureContent(wiped)".
  std::string describe() const;

 private:
  SecureBytes _data;
  bool _wiped = false;
};

// Seals node contents in memory, one entry per node id. The real service
// lives with the key management code and derives from this; the encrypted
// node map and the hot-node cache only use these operations. The caller
// that hands it out keeps it alive longer than every user.
// Thread-safety: defined by the implementation.
class InMemoryEncryptionManager {
 public:
  virtual ~InMemoryEncryptionManager() = default;

  // Whether content of this sensitivity ("public", "internal", "sensitive",
  // "critical", any letter case) is sealed. False for none, for a text that
  // names no level and when sealing is switched off. Never throws.
  virtual bool should_encrypt(const std::optional<std::string>& sensitivity) const = 0;

  // Seals `content` as the entry of `node_id`, replacing an earlier entry.
  // Throws (the implementation's errors: shut down, no key, cipher failure)
  // before any change.
  virtual void encrypt_content(std::string_view node_id, std::string_view content) = 0;

  // Opens the entry of `node_id` for `purpose`; with `schedule_re_encrypt`
  // the entry is sealed again afterwards. Throws the implementation's
  // errors (shut down, no key, no entry for the node, cipher failure).
  virtual SecureContent decrypt_content(std::string_view node_id, std::string_view purpose,
                                        bool schedule_re_encrypt) = 0;

  // Whether an entry is held for `node_id`.
  virtual bool has_entry(std::string_view node_id) const = 0;

  // Drops the entry of `node_id`; false (and no change) when there is none.
  virtual bool remove_entry(std::string_view node_id) = 0;
};

}  // namespace vorna::core
