#include "vorna/storage/boot_stub_scan.h"

#include <chrono>
#include <system_error>
#include <utility>

#include "vorna/base/slices.h"
#include "vorna/base/thread.h"
#include "vorna/core/engine_node.h"
#include "vorna/security/crypto/key_management.h"

namespace vorna::storage {

namespace {

// The read runs beside the self-heal's read and the key derivation, whose
// lanes each take a thread. The derivation is what the boot waits for on a
// store of a few hundred thousand memories, whose read ends first: the read
// leaves a core to each of its lanes (at least four threads of its own),
// and takes the many parts it is cut into as threads come free, so no core
// waits idle meanwhile. Its parts are cut for every core, which the boot
// adds once it waits for the read.
std::size_t ahead_threads() {
  const std::size_t cores = all_core_slice_workers();
  return cores > crypto::ARGON2_PARALLELISM + 4 ? cores - crypto::ARGON2_PARALLELISM : 4;
}

}  // namespace

std::shared_ptr<BootStubScan> BootStubScan::start(const std::string& path) {
  std::shared_ptr<BootStubScan> scan(new BootStubScan(path, core::get_node_class()));
  // A host's own stub builder is run by the boot itself, on its thread.
  if (scan->_node_class->custom_from_stub) return scan;
  try {
    scan->_result = std::async(std::launch::async, [raw = scan.get()] {
      set_thread_name("vorna-boot-stubs");
      return raw->_read();
    });
  } catch (const std::system_error&) {
    // No thread to be had: nothing to take, the boot reads itself.
  }
  return scan;
}

BootStubScan::BootStubScan(std::string path, const core::NodeClass& node_class)
    : _path(std::move(path)), _node_class(&node_class) {}

BootStubScan::~BootStubScan() {
  _give_up.store(true);
  if (_result.valid()) _result.wait();
}

std::optional<BootStubRead> BootStubScan::_read() {
  try {
    _control = Connection::open_read_only(_path, RangeScan{}.busy_timeout_s);
    _version_before = data_version(_control);
  } catch (const SqliteError&) {
    return std::nullopt;
  }
  if (!_version_before) return std::nullopt;
  auto read = [this](RangeScan scan, const RangeRowSink& on_row) {
    scan.extra = _extra;
    return scan_rowid_ranges(_path, scan, [this, &on_row](std::size_t at, sqlite3_stmt* stmt) {
      if (_give_up.load(std::memory_order_relaxed)) return false;
      return on_row(at, stmt);
    });
  };
  return read_boot_stubs(*_node_class, read, ahead_threads(), all_core_slice_workers());
}

void BootStubScan::wait_until_read() const {
  if (_result.valid()) _result.wait();
}

std::optional<BootStubRead> BootStubScan::take(const core::NodeClass& node_class) {
  if (!_result.valid()) return std::nullopt;
  if (&node_class == _node_class && _result.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    const std::size_t cores = all_core_slice_workers();
    const std::size_t ahead = ahead_threads();
    if (cores > ahead) _extra->add(cores - ahead);
  }
  try {
    std::optional<BootStubRead> read = _result.get();
    if (!read || &node_class != _node_class || data_version(_control) != _version_before) return std::nullopt;
    return read;
  } catch (const std::exception&) {
    // Whatever stopped the read (a node class's factory among them), the
    // boot's own read meets it again and reports it as it always has.
    return std::nullopt;
  }
}

}  // namespace vorna::storage
