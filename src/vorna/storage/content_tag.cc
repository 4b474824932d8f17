// The keyed content tags of the encrypted store.

#include "vorna/storage/content_tag.h"

#include <charconv>
#include <limits>

#include "vorna/base/json.h"
#include "vorna/base/uuid.h"
#include "vorna/storage/index_body.h"
#include "vorna/storage/protocol.h"

namespace vorna::storage {

std::int64_t content_tag_resume_after(const std::optional<std::string>& progress, const std::string& check) noexcept {
  constexpr std::int64_t start = std::numeric_limits<std::int64_t>::min();
  if (!progress || progress->size() <= check.size() + 1 || !progress->starts_with(check) ||
      (*progress)[check.size()] != ':') {
    return start;
  }
  std::int64_t rowid = 0;
  const char* begin = progress->data() + check.size() + 1;
  const char* end = progress->data() + progress->size();
  const auto [at, error] = std::from_chars(begin, end, rowid);
  return error == std::errc() && at == end ? rowid : start;
}

std::string content_tag_stamp(const std::string& check) { return "2:" + check; }

std::string stored_content_tag(std::string tag) {
  tag += random_bytes(CONTENT_TAG_FRESH_SIZE);
  return tag;
}

bool stored_content_tag_is(std::string_view stored, std::string_view tag) noexcept {
  return stored.starts_with(tag) && (stored.size() == tag.size() || stored.size() == tag.size() + CONTENT_TAG_FRESH_SIZE);
}

std::string stored_content_tag_ceiling(const std::string& tag) {
  // A blob that starts with `tag` and is at most this long sorts at or
  // below it; any other sorts outside [tag, ceiling].
  return tag + std::string(CONTENT_TAG_FRESH_SIZE + 1, '\xff');
}

std::string content_tag_of_content(const StorageEncryptionManager& enc, const std::string& content) {
  const std::optional<std::string> fingerprint = harvested_content_fingerprint(content);
  return fingerprint ? enc.content_tag(*fingerprint) : std::string();
}

std::optional<std::string> record_content_fingerprint(std::string_view record) noexcept {
  if (std::optional<HarvestedIndexFields> fields = read_index_fields(record, ContentMember::READ)) {
    return std::move(fields->content_fingerprint);
  }
  try {
    const Json map = json_parse(record);
    if (!map.is_object()) return std::nullopt;
    return harvest_index_fields(map).content_fingerprint;
  } catch (...) {
    return std::nullopt;
  }
}

std::string content_tag_of_record(const StorageEncryptionManager& enc, std::string_view record) {
  const std::optional<std::string> fingerprint = record_content_fingerprint(record);
  return fingerprint ? enc.content_tag(*fingerprint) : std::string();
}

}  // namespace vorna::storage
