#include "text/writer.hpp"

#include "text.hpp"
#include "text/base64.hpp"
#include "text/char_classes.hpp"
#include "text/float_digits.hpp"
#include "utf8.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace brelm::text {

namespace {

// What follows the backslash for each byte written as an escape; zero for
// bytes copied unchanged.
constexpr auto kEscapes = [] {
  std::array<char, 256> table{};
  table['"'] = '"';
  table['\\'] = '\\';
  table['\n'] = 'n';
  table['\r'] = 'r';
  table['\t'] = 't';
  return table;
}();

constexpr std::uint64_t kOnes = 0x0101010101010101ull;
constexpr std::uint64_t kHighBits = 0x8080808080808080ull;

constexpr std::uint64_t zero_byte_mask(std::uint64_t v) noexcept {
  return (v - kOnes) & ~v & kHighBits;
}

// Non-zero when the eight bytes may hold one that needs an escape: a quote,
// a backslash or a byte below 0x0E. Bytes above 0x7F never match, and a false
// alarm only costs a closer look.
constexpr std::uint64_t may_need_escape(std::uint64_t word) noexcept {
  return zero_byte_mask(word ^ (kOnes * '"')) | zero_byte_mask(word ^ (kOnes * '\\')) |
         ((word - kOnes * 0x0E) & ~word & kHighBits);
}

// The class of each byte in a bare key: ASCII bytes that may start one, that
// may continue one, and zero for every byte above 0x7F, which the Unicode
// tables decide.
constexpr std::uint8_t kKeyStart = 1;
constexpr std::uint8_t kKeyChar = 2;
constexpr auto kKeyByteClass = [] {
  std::array<std::uint8_t, 256> table{};
  for (unsigned c = 0; c < 128; ++c) {
    const auto b = static_cast<unsigned char>(c);
    table[c] = (is_ascii_identifier_start(b) ? kKeyStart : 0) |
               (is_ascii_identifier_char(b) ? kKeyChar : 0);
  }
  return table;
}();

[[gnu::noinline]] bool is_bare_unicode_key(std::string_view key) noexcept {
  bool first = true;
  for (std::size_t pos = 0; pos < key.size(); first = false) {
    const DecodedChar d = decode_utf8_at(key, pos);
    if (!(first ? is_identifier_start(d.cp) : is_identifier_char(d.cp))) return false;
    pos += d.len;
  }
  return true;
}

// A key is written bare when it reads back as an identifier. Keys are short
// and mostly ASCII: one table lookup per byte, without a branch, settles
// those.
bool is_bare_key(std::string_view key) noexcept {
  if (key.empty()) return false;
  const auto *bytes = reinterpret_cast<const unsigned char *>(key.data());
  std::uint8_t classes = kKeyByteClass[bytes[0]] & kKeyStart ? kKeyChar : 0;
  for (std::size_t i = 1; i < key.size(); ++i)
    classes &= kKeyByteClass[bytes[i]];
  if (classes != 0) return true;
  for (unsigned char b : key)
    if (b >= 0x80) return is_bare_unicode_key(key);
  return false;
}

// The decimal digits of integers, two at a time from a table at namespace
// scope (the standard library's conversion rebuilt its table on the stack
// at every call, which showed in float-heavy printing).
constexpr auto kDigitPairs = [] {
  std::array<char, 200> table{};
  for (int i = 0; i < 100; ++i) {
    table[2 * i] = static_cast<char>('0' + i / 10);
    table[2 * i + 1] = static_cast<char>('0' + i % 10);
  }
  return table;
}();

constexpr auto kPowersOfTen = [] {
  std::array<std::uint64_t, 20> table{};
  table[0] = 1;
  for (std::size_t i = 1; i < table.size(); ++i)
    table[i] = table[i - 1] * 10;
  return table;
}();

std::size_t decimal_length(std::uint64_t v) noexcept {
  // 1233 / 4096 is just above log10(2), so the guess is the length or one
  // short of it.
  const auto bits = static_cast<std::size_t>(64 - std::countl_zero(v | 1));
  const std::size_t guess = bits * 1233 >> 12;
  return std::max<std::size_t>(1, guess + (v >= kPowersOfTen[guess] ? 1 : 0));
}

// Writes the digits of `v` at `out` and returns how many there are (1 to 20).
std::size_t write_decimal(char *out, std::uint64_t v) noexcept {
  const std::size_t length = decimal_length(v);
  char *p = out + length;
  while (v >= 100) {
    p -= 2;
    std::memcpy(p, &kDigitPairs[2 * (v % 100)], 2);
    v /= 100;
  }
  if (v >= 10) {
    std::memcpy(p - 2, &kDigitPairs[2 * v], 2);
  } else {
    p[-1] = static_cast<char>('0' + v);
  }
  return length;
}

// Writes finite `v` in positional notation from its shortest digits: as
// many zeros as the magnitude needs before or after them, never an exponent,
// and always a point with at least one digit after it.
std::size_t positional_float(char *out, double v) {
  const DecimalFloat decimal = shortest_decimal(v);
  char digits[20];
  const std::size_t count = write_decimal(digits, decimal.digits);
  // The point belongs after `point` digits.
  const long point = static_cast<long>(count) + decimal.exponent;
  char *p = out;
  if (std::signbit(v)) *p++ = '-';
  if (point <= 0) {
    p = std::copy_n("0.", 2, p);
    p = std::fill_n(p, -point, '0');
    p = std::copy_n(digits, count, p);
  } else if (static_cast<std::size_t>(point) < count) {
    p = std::copy_n(digits, point, p);
    *p++ = '.';
    p = std::copy_n(digits + point, count - static_cast<std::size_t>(point), p);
  } else {
    p = std::copy_n(digits, count, p);
    p = std::fill_n(p, static_cast<std::size_t>(point) - count, '0');
    p = std::copy_n(".0", 2, p);
  }
  return static_cast<std::size_t>(p - out);
}

// The longest positional float: sign, "0.", 323 zeros and 17 digits.
constexpr std::size_t kMaxFloatText = 344;

} // namespace

void TextWriter::write_uint(std::uint64_t u) {
  value_slot(true);
  constexpr std::size_t kMax = 20;
  char *at = room(kMax);
  out_.truncate(out_.size() - (kMax - write_decimal(at, u)));
}

void TextWriter::write_int(std::int64_t i) {
  value_slot(true);
  // Zero keeps its sign so that it reads back as the signed kind.
  if (i == 0) {
    put("-0");
    return;
  }
  constexpr std::size_t kMax = 21;
  char *at = room(kMax);
  std::size_t length = 0;
  if (i < 0) at[length++] = '-';
  // The magnitude of the smallest value fits only the unsigned type.
  const std::uint64_t magnitude =
      i < 0 ? 0 - static_cast<std::uint64_t>(i) : static_cast<std::uint64_t>(i);
  length += write_decimal(at + length, magnitude);
  out_.truncate(out_.size() - (kMax - length));
}

void TextWriter::write_float(double d) {
  value_slot(true);
  if (std::isnan(d)) {
    put("NaN");
    return;
  }
  if (std::isinf(d)) {
    put(d < 0 ? "-inf" : "inf");
    return;
  }
  char *at = room(kMaxFloatText);
  const std::size_t written = positional_float(at, d);
  out_.truncate(out_.size() - (kMaxFloatText - written));
}

void TextWriter::write_str(std::string_view utf8) {
  value_slot(true);
  put_quoted(utf8);
}

void TextWriter::write_bytes(std::span<const std::uint8_t> bytes) {
  value_slot(false);
  put("b64#");
  write_base64(room(base64_size(bytes.size())), bytes.data(), bytes.size());
}

TextWriter::Open &TextWriter::push(bool is_array, bool on_one_line) {
  if (depth_ == open_.size()) open_.emplace_back();
  Open &frame = open_[depth_++];
  frame.is_array = is_array;
  frame.on_one_line = on_one_line;
  frame.count = 0;
  return frame;
}

void TextWriter::begin_array(std::size_t size) {
  value_slot(false);
  put('[');
  push(true, size <= kMaxInline).start = out_.size();
}

void TextWriter::end_array() {
  const Open &closed = open_[--depth_];
  if (!closed.on_one_line && closed.count != 0) {
    put('\n');
    put_indent(depth_);
  }
  put(']');
}

void TextWriter::begin_object() {
  value_slot(false);
  put('{');
  push(false, false);
}

void TextWriter::write_key(std::string_view utf8) {
  Open &top = open_[depth_ - 1];
  put(top.count++ != 0 ? ";\n" : "\n");
  put_indent(depth_);
  if (is_bare_key(utf8)) {
    put(utf8);
  } else {
    put_quoted(utf8);
  }
  put(": ");
}

void TextWriter::end_object() {
  if (open_[--depth_].count != 0) {
    put(";\n");
    put_indent(depth_);
  }
  put('}');
}

void TextWriter::move_to_block_form(Open &top) {
  top.on_one_line = false;
  const std::size_t count = top.count;
  if (count == 0) return;
  const std::string held(text().substr(top.start));
  out_.truncate(top.start);
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t from = top.element_at[i];
    const std::size_t to = i + 1 < count ? top.element_at[i + 1] - 2 : held.size();
    put(i != 0 ? ",\n" : "\n");
    put_indent(depth_);
    put(std::string_view(held).substr(from, to - from));
  }
}

void TextWriter::put_indent(std::size_t level) {
  std::size_t spaces;
  if (__builtin_mul_overflow(indent_, level, &spaces) ||
      spaces > static_cast<std::size_t>(PTRDIFF_MAX)) {
    throw std::length_error("pretty_print: indentation exceeds the addressable size");
  }
  std::memset(room(spaces), ' ', spaces);
}

// Copies runs without escapes whole, looking at eight bytes at a time.
void TextWriter::put_quoted(std::string_view utf8) {
  put('"');
  const char *s = utf8.data();
  const std::size_t n = utf8.size();
  std::size_t run = 0;
  std::size_t i = 0;
  auto at_byte = [&](std::size_t k) {
    const char escaped = kEscapes[static_cast<unsigned char>(s[k])];
    if (escaped == 0) return;
    out_.append(s + run, k - run);
    const char pair[2] = {'\\', escaped};
    out_.append(pair, 2);
    run = k + 1;
  };
  for (; n - i >= 8; i += 8) {
    std::uint64_t word;
    std::memcpy(&word, s + i, 8);
    if (may_need_escape(word) == 0) [[likely]]
      continue;
    for (std::size_t k = i; k < i + 8; ++k)
      at_byte(k);
  }
  for (; i < n; ++i)
    at_byte(i);
  out_.append(s + run, n - run);
  put('"');
}

} // namespace brelm::text

namespace brelm {

namespace {

// The writer recurses once per level, as the value does; a `Value` has no
// depth limit of its own.
void write_value(text::TextWriter &writer, const Value &value) {
  switch (value.kind()) {
  case Kind::Null:
    return writer.write_null();
  case Kind::Bool:
    return writer.write_bool(value.as<bool>());
  case Kind::UInt:
    return writer.write_uint(value.as<std::uint64_t>());
  case Kind::Int:
    return writer.write_int(value.as<std::int64_t>());
  case Kind::Float:
    return writer.write_float(value.as<double>());
  case Kind::Str:
    return writer.write_str(value.as<std::string>());
  case Kind::Bytes:
    return writer.write_bytes(value.as<Bytes>());
  case Kind::Array:
    writer.begin_array(value.as<Array>().size());
    for (const Value &item : value.as<Array>())
      write_value(writer, item);
    return writer.end_array();
  case Kind::Object:
    writer.begin_object();
    for (const auto &[key, item] : value.as<Object>()) {
      writer.write_key(key);
      write_value(writer, item);
    }
    return writer.end_object();
  }
}

} // namespace

std::string pretty_print(const Value &value, std::size_t indent) {
  text::TextWriter writer(indent);
  write_value(writer, value);
  return std::string(writer.text());
}

} // namespace brelm
