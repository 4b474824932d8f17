#include <exception>

#include "vorna/base/json.h"
#include "vorna/security/crypto/credential_store.h"
#include "vorna/security/crypto/key_store_twins.h"

// Reading keypair versions back: which version, its metadata and its four
// key parts, the fall-back to the unversioned layout for version 1, and the
// public-key accessors. A load either gives a record, gives nothing (the
// keypair, or a value it needs, is not there) or fails with KeyStorageError;
// which of the last two a finding leads to is the one table below.
namespace vorna::crypto {

namespace {

// What a load met that keeps it from giving a record.
enum class LoadFinding {
  REGISTRY_NULL,               // the registry document is JSON null
  ACTIVE_VERSION_NULL,         // its "active_version" is null
  REGISTRY_NOT_OBJECT,         // an array, text, number, true or false
  UNREADABLE_JSON,             // metadata or registry text that is not JSON (empty text included)
  STORE_READ_FAILED,           // the credential store refused a read
  CHUNKED_READ_FAILED,         // a post-quantum value's read failed, or its count is not a number
  CLASSICAL_PART_MISSING,      // a classical key part entry is not there
  PQ_PART_ABSENT,              // a post-quantum value absent, empty, or missing a chunk
  BAD_HEX,                     // a key part that is not hexadecimal text
  METADATA_NOT_OBJECT,
  CREATED_AT_MISSING,
  CREATED_AT_NOT_TEXT,         // null or another kind
  STATUS_NULL,
  TIME_NOT_TEXT,               // a non-empty activation, rotation or expiry time of another kind
  WRITTEN_OUT_NULL,            // a status, reason or time that cannot be read and spells "None"
  UNREADABLE_VALUE,            // a status, reason or time that cannot be read otherwise
  MEMBER_OF_UNEXPECTED_KIND,   // "version" not an integer, a predecessor or successor not text
  WRONG_KEY_LENGTH,            // the record refuses a key's length
};

enum class LoadOutcome { NOTHING, FAILURE };

// The decision table: a finding from a missing value gives nothing, every
// other finding is a failure the caller sees.
constexpr std::pair<LoadFinding, LoadOutcome> kLoadDecisions[] = {
    {LoadFinding::REGISTRY_NULL, LoadOutcome::NOTHING},
    {LoadFinding::ACTIVE_VERSION_NULL, LoadOutcome::NOTHING},
    {LoadFinding::REGISTRY_NOT_OBJECT, LoadOutcome::FAILURE},
    {LoadFinding::UNREADABLE_JSON, LoadOutcome::FAILURE},
    {LoadFinding::STORE_READ_FAILED, LoadOutcome::FAILURE},
    {LoadFinding::CHUNKED_READ_FAILED, LoadOutcome::FAILURE},
    {LoadFinding::CLASSICAL_PART_MISSING, LoadOutcome::NOTHING},
    {LoadFinding::PQ_PART_ABSENT, LoadOutcome::NOTHING},
    {LoadFinding::BAD_HEX, LoadOutcome::FAILURE},
    {LoadFinding::METADATA_NOT_OBJECT, LoadOutcome::NOTHING},
    {LoadFinding::CREATED_AT_MISSING, LoadOutcome::FAILURE},
    {LoadFinding::CREATED_AT_NOT_TEXT, LoadOutcome::NOTHING},
    {LoadFinding::STATUS_NULL, LoadOutcome::NOTHING},
    {LoadFinding::TIME_NOT_TEXT, LoadOutcome::NOTHING},
    {LoadFinding::WRITTEN_OUT_NULL, LoadOutcome::NOTHING},
    {LoadFinding::UNREADABLE_VALUE, LoadOutcome::FAILURE},
    {LoadFinding::MEMBER_OF_UNEXPECTED_KIND, LoadOutcome::FAILURE},
    {LoadFinding::WRONG_KEY_LENGTH, LoadOutcome::FAILURE},
};

constexpr LoadOutcome decide(LoadFinding finding) {
  for (const auto& [f, outcome] : kLoadDecisions) {
    if (f == finding) return outcome;
  }
  return LoadOutcome::FAILURE;
}

class LoadProblem : public Error {
 public:
  LoadProblem(LoadFinding finding, const std::string& message) : Error(message), _finding(finding) {}
  LoadFinding finding() const noexcept { return _finding; }

 private:
  LoadFinding _finding;
};

Json parse_stored(const std::string& text) {
  try {
    return json_parse(text);
  } catch (const std::exception& e) {
    std::throw_with_nested(LoadProblem(LoadFinding::UNREADABLE_JSON, e.what()));
  }
}

// The text a refused value shows: itself for text, its repr otherwise.
std::string shown(const Json& value) { return value.is_string() ? value.get<std::string>() : python_repr(value); }

[[noreturn]] void unreadable(const Json& value, const std::string& message) {
  bool spells_none = shown(value).find("None") != std::string::npos;
  throw LoadProblem(spells_none ? LoadFinding::WRITTEN_OUT_NULL : LoadFinding::UNREADABLE_VALUE, message);
}

template <class E>
E stored_enum(const Json& value) {
  if (value.is_string()) {
    if (std::optional<E> e = parse<E>(value.get<std::string>())) return *e;
  }
  unreadable(value, python_repr(value) + " is not a valid " + std::string(EnumTraits<E>::type_name));
}

Timestamp stored_timestamp(const Json& value) {
  if (std::optional<Timestamp> t = parse_iso(value.get<std::string>())) return *t;
  unreadable(value, "Invalid isoformat string: " + python_repr(value));
}

// "activated_at", "rotated_at", "expires_at": nothing when empty.
std::optional<Timestamp> optional_time(const Json& meta, const char* member) {
  auto it = meta.find(member);
  if (it == meta.end() || !json_truthy(*it)) return std::nullopt;
  if (!it->is_string()) throw LoadProblem(LoadFinding::TIME_NOT_TEXT, std::string(member) + " is not text");
  return stored_timestamp(*it);
}

std::optional<std::string> optional_link(const Json& meta, const char* member) {
  auto it = meta.find(member);
  if (it == meta.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) {
    throw LoadProblem(LoadFinding::MEMBER_OF_UNEXPECTED_KIND, std::string(member) + " is not text: " + python_repr(*it));
  }
  return it->get<std::string>();
}

// The metadata members a record takes, in the order they are read.
KeypairLifecycle lifecycle_from(const Json& meta) {
  if (!meta.is_object()) throw LoadProblem(LoadFinding::METADATA_NOT_OBJECT, "keypair metadata is not a JSON object");
  KeypairLifecycle l;
  auto created = meta.find("created_at");
  if (created == meta.end()) throw LoadProblem(LoadFinding::CREATED_AT_MISSING, "'created_at'");
  if (!created->is_string()) {
    throw LoadProblem(LoadFinding::CREATED_AT_NOT_TEXT, "created_at is not text: " + python_repr(*created));
  }
  l.created_at = stored_timestamp(*created);
  if (auto v = meta.find("version"); v != meta.end()) {
    if (!v->is_number_integer()) {
      throw LoadProblem(LoadFinding::MEMBER_OF_UNEXPECTED_KIND, "version is not an integer: " + python_repr(*v));
    }
    l.version = v->get<std::int64_t>();
  }
  if (auto s = meta.find("status"); s != meta.end()) {
    if (s->is_null()) throw LoadProblem(LoadFinding::STATUS_NULL, "None is not a valid KeyStatus");
    l.status = stored_enum<KeyStatus>(*s);
  }
  l.activated_at = optional_time(meta, "activated_at");
  l.rotated_at = optional_time(meta, "rotated_at");
  l.expires_at = optional_time(meta, "expires_at");
  l.predecessor_id = optional_link(meta, "predecessor_id");
  l.successor_id = optional_link(meta, "successor_id");
  if (auto r = meta.find("rotation_reason"); r != meta.end() && json_truthy(*r)) {
    l.rotation_reason = stored_enum<RotationReason>(*r);
  }
  return l;
}

// The text of a version as entry names carry it.
std::string version_text(const Json& v) {
  if (v.is_number_integer()) return std::to_string(v.get<std::int64_t>());
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number_float()) return python_float_repr(v.get<double>());
  return python_repr(v);
}

bool is_version_one(const Json& v) {
  if (v.is_number_integer()) return v.get<std::int64_t>() == 1;
  if (v.is_number_float()) return v.get<double>() == 1.0;
  return v.is_boolean() && v.get<bool>();
}

// Decoded key parts of one version, in part order; absent when not there.
struct StoredParts {
  std::optional<std::string> classical_public;
  std::optional<SecretBytes> classical_secret;
  std::optional<std::string> pq_public;
  std::optional<SecretBytes> pq_secret;
};

template <class Twin>
typename Twin::Record build_record(std::string_view key_id, StoredParts parts, const KeypairLifecycle& lifecycle) {
  // An absent part is refused where the record would meet it: a wrong
  // length before it is reported first.
  const std::size_t lengths[4] = {parts.classical_public->size(), parts.classical_secret->size(),
                                  parts.pq_public ? parts.pq_public->size() : 0,
                                  parts.pq_secret ? parts.pq_secret->size() : 0};
  const bool present[4] = {true, true, parts.pq_public.has_value(), parts.pq_secret.has_value()};
  for (std::size_t i = 0; i < 4; ++i) {
    if (!present[i]) throw LoadProblem(LoadFinding::PQ_PART_ABSENT, std::string(Twin::parts[i]) + " is absent");
    if (lengths[i] != Twin::sizes[i]) break;
  }
  try {
    return Twin::make(std::string(key_id), std::move(*parts.classical_public), std::move(*parts.classical_secret),
                      std::move(*parts.pq_public), std::move(*parts.pq_secret), lifecycle);
  } catch (const InvalidValueError& e) {
    throw LoadProblem(LoadFinding::WRONG_KEY_LENGTH, e.what());
  }
}

[[noreturn]] void bad_hex() {
  throw LoadProblem(LoadFinding::BAD_HEX, "non-hexadecimal number found in fromhex() arg");
}

}  // namespace

template <class Twin>
std::optional<typename Twin::Record> KeyManager::load_keypair(std::string_view key_id,
                                                              std::optional<std::int64_t> version) {
  require_keyring();
  auto read = [this](const std::string& entry) {
    try {
      return _store->get_password(KEYRING_SERVICE, entry);
    } catch (const std::exception& e) {
      std::throw_with_nested(LoadProblem(LoadFinding::STORE_READ_FAILED, e.what()));
    }
  };
  auto read_chunked = [this](const std::string& entry) {
    try {
      return _keyring_get_chunked(KEYRING_SERVICE, entry);
    } catch (const std::exception& e) {
      std::throw_with_nested(LoadProblem(LoadFinding::CHUNKED_READ_FAILED, e.what()));
    }
  };
  try {
    Json resolved = 1;
    if (version) {
      resolved = *version;
    } else if (std::optional<std::string> text = read(registry_entry(Twin::word, key_id)); text && !text->empty()) {
      Json registry = parse_stored(*text);
      if (registry.is_null()) throw LoadProblem(LoadFinding::REGISTRY_NULL, "the key registry is null");
      if (!registry.is_object()) {
        throw LoadProblem(LoadFinding::REGISTRY_NOT_OBJECT, "the key registry is not a JSON object");
      }
      if (auto active = registry.find("active_version"); active != registry.end()) {
        if (active->is_null()) throw LoadProblem(LoadFinding::ACTIVE_VERSION_NULL, "no active version");
        resolved = *active;
      }
    }
    const std::string prefix =
        std::string(Twin::word) + ":" + std::string(key_id) + ":v" + version_text(resolved) + ":";
    std::optional<std::string> meta_text = read(prefix + "metadata");
    if (!meta_text) {
      if (is_version_one(resolved)) return load_keypair_legacy<Twin>(key_id);
      return std::nullopt;
    }
    Json meta = parse_stored(*meta_text);

    StoredParts parts;
    std::optional<std::string> cpub = read(prefix + std::string(Twin::parts[0]));
    if (!cpub) throw LoadProblem(LoadFinding::CLASSICAL_PART_MISSING, std::string(Twin::parts[0]) + " is missing");
    if (!(parts.classical_public = from_hex(*cpub))) bad_hex();
    std::optional<std::string> csec = read(prefix + std::string(Twin::parts[1]));
    if (!csec) throw LoadProblem(LoadFinding::CLASSICAL_PART_MISSING, std::string(Twin::parts[1]) + " is missing");
    SecureBytes csec_text = SecureBytes::take(*csec);
    if (!(parts.classical_secret = secret_from_hex(csec_text.view().str()))) bad_hex();
    if (std::optional<std::string> pqpub = read_chunked(prefix + std::string(Twin::parts[2]));
        pqpub && !pqpub->empty()) {
      if (!(parts.pq_public = from_hex(*pqpub))) bad_hex();
    }
    if (std::optional<std::string> pqsec = read_chunked(prefix + std::string(Twin::parts[3]));
        pqsec && !pqsec->empty()) {
      SecureBytes pqsec_text = SecureBytes::take(*pqsec);
      if (!(parts.pq_secret = secret_from_hex(pqsec_text.view().str()))) bad_hex();
    }

    KeypairLifecycle lifecycle = lifecycle_from(meta);
    return build_record<Twin>(key_id, std::move(parts), lifecycle);
  } catch (const LoadProblem& problem) {
    if (decide(problem.finding()) == LoadOutcome::NOTHING) return std::nullopt;
    std::throw_with_nested(KeyStorageError(std::string(Twin::load_prefix) + problem.what()));
  } catch (const std::exception& e) {
    std::throw_with_nested(KeyStorageError(std::string(Twin::load_prefix) + e.what()));
  }
}

template <class Twin>
std::optional<typename Twin::Record> KeyManager::load_keypair_legacy(std::string_view key_id) {
  // This layout is only ever read: whatever is wrong with it gives nothing.
  try {
    std::optional<std::string> meta_text = _store->get_password(KEYRING_SERVICE, legacy_entry(Twin::word, key_id, "metadata"));
    if (!meta_text) return std::nullopt;
    Json meta = json_parse(*meta_text);
    std::optional<std::string> texts[4];
    for (std::size_t i = 0; i < 4; ++i) {
      texts[i] = _store->get_password(KEYRING_SERVICE, legacy_entry(Twin::word, key_id, Twin::parts[i]));
      if (!texts[i]) return std::nullopt;
    }
    SecureBytes csec_text = SecureBytes::take(*texts[1]), pqsec_text = SecureBytes::take(*texts[3]);
    std::optional<std::string> cpub = from_hex(*texts[0]), pqpub = from_hex(*texts[2]);
    std::optional<SecretBytes> csec = secret_from_hex(csec_text.view().str());
    std::optional<SecretBytes> pqsec = secret_from_hex(pqsec_text.view().str());
    if (!cpub || !csec || !pqpub || !pqsec) return std::nullopt;
    if (!meta.is_object() || !meta.contains("created_at") || !meta["created_at"].is_string()) return std::nullopt;
    std::optional<Timestamp> created = parse_iso(meta["created_at"].get<std::string>());
    if (!created) return std::nullopt;
    KeypairLifecycle lifecycle;
    lifecycle.created_at = created;
    return Twin::make(std::string(key_id), std::move(*cpub), std::move(*csec), std::move(*pqpub), std::move(*pqsec),
                      lifecycle);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

template std::optional<SigningKeypair> KeyManager::load_keypair<SigningTwin>(std::string_view,
                                                                             std::optional<std::int64_t>);
template std::optional<KEMKeypair> KeyManager::load_keypair<KemTwin>(std::string_view, std::optional<std::int64_t>);

std::optional<SigningKeypair> KeyManager::load_signing_keypair(std::string_view key_id,
                                                               std::optional<std::int64_t> version) {
  return load_keypair<SigningTwin>(key_id, version);
}

std::optional<KEMKeypair> KeyManager::load_kem_keypair(std::string_view key_id, std::optional<std::int64_t> version) {
  return load_keypair<KemTwin>(key_id, version);
}

std::optional<SigningKeypair> KeyManager::_load_signing_keypair_legacy(std::string_view key_id) {
  return load_keypair_legacy<SigningTwin>(key_id);
}

std::optional<KEMKeypair> KeyManager::_load_kem_keypair_legacy(std::string_view key_id) {
  return load_keypair_legacy<KemTwin>(key_id);
}

std::optional<std::pair<std::string, std::string>> KeyManager::get_signing_public_keys(std::string_view key_id) {
  std::optional<SigningKeypair> keypair = load_signing_keypair(key_id);
  if (!keypair) return std::nullopt;
  return std::pair{keypair->ed25519_public, keypair->mldsa_public};
}

std::optional<std::pair<std::string, std::string>> KeyManager::get_kem_public_keys(std::string_view key_id) {
  std::optional<KEMKeypair> keypair = load_kem_keypair(key_id);
  if (!keypair) return std::nullopt;
  return std::pair{keypair->x25519_public, keypair->kyber_public};
}

}  // namespace vorna::crypto
