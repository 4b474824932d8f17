// The quarantine table's reader over any store file: the bytes either open
// as a store or give a vorna::Error; an opened one is read without a crash,
// and the figures it gives are never negative.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz_support.h"
#include "vorna/base/error.h"
#include "vorna/storage/health.h"
#include "vorna/storage/sqlite_util.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vorna::fuzz::quiet_logs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto path = vorna::fuzz::scratch_dir() / "quarantine.db";
  vorna::fuzz::write_file(path, vorna::fuzz::as_text(data, size));
  try {
    auto conn = vorna::storage::Connection::open_read_only(path.string(), 1.0);
    vorna::storage::StoreHealth health;
    vorna::storage::_read_quarantine(conn, health, 5);
    if (health.quarantined_nodes < 0 || health.quarantined_edges < 0 || health.quarantined_node_ids.size() > 5) {
      std::abort();
    }
  } catch (const vorna::Error&) {
  }
  return 0;
}
