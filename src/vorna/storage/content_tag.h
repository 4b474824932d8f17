#pragma once

// The keyed content tags of the encrypted store: a column of `nodes` that
// lets the store name the nodes holding a content without opening a record,
// and gives nothing to anyone holding the file without the key (a plain
// digest of the content would let them confirm guesses).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vorna/storage/encryption.h"

namespace vorna::storage {

// The metadata row holding the check of the key the tags were made with
// (StorageEncryptionManager::content_tag_check): written once every node row
// carries a tag made with that key, dropped or rewritten when the key changes.
inline constexpr std::string_view CONTENT_TAG_CHECK_KEY = "content_tag_check";
// The metadata row of an unfinished re-entry of every row under a new key:
// "<check>:<rowid>", the rows up to that rowid entered under that check's key.
inline constexpr std::string_view CONTENT_TAG_PROGRESS_KEY = "content_tag_progress";

// The rowid after which a re-entry of every row under the key of `check`
// goes on: the one the progress row `progress` (its stored text, as read)
// names when that row is of the same check and well formed, else the start
// (the least rowid). Never throws.
std::int64_t content_tag_resume_after(const std::optional<std::string>& progress, const std::string& check) noexcept;

// The tag of a node holding `content`: the manager's content_tag of its
// fingerprint (harvested_content_fingerprint), or the empty text for a
// content that has none. Throws what content_tag throws.
std::string content_tag_of_content(const StorageEncryptionManager& enc, const std::string& content);

// The fingerprint of the content member of an opened node record (the body
// this system writes read in one pass, any other parsed); nothing when the
// record has no content of its own, is no JSON map, or its content has no
// fingerprint. Never throws.
std::optional<std::string> record_content_fingerprint(std::string_view record) noexcept;

// The tag of an opened node record: content_tag of its fingerprint, or the
// empty text when it has none. Throws what content_tag throws.
std::string content_tag_of_record(const StorageEncryptionManager& enc, std::string_view record);

}  // namespace vorna::storage
