// The SQLite store file. Any bytes pass the check every command makes of a
// path given as a store or refuse with its StoreFileError, and either open
// as a store or give a vorna::Error (or a file-system error); a store that opened answers every
// read without crashing, whatever damage its pages hold: every walk ends,
// every stub has a text id, and every vector handed out has the store's
// length. The search a forget makes for what erased rows left walks the
// same pages first, and ends without reading outside them.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "vorna/base/error.h"
#include "vorna/base/json.h"
#include "vorna/core/engine_node.h"
#include "vorna/core/graph.h"
#include "vorna/storage/erase_residue.h"
#include "vorna/storage/sqlite_backend.h"
#include "vorna/storage/store_file_check.h"

namespace fs = std::filesystem;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vorna::fuzz::quiet_logs();
  return 0;
}

namespace {

// Reads the whole store the ways the boot, paging and export do.
void read_everything(vorna::storage::SQLiteBackend& store) {
  (void)store.load_graph_demand_paged();
  (void)store.load_all_nodes();
  (void)store.load_all_edges();
  (void)store.load_node_stubs();
  // The boot's one-read form of the stub pass, which builds the default
  // class's stubs straight from the typed columns (as values where the
  // class allows it).
  if (auto boot = store.load_boot_stubs(vorna::core::get_node_class())) {
    for (const auto& stub : *boot) {
      if (stub.compact && stub.id() == nullptr) std::abort();
    }
  }

  vorna::storage::WalkOptions small_pages;
  small_pages.batch_size = 3;
  std::vector<std::string> ids;
  auto stubs = store.iter_node_stubs(small_pages);
  while (auto stub = stubs->next()) {
    const auto id = stub->find("id");
    if (id == stub->end() || !id->is_string()) std::abort();
    ids.push_back(id->get<std::string>());
  }
  auto vectors = store.load_node_embeddings(small_pages);
  while (auto entry = vectors->next()) {
    if (static_cast<std::int64_t>(entry->second.size()) != store.embedding_dimension()) std::abort();
  }
  // The daemon's fill reads the same vectors in rowid parts on several
  // threads, and hands them out in the same order.
  vorna::storage::WalkOptions parted;
  parted.threads = 2;
  auto parted_vectors = store.load_node_embeddings(parted);
  while (auto entry = parted_vectors->next()) {
    if (static_cast<std::int64_t>(entry->second.size()) != store.embedding_dimension()) std::abort();
  }
  auto fields = store.iter_node_index_fields(small_pages);
  while (fields->next()) {
  }
  (void)store.load_nodes_batch(ids);
  for (const std::string& id : ids) {
    try {
      (void)store.load_node(id);
      (void)store.load_edges_for_node(id);
    } catch (const vorna::Error&) {
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fs::path input = vorna::fuzz::scratch_dir() / "store.db";
  std::error_code ec;
  for (const char* suffix : {"-wal", "-shm"}) fs::remove(input.string() + suffix, ec);
  vorna::fuzz::write_file(input, vorna::fuzz::as_text(data, size));
  try {
    (void)vorna::storage::starts_as_database_file(input);
    vorna::storage::check_store_file(input);
  } catch (const vorna::storage::StoreFileError&) {
  }
  try {
    vorna::storage::ErasedBytes erased;
    erased.add("an erased row's text, looked for in every page");
    erased.add(vorna::fuzz::as_text(data, std::min<std::size_t>(size, 40)));
    (void)erased.found_in_database(input);
  } catch (const vorna::Error&) {
  }
  try {
    auto store = vorna::storage::SQLiteBackend::open(input);
    try {
      read_everything(*store);
    } catch (const vorna::Error&) {
    }
    store->close();
  } catch (const vorna::Error&) {
  } catch (const fs::filesystem_error&) {
  }
  return 0;
}
