#include "text/parser.hpp"

#include "builder.hpp"

#include <charconv>
#include <system_error>

namespace brelm {

namespace text {

TextPosition position_at(std::string_view text, std::size_t pos) noexcept {
  const std::size_t line_feed = text.substr(0, pos).rfind('\n');
  const std::size_t line_start = line_feed == std::string_view::npos ? 0 : line_feed + 1;
  std::size_t line = 1;
  for (std::size_t i = 0; i < line_start; ++i)
    line += text[i] == '\n';
  std::size_t col = 1;
  for (std::size_t i = line_start; i < pos; i += decode_utf8_at(text, i).len)
    ++col;
  return {line, col};
}

// `text` holds only a sign, digits, ".", "e", "E" and signs right after an
// exponent mark; this checks the arrangement the notation allows.
std::optional<double> convert_float(std::string_view text) {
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

std::optional<std::int64_t> convert_long_int(std::string_view literal) {
  std::int64_t i;
  const auto res = std::from_chars(literal.data(), literal.data() + literal.size(), i);
  if (res.ec != std::errc{} || res.ptr != literal.data() + literal.size()) return std::nullopt;
  return i;
}

std::optional<std::uint64_t> convert_long_uint(std::string_view literal) {
  // from_chars takes no leading "+".
  if (literal.starts_with('+')) literal.remove_prefix(1);
  std::uint64_t u;
  const auto res = std::from_chars(literal.data(), literal.data() + literal.size(), u);
  if (res.ec != std::errc{} || res.ptr != literal.data() + literal.size()) return std::nullopt;
  return u;
}

} // namespace text

Result<Value> parse(std::string_view utf8_text) {
  ValueBuilder builder;
  auto parsed = text::Parser<ValueBuilder>(utf8_text, builder).parse_document();
  // The value builder never refuses, so every stop carries an error.
  if (!parsed) return std::unexpected(std::move(*parsed.error().error));
  return std::move(*parsed);
}

} // namespace brelm
