#pragma once

#include <atomic>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include "vorna/storage/boot_stubs.h"
#include "vorna/storage/sqlite_range_scan.h"
#include "vorna/storage/sqlite_util.h"

namespace vorna::core {
struct NodeClass;
}

// The boot's first read, of the node rows' stub columns, needs no key
// either: the daemon starts it beside the self-heal's read, while the key is
// being derived, and the boot takes its stubs instead of reading the table
// again.
namespace vorna::storage {

// One read of a store file's boot stubs, on threads of its own from its
// start. It only reads (through read-only connections) and takes no lock of
// this process. Owned by the one that started it (a shared pointer, so it can
// travel with the store's settings); take() and the destructor are for that
// owner's thread.
class BootStubScan {
 public:
  // Starts the read of the store file at `path`, with the node class in use
  // now. Never throws: a read that cannot start, or a node class with its
  // own stub builder, ends with nothing to take.
  static std::shared_ptr<BootStubScan> start(const std::string& path);

  // Gives an unfinished read up and waits for its threads.
  ~BootStubScan();
  BootStubScan(const BootStubScan&) = delete;
  BootStubScan& operator=(const BootStubScan&) = delete;

  // Waits for the read, which takes every core meanwhile. Answers its stubs
  // when it read the whole table with `node_class` (the one it started
  // with) and nothing was committed to the file since the read began (by
  // any connection, this process's own included), so they are the stubs a
  // read now would build; nothing otherwise (the caller reads itself).
  // Once; later calls answer nothing.
  std::optional<BootStubRead> take(const core::NodeClass& node_class);
  // Waits for the read to end without taking its stubs (tests order commits
  // against the read with it).
  void wait_until_read() const;

 private:
  BootStubScan(std::string path, const core::NodeClass& node_class);
  std::optional<BootStubRead> _read();

  std::string _path;
  const core::NodeClass* _node_class;
  std::atomic<bool> _give_up{false};
  // Opened before the read: PRAGMA data_version on it changes once another
  // connection commits.
  Connection _control;
  std::optional<std::int64_t> _version_before;
  std::future<std::optional<BootStubRead>> _result;
  // Where take() adds the cores the read did not start with.
  std::shared_ptr<ExtraReaders> _extra = std::make_shared<ExtraReaders>();
};

}  // namespace vorna::storage
