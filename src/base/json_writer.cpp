/*
 * Builds JSON text piece by piece in one output string, compact or indented. Keys, values and
 * opening brackets first pass through begin_item, which alone decides on commas and, for items,
 * line breaks. It relies on a stack with one flag per open container, telling whether that
 * container already has an item, and on a mark that a key was just written. Strings share one
 * escaping routine.
 */
#include "base/json_writer.hpp"

#include "base/text.hpp"

namespace doravik_desktop_lib {

namespace {

void append_escaped(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (char ch : text) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed, and would be
    // escaped as control characters.
    unsigned char c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case 0x08: out += "\\b"; break;
      case 0x09: out += "\\t"; break;
      case 0x0A: out += "\\n"; break;
      case 0x0C: out += "\\f"; break;
      case 0x0D: out += "\\r"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 15];
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

}  // namespace

JsonWriter& JsonWriter::begin_object() {
  open('{');
  return *this;
}

JsonWriter& JsonWriter::end_object() {
  close('}');
  return *this;
}

JsonWriter& JsonWriter::begin_array() {
  open('[');
  return *this;
}

JsonWriter& JsonWriter::end_array() {
  close(']');
  return *this;
}

JsonWriter& JsonWriter::key(std::string_view name) {
  begin_item();
  string(name);
  out_ += layout_ == JsonLayout::Indented ? ": " : ":";
  // Makes the next value or opening bracket follow the colon directly, without a comma or line
  // break.
  after_key_ = true;
  return *this;
}

JsonWriter& JsonWriter::value(std::string_view text) {
  begin_item();
  string(text);
  return *this;
}

JsonWriter& JsonWriter::value(std::nullptr_t) { return scalar("null"); }

// Writes the literal unquoted and unescaped, so it must already be valid JSON.
JsonWriter& JsonWriter::scalar(std::string_view literal) {
  begin_item();
  out_ += literal;
  return *this;
}

JsonWriter& JsonWriter::json_value(const fw::Json& v) {
  switch (v.type()) {
    case fw::Json::value_t::object:
      begin_object();
      for (const auto& [name, member] : v.items()) {
        key(name);
        json_value(member);
      }
      return end_object();
    case fw::Json::value_t::array:
      begin_array();
      for (const auto& element : v) json_value(element);
      return end_array();
    case fw::Json::value_t::string:
      // Goes through value() rather than dump(), so the writer's own rule for invalid UTF-8
      // applies; dump() would throw by default.
      return value(v.get_ref<const std::string&>());
    case fw::Json::value_t::null:
    case fw::Json::value_t::discarded:
      return value(nullptr);
    case fw::Json::value_t::boolean:
    case fw::Json::value_t::number_integer:
    case fw::Json::value_t::number_unsigned:
    case fw::Json::value_t::number_float:
    case fw::Json::value_t::binary:
      return scalar(v.dump());
  }
  return *this;
}

void JsonWriter::begin_item() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  // At top level nothing separates values, so a second one would directly follow the first.
  if (open_.empty()) return;
  if (open_.back()) out_ += ',';
  open_.back() = true;
  if (layout_ == JsonLayout::Indented) line_break(open_.size());
}

void JsonWriter::open(char bracket) {
  // Runs before the push, so the comma and the flag belong to the parent container.
  begin_item();
  out_ += bracket;
  open_.push_back(false);
}

void JsonWriter::close(char bracket) {
  // Needs a container still open, since back() on an empty stack is undefined. An empty container
  // stays on one line, as {} or []. Otherwise the bracket gets its own line at the parent's depth,
  // because the pop comes first.
  bool had_items = open_.back();
  open_.pop_back();
  if (had_items && layout_ == JsonLayout::Indented) line_break(open_.size());
  out_ += bracket;
}

void JsonWriter::line_break(size_t depth) {
  out_ += '\n';
  out_.append(2 * depth, ' ');
}

void JsonWriter::string(std::string_view text) {
  if (invalid_ == InvalidUtf8::Replace && !is_valid_utf8(text))
    append_escaped(out_, utf8_lossy(text));
  else
    append_escaped(out_, text);
}

std::string json_string(std::string_view text) { return JsonWriter().value(text).take(); }

std::string json_text(const fw::Json& value) { return JsonWriter().value(value).take(); }

}  // namespace doravik_desktop_lib
