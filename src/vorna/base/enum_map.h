#pragma once

// String-valued enumerations: one constexpr table of value texts per
// enumeration drives to_string, parse and equality with text, and EnumMap
// keeps one value per member.
//
// Each enumeration is an `enum class` with one specialisation of EnumTraits,
// declared in namespace vorna whatever namespace the enumeration lives in:
//   namespace vorna {
//   template <> struct EnumTraits<core::NodeState> {
//     using E = core::NodeState;
//     static constexpr std::string_view type_name = "NodeState";
//     static constexpr std::array<std::pair<E, std::string_view>, 2> values = {{
//         {E::ACTIVE, "active"}, {E::PENDING, "pending"}}};
//   };
//   }  // namespace vorna
// The value text of every member is usually its name in lower case.

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "vorna/base/error.h"

namespace vorna {

template <class E>
struct EnumTraits;

template <class E>
concept StringEnum = std::is_enum_v<E> && requires {
  EnumTraits<E>::type_name;
  EnumTraits<E>::values;
};

// The value text of `e` ("pending"); empty for a value outside the table.
template <StringEnum E>
constexpr std::string_view to_string(E e) {
  for (const auto& [member, text] : EnumTraits<E>::values) {
    if (member == e) return text;
  }
  return {};
}

// The member whose value text is exactly `text` (case-sensitive), or nothing.
template <StringEnum E>
constexpr std::optional<E> parse(std::string_view text) {
  for (const auto& [member, value] : EnumTraits<E>::values) {
    if (value == text) return member;
  }
  return std::nullopt;
}

// The member's name ("PENDING").
template <StringEnum E>
std::string enum_name(E e) {
  std::string out(to_string(e));
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// The member whose name is exactly `text` ("SEMANTIC"), or nothing.
template <StringEnum E>
std::optional<E> parse_name(std::string_view text) {
  for (const auto& [member, value] : EnumTraits<E>::values) {
    if (enum_name(member) == text) return member;
  }
  return std::nullopt;
}

// Every member in declaration order.
template <StringEnum E>
constexpr auto enum_members() {
  std::array<E, EnumTraits<E>::values.size()> out{};
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = EnumTraits<E>::values[i].first;
  return out;
}

// The position of `e` in its table, or the table's size for a value outside it.
template <StringEnum E>
constexpr std::size_t enum_index(E e) {
  // Tables list their members in declaration order, so the value itself is
  // almost always the position.
  const auto guess = static_cast<std::size_t>(e);
  if (guess < EnumTraits<E>::values.size() && EnumTraits<E>::values[guess].first == e) return guess;
  for (std::size_t i = 0; i < EnumTraits<E>::values.size(); ++i) {
    if (EnumTraits<E>::values[i].first == e) return i;
  }
  return EnumTraits<E>::values.size();
}

// The value texts joined by `separator` ("write_through, write_behind, manual").
template <StringEnum E>
std::string enum_value_list(std::string_view separator = ", ") {
  std::string out;
  for (const auto& [member, text] : EnumTraits<E>::values) {
    if (!out.empty()) out += separator;
    out += text;
  }
  return out;
}

// A value text that names no member.
class InvalidEnumValue : public InvalidValueError {
 public:
  using InvalidValueError::InvalidValueError;
};

// The member whose value text is `text`. Throws InvalidEnumValue
// ("'Active' is not a valid NodeState") for any other text.
template <StringEnum E>
E enum_from_value(std::string_view text) {
  if (auto member = parse<E>(text)) return *member;
  throw InvalidEnumValue("'" + std::string(text) + "' is not a valid " + std::string(EnumTraits<E>::type_name));
}

// One value per member of a string enumeration, all present from
// construction on, in table order. A fixed array: no allocation of its own.
// Not thread-safe beyond what V is; the owner guards it.
template <StringEnum E, class V>
class EnumMap {
 public:
  static constexpr std::size_t N = EnumTraits<E>::values.size();
  static constexpr std::size_t size() { return N; }
  // The key of the i-th value.
  static constexpr E key_at(std::size_t i) { return EnumTraits<E>::values[i].first; }

  EnumMap() = default;

  // The values in table order.
  auto begin() { return _values.begin(); }
  auto end() { return _values.end(); }
  auto begin() const { return _values.begin(); }
  auto end() const { return _values.end(); }

  // Requires `e` to be a member of the table.
  V& operator[](E e) { return _values[enum_index(e)]; }
  const V& operator[](E e) const { return _values[enum_index(e)]; }

  // Calls `f(member, value)` for every member in table order.
  template <class F>
  void for_each(F&& f) {
    for (std::size_t i = 0; i < size(); ++i) f(EnumTraits<E>::values[i].first, _values[i]);
  }
  template <class F>
  void for_each(F&& f) const {
    for (std::size_t i = 0; i < size(); ++i) f(EnumTraits<E>::values[i].first, _values[i]);
  }

 private:
  std::array<V, N> _values{};
};

}  // namespace vorna
