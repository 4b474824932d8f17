#include "vorna/core/sealing.h"

#include <string.h>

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

SecureContent::SecureContent(std::string_view plaintext)
    : _bytes(plaintext.begin(), plaintext.end()) {}

SecureContent::~SecureContent() { wipe(); }

SecureContent::SecureContent(SecureContent&& other) noexcept
    : _bytes(std::move(other._bytes)), _wiped(other._wiped) {
  // A vector move hands over the buffer itself, so no plaintext copy stays
  // behind in `other`.
  other._bytes.clear();
  other._wiped = true;
}

SecureContent& SecureContent::operator=(SecureContent&& other) noexcept {
  if (this != &other) {
    wipe();
    _bytes = std::move(other._bytes);
    _wiped = other._wiped;
    other._bytes.clear();
    other._wiped = true;
  }
  return *this;
}

std::string SecureContent::get_str() const {
  if (_wiped) throw SecureContentError("SecureContent has been wiped");
  std::string_view text(_bytes.data(), _bytes.size());
  if (!utf8_valid(text)) throw SecureContentError("SecureContent does not hold valid UTF-8 text");
  return std::string(text);
}

void SecureContent::wipe() noexcept {
  if (!_bytes.empty()) explicit_bzero(_bytes.data(), _bytes.size());
  std::vector<char>().swap(_bytes);
  _wiped = true;
}

}  // namespace vorna::core
