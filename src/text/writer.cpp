#include "text.hpp"
#include "text/base64.hpp"
#include "text/char_classes.hpp"
#include "utf8.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string_view>

namespace brelm {

namespace {

using namespace text;

template <class Int> void append_integer(std::string &out, Int v) {
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

void append_float(std::string &out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v < 0 ? "-inf" : "inf";
    return;
  }
  // Fixed-notation to_chars prints large values exactly rather than with the
  // shortest round-trip digits (1e23 would come out as 99999999999999991611392),
  // so take the shortest digits in scientific form and place the point here.
  char buf[32];
  const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const std::string_view sci(buf, res.ptr);
  const std::size_t e_at = sci.find('e');
  std::string_view mantissa = sci.substr(0, e_at);
  if (mantissa.front() == '-') {
    out.push_back('-');
    mantissa.remove_prefix(1);
  }
  int exponent = 0;
  const char *exp_first = sci.data() + e_at + 1;
  if (*exp_first == '+') ++exp_first;
  std::from_chars(exp_first, sci.data() + sci.size(), exponent);

  // Digits without the point; the point then belongs after `point` digits.
  char digits[20];
  std::size_t count = 0;
  for (char c : mantissa)
    if (c != '.') digits[count++] = c;
  const long point = exponent + 1L;

  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out.append(digits, count);
  } else if (static_cast<std::size_t>(point) < count) {
    out.append(digits, static_cast<std::size_t>(point));
    out.push_back('.');
    out.append(digits + point, count - static_cast<std::size_t>(point));
  } else {
    out.append(digits, count);
    out.append(static_cast<std::size_t>(point) - count, '0');
    out += ".0";
  }
}

void append_quoted(std::string &out, std::string_view s) {
  out.push_back('"');
  std::size_t run = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char escaped;
    switch (s[i]) {
    case '"':
      escaped = '"';
      break;
    case '\\':
      escaped = '\\';
      break;
    case '\n':
      escaped = 'n';
      break;
    case '\r':
      escaped = 'r';
      break;
    case '\t':
      escaped = 't';
      break;
    default:
      continue;
    }
    out.append(s.data() + run, i - run);
    const char pair[2] = {'\\', escaped};
    out.append(pair, 2);
    run = i + 1;
  }
  out.append(s.data() + run, s.size() - run);
  out.push_back('"');
}

bool is_identifier(std::string_view key) {
  if (key.empty()) return false;
  std::size_t pos = 0;
  const DecodedChar first = decode_utf8_at(key, pos);
  if (!is_identifier_start(first.cp)) return false;
  for (pos += first.len; pos < key.size();) {
    const DecodedChar d = decode_utf8_at(key, pos);
    if (!is_identifier_char(d.cp)) return false;
    pos += d.len;
  }
  return true;
}

void append_key(std::string &out, std::string_view key) {
  if (is_identifier(key))
    out += key;
  else
    append_quoted(out, key);
}

bool is_inline_scalar(const Value &v) noexcept {
  return v.kind() <= Kind::Str;
}

std::size_t checked_indent(std::size_t indent, std::size_t level) {
  std::size_t spaces;
  if (__builtin_mul_overflow(indent, level, &spaces)) {
    throw std::length_error("pretty_print: indentation exceeds the addressable size");
  }
  return spaces;
}

void write_value(std::string &out, const Value &value, std::size_t indent, std::size_t depth) {
  switch (value.kind()) {
  case Kind::Null:
    out += "null";
    return;
  case Kind::Bool:
    out += value.as<bool>() ? "true" : "false";
    return;
  case Kind::UInt:
    append_integer(out, value.as<std::uint64_t>());
    return;
  case Kind::Int: {
    // Zero keeps its sign so that it reads back as the signed kind.
    const std::int64_t i = value.as<std::int64_t>();
    if (i == 0)
      out += "-0";
    else
      append_integer(out, i);
    return;
  }
  case Kind::Float:
    append_float(out, value.as<double>());
    return;
  case Kind::Str:
    append_quoted(out, value.as<std::string>());
    return;
  case Kind::Bytes: {
    const Bytes &bytes = value.as<Bytes>();
    out += "b64#";
    const std::size_t at = out.size();
    out.resize(at + base64_size(bytes.size()));
    write_base64(out.data() + at, bytes.data(), bytes.size());
    return;
  }
  case Kind::Array: {
    const Array &items = value.as<Array>();
    if (items.empty()) {
      out += "[]";
      return;
    }
    if (items.size() <= 8 && std::ranges::all_of(items, is_inline_scalar)) {
      out.push_back('[');
      for (std::size_t i = 0; i < items.size(); ++i) {
        if (i != 0) out += ", ";
        write_value(out, items[i], indent, depth + 1);
      }
      out.push_back(']');
      return;
    }
    const std::size_t inner = checked_indent(indent, depth + 1);
    out += "[\n";
    for (std::size_t i = 0; i < items.size(); ++i) {
      out.append(inner, ' ');
      write_value(out, items[i], indent, depth + 1);
      if (i + 1 != items.size()) out.push_back(',');
      out.push_back('\n');
    }
    out.append(inner - indent, ' ');
    out.push_back(']');
    return;
  }
  case Kind::Object: {
    const Object &pairs = value.as<Object>();
    if (pairs.empty()) {
      out += "{}";
      return;
    }
    const std::size_t inner = checked_indent(indent, depth + 1);
    out += "{\n";
    for (const auto &[key, item] : pairs) {
      out.append(inner, ' ');
      append_key(out, key);
      out += ": ";
      write_value(out, item, indent, depth + 1);
      out += ";\n";
    }
    out.append(inner - indent, ' ');
    out.push_back('}');
    return;
  }
  }
}

} // namespace

std::string pretty_print(const Value &value, std::size_t indent) {
  std::string out;
  write_value(out, value, indent, 0);
  return out;
}

} // namespace brelm
