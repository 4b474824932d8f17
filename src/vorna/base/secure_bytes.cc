#include "vorna/base/secure_bytes.h"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <utility>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "vorna/base/error.h"

namespace vorna {

void secure_zero(void* data, std::size_t size) noexcept {
  if (data != nullptr && size > 0) OPENSSL_cleanse(data, size);
}

bool constant_time_equal(std::span<const std::byte> a, std::span<const std::byte> b) noexcept {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

namespace {

// OpenSSL frees its state in an exit handler of its own, which runs before
// the destructors of objects made before it was set up: an encrypted store
// held in a host's global, written to as its manager goes at exit, would
// then seal with freed state. It is set up here, before main, without that
// handler; its state goes with the process. A host that used OpenSSL
// before this ran has that handler all the same: the persistence managers'
// exit write is ordered before it, and the wipes that teardown makes after
// it draw their noise from the kernel.
[[maybe_unused]] const bool openssl_kept_to_the_end = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;

bool fill_random(unsigned char* out, std::size_t count) noexcept {
  std::size_t done = 0;
  while (done < count) {
    // RAND_bytes takes an int length; large requests go in chunks.
    std::size_t chunk = std::min<std::size_t>(count - done, INT_MAX);
    if (RAND_bytes(out + done, static_cast<int>(chunk)) != 1) return false;
    done += chunk;
  }
  return true;
}

// The kernel's random bytes (getrandom), which need no state of this
// process's.
bool fill_kernel_random(unsigned char* out, std::size_t count) noexcept {
  std::size_t done = 0;
  while (done < count) {
    const ssize_t got = ::getrandom(out + done, count - done, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(got);
  }
  return true;
}

// Random bytes for the overwrite pass of `wipe`, drawn from the kernel a
// block at a time: a wipe of a small buffer (one opened record) then costs
// a copy rather than a call into the source, which spends about a
// microsecond on a call whatever its size (a boot wipes a record of a few
// kilobytes per row). Each byte of a block overwrites one buffer only; a
// wipe larger than a quarter block asks the source directly. The block is
// the thread's own.
bool fill_wipe_random(unsigned char* out, std::size_t count) noexcept {
  constexpr std::size_t BLOCK = 16384;
  if (count > BLOCK / 4) return fill_kernel_random(out, count);
  struct Pool {
    unsigned char bytes[BLOCK];
    std::size_t used = BLOCK;  // nothing drawn yet
  };
  thread_local Pool pool;
  if (BLOCK - pool.used < count) {
    if (!fill_kernel_random(pool.bytes, BLOCK)) return false;
    pool.used = 0;
  }
  std::memcpy(out, pool.bytes + pool.used, count);
  pool.used += count;
  return true;
}

}  // namespace

bool fill_wipe_noise(void* data, std::size_t size) noexcept {
  return size == 0 || (data != nullptr && fill_wipe_random(static_cast<unsigned char*>(data), size));
}

SecureBytes::SecureBytes(std::size_t size) : _data(size ? new unsigned char[size]() : nullptr), _size(size) {}

SecureBytes::SecureBytes(ByteView bytes) : SecureBytes(bytes.size()) {
  if (_size > 0) std::memcpy(_data.get(), bytes.data(), _size);
}

SecureBytes::~SecureBytes() { wipe(); }

SecureBytes::SecureBytes(SecureBytes&& other) noexcept
    : _data(std::move(other._data)), _size(std::exchange(other._size, 0)) {}

SecureBytes& SecureBytes::operator=(SecureBytes&& other) noexcept {
  if (this != &other) {
    wipe();
    _data = std::move(other._data);
    _size = std::exchange(other._size, 0);
  }
  return *this;
}

SecureBytes SecureBytes::random(std::size_t size) {
  SecureBytes out(size);
  if (!fill_random(out.data(), size)) throw Error("the random source failed");
  return out;
}

SecureBytes SecureBytes::take(std::string& source) {
  SecureBytes out{ByteView(source)};
  secure_zero(source.data(), source.size());
  source.clear();
  return out;
}

bool SecureBytes::wipe() noexcept {
  bool random_pass = true;
  if (_data && _size > 0) {
    random_pass = fill_wipe_random(_data.get(), _size);
    OPENSSL_cleanse(_data.get(), _size);
  }
  _data.reset();
  _size = 0;
  return random_pass;
}

}  // namespace vorna
