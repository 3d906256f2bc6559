// One codec for every stored record: a field table per record type drives both directions.
//
// Reading: a record is a JSON object (keys matched exactly, unknown keys ignored, an absent key
// takes the record's default) or a JSON array of its field values in declaration order (missing
// trailing values take their defaults, surplus values are an error). A present value must have
// the field's JSON type; null is a wrong type, not an absent key. The first error ends reading.
// Writing: every field, under its own key, in declaration order.
//
// A record type R opts in with a specialisation of RecordFields<R> holding `name` and `fields`.
#pragma once

#include <bitset>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "core/json_text.h"

namespace parloom::core::codec {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

template <class R, class T>
struct Field {
  std::string_view key;
  T R::*member;
};

template <class R, class T>
constexpr Field<R, T> field(std::string_view key, T R::*member) {
  return {key, member};
}

template <class R>
struct RecordFields;  // specialise: static constexpr std::string_view name; static constexpr auto fields

template <class R>
concept Record = requires { RecordFields<R>::fields; };

template <class R>
constexpr std::size_t field_count = std::tuple_size_v<std::decay_t<decltype(RecordFields<R>::fields)>>;

// Why a value could not be read, and where: "invalid type: null, expected a string" at
// "gbrain_profiles[0].url".
struct Failure {
  std::string message;
  std::string path;

  std::string text() const { return path.empty() ? message : message + " at " + path; }

  // The same failure seen from the enclosing value, which reached it through `step`.
  Failure within(std::string_view step) const {
    std::string outer(step);
    if (!path.empty()) outer += (path.front() == '[' ? "" : ".") + path;
    return {message, std::move(outer)};
  }
};

template <class T>
using Result = std::expected<T, Failure>;

namespace detail {

inline Failure type_failure(const json& value, std::string_view expected) {
  return {"invalid type: " + describe_json_value(value) + ", expected " + std::string(expected), ""};
}

template <class T>
struct is_vector : std::false_type {};
template <class T>
struct is_vector<std::vector<T>> : std::true_type {};

template <class T>
Result<T> read(const json& value);

inline Result<std::string> read_text(const json& value) {
  if (!value.is_string()) return std::unexpected(type_failure(value, "a string"));
  return value.get<std::string>();
}

inline Result<bool> read_flag(const json& value) {
  if (!value.is_boolean()) return std::unexpected(type_failure(value, "a boolean"));
  return value.get<bool>();
}

// A JSON integer without fraction or exponent, within the type's range.
template <class T>
Result<T> read_unsigned(const json& value) {
  constexpr std::string_view name = sizeof(T) == 1 ? "u8" : sizeof(T) == 2 ? "u16" : "u32";
  const bool integer = value.is_number_unsigned() || value.is_number_integer();
  if (!integer) return std::unexpected(type_failure(value, name));
  // A value built in memory may hold a non-negative number as signed; only its value counts.
  const bool non_negative = value.is_number_unsigned() || value.get<std::int64_t>() >= 0;
  if (non_negative && value.get<std::uint64_t>() <= std::numeric_limits<T>::max()) {
    return static_cast<T>(value.get<std::uint64_t>());
  }
  return std::unexpected(Failure{
      "invalid value: " + describe_json_value(value) + ", expected " + std::string(name), ""});
}

template <class T>
Result<std::vector<T>> read_list(const json& value) {
  if (!value.is_array()) return std::unexpected(type_failure(value, "a sequence"));
  std::vector<T> out;
  out.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    auto item = read<T>(value[i]);
    if (!item) return std::unexpected(item.error().within("[" + std::to_string(i) + "]"));
    out.push_back(std::move(*item));
  }
  return out;
}

template <Record R, class Defaults>
Result<R> read_record(const json& value, Defaults&& defaults) {
  constexpr std::size_t count = field_count<R>;
  const std::string expected = "struct " + std::string(RecordFields<R>::name);
  if (!value.is_object() && !value.is_array()) {
    return std::unexpected(type_failure(value, expected));
  }
  if (value.is_array() && value.size() > count) {
    return std::unexpected(Failure{"invalid length " + std::to_string(value.size()) +
                                       ", expected " + expected + " with " +
                                       std::to_string(count) + " elements",
                                   ""});
  }
  R out{};
  std::bitset<count> present;
  std::optional<Failure> failure;
  std::size_t index = 0;
  const auto read_field = [&](const auto& f) {
    const std::size_t i = index++;
    if (failure) return;
    const json* source = nullptr;
    if (value.is_array()) {
      if (i < value.size()) source = &value[i];
    } else if (auto it = value.find(f.key); it != value.end()) {
      source = &*it;
    }
    if (source == nullptr) return;
    auto decoded = read<std::decay_t<decltype(out.*(f.member))>>(*source);
    if (!decoded) {
      failure = decoded.error().within(f.key);
      return;
    }
    out.*(f.member) = std::move(*decoded);
    present.set(i);
  };
  std::apply([&](const auto&... f) { (read_field(f), ...); }, RecordFields<R>::fields);
  if (failure) return std::unexpected(*failure);
  if (!present.all()) {
    const R fallback = defaults();
    index = 0;
    const auto fill = [&](const auto& f) {
      if (!present.test(index++)) out.*(f.member) = fallback.*(f.member);
    };
    std::apply([&](const auto&... f) { (fill(f), ...); }, RecordFields<R>::fields);
  }
  return out;
}

template <class T>
Result<T> read(const json& value) {
  if constexpr (std::is_same_v<T, std::string>) {
    return read_text(value);
  } else if constexpr (std::is_same_v<T, bool>) {
    return read_flag(value);
  } else if constexpr (std::is_unsigned_v<T>) {
    return read_unsigned<T>(value);
  } else if constexpr (is_vector<T>::value) {
    return read_list<typename T::value_type>(value);
  } else {
    static_assert(Record<T>, "no codec for this type");
    return read_record<T>(value, [] { return T{}; });
  }
}

}  // namespace detail

// Reads a record. The fields the value leaves out come from `defaults()`, called at most once and
// only when a field is missing, so an expensive default is built only when it is needed.
template <Record R, class Defaults>
std::expected<R, std::string> decode_record(const json& value, Defaults&& defaults) {
  auto result = detail::read_record<R>(value, std::forward<Defaults>(defaults));
  if (!result) return std::unexpected(result.error().text());
  return std::move(*result);
}

// Reads a value whose records take their own types' defaults for missing fields.
template <class T>
std::expected<T, std::string> decode(const json& value) {
  auto result = detail::read<T>(value);
  if (!result) return std::unexpected(result.error().text());
  return std::move(*result);
}

template <class T>
ordered_json encode(const T& value) {
  if constexpr (detail::is_vector<T>::value) {
    ordered_json out = ordered_json::array();
    for (const auto& item : value) out.push_back(encode(item));
    return out;
  } else if constexpr (Record<T>) {
    ordered_json out = ordered_json::object();
    std::apply(
        [&](const auto&... f) { ((out[std::string(f.key)] = encode(value.*(f.member))), ...); },
        RecordFields<T>::fields);
    return out;
  } else {
    return ordered_json(value);
  }
}

// Field-by-field equality, for tests and for "did anything change".
template <Record R>
bool equal(const R& a, const R& b) {
  return encode(a) == encode(b);
}

}  // namespace parloom::core::codec
