#include "text.hpp"
#include "text/base64.hpp"
#include "text/char_classes.hpp"
#include "utf8.hpp"

#include <bit>
#include <charconv>
#include <cstdint>
#include <expected>
#include <format>
#include <limits>
#include <optional>
#include <system_error>
#include <vector>

namespace brelm {

namespace {

using namespace text;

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
    const DecodedChar d = decode_utf8_at(in_, pos_);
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
    return fail(
        std::format("unexpected character: '{}'", utf8_encode(decode_utf8_at(in_, pos_).cp)));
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
        const DecodedChar d = decode_utf8_at(in_, pos_);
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
      const DecodedChar d = decode_utf8_at(in_, pos_);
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
      return fail(std::format("expected '{}', got '{}'", c, utf8_encode(*got)));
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
    DecodedChar d = decode_utf8_at(in_, pos_);
    if (!is_identifier_start(d.cp)) return fail("expected identifier");
    do {
      pos_ += d.len;
      ++col_;
    } while (!at_end() && is_identifier_char((d = decode_utf8_at(in_, pos_)).cp));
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

Result<Value> parse(std::string_view utf8_text) {
  return Parser(utf8_text).parse_document();
}

} // namespace brelm
