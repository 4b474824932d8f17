// The keyed content tags of the encrypted store.

#include "vorna/storage/content_tag.h"

#include "vorna/base/json.h"
#include "vorna/storage/index_body.h"
#include "vorna/storage/protocol.h"

namespace vorna::storage {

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
