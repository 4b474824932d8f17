#pragma once

#include <memory>
#include <optional>
#include <string>

namespace vorna::storage {
class StorageBackend;
class StorageEncryptionManager;
}  // namespace vorna::storage

namespace vorna::server {

// The store the daemon booted and hands to the engine: the open backend and,
// for an encrypted store, the unlocked encryption manager that the engine
// locks when it closes. A plain record, filled once by the boot.
struct StorageBoot {
  std::shared_ptr<storage::StorageBackend> backend;
  // The unlocked manager of an encrypted store; null for a plaintext one.
  std::shared_ptr<storage::StorageEncryptionManager> encryption_manager;
  bool encrypted = false;
  bool first_boot = false;
  bool rebound = false;
  // Shown once to the operator at first boot; never logged.
  std::optional<std::string> recovery_key_display;
};

}  // namespace vorna::server
