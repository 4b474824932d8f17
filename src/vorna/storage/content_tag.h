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

// The metadata row holding the stamp of the key the tags were made with
// (content_tag_stamp): written once every node row carries a tag made with
// that key and checked against its record, dropped or rewritten when the key
// changes.
inline constexpr std::string_view CONTENT_TAG_CHECK_KEY = "content_tag_check";
// The metadata row of an unfinished re-entry of every row under a new key:
// "<stamp>:<rowid>", the rows up to that rowid entered under that stamp's key.
inline constexpr std::string_view CONTENT_TAG_PROGRESS_KEY = "content_tag_progress";
// The metadata row that says every node row without a tag of its own has
// an entered one (ENTERED_CONTENT_TAGS_TABLE): CONTENT_TAG_ENTRIES_COMPLETE
// once a walk found it so, CONTENT_TAG_ENTRIES_WALKING from when a walk
// begins to visit every row until then. The store's triggers delete the row
// whenever a write leaves a row with no tag at all, so a walk whose row
// survived to its end has seen every row that lacks one.
inline constexpr std::string_view CONTENT_TAG_ENTRIES_KEY = "content_tag_entries";
inline constexpr std::string_view CONTENT_TAG_ENTRIES_WALKING = "walking";
inline constexpr std::string_view CONTENT_TAG_ENTRIES_COMPLETE = "complete";

// The fresh bytes that follow the keyed hash in every tag this build
// stores. A write that changes a row's record thereby always changes its
// tag, which lets the store's trigger (CREATE_TRIGGER_NODES_CONTENT_TAG_STALE)
// tell such a write from one of a build that does not know the column,
// which keeps the tag it found.
inline constexpr std::size_t CONTENT_TAG_FRESH_SIZE = 8;

// The stored check row's value for the key of `check` (content_tag_check of
// the manager): "2:<check>". A store whose row holds the bare check (a
// build without the trigger) was tagged while writers that keep a stale tag
// could go unseen: its tags are checked again before they are answered from.
std::string content_tag_stamp(const std::string& check);

// The stored form of `tag` (a keyed hash, or the empty text for a content
// without a fingerprint): the tag followed by CONTENT_TAG_FRESH_SIZE random
// bytes. Throws vorna::Error when the random source fails.
std::string stored_content_tag(std::string tag);

// Whether the stored tag `stored` (as written by this build, or a bare tag
// of a build before the fresh bytes) is `tag`.
bool stored_content_tag_is(std::string_view stored, std::string_view tag) noexcept;

// The greatest stored tag whose keyed hash is `tag`: the look-up's range
// over the tag index is [tag, this].
std::string stored_content_tag_ceiling(const std::string& tag);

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
