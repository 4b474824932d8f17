// The stored rotation values: any bytes under "rotation_history" read as
// records or as corrupt, and prepend to a history of at most 100 entries
// that reads back with the new record first (or are refused as a JSON
// value that is not an array); any bytes under a key-age timestamp give a
// time that writes back to the same time, or nothing.
#include <cstdlib>

#include "fuzz_support.h"
#include "vorna/base/json.h"
#include "vorna/storage/rotation_scheduler.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(vorna::fuzz::as_text(data, size));
  using namespace vorna::storage;
  (void)parse_rotation_history(text);

  StorageRotationRecord record;
  record.rotation_id = "0011223344556677";
  record.key_type = "dek";
  record.rotated_at = "2026-03-01T10:00:00+00:00";
  record.reason = "scheduled";
  record.recovery_key_display = "SECRET-RECOVERY-KEY";
  try {
    const std::string out = prepend_rotation_history(text, record);
    if (out.find("SECRET-RECOVERY-KEY") != std::string::npos && text.find("SECRET-RECOVERY-KEY") == std::string::npos) {
      std::abort();
    }
    const vorna::Json history = vorna::json_parse(out);
    if (!history.is_array() || history.empty() || history.size() > MAX_ROTATION_HISTORY) std::abort();
    if (history[0] != record.to_dict()) std::abort();
  } catch (const vorna::InvalidValueError&) {
    // a JSON value that is not an array: refused, left as it is
  }

  if (const auto t = parse_key_timestamp(text)) {
    if (parse_key_timestamp(vorna::format_iso(*t)) != t) std::abort();
  }
  return 0;
}
