#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "vorna/base/error.h"
#include "vorna/base/json.h"
#include "vorna/base/secure_bytes.h"
#include "vorna/security/crypto/availability.h"

// AES-256-GCM sealing: the one authenticated cipher of the system and the one
// layout of sealed bytes, nonce (12) | ciphertext (n) | tag (16), n + 28
// bytes in all. The layout carries no version, key id or associated data:
// whoever opens supplies the same associated data that was given to seal.
// The free functions key a fresh cipher context per call and keep no state,
// so any number of threads may call them at once.
namespace vorna::crypto {

inline constexpr std::size_t AES_KEY_SIZE = 32;
inline constexpr std::size_t AES_NONCE_SIZE = 12;
inline constexpr std::size_t AES_TAG_SIZE = 16;

namespace symmetric {
// True when OpenSSL's AES-256-GCM can be used; decided once.
extern AvailabilityFlag CRYPTOGRAPHY_AVAILABLE;
}  // namespace symmetric

// Base of the cipher's errors; thrown by itself only when the library is
// unavailable ("cryptography library not installed. ...").
class SymmetricCipherError : public Error {
 public:
  using Error::Error;
};

// Sealing failed, or a given nonce was refused.
class EncryptionError : public SymmetricCipherError {
 public:
  using SymmetricCipherError::SymmetricCipherError;
};

// Input too short, authentication failed, or opening failed. The message of
// a failed tag check is "Decryption failed: authentication error": readers
// of stored records rely on the word "authentication".
class DecryptionError : public SymmetricCipherError {
 public:
  using SymmetricCipherError::SymmetricCipherError;
};

// The key is not AES_KEY_SIZE bytes long.
class InvalidKeyError : public SymmetricCipherError {
 public:
  using SymmetricCipherError::SymmetricCipherError;
};

// Associated data: absent (nothing is authenticated besides the sealed
// bytes) or given. GCM binds absent and empty associated data alike.
using AssociatedData = std::optional<ByteView>;

// Throws InvalidKeyError "Key must be 32 bytes (256 bits), got N bytes" when
// `key` is not 32 bytes long. Any 32 bytes are a valid key.
void validate_key(ByteView key);

// AES_KEY_SIZE fresh random bytes (works whether or not the cipher is
// available). Throws vorna::Error when the random source fails.
SecureBytes generate_symmetric_key();

// Seals `plaintext` under `key`: nonce | ciphertext | tag. Without `nonce`
// a fresh random one is drawn (no caller in the system passes one). Throws,
// in this order: SymmetricCipherError (library unavailable), InvalidKeyError,
// EncryptionError "Nonce must be 12 bytes, got N", EncryptionError
// "Encryption failed: <cause>" with the cause nested.
std::string encrypt_aes_gcm(ByteView plaintext, ByteView key, AssociatedData associated_data = std::nullopt,
                            std::optional<ByteView> nonce = std::nullopt);

// Opens sealed bytes. Throws SymmetricCipherError (library unavailable),
// InvalidKeyError, DecryptionError "Ciphertext too short: minimum 28 bytes,
// got N", DecryptionError "Decryption failed: authentication error" (wrong
// key or associated data, any altered byte), DecryptionError "Decryption
// failed: <cause>" with the cause nested. Releases no plaintext on failure.
SecureBytes decrypt_aes_gcm(ByteView ciphertext, ByteView key, AssociatedData associated_data = std::nullopt);

// Seals a plaintext handed over in pieces into the same layout and bytes
// as encrypt_aes_gcm of the whole with the same nonce: the nonce goes to
// `out` at construction, each piece's ciphertext as it is given, the tag at
// `finish`. `out` must outlive the sealer. Owned by one caller; not
// thread-safe. The constructor throws as encrypt_aes_gcm does before it
// seals; `update` and `finish` throw EncryptionError "Encryption failed:
// <cause>", and a sealer that was not finished leaves `out` without a tag.
class GcmSealer {
 public:
  GcmSealer(ByteView key, AssociatedData associated_data, std::string& out,
            std::optional<ByteView> nonce = std::nullopt);
  ~GcmSealer();
  GcmSealer(const GcmSealer&) = delete;
  GcmSealer& operator=(const GcmSealer&) = delete;

  void update(ByteView piece);
  // Appends the tag. Throws StateError when called twice.
  void finish();

 private:
  struct Context;
  std::unique_ptr<Context> _context;
  std::string& _out;
  bool _finished = false;
};

// The tag AES-256-GCM gives a ciphertext of `ciphertext_size` bytes sealed
// under `key` with `associated_data`, from the tag `tag` that the same
// ciphertext got sealed with `sealed_with` instead, under any nonce. The
// ciphertext does not depend on the associated data, only the tag does: so
// a sealer may start before its associated data is final, and its tag is
// made again here once it is, without the ciphertext being read again.
// Throws InvalidKeyError, and EncryptionError for a tag that is not
// AES_TAG_SIZE bytes long or a cipher that cannot be keyed.
std::string retag_aes_gcm(ByteView key, ByteView tag, ByteView sealed_with, ByteView associated_data,
                          std::uint64_t ciphertext_size);

// Opens sealed bytes under one key, many in a row: the key schedule is set
// up once, and each opening sets only the nonce in the same context.
// Openings give what decrypt_aes_gcm gives with the key and throw what it
// throws. Owned by one thread; not thread-safe. The context holds the key
// schedule until the opener is destroyed.
class GcmOpener {
 public:
  // Throws as decrypt_aes_gcm does before it opens anything.
  explicit GcmOpener(ByteView key);
  ~GcmOpener();
  GcmOpener(const GcmOpener&) = delete;
  GcmOpener& operator=(const GcmOpener&) = delete;

  SecureBytes open(ByteView ciphertext, AssociatedData associated_data = std::nullopt);

 private:
  struct Context;
  std::unique_ptr<Context> _context;
};

// Opens one sealed message (nonce | ciphertext | tag) a piece at a time, so
// that what reads the plaintext can start before the whole is open. The
// pieces are NOT authenticated until `finish` returns: a caller acts on none
// of them before that. The constructor throws as decrypt_aes_gcm does before
// it opens anything; `finish` throws what decrypt_aes_gcm throws for bytes
// that do not open. `sealed` must outlive the opener. Owned by one thread.
class GcmStreamOpener {
 public:
  GcmStreamOpener(ByteView sealed, ByteView key, AssociatedData associated_data = std::nullopt);
  // Opens a message whose ciphertext is handed over piece by piece (read
  // from a file as it is opened, say) rather than held: `nonce` and `tag`
  // as the layout holds them, `ciphertext_size` bytes between them. Only
  // the ciphertext-taking open_next may be used. Throws as the other
  // constructor, DecryptionError for a nonce or tag of the wrong length.
  GcmStreamOpener(ByteView nonce, ByteView tag, std::size_t ciphertext_size, ByteView key,
                  AssociatedData associated_data = std::nullopt);
  ~GcmStreamOpener();
  GcmStreamOpener(const GcmStreamOpener&) = delete;
  GcmStreamOpener& operator=(const GcmStreamOpener&) = delete;

  // The plaintext's length, and how much of it is still to be opened.
  std::size_t size() const { return _size; }
  std::size_t left() const { return _size - _done; }
  // Opens the next `length` bytes (at most left()) into `out`.
  void open_next(std::size_t length, char* out);
  // Opens the next `ciphertext.size()` bytes (at most left()), handed over
  // by the caller, into `out`.
  void open_next(ByteView ciphertext, char* out);
  // Checks the tag once everything is opened.
  void finish();

 private:
  struct Context;
  std::unique_ptr<Context> _context;
  ByteView _sealed;
  std::string _tag;  // when the ciphertext is handed over
  std::size_t _size = 0;
  std::size_t _done = 0;
};

// Two layers: the plaintext sealed under `key1` without associated data,
// that whole layer sealed under `key2` with `associated_data`; n + 56
// bytes. `key1` is checked first. Errors of either seal pass through.
std::string double_encrypt(ByteView plaintext, ByteView key1, ByteView key2,
                           AssociatedData associated_data = std::nullopt);

// Opens the outer layer under `key2` (with `associated_data`), then the
// inner one under `key1`. `key2` is checked first. Errors pass through.
SecureBytes double_decrypt(ByteView ciphertext, ByteView key1, ByteView key2,
                           AssociatedData associated_data = std::nullopt);

// The sealed layout split in two: the nonce, and the ciphertext with its tag.
// A plain value; constructing it checks nothing.
struct EncryptedData {
  std::string nonce;
  std::string ciphertext;

  // nonce followed by ciphertext, unchecked.
  std::string to_bytes() const { return nonce + ciphertext; }
  // Splits sealed bytes after the nonce. Throws DecryptionError "Encrypted
  // data too short" under 28 bytes.
  static EncryptedData from_bytes(ByteView data);

  friend bool operator==(const EncryptedData&, const EncryptedData&) = default;
};

// A cipher keyed once with one AES-256 key. The key schedule is set up at
// construction in a template context that each call copies, so repeated
// sealing does not redo it and concurrent calls on one object do not race;
// `secure_wipe` must not overlap other calls. Owned by its creator; holds
// its key in a wiping buffer. After `secure_wipe` the object holds the zero
// key: nothing sealed before opens with it.
class AESCipher {
 public:
  // Throws SymmetricCipherError (library unavailable), then InvalidKeyError.
  explicit AESCipher(ByteView key);
  ~AESCipher();
  AESCipher(const AESCipher&) = delete;
  AESCipher& operator=(const AESCipher&) = delete;

  // As encrypt_aes_gcm with this object's key. The nonce is handled first:
  // a failing random source reaches the caller unchanged.
  std::string encrypt(ByteView plaintext, AssociatedData associated_data = std::nullopt,
                      std::optional<ByteView> nonce = std::nullopt) const;
  // As decrypt_aes_gcm with this object's key.
  SecureBytes decrypt(ByteView ciphertext, AssociatedData associated_data = std::nullopt) const;

  // Seals with `metadata` written as JSON (keys sorted, ", " and ": ",
  // non-ASCII as \u escapes) as the associated data. Returns the sealed
  // bytes and those metadata bytes, which the caller keeps to open. A map
  // the JSON writer refuses throws its JsonError before anything is sealed.
  std::pair<std::string, std::string> encrypt_with_metadata(ByteView plaintext, const Json& metadata) const;
  // Opens with the stored metadata bytes as associated data.
  SecureBytes decrypt_with_metadata(ByteView ciphertext, ByteView metadata_bytes) const;

  // Replaces the key and its context by the zero key; never throws (a
  // failure is logged at debug level and leaves the key as it was).
  void secure_wipe() noexcept;

 private:
  struct Context;
  SecureBytes _key;
  std::unique_ptr<Context> _aesgcm;
};

}  // namespace vorna::crypto
