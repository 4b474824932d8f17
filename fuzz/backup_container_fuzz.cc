// The backup container reader: any image is framed (magic, version, header
// length, JSON header) or refused with BackupError, and a framed payload is
// opened under a fixed key (decrypt, inflate, checksum) or refused with
// BackupError; nothing else escapes. The doors are left out: their Argon2id
// costs come from the header, and even bounded they are too slow to fuzz.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "vorna/backup/backup.h"
#include "vorna/backup/backup_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view image(reinterpret_cast<const char*>(data), size);
  static const std::string key(32, '\x2a');
  try {
    const vorna::ContainerFrame frame = vorna::_read_container_frame(image, "fuzz.vbak");
    (void)vorna::_open_container_payload(frame, vorna::ByteView(key));
  } catch (const vorna::BackupError&) {
  }
  return 0;
}
