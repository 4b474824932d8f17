/*
 * Seals one stored keypair under a password and opens such a blob again. Export loads the active
 * version, writes it as JSON text, derives a key from the password and a new salt, and encrypts;
 * import takes the salt from the blob, derives the same key, decrypts, parses and, if asked,
 * stores through store_keypair. Both directions rely on the same layout constants and the part
 * names and order in the Twin types, so a change to one side needs the matching change on the
 * other.
 */
#include <cstring>
#include <exception>

#include "vorna/base/json.h"
#include "vorna/security/crypto/credential_store.h"
#include "vorna/security/crypto/key_store_twins.h"
#include "vorna/security/crypto/symmetric.h"

// The password-sealed export blob of one keypair: 0x01, a 16-byte salt,
// then the AES-256-GCM seal (12-byte nonce, ciphertext, 16-byte tag) of the
// backup object's JSON text under the Argon2id key of the password and the
// salt. The backup object carries the key id, the four keys as hex and the
// creation time; an imported keypair is always a fresh version 1.
namespace vorna::crypto {

namespace {

// Import refuses any other first byte, so a changed layout needs a new number.
constexpr unsigned char kBlobFormat = 1;
// Import cuts the blob at this length while export appends whatever generate_salt returns, so the
// two lengths must agree.
constexpr std::size_t kSaltSize = 16;

// Zeroes every text of a parsed backup object when the scope ends: the
// secret keys' hex copies are among them.
class TextWipe {
 public:
  // Keeps a reference, so the value must outlive the guard.
  explicit TextWipe(Json& value) noexcept : _value(value) {}
  ~TextWipe() { wipe(_value); }
  // A copy would wipe the shared tree when it ended, while the original was still in use.
  TextWipe(const TextWipe&) = delete;
  TextWipe& operator=(const TextWipe&) = delete;

 private:
  // Walks down through arrays and objects and overwrites each string in place through a reference,
  // since wiping a copy would leave the tree as it was. Object member names are not touched.
  static void wipe(Json& v) noexcept {
    if (v.is_string()) {
      auto& text = v.get_ref<std::string&>();
      secure_zero(text.data(), text.size());
    } else if (v.is_structured()) {
      for (Json& child : v) wipe(child);
    }
  }
  Json& _value;
};

// The backup object's JSON text, written as json_dump writes it, straight
// into a wiping buffer: the secret keys' hex never sits in a plain string.
template <class Twin>
SecureBytes backup_text(const typename Twin::Record& r) {
  // These three go through json_dump for quoting and escaping, so a quote in a key id still gives
  // valid JSON. The part names below are written raw and must need no escaping.
  const std::string type = json_dump(Json(Twin::word));
  const std::string key_id = json_dump(Json(r.key_id));
  const std::string created = json_dump(Json(format_iso(r.created_at)));
  // The order follows Twin::parts: public parts at even places, secret ones at odd places, which
  // keypair_from_backup relies on.
  const ByteView keys[4] = {ByteView(Twin::classical_public(r)), ByteView(Twin::classical_secret(r)),
                            ByteView(Twin::pq_public(r)), ByteView(Twin::pq_secret(r))};
  // The size must match the writes below exactly, because put checks no bounds; the final 1 is the
  // closing brace.
  std::size_t size = std::strlen("{\"type\": ") + type.size() + std::strlen(", \"key_id\": ") + key_id.size() +
                     std::strlen(", \"created_at\": ") + created.size() + 1;
  // The fixed punctuation takes 8 characters and each key byte two hex digits: a 32-byte key under
  // a 10-letter name needs 8 + 10 + 64 = 82.
  for (std::size_t i = 0; i < 4; ++i) size += std::strlen(", \"\": \"\"") + Twin::parts[i].size() + 2 * keys[i].size();
  SecureBytes out(size);
  unsigned char* p = out.data();
  auto put = [&p](std::string_view text) {
    std::memcpy(p, text.data(), text.size());
    p += text.size();
  };
  put("{\"type\": ");
  put(type);
  put(", \"key_id\": ");
  put(key_id);
  static constexpr char kDigits[] = "0123456789abcdef";
  for (std::size_t i = 0; i < 4; ++i) {
    put(", \"");
    put(Twin::parts[i]);
    put("\": \"");
    for (std::size_t k = 0; k < keys[i].size(); ++k) {
      // Unsigned, so that a byte of 0x80 or more cannot become a negative table index. 0xa3 gives
      // index 10, then 3, written as "a3".
      auto byte = static_cast<unsigned char>(keys[i].data()[k]);
      *p++ = static_cast<unsigned char>(kDigits[byte >> 4]);
      *p++ = static_cast<unsigned char>(kDigits[byte & 0x0f]);
    }
    put("\"");
  }
  put(", \"created_at\": ");
  put(created);
  put("}");
  return out;
}

std::string text_of(const Json& value) { return value.is_string() ? value.get<std::string>() : python_repr(value); }

// Only the creation time goes into the lifecycle; version, status and links keep their defaults
// whatever else the backup holds.
template <class Twin>
typename Twin::Record keypair_from_backup(const Json& data, std::string key_id) {
  std::optional<std::string> publics[2];
  std::optional<SecretBytes> secrets[2];
  for (std::size_t i = 0; i < 4; ++i) {
    auto it = data.find(Twin::parts[i]);
    if (it == data.end()) throw MissingKeyError("'" + std::string(Twin::parts[i]) + "'");
    if (!it->is_string()) throw WrongTypeError(std::string(Twin::parts[i]) + " is not text");
    // A reference into the parsed tree, so no further copy of a secret's hex is made outside what
    // TextWipe clears.
    const std::string& hex = it->template get_ref<const std::string&>();
    // Even places fill publics and odd ones secrets, each at i / 2: part 3 lands in secrets[1].
    bool ok = i % 2 == 0 ? (publics[i / 2] = from_hex(hex)).has_value() : (secrets[i / 2] = secret_from_hex(hex)).has_value();
    if (!ok) throw InvalidValueError("non-hexadecimal number found in fromhex() arg");
  }
  auto created = data.find("created_at");
  if (created == data.end()) throw MissingKeyError("'created_at'");
  if (!created->is_string()) throw WrongTypeError("created_at is not text");
  std::optional<Timestamp> at = parse_iso(created->get<std::string>());
  if (!at) throw InvalidValueError("Invalid isoformat string: " + python_repr(*created));
  KeypairLifecycle lifecycle;
  lifecycle.created_at = at;
  return Twin::make(std::move(key_id), std::move(*publics[0]), std::move(*secrets[0]), std::move(*publics[1]),
                    std::move(*secrets[1]), lifecycle);
}

}  // namespace

std::variant<SigningKeypair, KEMKeypair> read_keypair_backup(ByteView plaintext) {
  Json data;
  try {
    data = json_parse(plaintext.str());
  } catch (const std::exception&) {
    std::throw_with_nested(KeyStorageError("Corrupted keypair backup"));
  }
  // Declared after data and so destroyed before it, while the tree still exists. It covers the
  // return and every throw below; the returned record holds its own copy of the key id.
  TextWipe wipe(data);
  if (!data.is_object()) throw WrongTypeError("keypair backup is not a JSON object");
  auto type = data.find("type");
  // Serves only the error message; a missing type is shown as "None".
  const std::string type_text = type == data.end() ? "None" : text_of(*type);
  const bool signing = type != data.end() && *type == SigningTwin::word;
  const bool kem = type != data.end() && *type == KemTwin::word;
  if (!signing && !kem) throw KeyStorageError("Unknown keypair type in backup: " + type_text);
  // Without a usable key id the keypair could be neither stored under its
  // own name nor handed back as one.
  auto key_id = data.find("key_id");
  if (key_id == data.end() || !key_id->is_string() || key_id->get_ref<const std::string&>().empty()) {
    throw KeyStorageError("Corrupted keypair backup");
  }
  if (signing) return keypair_from_backup<SigningTwin>(data, key_id->get<std::string>());
  return keypair_from_backup<KemTwin>(data, key_id->get<std::string>());
}

template <class Twin>
std::string KeyManager::export_keypair(std::string_view key_id, ByteView password) {
  // No version is given, so the registry's active version is exported.
  std::optional<typename Twin::Record> keypair = load_keypair<Twin>(key_id, std::nullopt);
  if (!keypair) throw KeyStorageError(std::string(Twin::label) + " '" + std::string(key_id) + "' not found");
  SecureBytes plaintext = backup_text<Twin>(*keypair);
  // The backup text now holds everything needed, so the record's secrets are cleared before the
  // key derivation and encryption run.
  keypair->wipe_secrets();
  std::string salt = generate_salt();
  SecureBytes key = derive_key_argon2(password, salt);
  std::string sealed = encrypt_aes_gcm(plaintext, key);
  std::string blob;
  blob.reserve(1 + salt.size() + sealed.size());
  blob.push_back(static_cast<char>(kBlobFormat));
  blob += salt;
  blob += sealed;
  return blob;
}

std::string KeyManager::export_keypair_encrypted(std::string_view key_id, ByteView password,
                                                 std::string_view keypair_type) {
  if (keypair_type == SigningTwin::word) return export_keypair<SigningTwin>(key_id, password);
  if (keypair_type == KemTwin::word) return export_keypair<KemTwin>(key_id, password);
  throw KeyStorageError("Unknown keypair type: " + std::string(keypair_type));
}

std::string KeyManager::import_keypair_encrypted(ByteView encrypted_data, ByteView password, bool store_in_keyring) {
  // At least 17 bytes, which keeps the format byte and both subviews in range. Exactly 17 passes
  // with an empty seal, left to decrypt_aes_gcm to judge.
  if (encrypted_data.size() < 1 + kSaltSize) throw KeyStorageError("Encrypted data too short");
  const auto format = static_cast<unsigned char>(encrypted_data.data()[0]);
  if (format != kBlobFormat) throw KeyStorageError("Unsupported backup version: " + std::to_string(format));
  ByteView salt = encrypted_data.subview(1, kSaltSize);
  ByteView sealed = encrypted_data.subview(1 + kSaltSize);
  SecureBytes key = derive_key_argon2(password, salt);
  // Declared outside the try block so that parsing happens after it, and a malformed backup is not
  // reported as a wrong password.
  SecureBytes plaintext;
  try {
    plaintext = decrypt_aes_gcm(sealed, key);
  } catch (const DecryptionError&) {
    // A failed GCM tag check cannot tell a wrong password from altered data, hence the question in
    // the message.
    std::throw_with_nested(KeyStorageError("Failed to decrypt keypair backup. Wrong password?"));
  }
  std::variant<SigningKeypair, KEMKeypair> keypair = read_keypair_backup(plaintext);
  return std::visit(
      [&](auto& record) {
        using Record = std::decay_t<decltype(record)>;
        // Without storing, the blob is still decrypted and fully parsed, so the returned id comes
        // from a readable backup.
        if (store_in_keyring) {
          // The branch must be settled at compile time: the lambda is built for both record types,
          // and each store_keypair accepts only its own.
          if constexpr (std::is_same_v<Record, SigningKeypair>) {
            store_keypair<SigningTwin>(record);
          } else {
            store_keypair<KemTwin>(record);
          }
        }
        std::string id = record.key_id;
        // The caller receives only the id, so the secrets are cleared here, after any store has
        // read them.
        record.wipe_secrets();
        return id;
      },
      keypair);
}

}  // namespace vorna::crypto
