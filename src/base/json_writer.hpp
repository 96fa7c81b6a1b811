// The one JSON writer of the program: command answers, page event details and the settings file.
//
// A record describes its fields once, as a free function found by argument-dependent lookup,
//   template <class Visit> void for_each_field(const Record& r, Visit&& visit);
// that calls visit(name, value) for each field in the order of its command answer. From that one
// list, record_json writes the command answer (keys in that order) and record_object makes the
// value an event detail is built from (fw::Json keeps its keys in ascending order).
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/json.hpp"

namespace doravik_desktop_lib {

// What becomes of a text that is not valid UTF-8.
enum class InvalidUtf8 {
  Keep,     // its bytes go out as they are
  Replace,  // each maximal invalid sequence becomes one U+FFFD
};

enum class JsonLayout {
  Compact,   // no white space at all
  Indented,  // each member on a line of its own, two spaces a level, ": " after a key
};

// Writes one JSON text. Strings are escaped as '"' and '\' with a backslash, \b \t \n \f \r for
// those controls, \u00XX (lower-case hex) for the other controls below U+0020, every other byte
// unchanged (U+007F and U+2028 included). Commas and, when indented, line breaks come by
// themselves; the caller only keeps objects and arrays balanced and puts a key before each
// member value.
class JsonWriter {
 public:
  explicit JsonWriter(JsonLayout layout = JsonLayout::Compact, InvalidUtf8 invalid = InvalidUtf8::Keep)
      : layout_(layout), invalid_(invalid) {}

  JsonWriter& begin_object();
  JsonWriter& end_object();
  JsonWriter& begin_array();
  JsonWriter& end_array();
  JsonWriter& key(std::string_view name);

  JsonWriter& value(std::string_view text);
  JsonWriter& value(const std::string& text) { return value(std::string_view(text)); }
  JsonWriter& value(const char* text) { return value(std::string_view(text)); }
  JsonWriter& value(std::nullptr_t);
  // Exactly bool and exactly fw::Json: no pointer, number or text turns into one on the way.
  template <std::same_as<bool> Bool>
  JsonWriter& value(Bool b) {
    return scalar(b ? "true" : "false");
  }
  template <std::integral Int>
    requires(!std::same_as<Int, bool> && !std::same_as<Int, char>)
  JsonWriter& value(Int n) {
    return scalar(std::to_string(n));
  }
  // Absent: null.
  template <class T>
  JsonWriter& value(const std::optional<T>& v) {
    return v ? value(*v) : value(nullptr);
  }
  // Objects in fw::Json's (ascending) key order; numbers as the JSON library writes them.
  template <std::same_as<fw::Json> Json>
  JsonWriter& value(const Json& v) {
    return json_value(v);
  }

  template <class T>
  JsonWriter& field(std::string_view name, const T& v) {
    key(name);
    return value(v);
  }

  std::string take() { return std::move(out_); }

 private:
  JsonWriter& json_value(const fw::Json& v);
  JsonWriter& scalar(std::string_view literal);
  // Separator and line break before a value or a key, unless the value follows its key.
  void begin_item();
  void open(char bracket);
  void close(char bracket);
  void string(std::string_view text);
  void line_break(size_t depth);

  JsonLayout layout_;
  InvalidUtf8 invalid_;
  std::string out_;
  // One entry per open object or array: whether it holds an item yet.
  std::vector<bool> open_;
  bool after_key_ = false;
};

// text as a compact JSON string literal (invalid UTF-8 kept).
std::string json_string(std::string_view text);
// value as compact JSON.
std::string json_text(const fw::Json& value);

// The record's command answer: a compact object, keys in the order of its field list.
template <class Record>
std::string record_json(const Record& record, InvalidUtf8 invalid = InvalidUtf8::Keep) {
  JsonWriter out(JsonLayout::Compact, invalid);
  out.begin_object();
  for_each_field(record, [&out](std::string_view name, const auto& v) { out.field(name, v); });
  out.end_object();
  return out.take();
}

namespace json_detail {
template <class T>
fw::Json to_json(const T& v) {
  return fw::Json(v);
}
template <class T>
fw::Json to_json(const std::optional<T>& v) {
  return v ? fw::Json(*v) : fw::Json(nullptr);
}
}  // namespace json_detail

// The record as a JSON object (keys ascending, as fw::Json keeps them); absent fields are null.
template <class Record>
fw::Json record_object(const Record& record) {
  fw::Json out = fw::Json::object();
  for_each_field(record,
                 [&out](std::string_view name, const auto& v) { out[std::string(name)] = json_detail::to_json(v); });
  return out;
}

}  // namespace doravik_desktop_lib
