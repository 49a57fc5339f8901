#include "config/record.hpp"

#include <algorithm>

namespace tovra {

namespace {

// Builds a JsonValue from nlohmann's SAX events, keeping object members in order with repeated keys.
class TreeBuilder {
 public:
  bool null() {
    slot();
    return true;
  }
  bool boolean(bool b) {
    JsonValue& v = slot();
    v.kind = JsonValue::Kind::boolean;
    v.boolean = b;
    return true;
  }
  bool number_integer(int64_t n) {
    if (n >= 0) return number_unsigned(static_cast<uint64_t>(n));
    JsonValue& v = slot();
    v.kind = JsonValue::Kind::negative_integer;
    v.negative_integer = n;
    return true;
  }
  bool number_unsigned(uint64_t n) {
    JsonValue& v = slot();
    v.kind = JsonValue::Kind::unsigned_integer;
    v.unsigned_integer = n;
    return true;
  }
  bool number_float(double d, const std::string&) {
    JsonValue& v = slot();
    v.kind = JsonValue::Kind::floating;
    v.floating = d;
    return true;
  }
  bool string(std::string& s) {
    JsonValue& v = slot();
    v.kind = JsonValue::Kind::string;
    v.string = std::move(s);
    return true;
  }
  bool binary(nlohmann::json::binary_t&) { return false; }  // never produced by the JSON text format
  bool start_object(size_t) { return open(JsonValue::Kind::object); }
  bool key(std::string& k) {
    open_.back()->members.push_back({std::move(k), {}});
    return true;
  }
  bool end_object() {
    open_.pop_back();
    return true;
  }
  bool start_array(size_t) { return open(JsonValue::Kind::array); }
  bool end_array() {
    open_.pop_back();
    return true;
  }
  bool parse_error(size_t, const std::string&, const nlohmann::detail::exception& e) {
    // Drop nlohmann's "[json.exception.parse_error.101] " prefix; the rest names line, column and fault.
    std::string what = e.what();
    if (auto end = what.find("] "); what.starts_with("[json.exception.") && end != std::string::npos) {
      what.erase(0, end + 2);
    }
    // ...and its "; last read: '<the text of the token>'": the text may be a file that the reader of the error
    // may not read.
    constexpr std::string_view kLastRead = "; last read: '";
    if (size_t quoted = what.find(kLastRead); quoted != std::string::npos) {
      size_t expected = what.rfind("'; expected ");
      what.erase(quoted, expected != std::string::npos && expected >= quoted + kLastRead.size() ? expected + 1 - quoted
                                                                                                : std::string::npos);
    }
    error_ = Error(std::move(what));
    return false;
  }

  JsonValue& root() { return root_; }
  std::optional<Error>& error() { return error_; }

 private:
  // The place of the next value: the root, the next item of an open array, or the value of the key
  // just read in an open object.
  JsonValue& slot() {
    if (open_.empty()) return root_;
    JsonValue& parent = *open_.back();
    if (parent.kind == JsonValue::Kind::array) return parent.items.emplace_back();
    return parent.members.back().value;
  }
  bool open(JsonValue::Kind kind) {
    if (open_.size() >= kMaxJsonDepth) {
      error_ = Error("recursion limit exceeded");
      return false;
    }
    JsonValue& v = slot();
    v.kind = kind;
    open_.push_back(&v);
    return true;
  }

  JsonValue root_;
  // Containers still being filled, innermost last. Only the innermost one grows, so the pointers to
  // the outer ones stay valid.
  std::vector<JsonValue*> open_;
  std::optional<Error> error_;
};

// What a value is, never what it holds: the text read may be a file that the reader of the error may not read.
std::string_view unexpected_text(const JsonValue& v) {
  switch (v.kind) {
    case JsonValue::Kind::null:
      return "null";
    case JsonValue::Kind::boolean:
      return "boolean";
    case JsonValue::Kind::unsigned_integer:
    case JsonValue::Kind::negative_integer:
      return "integer";
    case JsonValue::Kind::floating:
      return "floating point";
    case JsonValue::Kind::string:
      return "string";
    case JsonValue::Kind::array:
      return "sequence";
    case JsonValue::Kind::object:
      return "map";
  }
  return "value";
}

}  // namespace

Result<JsonValue> parse_json(std::string_view text) {
  // nlohmann skips a leading UTF-8 byte order mark; only white space may come before the value.
  if (text.starts_with("\xEF\xBB\xBF")) {
    return fail("parse error at line 1, column 1: syntax error while parsing value - byte order mark before the value");
  }
  // nlohmann takes a NUL byte for the end of the input; JSON has no place for a raw one.
  if (size_t nul = text.find('\0'); nul != std::string_view::npos) {
    size_t line_start = text.rfind('\n', nul);
    line_start = line_start == std::string_view::npos ? 0 : line_start + 1;
    size_t line = 1 + static_cast<size_t>(std::count(text.begin(), text.begin() + nul, '\n'));
    return fail("parse error at line {}, column {}: syntax error while parsing value - NUL byte in the text", line,
                nul - line_start + 1);
  }
  TreeBuilder builder;
  bool ok = nlohmann::json::sax_parse(text, &builder, nlohmann::json::input_format_t::json, /*strict=*/true,
                                      /*ignore_comments=*/false);
  if (!ok) return fail(builder.error().value_or(Error("invalid JSON")));
  return std::move(builder.root());
}

Error json_invalid_type(const JsonValue& value, std::string_view expected) {
  return Error::fmt("invalid type: {}, expected {}", unexpected_text(value), expected);
}

Status JsonCodec<std::string>::read(const JsonValue& v, std::string& out) {
  if (v.kind != JsonValue::Kind::string) return fail(json_invalid_type(v, "a string"));
  out = v.string;
  return {};
}

Status JsonCodec<bool>::read(const JsonValue& v, bool& out) {
  if (v.kind != JsonValue::Kind::boolean) return fail(json_invalid_type(v, "a boolean"));
  out = v.boolean;
  return {};
}

Result<uint64_t> read_json_unsigned(const JsonValue& v, uint64_t max, std::string_view type_name) {
  switch (v.kind) {
    case JsonValue::Kind::unsigned_integer:
      if (v.unsigned_integer > max) return fail("invalid value: {}, expected {}", unexpected_text(v), type_name);
      return v.unsigned_integer;
    case JsonValue::Kind::negative_integer:
      return fail("invalid value: {}, expected {}", unexpected_text(v), type_name);
    default:
      return fail(json_invalid_type(v, type_name));
  }
}

std::string dump_json_compact(const nlohmann::ordered_json& j) {
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string dump_json_pretty(const nlohmann::ordered_json& j) {
  return j.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace tovra
