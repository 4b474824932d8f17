/*
 * Moves rotation policies between a PolicyEnforcer and a YAML or JSON file. On the way in, the
 * text is read under a size bound, parsed to Json, checked against the record schemas, converted
 * to RotationPolicy objects and then merged. On the way out, the enforcer's policies become one
 * Json document, whose text is parsed and validated again before it replaces the file. Both
 * formats share every step but the parser and the writer. The one piece of shared state is the
 * home-directory provider, kept behind a mutex and needed just for the default path.
 */
#include "vorna/security/crypto/policy_config.h"

#include <mutex>
#include <system_error>

#include "vorna/base/private_file.h"
#include "vorna/base/text.h"
#include "vorna/security/crypto/rotation_policy.h"

namespace vorna::crypto {
namespace {

// The result is the fault, so an empty optional means the text was accepted. "WARN" is lower-cased
// to "warn", which names an action, and gives nothing; a refused text is quoted in the message as
// it was typed, before lower-casing.
template <class E>
std::optional<std::string> enum_value_test(std::string_view text, std::string_view prefix) {
  const std::string lowered = unicode_lower(text);
  if (parse<E>(lowered)) return std::nullopt;
  std::string set = "{";
  for (const auto& [member, value] : EnumTraits<E>::values) {
    // The set starts as "{", one character long, so the first value gets no comma before it.
    if (set.size() > 1) set += ", ";
    set += "'" + std::string(value) + "'";
  }
  set += "}";
  return std::string(prefix) + std::string(text) + ". Must be one of: " + set;
}

// A text field that must name a member of E in any letter case; it holds
// the lower-cased text.
template <class E>
core::FieldSpec<PolicyConfigEntry> enum_text_field(std::string name, std::string PolicyConfigEntry::*member,
                                                   bool required, std::string_view prefix) {
  auto f = core::field(std::move(name), member);
  f.required = required;
  // The standard reader is copied out before f.read is replaced, since the new reader calls it for
  // the kind check. The lambda also keeps `prefix` as a view, so callers must pass text that
  // outlives the schema, such as a string literal.
  auto read_text = f.read;
  f.read = [read_text, member, prefix](PolicyConfigEntry& r, const Json& v, core::FieldReader& reader,
                                       const std::string& path) {
    // The reader may already hold errors from other fields, so a failure of this one shows as a
    // growth in the count. With 2 errors before and 3 after, the text was not readable and the
    // enum test is skipped, which keeps it to one error per fault.
    const std::size_t before = reader.errors().size();
    // The text is read into a scratch entry, so a refused value never reaches the real record.
    PolicyConfigEntry probe;
    read_text(probe, v, reader, path);
    if (reader.errors().size() != before) return;
    if (auto fault = enum_value_test<E>(probe.*member, prefix)) {
      reader.add_error(path, *fault);
      return;
    }
    // Stored in lower case because to_rotation_policy later looks the text up as an enum value
    // without lower-casing it.
    r.*member = unicode_lower(probe.*member);
  };
  return f;
}

// Guards provider_slot(); hold it for each read or write of the slot.
std::mutex& provider_mutex() {
  static std::mutex m;
  return m;
}

HomeDirectoryProvider& provider_slot() {
  static HomeDirectoryProvider provider;
  return provider;
}

std::filesystem::path default_policy_config_path() {
  HomeDirectoryProvider provider;
  {
    std::lock_guard lock(provider_mutex());
    // The provider is copied under the lock and called after its release. A provider that itself
    // calls set_home_directory_provider would otherwise deadlock on this mutex.
    provider = provider_slot();
  }
  if (!provider) {
    throw StateError("The home directory is unknown (no home-directory provider is installed), "
                     "so there is no default policy file path");
  }
  return provider() / "policies.yaml";
}

std::string path_text(const std::filesystem::path& path) { return path.string(); }

// A missing file is a plain false. The error code stays set just when the status could not be
// found out, as when a parent directory may not be searched, and that is thrown so it is not
// mistaken for absence.
bool path_exists(const std::filesystem::path& path) {
  std::error_code ec;
  const bool exists = std::filesystem::exists(path, ec);
  if (ec) throw Error("Cannot test whether " + path_text(path) + " exists: " + ec.message());
  return exists;
}

// Turns three outcomes into distinct errors: no file, a file system failure while reading, and a
// file over the bound, which read_file_at_most reports as an empty optional.
std::string read_policy_file(const std::filesystem::path& path) {
  if (!path_exists(path)) throw FileNotFoundError("Policy configuration file not found: " + path_text(path));
  std::optional<std::string> text;
  try {
    text = read_file_at_most(path, MAX_POLICY_FILE_BYTES);
  } catch (const std::filesystem::filesystem_error& e) {
    throw Error(e.what());
  }
  if (!text) {
    throw InvalidValueError("Policy configuration file " + path_text(path) + " is larger than " +
                            std::to_string(MAX_POLICY_FILE_BYTES) + " bytes; refusing to read it");
  }
  return std::move(*text);
}

PolicyConfigFile validate_config(const Json& data) {
  try {
    return core::validate<PolicyConfigFile>(data);
  } catch (const core::ValidationError& e) {
    throw InvalidValueError(std::string("Invalid policy configuration: ") + e.what());
  }
}

// The document a writer saves: "policies" (eleven keys per policy, registry
// order) and "replace_defaults".
Json policy_document(const PolicyEnforcer& enforcer, bool replace_defaults) {
  // The keys must match the field names in PolicyConfigEntry::schema(). A key renamed on one side
  // alone would write files whose value the loader no longer finds.
  Json entries = Json::array();
  for (const auto& policy : enforcer.list_policies()) {
    Json entry = Json::object();
    entry["policy_id"] = policy->policy_id;
    entry["name"] = policy->name;
    entry["key_type"] = std::string(to_string(policy->key_type));
    entry["rotation_interval_days"] = policy->rotation_interval_days;
    entry["description"] = policy->description;
    entry["warning_threshold_days"] = policy->warning_threshold_days;
    entry["grace_period_days"] = policy->grace_period_days;
    entry["action_on_overdue"] = std::string(to_string(policy->action_on_overdue));
    entry["action_on_expired"] = std::string(to_string(policy->action_on_expired));
    entry["enabled"] = policy->enabled;
    entry["metadata"] = policy->metadata;
    entries.push_back(std::move(entry));
  }
  Json doc = Json::object();
  doc["policies"] = std::move(entries);
  doc["replace_defaults"] = replace_defaults;
  return doc;
}

void write_policy_file(const std::filesystem::path& path, const std::string& text) {
  try {
    write_private_file_atomically(path, text, /*create_parents=*/true);
  } catch (const std::filesystem::filesystem_error& e) {
    throw Error(e.what());
  }
}

}  // namespace

// ---- Records ----------------------------------------------------------------------

std::optional<std::string> validate_key_type(std::string_view text) {
  return enum_value_test<KeyType>(text, "Invalid key_type: ");
}

std::optional<std::string> validate_action(std::string_view text) {
  return enum_value_test<PolicyAction>(text, "Invalid action: ");
}

const core::RecordSchema<PolicyConfigEntry>& PolicyConfigEntry::schema() {
  using E = PolicyConfigEntry;
  static const auto s = [] {
    auto metadata = core::field("metadata", &E::metadata);
    // Replaces the field's reader so that metadata must be an object, which is then taken whole. A
    // list, a string or a null is refused with the field's path.
    metadata.read = [](E& r, const Json& v, core::FieldReader& reader, const std::string& path) {
      if (!v.is_object()) {
        reader.add_error(path, "Input should be a valid dictionary");
        return;
      }
      r.metadata = v;
    };
    // Four fields are required: policy_id, name, key_type and rotation_interval_days. The bounds
    // here look at one field at a time; the rule that ties the warning threshold to the interval
    // belongs to RotationPolicy.
    return core::metadata_model<E>(
        "PolicyConfigEntry",
        {
            core::required_field("policy_id", &E::policy_id),
            core::required_field("name", &E::name),
            enum_text_field<KeyType>("key_type", &E::key_type, true, "Invalid key_type: "),
            core::required_field("rotation_interval_days", &E::rotation_interval_days, core::Range::at_least(1)),
            core::field("description", &E::description),
            core::field("warning_threshold_days", &E::warning_threshold_days, core::Range::at_least(0)),
            core::field("grace_period_days", &E::grace_period_days, core::Range::at_least(0)),
            enum_text_field<PolicyAction>("action_on_overdue", &E::action_on_overdue, false, "Invalid action: "),
            enum_text_field<PolicyAction>("action_on_expired", &E::action_on_expired, false, "Invalid action: "),
            core::field("enabled", &E::enabled),
            metadata,
        });
  }();
  return s;
}

const core::RecordSchema<PolicyConfigFile>& PolicyConfigFile::schema() {
  using F = PolicyConfigFile;
  static const auto s = core::metadata_model<F>("PolicyConfigFile", {
                                                                        core::field("policies", &F::policies),
                                                                        core::field("replace_defaults", &F::replace_defaults),
                                                                    });
  return s;
}

// Conversion can refuse an entry that passed validation. An interval of 10 days with the default
// warning threshold of 14 meets both field bounds, yet the policy throws because the threshold is
// not below the interval.
RotationPolicy PolicyConfigEntry::to_rotation_policy() const {
  return RotationPolicy({
      .policy_id = policy_id,
      .name = name,
      .key_type = enum_from_value<KeyType>(key_type),
      .rotation_interval_days = rotation_interval_days,
      .description = description,
      .warning_threshold_days = warning_threshold_days,
      .grace_period_days = grace_period_days,
      .action_on_overdue = enum_from_value<PolicyAction>(action_on_overdue),
      .action_on_expired = enum_from_value<PolicyAction>(action_on_expired),
      .enabled = enabled,
      .metadata = metadata,
  });
}

// ---- Default path ---------------------------------------------------------------------

void set_home_directory_provider(HomeDirectoryProvider provider) {
  // A path lookup already under way works on its own copy, so it finishes with the provider it
  // started with.
  std::lock_guard lock(provider_mutex());
  provider_slot() = std::move(provider);
}

std::filesystem::path DEFAULT_POLICY_CONFIG_PATH() { return default_policy_config_path(); }

// ---- Reading ------------------------------------------------------------------------------

PolicyConfigFile load_policies_from_yaml(const std::filesystem::path& path) {
  const Json data = yaml_parse(read_policy_file(path));
  // An empty YAML document parses to null and counts as a file with no policies. The JSON reader
  // has no such step, so a bare null there goes to validation and is refused.
  if (data.is_null()) return PolicyConfigFile{};
  return validate_config(data);
}

PolicyConfigFile load_policies_from_json(const std::filesystem::path& path) {
  return validate_config(json_parse(read_policy_file(path)));
}

PolicyConfigFile load_policies_from_file(const std::filesystem::path& path) {
  const std::string file_name = path.filename().string();
  const auto dot = file_name.rfind('.');
  std::string suffix;
  // A leading or trailing dot does not start a suffix: ".yaml" and "policies." both give an empty
  // one and are refused below, while "team.v2.YML" gives ".yml".
  if (dot != std::string::npos && dot != 0 && dot + 1 != file_name.size()) {
    suffix = unicode_lower(std::string_view(file_name).substr(dot));
  }
  if (suffix == ".yaml" || suffix == ".yml") return load_policies_from_yaml(path);
  if (suffix == ".json") return load_policies_from_json(path);
  throw InvalidValueError("Unsupported file format: " + suffix + ". Use .yaml, .yml, or .json");
}

// ---- Merging ------------------------------------------------------------------------------

std::pair<std::int64_t, std::int64_t> apply_config_to_enforcer(PolicyEnforcer& enforcer,
                                                               const PolicyConfigFile& config) {
  // Every entry is converted before the enforcer changes, so an entry the
  // policy record refuses leaves the enforcer exactly as it was.
  std::vector<std::shared_ptr<RotationPolicy>> converted;
  converted.reserve(config.policies.size());
  for (const auto& entry : config.policies) {
    converted.push_back(std::make_shared<RotationPolicy>(entry.to_rotation_policy()));
  }
  // Removal waits until the conversions above have succeeded; done earlier, one bad entry would
  // cost the enforcer its existing policies.
  if (config.replace_defaults) {
    for (const auto& id : enforcer._policies.keys()) enforcer.remove_policy(id);
  }
  std::int64_t added = 0;
  std::int64_t updated = 0;
  for (auto& policy : converted) {
    // Must be asked before add_policy, which registers the id and takes over the pointer. Two
    // entries with the same new id count as one added and one updated. Under replace_defaults, an
    // id that was registered before the merge counts as added, since it has just been removed.
    const bool existed = enforcer.get_policy(policy->policy_id) != nullptr;
    enforcer.add_policy(std::move(policy));
    ++(existed ? updated : added);
  }
  return {added, updated};
}

std::tuple<std::int64_t, std::int64_t, std::string> load_and_apply_policies(
    PolicyEnforcer& enforcer, const std::optional<std::filesystem::path>& path) {
  // This line and the existence test stand outside the try block, so a missing provider or a
  // failed test is thrown, while later failures become the returned message.
  const std::filesystem::path file = path ? *path : default_policy_config_path();
  if (!path_exists(file)) return {0, 0, "No configuration file found at " + path_text(file)};
  try {
    const PolicyConfigFile config = load_policies_from_file(file);
    auto [added, updated] = apply_config_to_enforcer(enforcer, config);
    // The message gives the sum, so 2 added and 1 updated read as "Loaded 3 policies".
    return {added, updated, "Loaded " + std::to_string(added + updated) + " policies from " + path_text(file)};
  } catch (const std::exception& e) {
    return {0, 0, std::string("Error loading policies: ") + e.what()};
  }
}

// ---- Writing ------------------------------------------------------------------------------

namespace {

// The text `dump` writes, refused where its loader (`parse`, then
// validation) would refuse to read it back: past the size bound, or too
// large or too deep for the parser (or the writer). A file saved is a file
// that loads.
template <class Dump, class Parse>
std::string loadable_text(const std::filesystem::path& path, Dump&& dump, Parse&& parse) {
  std::string text;
  try {
    text = dump();
  } catch (const Error& e) {
    throw InvalidValueError("The policies cannot be written as a policy file (" + std::string(e.what()) +
                            "); nothing was written to " + path_text(path));
  }
  // Measured in bytes against the same bound as the reader: a text of exactly 1048576 bytes passes
  // and one byte more is refused. Checking first also spares the parser an oversized text.
  if (text.size() > MAX_POLICY_FILE_BYTES) {
    throw InvalidValueError("The policies would make a policy file of " + std::to_string(text.size()) +
                            " bytes, larger than the " + std::to_string(MAX_POLICY_FILE_BYTES) +
                            " bytes a policy file may hold; nothing was written to " + path_text(path));
  }
  try {
    // Follows the YAML reader, which accepts null without validation. The parsed data is then
    // dropped, as the step matters just for the errors it raises.
    const Json data = parse(text);
    if (!data.is_null()) validate_config(data);
  } catch (const Error& e) {
    throw InvalidValueError("The policies would make a policy file that cannot be read back (" +
                            std::string(e.what()) + "); nothing was written to " + path_text(path));
  }
  return text;
}

}  // namespace

void save_policies_to_yaml(const PolicyEnforcer& enforcer, const std::filesystem::path& path,
                           bool replace_defaults) {
  const Json document = policy_document(enforcer, replace_defaults);
  // The text is an argument, so it is complete and checked before write_policy_file starts. A
  // refusal therefore leaves a file already at that path as it was.
  write_policy_file(path, loadable_text(path, [&] { return yaml_dump(document); },
                                        [](const std::string& text) { return yaml_parse(text); }));
}

void save_policies_to_json(const PolicyEnforcer& enforcer, const std::filesystem::path& path,
                           bool replace_defaults) {
  const Json document = policy_document(enforcer, replace_defaults);
  // The writer and parser passed here must be a pair, and the parser must be the one
  // load_policies_from_json uses, or the read-back would prove nothing about loading.
  write_policy_file(path, loadable_text(path, [&] { return json_dump_pretty(document); },
                                        [](const std::string& text) { return json_parse(text); }));
}

}  // namespace vorna::crypto
