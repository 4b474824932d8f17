#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vorna {

// Overwrites `size` bytes at `data` with zeros in a way the compiler cannot
// drop (OPENSSL_cleanse).
void secure_zero(void* data, std::size_t size) noexcept;

// Overwrites `size` bytes at `data` with random bytes from the kernel, for
// a wipe's first pass; false when the kernel gave none. It needs no state of
// OpenSSL's, so a wipe made while the process ends, after a host's use of
// OpenSSL set up OpenSSL's own exit handler, which frees that state, still
// runs it.
bool fill_wipe_noise(void* data, std::size_t size) noexcept;

// Compares two equally long byte ranges in time that does not depend on
// where they differ (CRYPTO_memcmp). Ranges of different lengths are unequal.
bool constant_time_equal(std::span<const std::byte> a, std::span<const std::byte> b) noexcept;

// An allocator that zeroes every block before handing it back, for
// copyable containers that hold secret bytes (the secret halves of stored
// keypairs, shared secrets).
template <class T>
struct ZeroingAllocator {
  using value_type = T;
  ZeroingAllocator() noexcept = default;
  template <class U>
  ZeroingAllocator(const ZeroingAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) { return std::allocator<T>{}.allocate(n); }
  void deallocate(T* p, std::size_t n) noexcept {
    secure_zero(p, n * sizeof(T));
    std::allocator<T>{}.deallocate(p, n);
  }
  template <class U>
  bool operator==(const ZeroingAllocator<U>&) const noexcept {
    return true;
  }
};

// Copyable secret bytes: zeroed when freed (also when the vector grows).
using SecretBytes = std::vector<std::uint8_t, ZeroingAllocator<std::uint8_t>>;

// A read-only view of bytes, whatever holds them: a byte string, a string
// view, a span of bytes or of octets. Cheap to copy; does not own the bytes,
// which must outlive it.
class ByteView {
 public:
  constexpr ByteView() noexcept = default;
  constexpr ByteView(const std::byte* data, std::size_t size) noexcept : _data(data), _size(size) {}
  ByteView(std::string_view s) noexcept  // NOLINT: implicit on purpose
      : _data(reinterpret_cast<const std::byte*>(s.data())), _size(s.size()) {}
  ByteView(const std::string& s) noexcept  // NOLINT
      : ByteView(std::string_view(s)) {}
  constexpr ByteView(std::span<const std::byte> s) noexcept  // NOLINT
      : _data(s.data()), _size(s.size()) {}
  ByteView(std::span<const std::uint8_t> s) noexcept  // NOLINT
      : _data(reinterpret_cast<const std::byte*>(s.data())), _size(s.size()) {}
  template <class A>
  ByteView(const std::vector<std::uint8_t, A>& v) noexcept  // NOLINT
      : ByteView(std::span<const std::uint8_t>(v.data(), v.size())) {}
  template <class A>
  ByteView(const std::vector<std::byte, A>& v) noexcept  // NOLINT
      : _data(v.data()), _size(v.size()) {}

  const std::byte* data() const noexcept { return _data; }
  const unsigned char* uchar() const noexcept { return reinterpret_cast<const unsigned char*>(_data); }
  std::size_t size() const noexcept { return _size; }
  bool empty() const noexcept { return _size == 0; }
  std::span<const std::byte> span() const noexcept { return {_data, _size}; }
  std::string_view str() const noexcept { return {reinterpret_cast<const char*>(_data), _size}; }
  ByteView subview(std::size_t offset, std::size_t count = std::numeric_limits<std::size_t>::max()) const noexcept {
    if (offset > _size) offset = _size;
    if (count > _size - offset) count = _size - offset;
    return {_data + offset, count};
  }

 private:
  const std::byte* _data = nullptr;
  std::size_t _size = 0;
};

// Secret bytes (keys, opened plaintext, passphrases) in a buffer of their
// own. The buffer is allocated once and never reallocated, so no stale copy
// is left behind; `wipe` overwrites it with random bytes, then zeros, and
// empties the holder; destruction wipes. Move-only: a copy is made only on
// request (`clone`). Equality compares in constant time. There is no text
// form: nothing prints the bytes.
// Thread-safety: none; one holder belongs to one owner at a time.
class SecureBytes {
 public:
  SecureBytes() noexcept = default;
  // `size` zero bytes.
  explicit SecureBytes(std::size_t size);
  // A copy of `bytes`; the caller wipes its own copy.
  explicit SecureBytes(ByteView bytes);
  ~SecureBytes();
  SecureBytes(SecureBytes&& other) noexcept;
  SecureBytes& operator=(SecureBytes&& other) noexcept;
  SecureBytes(const SecureBytes&) = delete;
  SecureBytes& operator=(const SecureBytes&) = delete;

  // `size` bytes from OpenSSL's random source. Throws vorna::Error when the
  // source fails.
  static SecureBytes random(std::size_t size);
  // Takes the bytes of `source` and wipes (zeros) `source` itself.
  static SecureBytes take(std::string& source);

  unsigned char* data() noexcept { return _data.get(); }
  const unsigned char* data() const noexcept { return _data.get(); }
  std::size_t size() const noexcept { return _size; }
  bool empty() const noexcept { return _size == 0; }
  ByteView view() const noexcept { return {reinterpret_cast<const std::byte*>(_data.get()), _size}; }
  operator ByteView() const noexcept { return view(); }  // NOLINT: implicit on purpose

  // An independent copy.
  SecureBytes clone() const { return SecureBytes(view()); }
  // The bytes as an ordinary byte string, for a caller that must hand them
  // to an interface taking one; that copy is the caller's to wipe.
  std::string copy_to_string() const { return std::string(view().str()); }

  // Overwrites every byte with random bytes, then with zeros, and releases
  // the buffer (size 0). The zero pass and the release happen even when the
  // random source fails; the result tells whether the random pass ran.
  bool wipe() noexcept;

  friend bool operator==(const SecureBytes& a, const SecureBytes& b) noexcept {
    return constant_time_equal(a.view().span(), b.view().span());
  }

 private:
  std::unique_ptr<unsigned char[]> _data;
  std::size_t _size = 0;
};

}  // namespace vorna
