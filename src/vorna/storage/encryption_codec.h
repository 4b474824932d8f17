#pragma once

#include <string>
#include <string_view>

#include "vorna/base/error.h"

// The text codecs of storage encryption's metadata rows and recovery key:
// standard base64 with "=" padding, and RFC 4648 base32. Stateless.
namespace vorna::storage {

// Text the decoders refuse; the message says why.
class CodecError : public InvalidValueError {
 public:
  using InvalidValueError::InvalidValueError;
};

// Standard base64 (RFC 4648 section 4) with "=" padding.
std::string b64encode(std::string_view bytes);

// Decodes standard base64 leniently, as stored rows are read: characters
// outside the alphabet (line breaks, blanks) are skipped; the padding must
// be right. Throws CodecError ("Incorrect padding", ...).
std::string b64decode(std::string_view text);

// The bytes of hex text (either case, no blanks), as stored salts are read
// (base/encoding's hex_decode). Throws CodecError when it is not hex text.
std::string decode_hex_text(std::string_view text);

// RFC 4648 base32, upper case, with "=" padding.
std::string b32encode(std::string_view bytes);

// Strict base32: the alphabet A-Z2-7 only, the length a multiple of 8 and a
// valid amount of padding. Throws CodecError.
std::string b32decode(std::string_view text);

}  // namespace vorna::storage
