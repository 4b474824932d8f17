#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "vorna/base/error.h"
#include "vorna/base/json.h"
#include "vorna/core/record.h"

// The rotation-policy file: a YAML or JSON document with a "policies" list
// and a "replace_defaults" flag, read into validated records, merged into a
// PolicyEnforcer and written back from one. Keeps no state but the
// home-directory provider; writes no log lines.
namespace vorna::crypto {

class PolicyEnforcer;
struct RotationPolicy;

// A YAML document that could not be read: malformed text, a tag that names
// anything but a map, a list or a scalar, or a document too large or too
// deep once its aliases are expanded.
class YamlError : public ParseError {
 public:
  using ParseError::ParseError;
};

// One policy of the file. Built through core::validate<PolicyConfigEntry>,
// which checks every field (kind, bounds, then the key-type and action
// tests) and names every failing one; later assignments are not checked.
// The key type and actions are held as lower-cased text.
struct PolicyConfigEntry {
  std::string policy_id{};
  std::string name{};
  std::string key_type{};
  std::int64_t rotation_interval_days = 0;
  std::string description{};
  std::int64_t warning_threshold_days = 14;
  std::int64_t grace_period_days = 7;
  std::string action_on_overdue = "warn";
  std::string action_on_expired = "block";
  bool enabled = true;
  Json metadata = Json::object();

  // A new policy of these fields, created now. Throws the policy's own
  // InvalidValueError (a warning threshold not below the interval), or
  // InvalidValueError for a key type or action assigned after validation
  // that names no member.
  RotationPolicy to_rotation_policy() const;

  bool operator==(const PolicyConfigEntry&) const = default;
  static const core::RecordSchema<PolicyConfigEntry>& schema();
};

// The whole file. Built through core::validate<PolicyConfigFile>; a fault
// inside an entry is named as "policies.<position>.<field>".
struct PolicyConfigFile {
  std::vector<PolicyConfigEntry> policies{};
  bool replace_defaults = false;

  bool operator==(const PolicyConfigFile&) const = default;
  static const core::RecordSchema<PolicyConfigFile>& schema();
};

// The refusal text of the key-type test ("Invalid key_type: <text>. Must be
// one of: {...}"), or nothing when `text` lower-cased is a key type.
std::optional<std::string> validate_key_type(std::string_view text);
// The same for an action ("Invalid action: ...").
std::optional<std::string> validate_action(std::string_view text);

// Where the home directory is found. Thread-safe; an empty function
// removes the provider. The provider is asked at every use of the default
// path, and what it throws reaches the caller.
using HomeDirectoryProvider = std::function<std::filesystem::path()>;
void set_home_directory_provider(HomeDirectoryProvider provider);

// The home directory joined with "policies.yaml", worked out anew at each
// call. Throws StateError when no provider is installed.
std::filesystem::path DEFAULT_POLICY_CONFIG_PATH();

// The largest policy file either reader takes; a real one holds a few
// kilobytes.
inline constexpr std::size_t MAX_POLICY_FILE_BYTES = 1u << 20;

// Reads a YAML policy file. Throws FileNotFoundError ("Policy
// configuration file not found: <path>"), YamlError, or InvalidValueError
// ("Invalid policy configuration: " + the validation message, or a file
// larger than MAX_POLICY_FILE_BYTES). An empty document gives an empty file
// record.
PolicyConfigFile load_policies_from_yaml(const std::filesystem::path& path);
// Reads a JSON policy file: FileNotFoundError, JsonError (an empty file
// included), or InvalidValueError as above (a bare null included).
PolicyConfigFile load_policies_from_json(const std::filesystem::path& path);
// Chooses the reader by the lower-cased suffix (".yaml", ".yml", ".json");
// any other throws InvalidValueError ("Unsupported file format: <suffix>.
// Use .yaml, .yml, or .json") without touching the file.
PolicyConfigFile load_policies_from_file(const std::filesystem::path& path);

// Merges `config` into `enforcer`: every entry is converted first, so a
// refused entry leaves the enforcer untouched; then, under
// replace_defaults, every registered policy is removed; then each entry is
// added in file order. Returns (added, updated), an id already registered
// at its turn counting as updated.
std::pair<std::int64_t, std::int64_t> apply_config_to_enforcer(PolicyEnforcer& enforcer,
                                                               const PolicyConfigFile& config);

// Reads the file at `path` (default: DEFAULT_POLICY_CONFIG_PATH()) and
// merges it: (added, updated, "Loaded <n> policies from <path>"), (0, 0,
// "No configuration file found at <path>") when nothing is there, and (0, 0,
// "Error loading policies: " + message) for any failure while reading or
// merging. Only the default path's errors and a failed existence test
// are thrown.
std::tuple<std::int64_t, std::int64_t, std::string> load_and_apply_policies(
    PolicyEnforcer& enforcer, const std::optional<std::filesystem::path>& path = std::nullopt);

// Write every registered policy, in registry order, with the flag, creating
// missing directories and replacing the file atomically. Throw vorna::Error
// when a directory or the file cannot be written, and InvalidValueError,
// writing nothing, when the loader would refuse the file (larger than
// MAX_POLICY_FILE_BYTES, or too large or too deep for its parser).
void save_policies_to_yaml(const PolicyEnforcer& enforcer, const std::filesystem::path& path,
                           bool replace_defaults = false);
void save_policies_to_json(const PolicyEnforcer& enforcer, const std::filesystem::path& path,
                           bool replace_defaults = false);

// The YAML reader and writer of the policy file, for its fuzz target and
// tests. yaml_parse builds maps, lists and scalars (YAML 1.1 plain-scalar
// typing, timestamps kept as text) and throws YamlError; null for an empty
// document. yaml_dump writes block style in member order.
Json yaml_parse(std::string_view text);
std::string yaml_dump(const Json& value);

}  // namespace vorna::crypto
