// JSON records: a record type declares its fields once, in a JsonRecord table, and the reader and the
// writers all work from that table.
//
// Every record is read by the same rules. The text holds one JSON value with only white space around it.
// A record is either an object, whose keys are matched exactly against the field names and aliases (keys
// that match nothing are skipped, a field given twice is an error, an absent required field is an error,
// any other absent field keeps the record's default), or an array holding the fields in declaration order.
// Only optional fields accept null. Integers must be non-negative and fit the field.
//
// Errors name the place (a syntax error's line and column, a field's name, an array's length) and the kind of
// fault, never a value or other text of the input: the text is often a file that the reader of the error may
// not read.
//
// A record type R makes itself known with a function found by argument-dependent lookup:
//   const JsonRecord<R>& json_record(std::type_identity<R>);
// whose table lists json_field<&R::member>("name", {...}) entries in declaration order. The record's
// default-constructed value supplies the defaults.
#pragma once

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"

namespace tovra {

// A parsed JSON value. Unlike nlohmann::json it keeps every member of an object in text order, repeated
// keys included, so that a reader can refuse a field given twice.
struct JsonValue {
  enum class Kind : uint8_t { null, boolean, unsigned_integer, negative_integer, floating, string, array, object };
  struct Member;

  Kind kind = Kind::null;
  bool boolean = false;
  uint64_t unsigned_integer = 0;
  int64_t negative_integer = 0;
  double floating = 0;
  std::string string;
  std::vector<JsonValue> items;  // array
  std::vector<Member> members;   // object
};

struct JsonValue::Member {
  std::string key;
  JsonValue value;
};

// Every JSON reader here refuses nesting deeper than this ("recursion limit exceeded"), which bounds the
// recursion of everything that walks, copies or destroys a parsed value.
inline constexpr size_t kMaxJsonDepth = 128;

// Parses a text holding exactly one JSON value, with only space, tab, line feed and carriage return
// around it.
Result<JsonValue> parse_json(std::string_view text);

// "invalid type: integer, expected a string"
Error json_invalid_type(const JsonValue& value, std::string_view expected);

// How one C++ type is read from and written to JSON. Specialised below for text, booleans, unsigned
// integers, optionals, lists and records.
template <class T>
struct JsonCodec;

template <class R>
struct JsonField {
  std::string_view name;
  std::vector<std::string_view> aliases;  // further keys that name this field when reading
  bool required = false;
  Status (*read)(const JsonValue&, R&);
  nlohmann::ordered_json (*write)(const R&);
};

template <class R>
struct JsonRecord {
  std::string_view name;  // "TovraConfig": error texts say "struct TovraConfig"
  std::vector<JsonField<R>> fields;
};

template <class R>
concept JsonRecordType = requires {
  { json_record(std::type_identity<R>{}) } -> std::same_as<const JsonRecord<R>&>;
};

struct JsonFieldOptions {
  bool required = false;
  std::initializer_list<std::string_view> aliases = {};
};

namespace json_detail {
template <class M>
struct MemberPointer;
template <class R, class T>
struct MemberPointer<T R::*> {
  using Record = R;
  using Type = T;
};
}  // namespace json_detail

template <auto Member>
JsonField<typename json_detail::MemberPointer<decltype(Member)>::Record> json_field(std::string_view name,
                                                                                    JsonFieldOptions options = {}) {
  using R = typename json_detail::MemberPointer<decltype(Member)>::Record;
  using T = typename json_detail::MemberPointer<decltype(Member)>::Type;
  return {
      .name = name,
      .aliases = options.aliases,
      .required = options.required,
      .read = [](const JsonValue& v, R& r) { return JsonCodec<T>::read(v, r.*Member); },
      .write = [](const R& r) { return JsonCodec<T>::write(r.*Member); },
  };
}

// ---- codecs ----

template <>
struct JsonCodec<std::string> {
  static Status read(const JsonValue& v, std::string& out);
  static nlohmann::ordered_json write(const std::string& s) { return s; }
};

template <>
struct JsonCodec<bool> {
  static Status read(const JsonValue& v, bool& out);
  static nlohmann::ordered_json write(bool b) { return b; }
};

// Reads a non-negative integer no greater than `max`; `type_name` ("u32") names the field type in errors.
Result<uint64_t> read_json_unsigned(const JsonValue& v, uint64_t max, std::string_view type_name);

template <std::unsigned_integral U>
requires(!std::same_as<U, bool>) struct JsonCodec<U> {
  static constexpr std::string_view type_name = sizeof(U) == 1   ? "u8"
                                                : sizeof(U) == 2 ? "u16"
                                                : sizeof(U) == 4 ? "u32"
                                                                 : "u64";
  static Status read(const JsonValue& v, U& out) {
    out = static_cast<U>(TOVRA_TRY(read_json_unsigned(v, std::numeric_limits<U>::max(), type_name)));
    return {};
  }
  static nlohmann::ordered_json write(U n) { return n; }
};

template <class T>
struct JsonCodec<std::optional<T>> {
  static Status read(const JsonValue& v, std::optional<T>& out) {
    if (v.kind == JsonValue::Kind::null) {
      out.reset();
      return {};
    }
    T value{};
    TOVRA_TRY(JsonCodec<T>::read(v, value));
    out = std::move(value);
    return {};
  }
  static nlohmann::ordered_json write(const std::optional<T>& o) {
    return o ? JsonCodec<T>::write(*o) : nlohmann::ordered_json(nullptr);
  }
};

template <class T>
struct JsonCodec<std::vector<T>> {
  static Status read(const JsonValue& v, std::vector<T>& out) {
    if (v.kind != JsonValue::Kind::array) return fail(json_invalid_type(v, "a sequence"));
    out.clear();
    out.reserve(v.items.size());
    for (const JsonValue& item : v.items) {
      T value{};
      TOVRA_TRY(JsonCodec<T>::read(item, value));
      out.push_back(std::move(value));
    }
    return {};
  }
  static nlohmann::ordered_json write(const std::vector<T>& list) {
    auto array = nlohmann::ordered_json::array();
    for (const T& value : list) array.push_back(JsonCodec<T>::write(value));
    return array;
  }
};

template <JsonRecordType R>
struct JsonCodec<R> {
  static Status read(const JsonValue& v, R& out) {
    const JsonRecord<R>& record = json_record(std::type_identity<R>{});
    const auto& fields = record.fields;
    if (v.kind == JsonValue::Kind::object) {
      std::vector<bool> seen(fields.size());
      for (const JsonValue::Member& member : v.members) {
        size_t i = 0;
        while (i < fields.size() && !names_field(fields[i], member.key)) ++i;
        if (i == fields.size()) continue;
        if (seen[i]) return fail("duplicate field `{}`", fields[i].name);
        seen[i] = true;
        TOVRA_TRY(fields[i].read(member.value, out));
      }
      for (size_t i = 0; i < fields.size(); ++i) {
        if (fields[i].required && !seen[i]) return fail("missing field `{}`", fields[i].name);
      }
      return {};
    }
    if (v.kind == JsonValue::Kind::array) {
      auto expected = [&] { return fmt::format("struct {} with {} elements", record.name, fields.size()); };
      for (size_t i = 0; i < fields.size(); ++i) {
        if (i < v.items.size()) {
          TOVRA_TRY(fields[i].read(v.items[i], out));
        } else if (fields[i].required) {
          return fail("invalid length {}, expected {}", i, expected());
        }
      }
      if (v.items.size() > fields.size()) return fail("invalid length {}, expected {}", v.items.size(), expected());
      return {};
    }
    return fail(json_invalid_type(v, fmt::format("struct {}", record.name)));
  }

  static nlohmann::ordered_json write(const R& r) {
    auto object = nlohmann::ordered_json::object();
    for (const JsonField<R>& field : json_record(std::type_identity<R>{}).fields) {
      object[std::string(field.name)] = field.write(r);
    }
    return object;
  }

 private:
  static bool names_field(const JsonField<R>& field, std::string_view key) {
    if (key == field.name) return true;
    for (std::string_view alias : field.aliases) {
      if (key == alias) return true;
    }
    return false;
  }
};

// ---- whole texts ----

// The value of `text`; what the text leaves out keeps its value in `defaults`.
template <class T>
Result<T> read_json(std::string_view text, T defaults = T{}) {
  JsonValue value = TOVRA_TRY(parse_json(text));
  TOVRA_TRY(JsonCodec<T>::read(value, defaults));
  return defaults;
}

// Compact JSON: no spaces or line breaks.
std::string dump_json_compact(const nlohmann::ordered_json& j);
// Two spaces of indent per level, ": " after keys, one array element per line, [] and {} when empty,
// no line break at the end.
std::string dump_json_pretty(const nlohmann::ordered_json& j);

template <class T>
std::string write_json_compact(const T& value) {
  return dump_json_compact(JsonCodec<T>::write(value));
}

template <class T>
std::string write_json_pretty(const T& value) {
  return dump_json_pretty(JsonCodec<T>::write(value));
}

}  // namespace tovra
