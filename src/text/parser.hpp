// The text parser as a template over a builder, so that text becomes
// whatever tree the caller wants (a `Value`, Python objects) without an
// intermediate one. Builders follow the `Builder` concept: every call
// returns a Node, and `failed(node)` or a false from `array_push` /
// `object_put` stops the parse with the builder's own failure recorded by
// the builder. Strings and keys arrive as views the builder must copy.
#pragma once

#include "builder.hpp"
#include "error.hpp"
#include "text.hpp"
#include "text/base64.hpp"
#include "text/char_classes.hpp"
#include "text/float_digits.hpp"
#include "utf8.hpp"

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <format>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace brelm::text {

// Why a parse stopped: a TextParse error, or (error empty) the builder
// refused a node and recorded its own failure.
struct ParseStop {
  std::optional<BrelmError> error;
};

// The 1-based line and the 1-based column, in characters, of byte offset
// `pos`. Only errors need them, so the parser keeps nothing but its offset
// and counts here, the way its reading would have: every line feed starts a
// line and every character, as the lenient decoding reads it, is a column.
struct TextPosition {
  std::size_t line;
  std::size_t col;
};
TextPosition position_at(std::string_view text, std::size_t pos) noexcept;

// The value of a float literal whose characters the number scan collected,
// or nothing when their arrangement is not one the notation allows.
std::optional<double> convert_float(std::string_view literal);

// w x 10^scale when both are exact doubles, so that one correctly rounded
// operation gives the correctly rounded result; nothing otherwise.
inline std::optional<double> exact_float(std::uint64_t w, std::int64_t scale) noexcept {
  constexpr std::uint64_t kMaxExactInteger = std::uint64_t{1} << 53;
  constexpr std::int64_t kMaxExactPower = 22;
  static constexpr double kExactPowers[kMaxExactPower + 1] = {
      1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
      1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  if (w > kMaxExactInteger || scale < -kMaxExactPower || scale > kMaxExactPower)
    return std::nullopt;
  const auto d = static_cast<double>(w);
  return scale < 0 ? d / kExactPowers[-scale] : d * kExactPowers[scale];
}

// An integer literal of more digits than the fast path takes: nothing when
// it is a lone sign or out of range.
std::optional<std::int64_t> convert_long_int(std::string_view literal);
std::optional<std::uint64_t> convert_long_uint(std::string_view literal);

// Open containers live on a heap-allocated stack rather than in native
// frames, so the parser's native stack use does not grow with nesting and a
// deep text cannot exhaust a small thread stack. Errors are recorded in the
// parser and signalled by an empty return.
template <Builder B> class Parser {
public:
  using Node = typename B::Node;

  Parser(std::string_view input, B &builder) noexcept : in_(input), builder_(builder) {}

  std::expected<Node, ParseStop> parse_document() {
    std::optional<Node> root = parse_value();
    if (root) {
      skip_whitespace_and_comments();
      if (!at_end()) fail_unexpected_character();
    }
    if (!root || error_) return std::unexpected(ParseStop{std::move(error_)});
    return std::move(*root);
  }

private:
  // One open container, and for objects the key of the entry being read:
  // a view into the input, or the text of `key_storage` when escapes changed
  // it, and whether the reading found it ASCII. Frames move when the stack
  // grows, and a short stored key moves with its frame, so a view of it
  // would be left behind: the stored key is viewed only when it is used.
  struct Open {
    Node container;
    bool is_array;
    std::string_view key_in_input;
    bool key_stored;
    bool key_ascii;
    std::string key_storage;

    std::string_view key() const noexcept {
      return key_stored ? std::string_view(key_storage) : key_in_input;
    }
  };

  // A quoted string's text, whether it was resolved into the scratch string
  // given (it had escapes) and whether the scan for its end found it ASCII
  // (escapes resolve to ASCII).
  struct Quoted {
    std::string_view text;
    bool resolved;
    bool ascii;
  };

  bool at_end() const noexcept { return pos_ >= in_.size(); }
  // Asked after every value (for a type annotation), so it compares in place
  // rather than through a checked view of the rest.
  bool starts_with(std::string_view s) const noexcept {
    return pos_ + s.size() <= in_.size() && std::memcmp(in_.data() + pos_, s.data(), s.size()) == 0;
  }
  unsigned char byte() const noexcept { return static_cast<unsigned char>(in_[pos_]); }

  // -------------------------------------------------------------------------
  // Failures: cold, and the only place positions and messages are made.

  [[gnu::cold, gnu::noinline]] bool fail(std::string message) {
    const TextPosition at = position_at(in_, pos_);
    error_.emplace(BrelmError::text_parse(at.line, at.col, std::move(message)));
    return false;
  }
  [[gnu::cold, gnu::noinline]] bool fail_unexpected_character() {
    return fail(
        std::format("unexpected character: '{}'", utf8_encode(decode_utf8_at(in_, pos_).cp)));
  }
  // The builder recorded its own failure; nothing is added.
  bool stop() noexcept { return false; }

  std::optional<Node> made(Node &&node) {
    if (builder_.failed(node)) [[unlikely]]
      return std::nullopt;
    return std::move(node);
  }

  // -------------------------------------------------------------------------
  // Between tokens

  // Most calls find the next token already there, or after the one space
  // that follows a key's colon: a visible ASCII byte other than a slash
  // settles that inline.
  void skip_whitespace_and_comments() noexcept {
    if (!at_end()) {
      const unsigned char b = byte();
      if (is_token_start(b)) return;
      if (b == ' ' && in_.size() - pos_ >= 2 &&
          is_token_start(static_cast<unsigned char>(in_[pos_ + 1]))) {
        ++pos_;
        return;
      }
    }
    skip_gap_between_tokens();
  }
  static bool is_token_start(unsigned char b) noexcept { return b > ' ' && b < 0x80 && b != '/'; }

  // Where printed text ends a line: after a bracket that opens and after an
  // entry. Passing the line feed and the indentation inline keeps the gap
  // loop, and a call, out of the commonest gap of all.
  void skip_line_break_and_indentation() noexcept {
    if (!at_end() && byte() == '\n') {
      ++pos_;
      if (!at_end() && byte() == ' ') skip_spaces();
    }
  }

  [[gnu::noinline]] void skip_gap_between_tokens() noexcept {
    for (;;) {
      while (!at_end()) {
        const unsigned char b = byte();
        if (b == ' ') {
          skip_spaces();
          continue;
        }
        if (b < 0x80) {
          if (!is_ascii_space(b)) break;
          ++pos_;
          continue;
        }
        const DecodedChar d = decode_utf8_at(in_, pos_);
        if (!is_unicode_white_space(d.cp)) break;
        pos_ += d.len;
      }
      if (at_end() || in_[pos_] != '/') return;
      if (starts_with("//")) {
        const std::size_t line_feed = in_.find('\n', pos_ + 2);
        pos_ = line_feed == std::string_view::npos ? in_.size() : line_feed + 1;
      } else if (starts_with("/*")) {
        skip_block_comment();
      } else {
        return;
      }
    }
  }

  // Indentation comes in runs of spaces, which deep text makes most of its
  // bytes. With SSE2 (every x86-64 has it) a run is read thirty-two bytes at
  // a time (a step that also tested sixty-four at once was slower on deep
  // text, its runs' varying lengths costing a second mispredicted exit);
  // else eight at a time. Then the length of what is left of the run is
  // found from the first other byte. The position is kept in a local (see
  // `skip_identifier_chars`).
  void skip_spaces() noexcept {
    std::size_t at = pos_;
    const std::size_t size = in_.size();
#if defined(__SSE2__)
    const __m128i spaces = _mm_set1_epi8(' ');
    const auto space_bits = [&](std::size_t from) {
      const auto *chunk = reinterpret_cast<const __m128i *>(in_.data() + from);
      return static_cast<std::uint32_t>(
          _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_loadu_si128(chunk), spaces)));
    };
    while (size - at >= 32) {
      const std::uint32_t other = ~(space_bits(at) | space_bits(at + 16) << 16);
      if (other != 0) {
        pos_ = at + static_cast<std::size_t>(std::countr_zero(other));
        return;
      }
      at += 32;
    }
#endif
    constexpr std::uint64_t kSpaces = 0x2020202020202020ull;
    while (size - at >= 8) {
      std::uint64_t word;
      std::memcpy(&word, in_.data() + at, 8);
      const std::uint64_t other = word ^ kSpaces;
      if (other != 0) {
        if constexpr (std::endian::native == std::endian::little)
          pos_ = at + static_cast<std::size_t>(std::countr_zero(other)) / 8;
        else
          pos_ = at + static_cast<std::size_t>(std::countl_zero(other)) / 8;
        return;
      }
      at += 8;
    }
    while (at < size && in_[at] == ' ')
      ++at;
    pos_ = at;
  }

  // Block comments nest and may run to the end of the text. Their markers
  // are ASCII, which no multi-byte character contains, so bytes will do.
  void skip_block_comment() noexcept {
    pos_ += 2;
    std::size_t open = 1;
    while (open != 0 && !at_end()) {
      if (starts_with("*/")) {
        pos_ += 2;
        --open;
      } else if (starts_with("/*")) {
        pos_ += 2;
        ++open;
      } else {
        ++pos_;
      }
    }
  }

  // The position is kept in a local: stored to the member at every byte, it
  // was reloaded, with the input's address, around every byte read. True
  // when every character skipped was ASCII.
  bool skip_identifier_chars() noexcept {
    std::size_t at = pos_;
    bool ascii = true;
    for (;;) {
      at = skip_ascii_identifier_chars(at);
      if (at == in_.size() || static_cast<unsigned char>(in_[at]) < 0x80) break;
      const DecodedChar d = decode_utf8_at(in_, at);
      if (!is_identifier_char(d.cp)) break;
      at += d.len;
      ascii = false;
    }
    pos_ = at;
    return ascii;
  }

  // The end of the run of ASCII letters, digits and underscores at `at`.
  // With SSE2 sixteen bytes are classed at once, so a usual key takes one
  // step rather than a branch per byte.
  std::size_t skip_ascii_identifier_chars(std::size_t at) const noexcept {
    const std::size_t size = in_.size();
#if defined(__SSE2__)
    while (size - at >= 16) {
      const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in_.data() + at));
      const auto other =
          static_cast<std::uint32_t>(~_mm_movemask_epi8(identifier_bytes(chunk)) & 0xFFFF);
      if (other != 0) return at + static_cast<std::size_t>(std::countr_zero(other));
      at += 16;
    }
#endif
    while (at < size && is_ascii_identifier_char(static_cast<unsigned char>(in_[at])))
      ++at;
    return at;
  }

  // Asked after every scalar and nearly always answered no, so only the
  // question is inline.
  void skip_type_annotation() noexcept {
    if (starts_with("::")) [[unlikely]]
      skip_type_name();
  }
  [[gnu::noinline]] void skip_type_name() noexcept {
    pos_ += 2;
    skip_identifier_chars();
  }

  bool expect(char c) {
    skip_whitespace_and_comments();
    if (!at_end() && in_[pos_] == c) [[likely]] {
      ++pos_;
      return true;
    }
    return fail_expected(c);
  }
  [[gnu::cold, gnu::noinline]] bool fail_expected(char c) {
    if (at_end()) return fail(std::format("expected '{}', got EOF", c));
    const DecodedChar got = decode_utf8_at(in_, pos_);
    pos_ += got.len;
    return fail(std::format("expected '{}', got '{}'", c, utf8_encode(got.cp)));
  }

  // -------------------------------------------------------------------------
  // Values

  // Each pass reads one value: a scalar, which goes into the innermost open
  // container, or the opening of a container. It then walks forward to the
  // next value to read, closing every container that ends on the way.
  std::optional<Node> parse_value() {
    for (;;) {
      skip_whitespace_and_comments();
      if (!at_end() && (in_[pos_] == '[' || in_[pos_] == '{')) {
        if (!open_container(in_[pos_] == '[')) return std::nullopt;
      } else {
        std::optional<Node> scalar = parse_scalar();
        if (!scalar) return std::nullopt;
        if (depth_ == 0) return scalar;
        if (!add_entry(std::move(*scalar))) return std::nullopt;
      }
      for (;;) {
        skip_line_break_and_indentation();
        skip_whitespace_and_comments();
        Open &top = open_[depth_ - 1];
        const char close = top.is_array ? ']' : '}';
        if (at_end() || in_[pos_] != close) {
          if (!top.is_array && (!parse_key(top) || !expect(':'))) return std::nullopt;
          break;
        }
        ++pos_;
        Node done = std::move(top.container);
        if (--depth_ == 0) return done;
        if (!add_entry(std::move(done))) return std::nullopt;
      }
    }
  }

  // Puts a complete value into the innermost open container and reads what
  // ends its entry there: an array element may be followed by a comma, an
  // object entry must end in ';'. The container's kind is asked once for
  // both.
  bool add_entry(Node &&node) {
    Open &top = open_[depth_ - 1];
    if (!top.is_array) return (put(top, std::move(node)) || stop()) && expect(';');
    if (!builder_.array_push(top.container, std::move(node))) return stop();
    skip_whitespace_and_comments();
    if (!at_end() && in_[pos_] == ',') ++pos_;
    return true;
  }

  // Builders that take a string's shape are spared measuring text already
  // known to be ASCII.
  static constexpr bool kTakesShape = requires(B & builder, Node &node, std::string_view text) {
    builder.str_value(text, Utf8Shape{});
    builder.object_put(node, text, Utf8Shape{}, std::move(node));
  };
  static Utf8Shape ascii_shape(std::string_view text) noexcept {
    return {text.size(), 0x7F};
  }

  Node build_str(Quoted quoted) {
    if constexpr (kTakesShape) {
      if (quoted.ascii) return builder_.str_value(quoted.text, ascii_shape(quoted.text));
    }
    return builder_.str_value(quoted.text);
  }

  bool put(Open &top, Node &&node) {
    const std::string_view key = top.key();
    if constexpr (kTakesShape) {
      if (top.key_ascii)
        return builder_.object_put(top.container, key, ascii_shape(key), std::move(node));
    }
    return builder_.object_put(top.container, key, std::move(node));
  }

  // The limit is checked before the bracket is consumed, so the error points
  // at it. Frames are reused, keeping their key storage, as the text goes
  // down and up again.
  bool open_container(bool is_array) {
    if (depth_ == kMaxTextNesting) [[unlikely]]
      return fail(std::format("nesting depth exceeds maximum {}", kMaxTextNesting));
    ++pos_;
    Node container = is_array ? builder_.array(0) : builder_.object(0);
    if (builder_.failed(container)) [[unlikely]]
      return stop();
    if (depth_ == open_.size()) open_.emplace_back();
    Open &frame = open_[depth_++];
    frame.container = std::move(container);
    frame.is_array = is_array;
    return true;
  }

  std::optional<Node> parse_scalar() {
    if (at_end()) {
      fail("unexpected end of input");
      return std::nullopt;
    }
    switch (in_[pos_]) {
    case '"':
      return parse_string_value();
    case 'n':
      return parse_keyword("null", [&] { return builder_.null_value(); });
    case 't':
      return parse_keyword("true", [&] { return builder_.bool_value(true); });
    case 'f':
      return parse_keyword("false", [&] { return builder_.bool_value(false); });
    case 'i':
      return parse_keyword(
          "inf", [&] { return builder_.float_value(std::numeric_limits<double>::infinity()); });
    case 'N':
      return parse_keyword("NaN", [&] {
        return builder_.float_value(std::bit_cast<double>(0x7FF8'0000'0000'0000ull));
      });
    case '-':
      if (starts_with("-inf")) {
        return parse_keyword(
            "-inf", [&] { return builder_.float_value(-std::numeric_limits<double>::infinity()); });
      }
      return parse_number();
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
      return parse_number();
    case 'b':
      if (starts_with("b64#")) return parse_bytes();
      break;
    default:
      break;
    }
    fail_unexpected_character();
    return std::nullopt;
  }

  template <class Make> std::optional<Node> parse_keyword(std::string_view word, Make make) {
    if (!starts_with(word)) {
      fail_unexpected_character();
      return std::nullopt;
    }
    pos_ += word.size();
    skip_type_annotation();
    return made(make());
  }

  std::optional<Node> parse_string_value() {
    const std::optional<Quoted> quoted = parse_quoted_string(scratch_);
    if (!quoted) return std::nullopt;
    skip_type_annotation();
    return made(build_str(*quoted));
  }

  // First quotation mark or backslash at or after `from`; the size of the
  // input when there is none. `ascii` is cleared when a byte before it is
  // above 0x7F. With SSE2 sixteen bytes are tested at once, and the stop
  // found among them is placed from their mask; what is left, or all of it
  // without SSE2, eight at a time, then byte by byte.
  std::size_t find_quote_or_backslash(std::size_t from, bool &ascii) const noexcept {
    constexpr std::uint64_t kOnes = 0x0101010101010101ull;
    constexpr std::uint64_t kHigh = 0x8080808080808080ull;
    const std::size_t size = in_.size();
    std::size_t i = from;
#if defined(__SSE2__)
    const __m128i quotes = _mm_set1_epi8('"');
    const __m128i backslashes = _mm_set1_epi8('\\');
    for (; size - i >= 16; i += 16) {
      const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in_.data() + i));
      const auto stops = static_cast<std::uint32_t>(_mm_movemask_epi8(
          _mm_or_si128(_mm_cmpeq_epi8(chunk, quotes), _mm_cmpeq_epi8(chunk, backslashes))));
      const auto high = static_cast<std::uint32_t>(_mm_movemask_epi8(chunk));
      if (stops != 0) {
        const int stop = std::countr_zero(stops);
        ascii &= (high & ((1u << stop) - 1)) == 0;
        return i + static_cast<std::size_t>(stop);
      }
      ascii &= high == 0;
    }
#endif
    const auto has_byte = [](std::uint64_t word, std::uint64_t repeated) {
      const std::uint64_t v = word ^ repeated;
      return (v - kOnes) & ~v & kHigh;
    };
    std::uint64_t seen = 0;
    for (; size - i >= 8; i += 8) {
      std::uint64_t word;
      std::memcpy(&word, in_.data() + i, 8);
      if ((has_byte(word, kOnes * '"') | has_byte(word, kOnes * '\\')) != 0) break;
      seen |= word;
    }
    for (; i < size && in_[i] != '"' && in_[i] != '\\'; ++i)
      seen |= static_cast<unsigned char>(in_[i]);
    ascii &= (seen & kHigh) == 0;
    return i;
  }

  // Starts at the opening quotation mark. A string without escapes is a view
  // into the input; escapes are resolved into `scratch`, and the view is of
  // that. Runs of plain bytes are copied whole.
  std::optional<Quoted> parse_quoted_string(std::string &scratch) {
    bool ascii = true;
    const std::size_t start = ++pos_;
    pos_ = find_quote_or_backslash(start, ascii);
    if (at_end()) return fail_unterminated();
    if (in_[pos_] == '"') return Quoted{in_.substr(start, pos_++ - start), false, ascii};
    scratch.assign(in_.data() + start, pos_ - start);
    for (;;) {
      // At a backslash.
      if (++pos_ == in_.size()) {
        fail("unterminated string escape");
        return std::nullopt;
      }
      switch (in_[pos_]) {
      case '"':
        scratch.push_back('"');
        break;
      case '\\':
        scratch.push_back('\\');
        break;
      case 'n':
        scratch.push_back('\n');
        break;
      case 'r':
        scratch.push_back('\r');
        break;
      case 't':
        scratch.push_back('\t');
        break;
      default:
        // Unknown escapes are kept verbatim, backslash included: the
        // character after it starts the next run.
        scratch.push_back('\\');
        --pos_;
        break;
      }
      const std::size_t run = ++pos_;
      pos_ = find_quote_or_backslash(run, ascii);
      if (at_end()) return fail_unterminated();
      scratch.append(in_.data() + run, pos_ - run);
      if (in_[pos_] == '"') {
        ++pos_;
        return Quoted{scratch, true, ascii};
      }
    }
  }
  std::nullopt_t fail_unterminated() {
    fail("unterminated string");
    return std::nullopt;
  }

  // Accumulates digits into `value` (wrapping past nineteen, when the
  // caller no longer uses it) and returns how many there were.
  std::size_t scan_digits(std::uint64_t &value) noexcept {
    const std::size_t from = pos_;
    while (!at_end() && is_digit(byte())) {
      value = value * 10 + (byte() - '0');
      ++pos_;
    }
    return pos_ - from;
  }

  static bool is_number_char(char c) noexcept {
    return is_digit(static_cast<unsigned char>(c)) || c == '.' || c == 'e' || c == 'E';
  }

  // The number's text is every digit, ".", "e" and "E" in a row, with one
  // sign allowed right after an exponent mark. The usual shapes, digits with
  // a fraction and an exponent, are read and converted in the same pass;
  // anything else goes to the careful conversion, which also finds the
  // faults.
  std::optional<Node> parse_number() {
    const std::size_t start = pos_;
    const bool negative = in_[pos_] == '-';
    if (negative || in_[pos_] == '+') ++pos_;
    std::uint64_t mantissa = 0;
    const std::size_t int_digits = scan_digits(mantissa);
    if (at_end() || !is_number_char(in_[pos_])) {
      const std::string_view literal = in_.substr(start, pos_ - start);
      skip_type_annotation();
      return integer(literal, negative, mantissa, int_digits);
    }

    std::size_t frac_digits = 0;
    if (in_[pos_] == '.') {
      ++pos_;
      frac_digits = scan_digits(mantissa);
    }
    std::int64_t exponent = 0;
    bool exponent_complete = true;
    if (!at_end() && (in_[pos_] == 'e' || in_[pos_] == 'E')) {
      ++pos_;
      const bool exponent_negative = !at_end() && in_[pos_] == '-';
      if (!at_end() && (in_[pos_] == '+' || in_[pos_] == '-')) ++pos_;
      std::uint64_t magnitude = 0;
      const std::size_t exponent_digits = scan_digits(magnitude);
      exponent_complete = exponent_digits != 0 && exponent_digits <= 4;
      exponent = exponent_negative ? -static_cast<std::int64_t>(magnitude)
                                   : static_cast<std::int64_t>(magnitude);
    }
    bool usual_shape = exponent_complete;
    while (!at_end() && is_number_char(in_[pos_])) {
      usual_shape = false;
      const char c = in_[pos_++];
      if ((c == 'e' || c == 'E') && !at_end() && (in_[pos_] == '+' || in_[pos_] == '-')) ++pos_;
    }
    const std::string_view literal = in_.substr(start, pos_ - start);
    skip_type_annotation();

    const std::size_t digits = int_digits + frac_digits;
    if (usual_shape && digits != 0 && digits <= 19) {
      const std::int64_t scale = exponent - static_cast<std::int64_t>(frac_digits);
      std::optional<double> d = exact_float(mantissa, scale);
      if (!d) d = nearest_double(mantissa, scale);
      if (d) return made(builder_.float_value(negative ? -*d : *d));
    }
    const std::optional<double> d = convert_float(literal);
    if (!d) return fail_number("invalid float: ", literal);
    return made(builder_.float_value(*d));
  }

  // Nineteen digits always fit the magnitude; longer runs, and lone signs,
  // take the careful path.
  std::optional<Node> integer(std::string_view literal, bool negative, std::uint64_t magnitude,
                              std::size_t digits) {
    constexpr std::uint64_t kMinIntMagnitude = std::uint64_t{1} << 63;
    if (digits != 0 && digits <= 19) {
      if (!negative) return made(builder_.uint_value(magnitude));
      if (magnitude <= kMinIntMagnitude)
        return made(builder_.int_value(static_cast<std::int64_t>(0 - magnitude)));
      return fail_number("invalid integer: ", literal);
    }
    if (negative) {
      const std::optional<std::int64_t> i = convert_long_int(literal);
      if (!i) return fail_number("invalid integer: ", literal);
      return made(builder_.int_value(*i));
    }
    const std::optional<std::uint64_t> u = convert_long_uint(literal);
    if (!u) return fail_number("invalid integer: ", literal);
    return made(builder_.uint_value(*u));
  }
  [[gnu::cold, gnu::noinline]] std::nullopt_t fail_number(std::string_view what,
                                                          std::string_view literal) {
    std::string message(what);
    message += literal;
    fail(std::move(message));
    return std::nullopt;
  }

  // The Base64 text ends before any character that can follow a value in a
  // container, so byte strings read back inside arrays and objects alike.
  std::optional<Node> parse_bytes() {
    pos_ += 4;
    std::size_t first = std::string_view::npos;
    std::size_t last = pos_;
    while (!at_end()) {
      const char b = in_[pos_];
      if (b == ';' || b == ',' || b == ']' || b == '}') break;
      const std::size_t at = pos_;
      const DecodedChar d = decode_utf8_at(in_, pos_);
      pos_ += d.len;
      if (!is_unicode_white_space(d.cp)) {
        if (first == std::string_view::npos) first = at;
        last = pos_;
      }
    }
    if (first == std::string_view::npos) first = last;
    const auto bytes = decode_base64(in_.substr(first, last - first));
    if (!bytes) {
      fail("invalid base64: " + bytes.error());
      return std::nullopt;
    }
    return made(builder_.bytes_value(std::span<const std::uint8_t>(*bytes)));
  }

  bool parse_key(Open &top) {
    skip_whitespace_and_comments();
    if (at_end()) return fail("expected identifier");
    if (in_[pos_] == '"') {
      const std::optional<Quoted> quoted = parse_quoted_string(top.key_storage);
      if (!quoted) return false;
      top.key_stored = quoted->resolved;
      top.key_in_input = quoted->text;
      top.key_ascii = quoted->ascii;
      return true;
    }
    const std::size_t start = pos_;
    bool ascii = byte() < 0x80;
    if (ascii) {
      if (!is_ascii_identifier_start(byte())) return fail("expected identifier");
      ++pos_;
    } else {
      const DecodedChar d = decode_utf8_at(in_, pos_);
      if (!is_identifier_start(d.cp)) return fail("expected identifier");
      pos_ += d.len;
    }
    ascii = skip_identifier_chars() && ascii;
    top.key_stored = false;
    top.key_in_input = in_.substr(start, pos_ - start);
    top.key_ascii = ascii;
    return true;
  }

  std::string_view in_;
  B &builder_;
  std::size_t pos_ = 0;
  std::vector<Open> open_;
  std::size_t depth_ = 0;
  // Where string values with escapes are resolved; each is handed to the
  // builder before the next one is read.
  std::string scratch_;
  std::optional<BrelmError> error_;
};

} // namespace brelm::text
