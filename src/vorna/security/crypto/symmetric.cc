/*
 * Seals and opens data with AES-256-GCM through OpenSSL's EVP interface, in one call, in pieces,
 * or repeatedly under one key. Each path checks library, key and lengths first, then keys a
 * context, sets the nonce, feeds associated data, then the text, and deals with the tag last; GCM
 * requires that order. The guard helpers turn failures inside this work into EncryptionError or
 * DecryptionError with the cause nested. A separate routine recomputes a tag for new associated
 * data with GHASH arithmetic alone, without touching the ciphertext.
 */
#include "vorna/security/crypto/symmetric.h"

#include <algorithm>
#include <climits>
#include <exception>

#include <openssl/evp.h>

#include "vorna/base/log.h"
#include "vorna/security/crypto/openssl_util.h"
#include "vorna/security/crypto/package.h"

namespace vorna::crypto {

namespace {

using detail::CipherCtxPtr;
using detail::throw_openssl_error;

// Only asks whether the cipher can be fetched; the handle is released at once, since aes_256_gcm()
// keeps its own.
bool probe_aes_gcm() {
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  if (cipher == nullptr) return false;
  EVP_CIPHER_free(cipher);
  return true;
}

// The pointer is allocated and never freed, so an AESCipher wiped during static destruction can
// still reach it.
std::shared_ptr<spdlog::logger> symmetric_logger() {
  static const auto& log = *new std::shared_ptr<spdlog::logger>(get_logger("vorna.security.crypto.symmetric"));
  return log;
}

// Callers run this before validate_key, so a missing library is reported ahead of a bad key.
void check_cryptography() {
  if (!symmetric::CRYPTOGRAPHY_AVAILABLE) {
    throw SymmetricCipherError(
        "cryptography library not installed. Install OpenSSL's libcrypto (Debian package libssl3) to seal and open "
        "data.");
  }
}

// 12 + 16 = 28 bytes, exactly the sealed size of an empty plaintext.
constexpr std::size_t kMinSealed = AES_NONCE_SIZE + AES_TAG_SIZE;

// AES-256-GCM fetched once for the process: the cipher the library hands
// out by name is looked up again on every keying otherwise. The library's
// own handle when the fetch fails.
const EVP_CIPHER* aes_256_gcm() {
  // Initialising a local static is thread-safe, so concurrent first calls still fetch once. The
  // handle is kept until the process ends.
  static const EVP_CIPHER* const cipher = [] {
    const EVP_CIPHER* fetched = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
    return fetched != nullptr ? fetched : EVP_aes_256_gcm();
  }();
  return cipher;
}

// A context keyed for AES-256-GCM with `key` and no nonce yet. Throws
// OpenSslError.
CipherCtxPtr keyed_context(ByteView key) {
  CipherCtxPtr ctx = detail::new_cipher_ctx();
  // Keyed for encryption even when it will open data: GCM runs AES forwards in both directions, so
  // `open` can switch direction later without supplying the key again.
  if (EVP_EncryptInit_ex(ctx.get(), aes_256_gcm(), nullptr, key.uchar(), nullptr) != 1) {
    throw_openssl_error("EVP_EncryptInit_ex");
  }
  return ctx;
}

// Gives a call its own context with the key schedule already set up, leaving the source untouched.
CipherCtxPtr copy_context(const EVP_CIPHER_CTX* from) {
  CipherCtxPtr ctx = detail::new_cipher_ctx();
  if (EVP_CIPHER_CTX_copy(ctx.get(), from) != 1) throw_openssl_error("EVP_CIPHER_CTX_copy");
  return ctx;
}

// Feeds `in` through EVP_CipherUpdate in chunks an int can count; `out` is
// null for associated data.
void update(EVP_CIPHER_CTX* ctx, unsigned char* out, ByteView in) {
  // Stands in as a non-null source when the chunk is empty, as an empty view may have no address
  // to offer.
  static const unsigned char kNothing = 0;
  std::size_t done = 0;
  // The body runs at least once, so empty associated data still makes one call of length 0. A 2
  // GiB input (2147483648 bytes) takes three calls: 1073741823, 1073741823 and 2.
  do {
    std::size_t chunk = std::min<std::size_t>(in.size() - done, INT_MAX / 2);
    const unsigned char* src = chunk ? in.uchar() + done : &kNothing;
    int written = 0;
    if (EVP_CipherUpdate(ctx, out ? out + done : nullptr, &written, src, static_cast<int>(chunk)) != 1) {
      throw_openssl_error("EVP_CipherUpdate");
    }
    done += chunk;
  } while (done < in.size());
}

// Seals with a context already keyed (and set for encryption) and the
// 12-byte nonce. Throws OpenSslError.
std::string seal(EVP_CIPHER_CTX* ctx, ByteView nonce, ByteView plaintext, const AssociatedData& aad) {
  if (EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce.uchar()) != 1) {
    throw_openssl_error("EVP_EncryptInit_ex");
  }
  // Associated data has to go in before any plaintext; GCM does not accept it afterwards.
  if (aad) update(ctx, nullptr, *aad);
  // Sized once for the whole layout. Five bytes of plaintext give 33: nonce at 0..11, ciphertext
  // at 12..16, tag at 17..32.
  std::string out(plaintext.size() + kMinSealed, '\0');
  auto* bytes = reinterpret_cast<unsigned char*>(out.data());
  std::copy(nonce.uchar(), nonce.uchar() + AES_NONCE_SIZE, bytes);
  if (!plaintext.empty()) update(ctx, bytes + AES_NONCE_SIZE, plaintext);
  int final_len = 0;
  // GCM has no padding, so this writes no bytes; it completes the tag, which can be read only
  // afterwards. The pointer merely has to be valid.
  if (EVP_EncryptFinal_ex(ctx, bytes + AES_NONCE_SIZE + plaintext.size(), &final_len) != 1) {
    throw_openssl_error("EVP_EncryptFinal_ex");
  }
  if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(AES_TAG_SIZE),
                          bytes + AES_NONCE_SIZE + plaintext.size()) != 1) {
    throw_openssl_error("EVP_CTRL_GCM_GET_TAG");
  }
  return out;
}

// Opens sealed bytes (at least 28) with a keyed context. Nothing when the
// tag does not verify; throws OpenSslError for any other failure.
std::optional<SecureBytes> open(EVP_CIPHER_CTX* ctx, ByteView sealed, const AssociatedData& aad) {
  ByteView nonce = sealed.subview(0, AES_NONCE_SIZE);
  // The subtraction relies on the caller having checked for at least 28 bytes; a shorter input
  // would wrap around. For 33 bytes the body is 5 long and the tag starts at 17.
  ByteView body = sealed.subview(AES_NONCE_SIZE, sealed.size() - kMinSealed);
  ByteView tag = sealed.subview(sealed.size() - AES_TAG_SIZE);
  // Null cipher and key keep what the context was keyed with; only the direction and the nonce
  // change.
  if (EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce.uchar()) != 1) {
    throw_openssl_error("EVP_DecryptInit_ex");
  }
  if (aad) update(ctx, nullptr, *aad);
  SecureBytes plain(body.size());
  if (!body.empty()) update(ctx, plain.data(), body);
  unsigned char tag_copy[AES_TAG_SIZE];
  // The control call takes a non-const pointer, so the tag is handed over as a copy.
  std::copy(tag.uchar(), tag.uchar() + AES_TAG_SIZE, tag_copy);
  if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(AES_TAG_SIZE), tag_copy) != 1) {
    throw_openssl_error("EVP_CTRL_GCM_SET_TAG");
  }
  int final_len = 0;
  unsigned char sink[16];
  // The tag is compared here, after all plaintext has been produced, so returning `plain` before
  // this point would release unauthenticated data.
  if (EVP_DecryptFinal_ex(ctx, sink, &final_len) != 1) return std::nullopt;  // `plain` wipes itself
  return plain;
}

void check_nonce_length(const std::optional<ByteView>& nonce) {
  if (nonce && nonce->size() != AES_NONCE_SIZE) {
    throw EncryptionError("Nonce must be " + std::to_string(AES_NONCE_SIZE) + " bytes, got " +
                          std::to_string(nonce->size()));
  }
}

void check_sealed_length(ByteView ciphertext) {
  if (ciphertext.size() < kMinSealed) {
    throw DecryptionError("Ciphertext too short: minimum " + std::to_string(kMinSealed) + " bytes, got " +
                          std::to_string(ciphertext.size()));
  }
}

// An EncryptionError passes through with its own text, which lets the nonce check run inside the
// guard. Anything else gets the "Encryption failed: " prefix; throw_with_nested must run in the
// handler to pick up the cause.
template <class Fn>
std::string guard_seal(Fn&& fn) {
  try {
    return fn();
  } catch (const EncryptionError&) {
    throw;
  } catch (const std::exception& e) {
    std::throw_with_nested(EncryptionError(std::string("Encryption failed: ") + e.what()));
  }
}

// Unlike guard_seal, this wraps every standard exception, DecryptionError included, so length
// checks belong outside it. An empty result means the tag did not match; that throw sits after the
// try block so that it is not wrapped a second time.
template <class Fn>
SecureBytes guard_open(Fn&& fn) {
  std::optional<SecureBytes> plain;
  try {
    plain = fn();
  } catch (const std::exception& e) {
    std::throw_with_nested(DecryptionError(std::string("Decryption failed: ") + e.what()));
  }
  if (!plain) throw DecryptionError("Decryption failed: authentication error");
  return std::move(*plain);
}

}  // namespace

namespace symmetric {
// Constant initialisation stores just the probe's address, so the flag is ready for code that runs
// before main.
constinit AvailabilityFlag CRYPTOGRAPHY_AVAILABLE{&probe_aes_gcm};
}  // namespace symmetric

void validate_key(ByteView key) {
  if (key.size() != AES_KEY_SIZE) {
    throw InvalidKeyError("Key must be " + std::to_string(AES_KEY_SIZE) + " bytes (256 bits), got " +
                          std::to_string(key.size()) + " bytes");
  }
}

SecureBytes generate_symmetric_key() {
  (void)crypto_package();
  return SecureBytes::random(AES_KEY_SIZE);
}

std::string encrypt_aes_gcm(ByteView plaintext, ByteView key, AssociatedData associated_data,
                            std::optional<ByteView> nonce) {
  (void)crypto_package();
  check_cryptography();
  // Kept outside the guard, which would otherwise turn an InvalidKeyError into an EncryptionError.
  validate_key(key);
  return guard_seal([&] {
    check_nonce_length(nonce);
    // Declared outside the `if` because `seal` reads the nonce through a view into this buffer.
    SecureBytes drawn;
    if (!nonce) drawn = SecureBytes::random(AES_NONCE_SIZE);
    CipherCtxPtr ctx = keyed_context(key);
    return seal(ctx.get(), nonce ? *nonce : drawn.view(), plaintext, associated_data);
  });
}

SecureBytes decrypt_aes_gcm(ByteView ciphertext, ByteView key, AssociatedData associated_data) {
  (void)crypto_package();
  check_cryptography();
  validate_key(key);
  // Checked before the guard so the message keeps its "Ciphertext too short" wording, and before
  // `open`, whose slicing depends on it.
  check_sealed_length(ciphertext);
  return guard_open([&] {
    CipherCtxPtr ctx = keyed_context(key);
    return open(ctx.get(), ciphertext, associated_data);
  });
}

// Each layer draws its own nonce and adds 28 bytes: 10 bytes become 38, then 66. Only the outer
// layer binds the associated data.
std::string double_encrypt(ByteView plaintext, ByteView key1, ByteView key2, AssociatedData associated_data) {
  std::string inner = encrypt_aes_gcm(plaintext, key1);
  return encrypt_aes_gcm(inner, key2, associated_data);
}

SecureBytes double_decrypt(ByteView ciphertext, ByteView key1, ByteView key2, AssociatedData associated_data) {
  // The layers come off in reverse order, so a wrong `key2` or wrong associated data fails before
  // `key1` is looked at.
  SecureBytes inner = decrypt_aes_gcm(ciphertext, key2, associated_data);
  return decrypt_aes_gcm(inner, key1);
}

// Defined here so that the header needs no OpenSSL types.
struct GcmOpener::Context {
  CipherCtxPtr keyed;
};

GcmOpener::GcmOpener(ByteView key) {
  (void)crypto_package();
  check_cryptography();
  validate_key(key);
  // Used only to convert keying errors. The empty but present SecureBytes stands for success;
  // std::nullopt would be reported as an authentication error.
  guard_open([&] {
    _context = std::make_unique<Context>(Context{keyed_context(key)});
    return std::optional<SecureBytes>(SecureBytes());
  });
}

// Defaulted here, where Context is complete, because unique_ptr needs the full type to delete it.
GcmOpener::~GcmOpener() = default;

SecureBytes GcmOpener::open(ByteView ciphertext, AssociatedData associated_data) {
  check_sealed_length(ciphertext);
  // Each opening starts with the nonce, which resets the context's state
  // from the opening before, whether that one verified or not.
  return guard_open([&] { return crypto::open(_context->keyed.get(), ciphertext, associated_data); });
}

EncryptedData EncryptedData::from_bytes(ByteView data) {
  if (data.size() < kMinSealed) throw DecryptionError("Encrypted data too short");
  // The tag stays attached to the ciphertext: 28 bytes split into a 12-byte nonce and 16 bytes
  // that are all tag.
  return EncryptedData{std::string(data.subview(0, AES_NONCE_SIZE).str()),
                       std::string(data.subview(AES_NONCE_SIZE).str())};
}

struct GcmSealer::Context {
  CipherCtxPtr ctx;
};

// Runs the first half of `seal`: nonce, then associated data, leaving the context ready for
// plaintext. `key` and `associated_data` are used only during construction, while `out` is kept by
// reference.
GcmSealer::GcmSealer(ByteView key, AssociatedData associated_data, std::string& out, std::optional<ByteView> nonce)
    : _out(out) {
  (void)crypto_package();
  check_cryptography();
  validate_key(key);
  guard_seal([&] {
    check_nonce_length(nonce);
    SecureBytes drawn;
    if (!nonce) drawn = SecureBytes::random(AES_NONCE_SIZE);
    const ByteView use = nonce ? *nonce : drawn.view();
    CipherCtxPtr ctx = keyed_context(key);
    if (EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, nullptr, use.uchar()) != 1) {
      throw_openssl_error("EVP_EncryptInit_ex");
    }
    // The qualifier is needed because the member named update hides the free function.
    if (associated_data) crypto::update(ctx.get(), nullptr, *associated_data);
    _context = std::make_unique<Context>(Context{std::move(ctx)});
    // Comes last, so a failure in any earlier step leaves `out` as it was.
    _out.append(use.str());
    return std::string();
  });
}

GcmSealer::~GcmSealer() = default;

void GcmSealer::update(ByteView piece) {
  if (_finished) throw StateError("the sealer has already finished");
  if (piece.empty()) return;
  guard_seal([&] {
    // Ciphertext goes at the current end of `out`, so anything the caller appends between pieces
    // would land inside the message. The address is taken after the resize, which may move the
    // buffer; for the same reason `piece` must not point into `out`.
    const std::size_t at = _out.size();
    _out.resize(at + piece.size());
    crypto::update(_context->ctx.get(), reinterpret_cast<unsigned char*>(_out.data() + at), piece);
    return std::string();
  });
}

void GcmSealer::finish() {
  if (_finished) throw StateError("the sealer has already finished");
  guard_seal([&] {
    unsigned char tag[AES_TAG_SIZE];
    int final_len = 0;
    // `tag` is only a valid destination here: GCM has no final bytes to write, and the next call
    // fills the buffer.
    if (EVP_EncryptFinal_ex(_context->ctx.get(), tag, &final_len) != 1) throw_openssl_error("EVP_EncryptFinal_ex");
    if (EVP_CIPHER_CTX_ctrl(_context->ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(AES_TAG_SIZE), tag) != 1) {
      throw_openssl_error("EVP_CTRL_GCM_GET_TAG");
    }
    _out.append(reinterpret_cast<const char*>(tag), AES_TAG_SIZE);
    return std::string();
  });
  // Set only after the tag has been appended; from then on both `update` and `finish` are refused.
  _finished = true;
}

namespace {

// A GCM block as two big-endian halves: `hi` holds bytes 0..7, so bit 0 of
// the block (the first bit of byte 0) is the top bit of `hi`.
struct GcmBlock {
  std::uint64_t hi = 0;
  std::uint64_t lo = 0;
};

// `length` must be at most 16; the rest counts as zero bytes. The single byte 0x01 loads as hi =
// 0x0100000000000000, lo = 0.
GcmBlock load_block(const unsigned char* bytes, std::size_t length) {
  unsigned char padded[16] = {};
  std::copy(bytes, bytes + length, padded);
  GcmBlock block;
  for (int i = 0; i < 8; ++i) {
    block.hi = (block.hi << 8) | padded[i];
    block.lo = (block.lo << 8) | padded[8 + i];
  }
  return block;
}

// Addition in the field, and subtraction too, so the same call both combines and cancels terms.
GcmBlock xor_blocks(GcmBlock a, GcmBlock b) { return {a.hi ^ b.hi, a.lo ^ b.lo}; }

// The product in GHASH's field (GF(2^128), reflected bit order, reduced by
// x^128 + x^7 + x^2 + x + 1), bit by bit. Used for a handful of blocks
// only, so it needs no tables.
GcmBlock gf_multiply(GcmBlock x, GcmBlock y) {
  GcmBlock z;
  GcmBlock v = y;
  for (int i = 0; i < 128; ++i) {
    // Walks the bits of x from the power 0 upwards while v holds y times x^i, adding v wherever
    // the bit is set.
    const std::uint64_t bit = i < 64 ? (x.hi >> (63 - i)) & 1U : (x.lo >> (127 - i)) & 1U;
    if (bit != 0) z = xor_blocks(z, v);
    const bool carry = (v.lo & 1U) != 0;
    // In this bit order a right shift multiplies by x. The bit leaving `lo` would be x^128, and it
    // is replaced by 1 + x + x^2 + x^7, the top byte 0xE1.
    v.lo = (v.lo >> 1) | (v.hi << 63);
    v.hi >>= 1;
    if (carry) v.hi ^= 0xE100000000000000ULL;
  }
  return z;
}

// Square and multiply, one round per exponent bit. For 5 (binary 101) it takes base, skips base^2
// and multiplies in base^4; exponent 0 gives one.
GcmBlock gf_power(GcmBlock base, std::uint64_t exponent) {
  GcmBlock result{0x8000000000000000ULL, 0};  // the field's one
  while (exponent > 0) {
    if ((exponent & 1U) != 0) result = gf_multiply(result, base);
    base = gf_multiply(base, base);
    exponent >>= 1;
  }
  return result;
}

// GHASH's running value over `data` alone, zero-padded to whole blocks:
// the sum of its blocks, the i-th of m times H^(m-i+1).
GcmBlock ghash_of(GcmBlock h, ByteView data) {
  GcmBlock y;
  for (std::size_t at = 0; at < data.size(); at += 16) {
    // Horner's scheme: 20 bytes make blocks B1 and B2, the second holding 4 data bytes, and the
    // result is B1*H^2 + B2*H. Empty data gives the zero block.
    y = gf_multiply(xor_blocks(y, load_block(data.uchar() + at, std::min<std::size_t>(16, data.size() - at))), h);
  }
  return y;
}

}  // namespace

// Needs no nonce, because the nonce's share is already in `tag` and carries over. The result
// belongs to the ciphertext only if `tag`, `sealed_with` and `ciphertext_size` are those of the
// original seal.
std::string retag_aes_gcm(ByteView key, ByteView tag, ByteView sealed_with, ByteView associated_data,
                          std::uint64_t ciphertext_size) {
  (void)crypto_package();
  check_cryptography();
  validate_key(key);
  if (tag.size() != AES_TAG_SIZE) {
    throw EncryptionError("Encryption failed: a GCM tag is " + std::to_string(AES_TAG_SIZE) + " bytes, got " +
                          std::to_string(tag.size()));
  }
  return guard_seal([&] {
    // GHASH sums the associated data's blocks times H to the powers above
    // the ciphertext's blocks and the length block, and the ciphertext's
    // blocks times powers that do not depend on the associated data at
    // all. So the tags of two seals of one ciphertext differ by the
    // associated data's sums times H^(n+1) (n ciphertext blocks) and by
    // the length blocks times H; E(K, J0) cancels out.
    unsigned char h_bytes[16] = {};
    {
      // H is the AES encryption of a zero block under the key, computed here as one raw ECB block;
      // no final call follows, so `written` has to be 16 already.
      CipherCtxPtr ecb = detail::new_cipher_ctx();
      static const unsigned char kZero[16] = {};
      int written = 0;
      if (EVP_EncryptInit_ex(ecb.get(), EVP_aes_256_ecb(), nullptr, key.uchar(), nullptr) != 1) {
        throw_openssl_error("EVP_EncryptInit_ex");
      }
      EVP_CIPHER_CTX_set_padding(ecb.get(), 0);
      if (EVP_EncryptUpdate(ecb.get(), h_bytes, &written, kZero, 16) != 1 || written != 16) {
        throw_openssl_error("EVP_EncryptUpdate");
      }
    }
    const GcmBlock h = load_block(h_bytes, 16);
    secure_zero(h_bytes, sizeof h_bytes);
    // Rounded up, as GHASH pads the last block: 33 bytes count as 3 blocks, so the associated
    // data's sums are multiplied by H^4.
    const std::uint64_t blocks = (ciphertext_size + 15) / 16;
    const GcmBlock aad_change = xor_blocks(ghash_of(h, sealed_with), ghash_of(h, associated_data));
    // The length block holds the associated data's bit count in its high half. Sizes of 20 and 32
    // bytes give 160 ^ 256 = 416; equal sizes give 0. The low half, the ciphertext's bit count, is
    // the same in both seals and cancels.
    const GcmBlock length_change{(static_cast<std::uint64_t>(sealed_with.size()) * 8) ^
                                     (static_cast<std::uint64_t>(associated_data.size()) * 8),
                                 0};
    const GcmBlock change =
        xor_blocks(gf_multiply(aad_change, gf_power(h, blocks + 1)), gf_multiply(length_change, h));
    GcmBlock out = xor_blocks(load_block(tag.uchar(), AES_TAG_SIZE), change);
    std::string bytes(AES_TAG_SIZE, '\0');
    // The inverse of load_block: the top byte of `hi` is written first.
    for (int i = 0; i < 8; ++i) {
      bytes[static_cast<std::size_t>(i)] = static_cast<char>((out.hi >> (56 - 8 * i)) & 0xff);
      bytes[static_cast<std::size_t>(8 + i)] = static_cast<char>((out.lo >> (56 - 8 * i)) & 0xff);
    }
    return bytes;
  });
}

struct GcmStreamOpener::Context {
  CipherCtxPtr ctx;
};

// Leaves `_tag` empty, which marks this as the mode that reads from `_sealed`; `finish` then takes
// the tag from its last 16 bytes.
GcmStreamOpener::GcmStreamOpener(ByteView sealed, ByteView key, AssociatedData associated_data) : _sealed(sealed) {
  (void)crypto_package();
  check_cryptography();
  validate_key(key);
  check_sealed_length(sealed);
  // Cannot wrap, since the length was checked just above. Exactly 28 bytes give size 0, and
  // `finish` may then be called at once.
  _size = sealed.size() - kMinSealed;
  guard_open([&] {
    CipherCtxPtr ctx = keyed_context(key);
    if (EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, nullptr, sealed.subview(0, AES_NONCE_SIZE).uchar()) != 1) {
      throw_openssl_error("EVP_DecryptInit_ex");
    }
    if (associated_data) update(ctx.get(), nullptr, *associated_data);
    _context = std::make_unique<Context>(Context{std::move(ctx)});
    return std::optional<SecureBytes>(SecureBytes());
  });
}

GcmStreamOpener::GcmStreamOpener(ByteView nonce, ByteView tag, std::size_t ciphertext_size, ByteView key,
                                 AssociatedData associated_data)
    : _tag(tag.str()), _size(ciphertext_size) {
  (void)crypto_package();
  check_cryptography();
  validate_key(key);
  if (nonce.size() != AES_NONCE_SIZE || tag.size() != AES_TAG_SIZE) {
    throw DecryptionError("Decryption failed: a nonce of " + std::to_string(AES_NONCE_SIZE) + " and a tag of " +
                          std::to_string(AES_TAG_SIZE) + " bytes are needed");
  }
  guard_open([&] {
    CipherCtxPtr ctx = keyed_context(key);
    if (EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, nullptr, nonce.uchar()) != 1) {
      throw_openssl_error("EVP_DecryptInit_ex");
    }
    if (associated_data) update(ctx.get(), nullptr, *associated_data);
    _context = std::make_unique<Context>(Context{std::move(ctx)});
    return std::optional<SecureBytes>(SecureBytes());
  });
}

GcmStreamOpener::~GcmStreamOpener() = default;

void GcmStreamOpener::open_next(ByteView ciphertext, char* out) {
  // Bounded by the size announced at construction. Pieces must arrive in message order, because
  // the context carries the keystream position and the running tag from one to the next.
  if (ciphertext.size() > left()) throw StateError("the opener has fewer bytes left than handed over");
  if (ciphertext.empty()) return;
  guard_open([&] {
    update(_context->ctx.get(), reinterpret_cast<unsigned char*>(out), ciphertext);
    return std::optional<SecureBytes>(SecureBytes());
  });
  // Advanced only when the cipher accepted the piece. `out` needs room for as many bytes as were
  // handed in, as GCM keeps the length.
  _done += ciphertext.size();
}

void GcmStreamOpener::open_next(std::size_t length, char* out) {
  if (!_tag.empty()) throw StateError("this opener is handed its ciphertext");
  if (length > left()) throw StateError("the opener has fewer bytes left than asked for");
  if (length == 0) return;
  guard_open([&] {
    // `_done` counts ciphertext only, so the nonce is added: after 100 bytes, the next 50 are read
    // from positions 112 to 161.
    update(_context->ctx.get(), reinterpret_cast<unsigned char*>(out), _sealed.subview(AES_NONCE_SIZE + _done, length));
    return std::optional<SecureBytes>(SecureBytes());
  });
  _done += length;
}

void GcmStreamOpener::finish() {
  // The tag covers the whole ciphertext, so checking it after only a part would refuse a good
  // message.
  if (left() != 0) throw StateError("the opener has not opened everything yet");
  guard_open([&]() -> std::optional<SecureBytes> {
    unsigned char tag_copy[AES_TAG_SIZE];
    const ByteView tag = _tag.empty() ? _sealed.subview(_sealed.size() - AES_TAG_SIZE) : ByteView(_tag);
    std::copy(tag.uchar(), tag.uchar() + AES_TAG_SIZE, tag_copy);
    if (EVP_CIPHER_CTX_ctrl(_context->ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(AES_TAG_SIZE), tag_copy) != 1) {
      throw_openssl_error("EVP_CTRL_GCM_SET_TAG");
    }
    int final_len = 0;
    unsigned char sink[16];
    // Returning std::nullopt makes guard_open throw the authentication error. Success returns an
    // empty buffer, because the plaintext has already gone to the caller.
    if (EVP_DecryptFinal_ex(_context->ctx.get(), sink, &final_len) != 1) return std::nullopt;
    return SecureBytes();
  });
}

struct AESCipher::Context {
  CipherCtxPtr ctx;
};

AESCipher::AESCipher(ByteView key) {
  (void)crypto_package();
  check_cryptography();
  validate_key(key);
  _key = SecureBytes(key);
  // The template holds the key but no nonce; calls copy it and set the nonce in the copy.
  _aesgcm = std::make_unique<Context>(Context{keyed_context(_key)});
}

AESCipher::~AESCipher() = default;

std::string AESCipher::encrypt(ByteView plaintext, AssociatedData associated_data,
                               std::optional<ByteView> nonce) const {
  // Nonce work stays outside the guard, so a failing random source is not rewrapped as "Encryption
  // failed", as it is in encrypt_aes_gcm.
  check_nonce_length(nonce);
  SecureBytes drawn;
  if (!nonce) drawn = SecureBytes::random(AES_NONCE_SIZE);
  ByteView use = nonce ? *nonce : drawn.view();
  return guard_seal([&] {
    // The shared template is only read, which is what lets several threads seal with one const
    // object.
    CipherCtxPtr ctx = copy_context(_aesgcm->ctx.get());
    return seal(ctx.get(), use, plaintext, associated_data);
  });
}

SecureBytes AESCipher::decrypt(ByteView ciphertext, AssociatedData associated_data) const {
  check_sealed_length(ciphertext);
  return guard_open([&] {
    CipherCtxPtr ctx = copy_context(_aesgcm->ctx.get());
    return open(ctx.get(), ciphertext, associated_data);
  });
}

std::pair<std::string, std::string> AESCipher::encrypt_with_metadata(ByteView plaintext,
                                                                     const Json& metadata) const {
  std::string metadata_bytes = json_dump(metadata, {.sort_keys = true});
  // The metadata is authenticated, not encrypted. The very bytes used are returned, since opening
  // needs them unchanged.
  std::string sealed = encrypt(plaintext, ByteView(metadata_bytes));
  return {std::move(sealed), std::move(metadata_bytes)};
}

// The bytes are not parsed, so equivalent JSON with different spacing or key order does not open
// the data.
SecureBytes AESCipher::decrypt_with_metadata(ByteView ciphertext, ByteView metadata_bytes) const {
  return decrypt(ciphertext, metadata_bytes);
}

void AESCipher::secure_wipe() noexcept {
  try {
    // Both replacements are built before either member changes, so a failure leaves the old key
    // and context in step. A keyed context is put in place, not a null pointer, because encrypt
    // and decrypt dereference it without a test.
    SecureBytes zero_key(AES_KEY_SIZE);
    auto zero_context = std::make_unique<Context>(Context{keyed_context(zero_key)});
    _aesgcm = std::move(zero_context);
    _key = std::move(zero_key);
  } catch (const std::exception& e) {
    // The function is noexcept, so an exception escaping from the logger would end the process.
    try {
      symmetric_logger()->debug("AES key wipe best-effort failed: {}", e.what());
    } catch (...) {
      // Logging itself failed; a wipe never throws.
    }
  }
}

}  // namespace vorna::crypto
