// The JSON store file and the JSON import file. Any bytes open as a store or
// give a vorna::Error (or a file-system error); a store that opened is
// written and opens again with the same records. An import either takes the
// whole file or leaves the store as it was.
#include <cstdlib>
#include <filesystem>

#include "fuzz_support.h"
#include "vorna/base/error.h"
#include "vorna/storage/json_backend.h"

namespace fs = std::filesystem;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vorna::fuzz::quiet_logs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fs::path input = vorna::fuzz::scratch_dir() / "input.json";
  vorna::fuzz::write_file(input, vorna::fuzz::as_text(data, size));

  // The file as a store of its own.
  try {
    vorna::storage::JSONBackend store(input);
    const auto nodes = store.count_nodes();
    const auto edges = store.count_edges();
    const auto unreadable = store.unreadable_count();
    store.flush();
    vorna::storage::JSONBackend again(input);
    if (again.count_nodes() != nodes || again.count_edges() != edges || again.unreadable_count() != unreadable) {
      std::abort();
    }
  } catch (const vorna::Error&) {
  } catch (const fs::filesystem_error&) {
  }

  // The same bytes as an import into an empty store.
  vorna::fuzz::write_file(input, vorna::fuzz::as_text(data, size));
  const fs::path store_path = vorna::fuzz::scratch_dir() / "store.json";
  std::error_code ec;
  fs::remove(store_path, ec);
  vorna::storage::JSONBackend store(store_path);
  try {
    const auto [nodes, edges] = store.import_json(input, true);
    if (store.count_nodes() > nodes || store.count_edges() > edges) std::abort();
  } catch (const vorna::Error&) {
    if (store.count_nodes() != 0 || store.count_edges() != 0) std::abort();
  } catch (const fs::filesystem_error&) {
  }
  return 0;
}
