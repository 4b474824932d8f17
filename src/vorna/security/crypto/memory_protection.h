#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "vorna/base/error.h"
#include "vorna/base/secure_bytes.h"
#include "vorna/core/sealing.h"
#include "vorna/security/crypto/availability.h"

// Key-material protection: page locking (best effort: a refusal is a false
// answer and a debug line, never an error), wiping, passphrase buffers, and
// the holders of keys (ProtectedKeyMaterial) and opened plaintext (core's
// SecureContent, offered here again). Logs through
// "vorna.security.crypto.memory_protection"; every line carries "[F18]".
namespace vorna::crypto {

using core::SecureContent;

// True when the operating system's page lock (mlock/munlock) can be used:
// on "linux" and "darwin"; false, silently, on any other platform.
extern AvailabilityFlag MEMORY_LOCK_AVAILABLE;

// Locks the pages of `buf` in memory. True when locked, or when `buf` is
// empty and locking is available; false (with a debug line when the system
// refused) otherwise. Never throws.
bool lock_memory(std::span<const std::byte> buf) noexcept;
// Releases the lock taken by lock_memory; answers as lock_memory does.
bool unlock_memory(std::span<const std::byte> buf) noexcept;

// Overwrites `buf` with random bytes, then zeros, and empties it. The zero
// pass and the emptying run even when the random source fails.
void secure_wipe_bytes(SecureBytes& buf) noexcept;

// A passphrase as its caller holds it: UTF-8 text or raw bytes.
class PasswordInput {
 public:
  static PasswordInput text(std::string_view utf8) { return PasswordInput(utf8, true); }
  static PasswordInput bytes(ByteView raw) { return PasswordInput(raw.str(), false); }
  bool is_text() const noexcept { return _is_text; }
  ByteView view() const noexcept { return ByteView(_bytes); }

 private:
  PasswordInput(std::string_view bytes, bool is_text) : _bytes(bytes), _is_text(is_text) {}
  std::string_view _bytes;
  bool _is_text;
};

// A fresh wiping buffer with the passphrase's bytes (text as UTF-8). Throws
// InvalidValueError "Password cannot be empty". The caller wipes the result.
SecureBytes password_to_bytearray(const PasswordInput& password);

// One secret key in a holder of its own: a page-aligned allocation of whole
// pages (so unlocking one holder never unlocks another key on a shared
// page), locked in memory where the system allows, wiped (random, zeros,
// released) by `wipe` or destruction. Never copied: readers share the
// holder and receive copies, or a view for hot paths.
// Thread-safety: reads may run concurrently; `wipe` must not overlap them
// (the owner wipes after its readers are done).
class ProtectedKeyMaterial {
 public:
  // Copies `key_bytes` (the caller keeps and wipes its own) and tries once
  // to lock it; a refused lock logs "[F18] Could not lock N bytes of key
  // material in memory (swap protection unavailable)" at warning level when
  // locking is available. Throws InvalidValueError "Key material cannot be
  // empty".
  explicit ProtectedKeyMaterial(ByteView key_bytes);
  ~ProtectedKeyMaterial();
  ProtectedKeyMaterial(const ProtectedKeyMaterial&) = delete;
  ProtectedKeyMaterial& operator=(const ProtectedKeyMaterial&) = delete;

  bool locked() const noexcept { return _locked; }
  bool wiped() const noexcept { return _wiped; }
  // 0 when wiped.
  std::size_t size() const noexcept { return _wiped ? 0 : _size; }
  explicit operator bool() const noexcept { return size() > 0; }

  // A fresh copy of the key. Throws InvalidValueError "Key material has
  // been wiped".
  SecureBytes as_bytes() const;
  SecureBytes as_bytearray() const { return as_bytes(); }
  // The key without a copy, valid until the holder is wiped. Throws
  // InvalidValueError "Key material has been wiped".
  ByteView view() const;

  // Wipes and releases the key (and its lock). Idempotent; never throws.
  void wipe() noexcept;

  // "ProtectedKeyMaterial(32 bytes, locked)", "... unlocked)" or
  // "ProtectedKeyMaterial(wiped)"; never the key.
  std::string describe() const;

 private:
  unsigned char* _data = nullptr;
  std::size_t _size = 0;
  std::size_t _mapped = 0;
  bool _locked = false;
  bool _wiped = true;
};

// A session key for in-memory content sealing: HKDF-SHA256 of `master_key`
// with "kelo:memory-encryption:v1:" followed by `session_id` as the info,
// no salt, `key_size` bytes, in a new ProtectedKeyMaterial. Errors of
// derive_key_hkdf and of the holder pass through.
std::unique_ptr<ProtectedKeyMaterial> derive_f18_session_key(ByteView master_key, std::string_view session_id,
                                                             std::size_t key_size = 32);

namespace testing_hooks {
// Tests only: replaces the system's mlock/munlock (nothing: the real ones).
using MemoryLockFn = int (*)(const void*, std::size_t);
void set_memory_lock_functions(MemoryLockFn lock, MemoryLockFn unlock) noexcept;
void reset_memory_lock_functions() noexcept;
}  // namespace testing_hooks

}  // namespace vorna::crypto
