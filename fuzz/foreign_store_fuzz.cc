// The store files of other memory products that `vorna switch` reads: the
// bytes as a mem0 history file, a Letta store and a TencentDB vectors.db
// (in a data directory of its own). Every parse either returns its records
// or gives a vorna::Error (or a file-system error), and never changes the
// file it read.
#include <cstdlib>
#include <filesystem>
#include <string>

#include "fuzz_support.h"
#include "vorna/base/env.h"
#include "vorna/base/error.h"
#include "vorna/interchange/foreign.h"

namespace fs = std::filesystem;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vorna::fuzz::quiet_logs();
  // A file whose tables are views can make rows without end: the bound of
  // one read stops it long before the fuzzer's own memory limit.
  vorna::env_set("VORNA_SWITCH_MAX_MB", "64");
  return 0;
}

namespace {

std::string read_back(const fs::path& path) {
  std::string bytes;
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) bytes.append(buffer, n);
    std::fclose(f);
  }
  return bytes;
}

template <class Parse>
void parse_unchanged(const fs::path& file, const fs::path& argument, std::string_view bytes, Parse parse) {
  vorna::fuzz::write_file(file, bytes);
  try {
    for (const auto& record : parse(argument)) {
      if (record.source_system.empty()) std::abort();
    }
  } catch (const vorna::Error&) {
  } catch (const fs::filesystem_error&) {
  }
  if (read_back(file) != bytes) std::abort();
  std::error_code ec;
  fs::path wal = file;
  wal += "-wal";
  fs::remove(wal, ec);
  fs::path shm = file;
  shm += "-shm";
  fs::remove(shm, ec);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes = vorna::fuzz::as_text(data, size);
  const fs::path dir = vorna::fuzz::scratch_dir();
  parse_unchanged(dir / "history.db", dir / "history.db", bytes, &vorna::interchange::parse_mem0_store);
  parse_unchanged(dir / "letta" / "sqlite.db", dir / "letta", bytes, &vorna::interchange::parse_letta_store);
  parse_unchanged(dir / "tencent" / "instances" / "a" / "vectors.db", dir / "tencent", bytes,
                  &vorna::interchange::parse_tencentdb_store);
  return 0;
}
