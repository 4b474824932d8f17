/*
 * Keeps secret keys in private, page-aligned mappings that are locked where the system allows it
 * and overwritten before they are released. A holder copies the key in, locks it through
 * lock_memory and undoes both in wipe, which the destructor also runs. Locking and unlocking share
 * one non-throwing helper, which calls whichever function pointers are installed at that moment.
 * Session keys are derived first and then moved into the same kind of holder by copying.
 */
#include "vorna/security/crypto/memory_protection.h"

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <new>

#include "vorna/base/log.h"
#include "vorna/security/crypto/key_management.h"
#include "vorna/security/crypto/platform.h"
#include "vorna/security/crypto/package.h"

namespace vorna::crypto {

namespace {

// The pointer is allocated once and never freed, so a holder destroyed during process exit still
// finds it intact.
std::shared_ptr<spdlog::logger> memory_protection_logger() {
  static const auto& log = *new std::shared_ptr<spdlog::logger>(get_logger("vorna.security.crypto.memory_protection"));
  return log;
}

int system_mlock(const void* addr, std::size_t size) { return ::mlock(addr, size); }
int system_munlock(const void* addr, std::size_t size) { return ::munlock(addr, size); }

// Process-wide and atomic, because a test may swap them while other threads lock memory. The two
// are stored separately, so a swap is not atomic as a pair.
std::atomic<testing_hooks::MemoryLockFn> g_lock_fn{&system_mlock};
std::atomic<testing_hooks::MemoryLockFn> g_unlock_fn{&system_munlock};

// Decides by platform name and makes no trial lock. A true answer therefore does not promise
// success: quota or privilege can still refuse a given buffer.
bool probe_memory_lock() {
  std::string platform = platform_name();
  return platform == "linux" || platform == "darwin";
}

// Part of the HKDF input, so changing one character changes all derived session keys.
constexpr std::string_view kSessionLabel = "kelo:memory-encryption:v1:";

// Asked once and cached. sysconf answers -1 on failure; the fallback keeps the divisor in the
// holder's rounding above zero.
std::size_t page_size() {
  static const std::size_t size = [] {
    long v = sysconf(_SC_PAGESIZE);
    return v > 0 ? static_cast<std::size_t>(v) : std::size_t{4096};
  }();
  return size;
}

// Calls `fn` over `buf`; `what` is "lock" or "unlock" for the log lines.
bool call_lock_fn(testing_hooks::MemoryLockFn fn, std::span<const std::byte> buf, bool locking) noexcept {
  // Availability is tested before emptiness, so an empty buffer answers false where locking is
  // unavailable and true, without a system call, where it is available.
  if (!MEMORY_LOCK_AVAILABLE || fn == nullptr) return false;
  if (buf.empty()) return true;
  // The function is noexcept, so an exception from the hook or the logger would end the process if
  // it were not caught here.
  try {
    bool ok = fn(buf.data(), buf.size()) == 0;
    if (!ok) {
      if (locking) {
        memory_protection_logger()->debug("[F18] Memory lock failed for {} bytes (insufficient privilege or quota)",
                                          buf.size());
      } else {
        memory_protection_logger()->debug("[F18] Memory unlock failed for {} bytes", buf.size());
      }
    }
    return ok;
  } catch (const std::exception& e) {
    try {
      memory_protection_logger()->debug("[F18] Memory {} error: {}", locking ? "lock" : "unlock", e.what());
    } catch (...) {
      // Logging failed too; the answer stays false.
    }
    return false;
  }
}

}  // namespace

// constinit forces compile-time initialization, so static initializers in other files can read the
// flag before this file's dynamic initialization has run.
constinit AvailabilityFlag MEMORY_LOCK_AVAILABLE{&probe_memory_lock};

bool lock_memory(std::span<const std::byte> buf) noexcept { return call_lock_fn(g_lock_fn.load(), buf, true); }

bool unlock_memory(std::span<const std::byte> buf) noexcept { return call_lock_fn(g_unlock_fn.load(), buf, false); }

void secure_wipe_bytes(SecureBytes& buf) noexcept { buf.wipe(); }

SecureBytes password_to_bytearray(const PasswordInput& password) {
  if (password.view().empty()) throw InvalidValueError("Password cannot be empty");
  return SecureBytes(password.view());
}

// Asking for the package first makes sure its one-time load, with the log floors and availability
// flags, has run before a key is held.
ProtectedKeyMaterial::ProtectedKeyMaterial(ByteView key_bytes) {
  (void)crypto_package();
  if (key_bytes.empty()) throw InvalidValueError("Key material cannot be empty");
  std::size_t page = page_size();
  // Rounds up to whole pages. With 4096-byte pages, 32 bytes give (32 + 4095) / 4096 * 4096 =
  // 4096, and 4097 bytes give 8192.
  std::size_t mapped = (key_bytes.size() + page - 1) / page * page;
  void* mem = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  // mmap reports failure as MAP_FAILED, which is not a null pointer.
  if (mem == MAP_FAILED) throw std::bad_alloc();
  // Left out of core dumps: a crash of the process must not write the key
  // to disk. A refusal (a kernel without the flag) costs only that.
  if (::madvise(mem, mapped, MADV_DONTDUMP) != 0) {
    memory_protection_logger()->debug("[F18] Could not exclude {} bytes of key material from core dumps", mapped);
  }
  _data = static_cast<unsigned char*>(mem);
  _mapped = mapped;
  _size = key_bytes.size();
  std::memcpy(_data, key_bytes.data(), _size);
  _wiped = false;
  // Passes the key's length, not the mapping's: the system locks whole pages, and the pages this
  // range touches are the entire mapping.
  _locked = lock_memory(std::span<const std::byte>(reinterpret_cast<const std::byte*>(_data), _size));
  if (!_locked && MEMORY_LOCK_AVAILABLE) {
    memory_protection_logger()->warn(
        "[F18] Could not lock {} bytes of key material in memory (swap protection unavailable)", _size);
  }
}

ProtectedKeyMaterial::~ProtectedKeyMaterial() { wipe(); }

SecureBytes ProtectedKeyMaterial::as_bytes() const { return SecureBytes(view()); }

ByteView ProtectedKeyMaterial::view() const {
  if (_wiped) throw InvalidValueError("Key material has been wiped");
  return ByteView(reinterpret_cast<const std::byte*>(_data), _size);
}

// The flag makes a second call, or the destructor after an explicit wipe, return at once, so the
// pages are unlocked and unmapped a single time.
void ProtectedKeyMaterial::wipe() noexcept {
  if (_wiped) return;
  // Overwrite while the pages are still locked, then release the lock, so
  // the key never reaches swap between the two steps.
  if (_size > 0) {
    fill_wipe_noise(_data, _size);  // the zero pass below runs whatever it answers
    secure_zero(_data, _size);
  }
  if (_locked) {
    unlock_memory(std::span<const std::byte>(reinterpret_cast<const std::byte*>(_data), _size));
    _locked = false;
  }
  // munmap needs the rounded length, so _mapped may be cleared only after this call.
  if (_data != nullptr) munmap(_data, _mapped);
  _data = nullptr;
  _size = 0;
  _mapped = 0;
  _wiped = true;
}

std::string ProtectedKeyMaterial::describe() const {
  if (_wiped) return "ProtectedKeyMaterial(wiped)";
  return "ProtectedKeyMaterial(" + std::to_string(_size) + " bytes, " + (_locked ? "locked" : "unlocked") + ")";
}

// The label has a fixed text and comes first, so two different session ids cannot produce the same
// info string.
std::unique_ptr<ProtectedKeyMaterial> derive_f18_session_key(ByteView master_key, std::string_view session_id,
                                                             std::size_t key_size) {
  std::string info;
  info.reserve(kSessionLabel.size() + session_id.size());
  info.append(kSessionLabel).append(session_id);
  SecureBytes key = derive_key_hkdf(master_key, info, key_size);
  return std::make_unique<ProtectedKeyMaterial>(key);
}

namespace testing_hooks {

// A null pointer is accepted: call_lock_fn then answers false without a system call.
void set_memory_lock_functions(MemoryLockFn lock, MemoryLockFn unlock) noexcept {
  g_lock_fn = lock;
  g_unlock_fn = unlock;
}

void reset_memory_lock_functions() noexcept {
  g_lock_fn = &system_mlock;
  g_unlock_fn = &system_munlock;
}

}  // namespace testing_hooks

}  // namespace vorna::crypto
