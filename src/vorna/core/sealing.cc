/*
 * Builds and parses the bracketed placeholders that stand in for a node's sealed content, and
 * implements the move-only holder of a decrypted plaintext. Reads of that plaintext funnel through
 * view(), which turns the wiped flag into an exception; text() adds the UTF-8 check, and get_str()
 * and get_bytes() copy what those two return. Wiping a holder and moving from it both end with the
 * flag set.
 */
#include "vorna/core/sealing.h"

#include <utility>

#include "vorna/base/text.h"

namespace vorna::core {

std::string make_sentinel(std::string_view node_id) {
  std::string out;
  out.reserve(ENCRYPTED_SENTINEL_PREFIX.size() + node_id.size() + ENCRYPTED_SENTINEL_SUFFIX.size());
  out.append(ENCRYPTED_SENTINEL_PREFIX);
  out.append(node_id);
  out.append(ENCRYPTED_SENTINEL_SUFFIX);
  return out;
}

bool is_sentinel(std::string_view content) noexcept {
  // The two ends may not overlap: "[ENCRYPTED:" alone ends with ':'.
  return content.starts_with(ENCRYPTED_SENTINEL_PREFIX) && content.ends_with(ENCRYPTED_SENTINEL_SUFFIX);
}

std::optional<std::string> extract_node_id_from_sentinel(std::string_view content) {
  // A match has at least 12 characters, so cutting 11 in front and 1 behind stays in range:
  // "[ENCRYPTED:n-1]" leaves "n-1".
  if (!is_sentinel(content)) return std::nullopt;
  content.remove_prefix(ENCRYPTED_SENTINEL_PREFIX.size());
  content.remove_suffix(ENCRYPTED_SENTINEL_SUFFIX.size());
  return std::string(content);
}

SecureContent::SecureContent(std::string_view plaintext) : _data(ByteView(plaintext)) {}

SecureContent::SecureContent(SecureBytes&& plaintext) noexcept : _data(std::move(plaintext)) {}

SecureContent::~SecureContent() { wipe(); }

SecureContent::SecureContent(SecureContent&& other) noexcept
    : _data(std::move(other._data)), _wiped(other._wiped) {
  // The buffer itself changes hands, so no plaintext copy stays behind.
  other._wiped = true;
}

SecureContent& SecureContent::operator=(SecureContent&& other) noexcept {
  if (this != &other) {
    // Erases the plaintext held so far before another buffer takes its place.
    wipe();
    _data = std::move(other._data);
    // Assigning from a wiped holder leaves this one wiped too.
    _wiped = other._wiped;
    other._wiped = true;
  }
  return *this;
}

std::string SecureContent::get_str() const { return std::string(text()); }

std::string_view SecureContent::text() const {
  // view() throws first on a wiped holder, so the UTF-8 error always concerns live bytes.
  std::string_view text = view().str();
  if (!utf8_valid(text)) throw SecureContentError("SecureContent does not hold valid UTF-8 text");
  return text;
}

SecureBytes SecureContent::get_bytes() const { return SecureBytes(view()); }

ByteView SecureContent::view() const {
  if (_wiped) throw SecureContentError("SecureContent has been wiped");
  return _data.view();
}

std::string SecureContent::describe() const {
  if (_wiped) return "SecureContent(wiped)";
  return "SecureContent(" + std::to_string(_data.size()) + " bytes)";
}

void SecureContent::wipe() noexcept {
  _data.wipe();
  _wiped = true;
}

}  // namespace vorna::core
