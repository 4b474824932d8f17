#pragma once

// The open export file "vorna-export": UTF-8 JSON lines in one canonical
// serialisation, a header line, node, edge and tombstone lines, and a footer
// with the counts and a SHA-256 digest over the canonical header (its
// "exported_at" set to "") and the body lines. The writer and the reader
// share what is here.

#include <array>
#include <string>
#include <string_view>

#include "vorna/base/error.h"
#include "vorna/base/json.h"

namespace vorna {

inline constexpr std::string_view FORMAT_NAME = "vorna-export";
inline constexpr std::string_view FORMAT_VERSION = "1.1";
inline constexpr std::array<std::string_view, 2> SUPPORTED_IMPORT_VERSIONS = {"1.0", "1.1"};

// An export file that cannot be imported, or an import target that is not
// empty. Carries only its message, which is shown to the user as it is.
class ExportFileError : public Error {
 public:
  using Error::Error;
};

// The canonical text of one export line: keys sorted by code point at every
// depth, no white space (",", ":"), non-ASCII and DEL written raw with only
// '"', '\' and U+0000..U+001F escaped, floats in Python's shortest form,
// NaN / Infinity / -Infinity as bare tokens. Throws JsonError for a value
// JSON cannot hold.
std::string _dumps(const Json& obj);

// Appends `_dumps(obj)` to `out`, `obj` written as if it stood `depth`
// arrays and objects deep inside a record (the nesting limit counts from
// there). Throws as _dumps, `out` then holding part of the text.
void _dumps_append(std::string& out, const Json& obj, int depth = 0);

// Appends the canonical text of the string `text` (`_dumps` of it).
void _dumps_string_append(std::string& out, std::string_view text);

// The first part of the digest's input: the canonical text of a copy of
// `header` whose "exported_at" is "" (added when absent), followed by "\n".
std::string digest_header_text(const Json& header);

}  // namespace vorna
