#include "text.hpp"

#include "unicode_tables.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <expected>
#include <format>
#include <limits>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace brelm {

// ---------------------------------------------------------------------------
// Character classes

namespace {

template <std::size_t N>
constexpr bool in_ranges(const unicode::Range (&table)[N], char32_t c) noexcept {
  // First range starting after `c`; the one before it is the only candidate.
  const unicode::Range *it = std::upper_bound(
      table, table + N, c, [](char32_t v, const unicode::Range &r) { return v < r.first; });
  return it != table && c <= (it - 1)->last;
}

constexpr bool is_ascii_letter(char32_t c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

constexpr bool is_digit(unsigned char c) noexcept {
  return c >= '0' && c <= '9';
}

constexpr bool is_ascii_space(unsigned char c) noexcept {
  return c == ' ' || (c >= '\t' && c <= '\r');
}

// Below U+00AA only ASCII can qualify; the notation deliberately leaves
// U+0080..U+00A9 out even where a future Unicode version might add them.
constexpr char32_t kFirstNonAsciiIdentifier = 0xAA;

} // namespace

bool is_unicode_white_space(char32_t c) noexcept {
  if (c < 0x80) return is_ascii_space(static_cast<unsigned char>(c));
  return in_ranges(unicode::kWhiteSpace, c);
}

bool is_identifier_start(char32_t c) noexcept {
  if (c < 0x80) return is_ascii_letter(c) || c == '_';
  return c >= kFirstNonAsciiIdentifier && in_ranges(unicode::kAlphabetic, c);
}

bool is_identifier_char(char32_t c) noexcept {
  if (c < 0x80) return is_ascii_letter(c) || is_digit(static_cast<unsigned char>(c)) || c == '_';
  return c >= kFirstNonAsciiIdentifier && in_ranges(unicode::kAlphanumeric, c);
}

namespace {

constexpr char32_t kReplacement = 0xFFFD;

struct Decoded {
  char32_t cp;
  std::uint32_t len;
};

// Decodes the character starting at `pos` (< s.size()). The input is meant
// to be valid UTF-8; anything else decodes as U+FFFD spanning one byte, so
// no read ever passes the end and every byte is consumed exactly once.
inline Decoded decode_utf8(std::string_view s, std::size_t pos) noexcept {
  const auto b0 = static_cast<unsigned char>(s[pos]);
  if (b0 < 0x80) return {b0, 1};
  std::uint32_t len;
  char32_t cp;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    cp = b0 & 0x0F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    cp = b0 & 0x07;
  } else {
    return {kReplacement, 1};
  }
  if (s.size() - pos < len) return {kReplacement, 1};
  for (std::uint32_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[pos + i]);
    if ((b & 0xC0) != 0x80) return {kReplacement, 1};
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, len};
}

void append_utf8(std::string &out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// ---------------------------------------------------------------------------
// Base64, standard alphabet with mandatory "=" padding

constexpr char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::uint8_t kNotBase64 = 0xFF;

constexpr auto kBase64Values = [] {
  std::array<std::uint8_t, 256> table{};
  table.fill(kNotBase64);
  for (std::uint8_t i = 0; i < 64; ++i)
    table[static_cast<unsigned char>(kBase64Alphabet[i])] = i;
  return table;
}();

void append_base64(std::string &out, const Bytes &bytes) {
  const std::size_t n = bytes.size();
  out.reserve(out.size() + (n + 2) / 3 * 4);
  std::size_t i = 0;
  for (; n - i >= 3; i += 3) {
    const std::uint32_t v =
        (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    const char quad[4] = {kBase64Alphabet[v >> 18], kBase64Alphabet[(v >> 12) & 0x3F],
                          kBase64Alphabet[(v >> 6) & 0x3F], kBase64Alphabet[v & 0x3F]};
    out.append(quad, 4);
  }
  if (n - i == 1) {
    const std::uint32_t v = std::uint32_t{bytes[i]} << 16;
    const char quad[4] = {kBase64Alphabet[v >> 18], kBase64Alphabet[(v >> 12) & 0x3F], '=', '='};
    out.append(quad, 4);
  } else if (n - i == 2) {
    const std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8);
    const char quad[4] = {kBase64Alphabet[v >> 18], kBase64Alphabet[(v >> 12) & 0x3F],
                          kBase64Alphabet[(v >> 6) & 0x3F], '='};
    out.append(quad, 4);
  }
}

// Checks run in a fixed order so that one input always yields one message:
// symbols left to right (an "=" with anything but "=" after it is a padding
// error), then the count of data symbols (a stray one left over is a length
// error only while no "=" follows; "A===" has a possible length and too much
// padding), then the count of "=", then the spare bits of the last data
// symbol.
std::expected<Bytes, std::string> decode_base64(std::string_view text) {
  const std::size_t n = text.size();
  std::size_t data_len = n;
  for (std::size_t i = 0; i < n; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (kBase64Values[c] != kNotBase64) continue;
    if (c != '=') {
      return std::unexpected(std::format("Invalid symbol {}, offset {}.", c, i));
    }
    if (text.find_first_not_of('=', i) != std::string_view::npos) {
      return std::unexpected<std::string>("Invalid padding");
    }
    data_len = i;
    break;
  }
  const std::size_t tail = data_len % 4;
  const std::size_t padding = n - data_len;
  if (tail == 1) {
    if (padding != 0) return std::unexpected<std::string>("Invalid padding");
    return std::unexpected(std::format("Invalid input length: {}", n));
  }
  if (padding != (4 - tail) % 4) return std::unexpected<std::string>("Invalid padding");
  if (tail != 0) {
    const auto last = static_cast<unsigned char>(text[data_len - 1]);
    const std::uint8_t spare_mask = tail == 2 ? 0x0F : 0x03;
    if ((kBase64Values[last] & spare_mask) != 0) {
      return std::unexpected(std::format("Invalid last symbol {}, offset {}.", last, data_len - 1));
    }
  }

  Bytes out;
  out.reserve(data_len / 4 * 3 + (tail == 0 ? 0 : tail - 1));
  auto sym = [&](std::size_t i) -> std::uint32_t {
    return kBase64Values[static_cast<unsigned char>(text[i])];
  };
  std::size_t i = 0;
  for (; data_len - i >= 4; i += 4) {
    const std::uint32_t v = (sym(i) << 18) | (sym(i + 1) << 12) | (sym(i + 2) << 6) | sym(i + 3);
    out.push_back(static_cast<std::uint8_t>(v >> 16));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
  }
  if (tail >= 2) {
    std::uint32_t v = (sym(i) << 18) | (sym(i + 1) << 12);
    if (tail == 3) v |= sym(i + 2) << 6;
    out.push_back(static_cast<std::uint8_t>(v >> 16));
    if (tail == 3) out.push_back(static_cast<std::uint8_t>(v >> 8));
  }
  return out;
}

// ---------------------------------------------------------------------------
// Writer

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
  const Decoded first = decode_utf8(key, pos);
  if (!is_identifier_start(first.cp)) return false;
  for (pos += first.len; pos < key.size();) {
    const Decoded d = decode_utf8(key, pos);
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
  case Kind::Bytes:
    out += "b64#";
    append_base64(out, value.as<Bytes>());
    return;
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

// ---------------------------------------------------------------------------
// Parser

// Open containers live on a heap-allocated stack rather than in native
// frames, so the parser's native stack use does not grow with nesting and
// a deep text cannot exhaust a small thread stack. Errors are recorded in
// the parser and signalled by a `false` return.
class Parser {
public:
  explicit Parser(std::string_view input) noexcept : in_(input) {}

  Result<Value> parse_document() {
    Value value;
    if (!parse_value(value)) return std::unexpected(std::move(*error_));
    skip_whitespace_and_comments();
    if (pos_ < in_.size()) {
      fail_unexpected_character();
      return std::unexpected(std::move(*error_));
    }
    return value;
  }

private:
  bool at_end() const noexcept { return pos_ >= in_.size(); }

  bool starts_with(std::string_view s) const noexcept { return in_.substr(pos_).starts_with(s); }

  // Consumes one character; line and column always describe the next
  // unread character, the column counting characters rather than bytes.
  std::optional<char32_t> advance() noexcept {
    if (at_end()) return std::nullopt;
    const Decoded d = decode_utf8(in_, pos_);
    pos_ += d.len;
    if (d.cp == '\n') {
      ++line_;
      col_ = 1;
    } else {
      ++col_;
    }
    return d.cp;
  }

  // Consumes `n` bytes known to be ASCII other than a line feed.
  void skip_ascii(std::size_t n) noexcept {
    pos_ += n;
    col_ += n;
  }

  bool fail(std::string message) {
    error_.emplace(BrelmError::text_parse(line_, col_, std::move(message)));
    return false;
  }

  [[gnu::noinline]] bool fail_unexpected_character() {
    std::string ch;
    append_utf8(ch, decode_utf8(in_, pos_).cp);
    return fail(std::format("unexpected character: '{}'", ch));
  }

  void skip_whitespace_and_comments() noexcept {
    for (;;) {
      while (!at_end()) {
        const auto b = static_cast<unsigned char>(in_[pos_]);
        if (b < 0x80) {
          if (!is_ascii_space(b)) break;
          advance();
          continue;
        }
        // Non-ASCII white space is never a line feed: only the column moves.
        const Decoded d = decode_utf8(in_, pos_);
        if (!is_unicode_white_space(d.cp)) break;
        pos_ += d.len;
        ++col_;
      }
      if (starts_with("//")) {
        skip_ascii(2);
        while (auto c = advance())
          if (*c == '\n') break;
      } else if (starts_with("/*")) {
        skip_ascii(2);
        std::size_t open = 1;
        while (open != 0 && !at_end()) {
          if (starts_with("*/")) {
            skip_ascii(2);
            --open;
          } else if (starts_with("/*")) {
            skip_ascii(2);
            ++open;
          } else {
            advance();
          }
        }
      } else {
        return;
      }
    }
  }

  void skip_type_annotation() noexcept {
    if (!starts_with("::")) return;
    skip_ascii(2);
    while (!at_end()) {
      const Decoded d = decode_utf8(in_, pos_);
      if (!is_identifier_char(d.cp)) return;
      pos_ += d.len;
      ++col_;
    }
  }

  bool expect(char c) {
    skip_whitespace_and_comments();
    const auto got = advance();
    if (!got) return fail(std::format("expected '{}', got EOF", c));
    if (*got != static_cast<char32_t>(c)) {
      std::string ch;
      append_utf8(ch, *got);
      return fail(std::format("expected '{}', got '{}'", c, ch));
    }
    return true;
  }

  bool parse_keyword(std::string_view word, Value &out, Value value) {
    if (!starts_with(word)) return fail_unexpected_character();
    skip_ascii(word.size());
    skip_type_annotation();
    out = std::move(value);
    return true;
  }

  // Exactly one of the two is set. Both point into the parent's storage,
  // which stays put while this container is open: the parent gains no new
  // entry until this one is closed.
  struct OpenContainer {
    Array *items;
    Object *pairs;
  };

  // Each pass fills `slot`, either with a scalar or with an empty container
  // that is then opened, and then walks forward to the next slot to fill,
  // closing every container that ends on the way.
  bool parse_value(Value &root) {
    Value *slot = &root;
    for (;;) {
      skip_whitespace_and_comments();
      const char c = at_end() ? '\0' : in_[pos_];
      if (c == '[' || c == '{') {
        if (!open_container(*slot, c == '[')) return false;
      } else {
        if (!parse_scalar(*slot)) return false;
        if (open_.empty()) return true;
        if (!finish_entry()) return false;
      }
      for (;;) {
        skip_whitespace_and_comments();
        const OpenContainer top = open_.back();
        const char close = top.items != nullptr ? ']' : '}';
        if (at_end() || in_[pos_] != close) {
          if (top.items != nullptr) {
            slot = &top.items->emplace_back();
          } else {
            auto &entry = top.pairs->emplace_back();
            if (!parse_key(entry.first) || !expect(':')) return false;
            slot = &entry.second;
          }
          break;
        }
        skip_ascii(1);
        open_.pop_back();
        if (open_.empty()) return true;
        if (!finish_entry()) return false;
      }
    }
  }

  // Runs after each complete value inside the innermost open container: an
  // array entry may be followed by a comma, an object entry must end in ';'.
  bool finish_entry() {
    if (open_.back().pairs != nullptr) return expect(';');
    skip_whitespace_and_comments();
    if (!at_end() && in_[pos_] == ',') skip_ascii(1);
    return true;
  }

  [[gnu::noinline]] bool parse_scalar(Value &out) {
    if (at_end()) return fail("unexpected end of input");
    switch (in_[pos_]) {
    case '"':
      return parse_string_value(out);
    case 'n':
      return parse_keyword("null", out, Value(Null{}));
    case 't':
      return parse_keyword("true", out, Value(true));
    case 'f':
      return parse_keyword("false", out, Value(false));
    case 'i':
      return parse_keyword("inf", out, Value(std::numeric_limits<double>::infinity()));
    case 'N':
      return parse_keyword("NaN", out, Value(std::bit_cast<double>(0x7FF8'0000'0000'0000ull)));
    case '-':
      if (starts_with("-inf"))
        return parse_keyword("-inf", out, Value(-std::numeric_limits<double>::infinity()));
      return parse_number(out);
    case '+':
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9':
      return parse_number(out);
    case 'b':
      if (!starts_with("b64#")) return fail_unexpected_character();
      return parse_bytes(out);
    default:
      return fail_unexpected_character();
    }
  }

  // The limit is checked before the bracket is consumed, so the error points
  // at it.
  [[gnu::noinline]] bool open_container(Value &slot, bool is_array) {
    if (open_.size() == kMaxTextNesting) {
      return fail(std::format("nesting depth exceeds maximum {}", kMaxTextNesting));
    }
    skip_ascii(1);
    if (is_array) {
      slot = Value(Array{});
      open_.push_back({&slot.as<Array>(), nullptr});
    } else {
      slot = Value(Object{});
      open_.push_back({nullptr, &slot.as<Object>()});
    }
    return true;
  }

  [[gnu::noinline]] bool parse_string_value(Value &out) {
    std::string s;
    if (!parse_quoted_string(s)) return false;
    skip_type_annotation();
    out = Value(std::move(s));
    return true;
  }

  // Copies runs of plain bytes whole; only escapes break a run.
  bool parse_quoted_string(std::string &out) {
    if (!expect('"')) return false;
    std::size_t run = pos_;
    for (;;) {
      if (at_end()) return fail("unterminated string");
      const char b = in_[pos_];
      if (b == '"') {
        out.append(in_.data() + run, pos_ - run);
        skip_ascii(1);
        return true;
      }
      if (b != '\\') {
        advance();
        continue;
      }
      out.append(in_.data() + run, pos_ - run);
      skip_ascii(1);
      const std::size_t escaped_at = pos_;
      const auto c = advance();
      if (!c) return fail("unterminated string escape");
      switch (*c) {
      case '"':
        out.push_back('"');
        break;
      case '\\':
        out.push_back('\\');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 't':
        out.push_back('\t');
        break;
      default:
        // Unknown escapes are kept verbatim, backslash included.
        out.push_back('\\');
        out.append(in_.data() + escaped_at, pos_ - escaped_at);
        break;
      }
      run = pos_;
    }
  }

  [[gnu::noinline]] bool parse_number(Value &out) {
    const std::size_t start = pos_;
    const bool negative = in_[pos_] == '-';
    if (negative || in_[pos_] == '+') skip_ascii(1);
    bool is_float = false;
    while (!at_end()) {
      const char c = in_[pos_];
      if (is_digit(static_cast<unsigned char>(c))) {
        skip_ascii(1);
      } else if (c == '.') {
        is_float = true;
        skip_ascii(1);
      } else if (c == 'e' || c == 'E') {
        is_float = true;
        skip_ascii(1);
        if (!at_end() && (in_[pos_] == '+' || in_[pos_] == '-')) skip_ascii(1);
      } else {
        break;
      }
    }
    const std::string_view text = in_.substr(start, pos_ - start);
    skip_type_annotation();

    if (is_float) {
      const auto d = convert_float(text);
      if (!d) return fail(std::format("invalid float: {}", text));
      out = Value(*d);
      return true;
    }
    const char *first = text.data();
    const char *last = text.data() + text.size();
    if (negative) {
      std::int64_t i;
      const auto res = std::from_chars(first, last, i);
      if (res.ec != std::errc{} || res.ptr != last) {
        return fail(std::format("invalid integer: {}", text));
      }
      out = Value(i);
    } else {
      if (*first == '+') ++first;
      std::uint64_t u;
      const auto res = std::from_chars(first, last, u);
      if (res.ec != std::errc{} || res.ptr != last) {
        return fail(std::format("invalid integer: {}", text));
      }
      out = Value(u);
    }
    return true;
  }

  // `text` holds only a sign, digits, ".", "e", "E" and signs right after an
  // exponent mark; this checks the arrangement the notation allows.
  static std::optional<double> convert_float(std::string_view text) {
    std::size_t i = 0;
    const bool negative = text[0] == '-';
    if (negative || text[0] == '+') ++i;
    const std::size_t mantissa_start = i;
    auto digits = [&] {
      const std::size_t from = i;
      while (i < text.size() && is_digit(static_cast<unsigned char>(text[i])))
        ++i;
      return i - from;
    };
    const std::size_t int_digits = digits();
    std::size_t frac_digits = 0;
    if (i < text.size() && text[i] == '.') {
      ++i;
      frac_digits = digits();
    }
    if (int_digits + frac_digits == 0) return std::nullopt;
    const std::string_view mantissa = text.substr(mantissa_start, i - mantissa_start);
    std::int64_t exponent = 0;
    if (i < text.size()) {
      if (text[i] != 'e' && text[i] != 'E') return std::nullopt;
      ++i;
      const bool exp_negative = i < text.size() && text[i] == '-';
      if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
      const std::size_t exp_start = i;
      if (digits() == 0 || i != text.size()) return std::nullopt;
      // Saturate: anything beyond this is far outside every double's range.
      for (std::size_t k = exp_start; k < i && exponent < 1'000'000'000; ++k)
        exponent = exponent * 10 + (text[k] - '0');
      if (exp_negative) exponent = -exponent;
    }

    // from_chars takes no leading "+".
    const char *first = text.data() + (text[0] == '+' ? 1 : 0);
    double d;
    const auto res = std::from_chars(first, text.data() + text.size(), d);
    if (res.ec == std::errc{}) return d;
    // Out of range leaves `d` untouched: decide between overflow and
    // underflow from the decimal magnitude 0.D x 10^(e10) of the literal,
    // where D starts at its first non-zero digit (there is one, since a zero
    // mantissa is never out of range).
    const std::size_t first_nonzero = mantissa.find_first_not_of("0.");
    if (first_nonzero == std::string_view::npos) return negative ? -0.0 : 0.0;
    std::int64_t e10 = exponent;
    if (first_nonzero < int_digits)
      e10 += static_cast<std::int64_t>(int_digits - first_nonzero);
    else
      e10 -= static_cast<std::int64_t>(first_nonzero - int_digits - 1);
    const double magnitude = e10 > 0 ? std::numeric_limits<double>::infinity() : 0.0;
    return negative ? -magnitude : magnitude;
  }

  // The Base64 text ends before any character that can follow a value in a
  // container, so byte strings read back inside arrays and objects alike.
  [[gnu::noinline]] bool parse_bytes(Value &out) {
    skip_ascii(4);
    std::size_t first = std::string_view::npos;
    std::size_t last = pos_;
    while (!at_end()) {
      const char b = in_[pos_];
      if (b == ';' || b == ',' || b == ']' || b == '}') break;
      const std::size_t at = pos_;
      if (!is_unicode_white_space(*advance())) {
        if (first == std::string_view::npos) first = at;
        last = pos_;
      }
    }
    if (first == std::string_view::npos) first = last;
    auto bytes = decode_base64(in_.substr(first, last - first));
    if (!bytes) return fail("invalid base64: " + bytes.error());
    out = Value(std::move(*bytes));
    return true;
  }

  [[gnu::noinline]] bool parse_key(std::string &key) {
    skip_whitespace_and_comments();
    if (at_end()) return fail("expected identifier");
    if (in_[pos_] == '"') return parse_quoted_string(key);
    const std::size_t start = pos_;
    Decoded d = decode_utf8(in_, pos_);
    if (!is_identifier_start(d.cp)) return fail("expected identifier");
    do {
      pos_ += d.len;
      ++col_;
    } while (!at_end() && is_identifier_char((d = decode_utf8(in_, pos_)).cp));
    key.assign(in_.data() + start, pos_ - start);
    return true;
  }

  std::string_view in_;
  std::size_t pos_ = 0;
  std::size_t line_ = 1;
  std::size_t col_ = 1;
  std::vector<OpenContainer> open_;
  std::optional<BrelmError> error_;
};

} // namespace

std::string pretty_print(const Value &value, std::size_t indent) {
  std::string out;
  write_value(out, value, indent, 0);
  return out;
}

Result<Value> parse(std::string_view utf8_text) {
  return Parser(utf8_text).parse_document();
}

} // namespace brelm
