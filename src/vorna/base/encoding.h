#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "vorna/base/error.h"

namespace vorna {

// Text a throwing decoder refuses; the message says why.
class EncodingError : public InvalidValueError {
 public:
  using InvalidValueError::InvalidValueError;
};

// ---- Hex ----------------------------------------------------------------

// Lower-case hex of every byte of `bytes` ("\x01\xab" -> "01ab").
std::string hex_encode(std::string_view bytes);

// The bytes `text` spells in hex (either case), or nothing when its length is
// odd or it holds a character that is not a hex digit. No white space or
// "0x" prefix is accepted.
std::optional<std::string> hex_decode(std::string_view text);

// hex_decode for text that must be hex, as stored salts are read. Throws
// EncodingError ("non-hexadecimal number found in fromhex() arg") otherwise.
std::string hex_decode_checked(std::string_view text);

// True when `text` is made of hex digits only (either case) and is exactly
// `length` long, or non-empty when `length` is 0.
bool is_hex(std::string_view text, std::size_t length = 0);

// ---- Base64 (RFC 4648) --------------------------------------------------

enum class Base64Alphabet {
  STANDARD,  // '+' and '/'
  URL_SAFE,  // '-' and '_'
};

// `bytes` in base64 with '=' padding.
std::string base64_encode(std::string_view bytes, Base64Alphabet alphabet = Base64Alphabet::STANDARD);

// The bytes of `text`, or nothing when it is not canonical base64 of the
// given alphabet: a length that is not a multiple of 4, a character outside
// the alphabet (white space included), misplaced padding, or padding bits
// that are not zero. The empty text decodes to no bytes.
std::optional<std::string> base64_decode(std::string_view text, Base64Alphabet alphabet = Base64Alphabet::STANDARD);

// Decodes standard base64 leniently, as stored rows are read: characters
// outside the alphabet (line breaks, blanks) are skipped; the padding must
// be right. Throws EncodingError ("Incorrect padding", ...).
std::string base64_decode_lenient(std::string_view text);
// base64_decode_lenient into `out`, whose room is used again; on a throw
// `out` holds no meaning.
void base64_decode_lenient_into(std::string_view text, std::string& out);

// ---- Base32 (RFC 4648) --------------------------------------------------

// `bytes` in base32, upper case, with '=' padding.
std::string base32_encode(std::string_view bytes);

// Strict base32: the alphabet A-Z2-7 only, the length a multiple of 8 and a
// valid amount of padding. Throws EncodingError.
std::string base32_decode(std::string_view text);

}  // namespace vorna
