#include "vorna/core/sealing.h"

#include <utility>

#include "vorna/base/text.h"

namespace vorna::core {

namespace {

constexpr std::string_view kSentinelPrefix = "[ENCRYPTED:";

}  // namespace

std::string make_sentinel(std::string_view node_id) {
  std::string out;
  out.reserve(kSentinelPrefix.size() + node_id.size() + 1);
  out.append(kSentinelPrefix);
  out.append(node_id);
  out.push_back(']');
  return out;
}

bool is_sentinel(std::string_view content) noexcept {
  return content.starts_with(kSentinelPrefix) && content.ends_with(']');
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
    wipe();
    _data = std::move(other._data);
    _wiped = other._wiped;
    other._wiped = true;
  }
  return *this;
}

std::string SecureContent::get_str() const {
  std::string_view text = view().str();
  if (!utf8_valid(text)) throw SecureContentError("SecureContent does not hold valid UTF-8 text");
  return std::string(text);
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
