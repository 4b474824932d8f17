#pragma once

// A stand-in for the in-memory sealing service, for unit tests only. It
// "seals" by keeping the plaintext in a map (no cipher) and records what it
// was asked, so tests can assert on openings, purposes and dropped entries.

#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vorna/base/text.h"
#include "vorna/core/sealing.h"

namespace vorna::core::testing {

// What the stand-in throws: shut down, or no entry for the node.
class FakeSealerError : public Error {
 public:
  using Error::Error;
};

class FakeSealer : public InMemoryEncryptionManager {
 public:
  bool should_encrypt(const std::optional<std::string>& sensitivity) const override {
    if (!enabled || !sensitivity) return false;
    return levels.contains(ascii_lower(*sensitivity));
  }

  void encrypt_content(std::string_view node_id, std::string_view content) override {
    if (shut_down) throw FakeSealerError("Manager is shut down");
    entries[std::string(node_id)] = std::string(content);
  }

  SecureContent decrypt_content(std::string_view node_id, std::string_view purpose,
                                bool schedule_re_encrypt) override {
    if (shut_down) throw FakeSealerError("Manager is shut down");
    auto it = entries.find(std::string(node_id));
    if (it == entries.end()) {
      throw FakeSealerError("No encrypted entry for node: " + std::string(node_id));
    }
    if (fail_open) throw std::runtime_error("authentication tag mismatch");
    openings.emplace_back(std::string(purpose), schedule_re_encrypt);
    return SecureContent(it->second);
  }

  bool has_entry(std::string_view node_id) const override {
    return !shut_down && entries.contains(std::string(node_id));
  }

  bool remove_entry(std::string_view node_id) override {
    removals.emplace_back(node_id);
    return entries.erase(std::string(node_id)) > 0;
  }

  void shutdown() {
    shut_down = true;
    entries.clear();
  }

  bool enabled = true;
  std::set<std::string> levels = {"critical"};
  bool shut_down = false;
  bool fail_open = false;
  std::map<std::string, std::string> entries;
  std::vector<std::pair<std::string, bool>> openings;  // (purpose, re-seal)
  std::vector<std::string> removals;
};

}  // namespace vorna::core::testing
