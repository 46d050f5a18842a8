#include "text.hpp"
#include "text/char_classes.hpp"
#include "text/float_digits.hpp"
#include "text/writer.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <concepts>
#include <cstdint>
#include <format>
#include <gtest/gtest.h>
#include <limits>
#include <optional>
#include <pthread.h>
#include <random>
#include <span>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace brelm {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr std::uint64_t kQuietNanBits = 0x7FF8'0000'0000'0000ull;

Value U(std::uint64_t v) {
  return Value(v);
}
Value I(std::int64_t v) {
  return Value(v);
}
Value F(double v) {
  return Value(v);
}
Value S(std::string v) {
  return Value(std::move(v));
}
Value B(std::initializer_list<std::uint8_t> v) {
  return Value(Bytes(v));
}
Value A(std::initializer_list<Value> v) {
  return Value(Array(v));
}
Value O(std::initializer_list<std::pair<std::string, Value>> v) {
  return Value(Object(v));
}
const Value kNull{Null{}};

// Value's own == compares floats by value; these tests need -0.0 and NaN
// payloads told apart, so floats compare by their bits.
bool same(const Value &a, const Value &b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
  case Kind::Float:
    return std::bit_cast<std::uint64_t>(a.as<double>()) ==
           std::bit_cast<std::uint64_t>(b.as<double>());
  case Kind::Array: {
    const auto &x = a.as<Array>();
    const auto &y = b.as<Array>();
    if (x.size() != y.size()) return false;
    for (std::size_t i = 0; i < x.size(); ++i)
      if (!same(x[i], y[i])) return false;
    return true;
  }
  case Kind::Object: {
    const auto &x = a.as<Object>();
    const auto &y = b.as<Object>();
    if (x.size() != y.size()) return false;
    for (std::size_t i = 0; i < x.size(); ++i)
      if (x[i].first != y[i].first || !same(x[i].second, y[i].second)) return false;
    return true;
  }
  default:
    return a == b;
  }
}

std::string show(const Value &v) {
  return pretty_print(v, 2);
}

// ---------------------------------------------------------------------------
// Writer

struct WriteCase {
  Value value;
  std::size_t indent;
  std::string text;
};

TEST(TextWriter, Scalars) {
  const WriteCase cases[] = {
      {kNull, 2, "null"},
      {Value(true), 2, "true"},
      {Value(false), 0, "false"},
      {U(0), 2, "0"},
      {U(std::numeric_limits<std::uint64_t>::max()), 2, "18446744073709551615"},
      {I(0), 2, "-0"},
      {I(-5), 2, "-5"},
      {I(5), 2, "5"},
      {I(std::numeric_limits<std::int64_t>::min()), 2, "-9223372036854775808"},
      {B({1, 2, 3}), 2, "b64#AQID"},
      {B({}), 2, "b64#"},
      {B({0xFF}), 2, "b64#/w=="},
      {B({0xFB, 0xEF}), 2, "b64#++8="},
  };
  for (const auto &c : cases)
    EXPECT_EQ(pretty_print(c.value, c.indent), c.text) << show(c.value);
}

// Digits are written eight at a time: every length, each with its smallest
// and largest number, and a number of every length whose digits all differ
// from their neighbours.
TEST(TextWriter, IntegersOfEveryLength) {
  std::uint64_t power = 1;
  for (std::size_t length = 1; length <= 20; ++length) {
    const std::uint64_t largest =
        length == 20 ? std::numeric_limits<std::uint64_t>::max() : power * 10 - 1;
    const std::uint64_t mixed = std::stoull(std::string("18273645091827364509").substr(0, length));
    for (const std::uint64_t u : {power, largest, mixed})
      EXPECT_EQ(pretty_print(U(u), 2), std::to_string(u));
    const auto i = static_cast<std::int64_t>(std::min<std::uint64_t>(
        mixed, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())));
    EXPECT_EQ(pretty_print(I(-i), 2), std::to_string(-i));
    if (length < 20) power *= 10;
  }
  // The numbers short enough to be spelled from pairs looked up, each of
  // them.
  for (std::uint64_t u = 0; u < 10000; ++u)
    EXPECT_EQ(pretty_print(A({U(u), I(-static_cast<std::int64_t>(u) - 1)}), 2),
              "[" + std::to_string(u) + ", " + std::to_string(-static_cast<std::int64_t>(u) - 1) +
                  "]");
}

TEST(TextWriter, Floats) {
  const struct {
    double value;
    std::string text;
  } cases[] = {
      {2.0, "2.0"},
      {-0.0, "-0.0"},
      {0.0, "0.0"},
      {100.0, "100.0"},
      {-2.75, "-2.75"},
      {0.1, "0.1"},
      {1e16, "10000000000000000.0"},
      {1e21, "1000000000000000000000.0"},
      // Shortest digits, not the exact binary value (99999999999999991611392).
      {1e23, "100000000000000000000000.0"},
      {1.5e-7, "0.00000015"},
      {1e300, "1" + std::string(300, '0') + ".0"},
      {5e-324, "0." + std::string(323, '0') + "5"},
      {-1.7976931348623157e308, "-17976931348623157" + std::string(292, '0') + ".0"},
      {123.456, "123.456"},
      // Zeros only after the point, and sixteen digits before it.
      {1200.0, "1200.0"},
      {123456789012345.67, "123456789012345.67"},
      {1234567890123456.7, "1234567890123456.8"},
      {kInf, "inf"},
      {-kInf, "-inf"},
      {std::bit_cast<double>(kQuietNanBits), "NaN"},
      {std::bit_cast<double>(0xFFF0'0000'0000'0001ull), "NaN"},
  };
  for (const auto &c : cases)
    EXPECT_EQ(pretty_print(F(c.value), 2), c.text) << c.value;
}

// Random bit patterns, the edges of every binary exponent (where the
// rounding interval is lopsided or the value subnormal), and short decimals
// whose digits end in zeros of every count, at every magnitude.
std::vector<double> float_samples() {
  std::vector<double> values;
  std::mt19937_64 random(20261216);
  for (int i = 0; i < 200'000; ++i)
    values.push_back(std::bit_cast<double>(random()));
  for (std::uint64_t exponent = 0; exponent < 0x7FF; ++exponent)
    for (std::uint64_t significand : {1ull, 2ull, 3ull, (1ull << 51), (1ull << 52) - 1})
      values.push_back(std::bit_cast<double>((exponent << 52) | significand));
  for (std::uint64_t exponent = 1; exponent < 0x7FF; ++exponent)
    values.push_back(std::bit_cast<double>(exponent << 52));
  for (int i = 0; i < 20'000; ++i)
    values.push_back(static_cast<double>(random() % 100'000'000 + 1) *
                     std::pow(10.0, static_cast<int>(random() % 60) - 30));
  std::erase_if(values, [](double v) { return !std::isfinite(v) || v == 0; });
  return values;
}

// The standard library's shortest digits of |v| and the power of ten of the
// first of them.
std::pair<std::string, int> expected_digits(double v) {
  char buf[64];
  const auto res =
      std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific);
  const std::string_view text(buf, res.ptr);
  const std::size_t e = text.find('e');
  std::string digits(text.substr(0, e));
  std::erase(digits, '.');
  return {digits, std::stoi(std::string(text.substr(e + 1)))};
}

// The writer's own shortest-digits search against the standard library's.
TEST(TextWriter, FloatDigitsMatchTheStandardLibrary) {
  std::size_t mismatches = 0;
  for (const double v : float_samples()) {
    const text::DecimalFloat d = text::shortest_decimal(v);
    std::string digits = std::to_string(d.digits);
    const bool at_most_seventeen = digits.size() <= 17;
    const int exponent = d.exponent + static_cast<int>(digits.size()) - 1;
    digits.erase(digits.find_last_not_of('0') + 1);
    if ((!at_most_seventeen || std::make_pair(digits, exponent) != expected_digits(v)) &&
        ++mismatches <= 10)
      ADD_FAILURE() << std::hexfloat << v << ": " << d.digits << "e" << d.exponent;
  }
  EXPECT_EQ(mismatches, 0u);
  EXPECT_EQ(text::shortest_decimal(0.0).digits, 0u);
  EXPECT_EQ(text::shortest_decimal(-0.0).digits, 0u);
}

// The printed text places the point among the shortest digits, or pads
// them with zeros on either side, for every magnitude and digit count.
TEST(TextWriter, FloatTextPlacesTheShortestDigits) {
  const auto positional = [](double v) {
    const auto [digits, exponent] = expected_digits(v);
    const long point = exponent + 1;
    const auto length = static_cast<long>(digits.size());
    const std::string sign = std::signbit(v) ? "-" : "";
    if (point <= 0)
      return sign + "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
    if (point < length)
      return sign + digits.substr(0, static_cast<std::size_t>(point)) + "." +
             digits.substr(static_cast<std::size_t>(point));
    return sign + digits + std::string(static_cast<std::size_t>(point - length), '0') + ".0";
  };
  std::size_t mismatches = 0;
  for (const double v : float_samples()) {
    const std::string got = pretty_print(F(v), 2);
    if (got != positional(v) && ++mismatches <= 10)
      ADD_FAILURE() << std::hexfloat << v << ": " << got << " instead of " << positional(v);
  }
  EXPECT_EQ(mismatches, 0u);
}

TEST(TextWriter, Strings) {
  const WriteCase cases[] = {
      {S(""), 2, R"("")"},
      {S("\t\"\\\n\r"), 2, R"("\t\"\\\n\r")"},
      {S(std::string("a\0b\x08\x0c", 5)), 2, std::string("\"a\0b\x08\x0c\"", 7)},
      {S("é"), 2, "\"é\""},
      {S("\\u0041"), 2, R"("\\u0041")"},
  };
  for (const auto &c : cases)
    EXPECT_EQ(pretty_print(c.value, c.indent), c.text);
}

// Strings are copied in pieces of sixteen and eight bytes, the last piece
// overlapping the one before: an escape, or a control character copied as
// it is, at every place of strings of every length up to forty.
TEST(TextWriter, EscapesWhereverTheyStand) {
  const auto quoted = [](const std::string &raw) {
    std::string text = "\"";
    for (const char c : raw) {
      const std::string_view escape = c == '"'    ? "\\\""
                                      : c == '\\' ? "\\\\"
                                      : c == '\n' ? "\\n"
                                                  : "";
      text += escape.empty() ? std::string(1, c) : std::string(escape);
    }
    return text + "\"";
  };
  for (std::size_t length = 1; length <= 40; ++length)
    for (std::size_t at = 0; at < length; ++at)
      for (const char special : {'"', '\\', '\n', '\x01'}) {
        std::string raw(length, 'x');
        raw[at] = special;
        EXPECT_EQ(pretty_print(S(raw), 2), quoted(raw)) << length << " " << at;
      }
}

// Writers of every unit width, fed strings of units as wide or narrower:
// long clean runs are copied sixty-four bytes at a time and the rest
// sixteen at a time, so a unit that needs an escape, a control character
// copied as it is, or a refused surrogate stands at every place of strings
// of every length up to past two steps of sixty-four bytes, among units on
// both sides of ASCII.
TEST(TextWriter, StringsOfEveryWidthEscapeWhereverTheyStand) {
  const auto check = []<class Unit, class In>(std::type_identity<Unit>, In beyond_ascii) {
    std::vector<std::uint32_t> specials = {'"', '\\', '\n', '\r', '\t', 0x01, 0x0E};
    if constexpr (sizeof(In) > 1) specials.insert(specials.end(), {0xD800, 0xDFFF});
    for (std::size_t n = 1; n <= 140; ++n)
      for (std::size_t at = 0; at < n; ++at)
        for (const std::uint32_t special : specials) {
          std::vector<In> raw;
          for (std::size_t i = 0; i < n; ++i)
            raw.push_back(i % 3 == 2 ? beyond_ascii : static_cast<In>('a' + i % 26));
          raw[at] = static_cast<In>(special);
          text::BasicTextWriter<Unit> w(2);
          bool text = true;
          if constexpr (std::same_as<In, char>)
            w.write_str(std::string_view(raw.data(), n));
          else if constexpr (sizeof(In) == 1)
            w.write_str(std::span<const In>(raw));
          else
            text = w.write_str(std::span<const In>(raw));
          if ((special & 0xF800) == 0xD800) {
            EXPECT_FALSE(text) << n << " " << at;
            continue;
          }
          std::vector<std::uint32_t> expected = {'"'};
          for (const In unit : raw) {
            const auto value =
                static_cast<std::uint32_t>(static_cast<std::make_unsigned_t<In>>(unit));
            const char escape = value == '\n' ? 'n' : value == '\r' ? 'r' : value == '\t' ? 't' : 0;
            if (escape != 0 || value == '"' || value == '\\')
              expected.insert(expected.end(), {'\\', escape != 0 ? std::uint32_t(escape) : value});
            else
              expected.push_back(value);
          }
          expected.push_back('"');
          std::vector<std::uint32_t> written;
          for (const Unit unit : w.units())
            written.push_back(static_cast<std::make_unsigned_t<Unit>>(unit));
          EXPECT_TRUE(text) << n << " " << at;
          EXPECT_EQ(written, expected)
              << sizeof(Unit) << " " << sizeof(In) << " " << n << " " << at << " " << special;
        }
  };
  check(std::type_identity<char>(), 'z');
  check(std::type_identity<std::uint8_t>(), std::uint8_t{0xE9});
  check(std::type_identity<std::uint16_t>(), std::uint8_t{0xE9});
  check(std::type_identity<std::uint16_t>(), std::uint16_t{0x416});
  check(std::type_identity<std::uint32_t>(), std::uint8_t{0xE9});
  check(std::type_identity<std::uint32_t>(), std::uint16_t{0xFFFF});
  check(std::type_identity<std::uint32_t>(), std::uint32_t{0x1F600});
}

TEST(TextWriter, Arrays) {
  const WriteCase cases[] = {
      {A({}), 2, "[]"},
      {A({U(1), U(2), U(3)}), 4, "[1, 2, 3]"},
      {A({kNull, Value(true), I(-1), F(0.5), S("s"), U(1), U(2), U(3)}), 2,
       R"([null, true, -1, 0.5, "s", 1, 2, 3])"},
      {A({U(1), U(2), U(3), U(4), U(5), U(6), U(7), U(8), U(9)}), 2,
       "[\n  1,\n  2,\n  3,\n  4,\n  5,\n  6,\n  7,\n  8,\n  9\n]"},
      {A({A({})}), 2, "[\n  []\n]"},
      {A({O({})}), 0, "[\n{}\n]"},
      {A({B({1, 2, 3}), B({})}), 2, "[\n  b64#AQID,\n  b64#\n]"},
      {A({A({U(1), U(2)}), U(3)}), 3, "[\n   [1, 2],\n   3\n]"},
      // Scalars already written move to their own lines when a container
      // follows them; a ", " inside a string is not a separator.
      {A({U(1), S("a, b"), F(0.5), O({})}), 2, "[\n  1,\n  \"a, b\",\n  0.5,\n  {}\n]"},
  };
  for (const auto &c : cases)
    EXPECT_EQ(pretty_print(c.value, c.indent), c.text) << show(c.value);
}

// Numbers of every kind, the special ones too, and the literals, after
// their separators on an array's line, on lines of their own at a nested
// level, and moved there when a container follows them.
TEST(TextWriter, ScalarsInArraysAtEveryForm) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const WriteCase cases[] = {
      {O({{"a", A({I(0), F(nan), F(kInf), I(-2), F(-1.5), U(300)})}}), 2,
       "{\n  a: [-0, NaN, inf, -2, -1.5, 300];\n}"},
      {A({A({U(1), I(-2), I(0), F(0.5), F(nan), F(-kInf), U(7), F(1e22), I(-9)})}), 2,
       "[\n  [\n    1,\n    -2,\n    -0,\n    0.5,\n    NaN,\n    -inf,\n    7,\n"
       "    10000000000000000000000.0,\n    -9\n  ]\n]"},
      {A({A({F(0.25), I(-1), U(2), A({})})}), 1, "[\n [\n  0.25,\n  -1,\n  2,\n  []\n ]\n]"},
      {A({U(1), U(2), U(3), U(4), U(5), U(6), U(7), U(8), F(-0.0)}), 0,
       "[\n1,\n2,\n3,\n4,\n5,\n6,\n7,\n8,\n-0.0\n]"},
      {O({{"a", A({Value(false), kNull, Value(true)})}, {"b", Value(true)}, {"c", kNull}}), 2,
       "{\n  a: [false, null, true];\n  b: true;\n  c: null;\n}"},
      {A({A({Value(true), Value(false), kNull, Value(false), Value(true), kNull, Value(true),
             Value(false), kNull}),
          A({Value(false), A({})})}),
       1,
       "[\n [\n  true,\n  false,\n  null,\n  false,\n  true,\n  null,\n  true,\n  false,\n"
       "  null\n ],\n [\n  false,\n  []\n ]\n]"},
  };
  for (const auto &c : cases)
    EXPECT_EQ(pretty_print(c.value, c.indent), c.text) << show(c.value);
}

// A streaming source announces a size before its elements; the form still
// follows what is written.
TEST(TextWriter, ArrayFormFollowsTheElementsWritten) {
  text::TextWriter writer(1);
  writer.begin_array(2);
  for (std::uint64_t i = 0; i < 9; ++i)
    writer.write_uint(i);
  writer.end_array();
  EXPECT_EQ(writer.text(), "[\n 0,\n 1,\n 2,\n 3,\n 4,\n 5,\n 6,\n 7,\n 8\n]");
}

// A writer of code units hands its place to a wider one in the middle of
// an array still on one line, which then moves to the block form; strings
// of wide units are escaped and keys judged per unit, and a surrogate is
// refused.
TEST(TextWriter, CodeUnitsWidenWhereTheyStand) {
  const auto units = [](std::u32string_view text) {
    return std::vector<std::uint32_t>(text.begin(), text.end());
  };
  text::BasicTextWriter<std::uint8_t> narrow(1);
  narrow.begin_object();
  const std::vector<std::uint8_t> latin1_key = {0xE9, 'x'};
  narrow.write_key(std::span<const std::uint8_t>(latin1_key));
  narrow.begin_array(3);
  narrow.write_uint(1);
  const std::vector<std::uint8_t> latin1 = {'"', 0xFF};
  narrow.write_str(std::span<const std::uint8_t>(latin1));
  text::BasicTextWriter<std::uint32_t> wide(std::move(narrow));
  const std::vector<std::uint32_t> wide_str = units(U"\U0001F600\t\u0416 \"\\ 0123456789abcdef");
  EXPECT_TRUE(wide.write_str(std::span<const std::uint32_t>(wide_str)));
  wide.begin_array(0);
  wide.end_array();
  wide.end_array();
  const std::vector<std::uint32_t> wide_key = units(U"\u0416\u00B2");
  wide.write_key(std::span<const std::uint32_t>(wide_key));
  wide.write_null();
  wide.end_object();
  const std::u32string expected = U"{\n \u00E9x: [\n  1,\n  \"\\\"\u00FF\",\n  "
                                  U"\"\U0001F600\\t\u0416 \\\"\\\\ 0123456789abcdef\",\n"
                                  U"  []\n ];\n \u0416\u00B2: null;\n}";
  const std::span<const std::uint32_t> written = wide.units();
  EXPECT_EQ(std::u32string(written.begin(), written.end()), expected);

  const std::vector<std::uint32_t> lone = {'a', 0xD800};
  EXPECT_FALSE(wide.write_str(std::span<const std::uint32_t>(lone)));
}

// The wider writer takes over every open container, however deep: the first
// few levels are held in the writer itself and the rest apart. Its text is
// that of a writer as wide from the start.
TEST(TextWriter, CodeUnitsWidenAtEveryDepth) {
  const auto open = []<class Unit>(text::BasicTextWriter<Unit> &w, std::size_t levels) {
    const std::vector<Unit> key = {'k'};
    for (std::size_t level = 0; level < levels; ++level) {
      if (level % 2 == 0) {
        w.begin_array(2);
        w.write_uint(level);
      } else {
        w.begin_object();
        w.write_key(std::span<const Unit>(key));
      }
    }
  };
  const auto close = []<class Unit>(text::BasicTextWriter<Unit> &w, std::size_t levels) {
    const std::vector<Unit> key = {'z'};
    for (std::size_t level = levels; level-- != 0;) {
      if (level % 2 == 0) {
        w.write_null();
        w.end_array();
      } else {
        w.write_key(std::span<const Unit>(key));
        w.write_uint(level);
        w.end_object();
      }
    }
  };
  for (const std::size_t levels : {1, 3, 4, 5, 9}) {
    text::BasicTextWriter<std::uint8_t> narrow(2);
    open(narrow, levels);
    text::BasicTextWriter<std::uint32_t> widened(std::move(narrow));
    close(widened, levels);
    text::BasicTextWriter<std::uint32_t> wide(2);
    open(wide, levels);
    close(wide, levels);
    const auto text = [](const auto &w) {
      return std::u32string(w.units().begin(), w.units().end());
    };
    EXPECT_EQ(text(widened), text(wide)) << levels;
  }
}

// A string of wide units goes out as it is held unless a unit needs an
// escape or is a surrogate, wherever it stands: in the sixteen-byte pieces
// or in the units after them.
TEST(TextWriter, PlainStringsOfWideUnits) {
  const struct {
    std::u32string text;
    bool plain;
  } cases[] = {
      {U"", true},
      {U"\u0416\U0001F600 \x0E\x7F\u00FF\uFFFF\U0010FFFF x", true},
      {U"\"\u0416\u0416\u0416\u0416\u0416\u0416\u0416\u0416", false},
      {U"\u0416\u0416\u0416\u0416\u0416\u0416\u0416\u0416\\", false},
      {U"\u0416\u0416\u0416\u0416\u0416\u0416\u0416\u0416\u0416\r", false},
      {U"\u0416\u0416\u0416\u0416" + std::u32string(1, 0) + U"\u0416\u0416\u0416\u0416\u0416",
       false},
      {std::u32string(1, 0xD800) + U"\u0416\u0416\u0416\u0416\u0416\u0416\u0416\u0416", false},
      {U"\u0416\u0416\u0416\u0416\u0416\u0416\u0416\u0416\u0416" + std::u32string(1, 0xDFFF),
       false},
  };
  for (const auto &c : cases) {
    const std::vector<std::uint32_t> wide(c.text.begin(), c.text.end());
    EXPECT_EQ(text::str_is_plain(std::span<const std::uint32_t>(wide)), c.plain);
    if (std::ranges::all_of(c.text, [](char32_t u) { return u <= 0xFFFF; })) {
      const std::vector<std::uint16_t> narrow(c.text.begin(), c.text.end());
      EXPECT_EQ(text::str_is_plain(std::span<const std::uint16_t>(narrow)), c.plain);
    }
  }
}

// Every length around the word and the sixteen-, thirty-two- and
// sixty-four-byte pieces, and past two of the longest, with each unit that
// needs a look at every place: short strings are judged apart from long
// ones, and the last pieces overlap the ones before.
TEST(TextWriter, PlainStringsOfWideUnitsAtEveryPlace) {
  // Plain units next to the ones that are not, so that no comparison is
  // off by one: 0x0E, 0xD7FF, 0xE000 and a unit whose low bits are a
  // surrogate's; units whose low byte needs an escape, and those at the
  // edges of ASCII and of a signed two-byte unit.
  const std::u32string filler =
      U"\x0E\uD7FF\uE000\u0416\U0001D800\u0122\u015C\u0100\u7FFF\u8000\x7F\x80";
  const char32_t flagged[] = {'"', '\\', '\r', 0, 0x0D, 0xD800, 0xDBFF, 0xDC00, 0xDFFF};
  for (std::size_t n = 1; n <= 72; ++n) {
    std::u32string text;
    for (std::size_t i = 0; i < n; ++i)
      text += filler[i % filler.size()];
    const auto plain = [](const std::u32string &t) {
      const std::vector<std::uint32_t> wide(t.begin(), t.end());
      return text::str_is_plain(std::span<const std::uint32_t>(wide));
    };
    const auto plain_narrow = [](const std::u32string &t) {
      std::vector<std::uint16_t> narrow;
      for (const char32_t c : t)
        narrow.push_back(c > 0xFFFF ? 0x4E00 : static_cast<std::uint16_t>(c));
      return text::str_is_plain(std::span<const std::uint16_t>(narrow));
    };
    EXPECT_TRUE(plain(text)) << n;
    EXPECT_TRUE(plain_narrow(text)) << n;
    for (std::size_t at = 0; at < n; ++at)
      for (const char32_t unit : flagged) {
        std::u32string spoiled = text;
        spoiled[at] = unit;
        EXPECT_FALSE(plain(spoiled)) << n << " " << at << " " << std::uint32_t{unit};
        EXPECT_FALSE(plain_narrow(spoiled)) << n << " " << at << " " << std::uint32_t{unit};
      }
  }
}

// Two-byte units judged from the thirty-two bytes that end where they end
// are judged as they are alone, at every length and with each unit that
// needs a look at every place, whatever the units before the first are.
TEST(TextWriter, PlainTwoByteStringsWithRoomBefore) {
  const std::u16string filler = u"\x0E\uD7FF\uE000\u0416\u0122\u015C\u0100\u7FFF\u8000\x7F\x80";
  const char16_t flagged[] = {'"', '\\', '\r', 0, 0x0D, 0xD800, 0xDBFF, 0xDC00, 0xDFFF};
  for (const char16_t before : {u'"', u'\0', char16_t{0xD800}, u'x'}) {
    for (std::size_t n = 1; n <= 40; ++n) {
      std::u16string text;
      for (std::size_t i = 0; i < n; ++i)
        text += filler[i % filler.size()];
      const auto plain = [before](const std::u16string &t) {
        std::vector<std::uint16_t> room(16, before);
        room.insert(room.end(), t.begin(), t.end());
        const std::span<const std::uint16_t> units(room.data() + 16, t.size());
        const bool alone = text::str_is_plain(units);
        EXPECT_EQ(text::str_is_plain_with_room_before(units), alone) << t.size();
        return alone;
      };
      EXPECT_TRUE(plain(text)) << n;
      for (std::size_t at = 0; at < n; ++at)
        for (const char16_t unit : flagged) {
          std::u16string spoiled = text;
          spoiled[at] = unit;
          EXPECT_FALSE(plain(spoiled)) << n << " " << at << " " << std::uint32_t{unit};
        }
    }
  }
}

TEST(TextWriter, Objects) {
  const WriteCase cases[] = {
      {O({}), 2, "{}"},
      {O({{"a", U(1)}}), 2, "{\n  a: 1;\n}"},
      {O({{"a", U(1)}}), 0, "{\na: 1;\n}"},
      {O({{"a", U(1)}, {"a", U(2)}}), 1, "{\n a: 1;\n a: 2;\n}"},
      {O({{"tags", A({S("a"), S("b")})},
          {"blob", B({1, 2, 3})},
          {"two words", S("x y")},
          {"inner", O({{"n", I(0)}})}}),
       2,
       "{\n"
       "  tags: [\"a\", \"b\"];\n"
       "  blob: b64#AQID;\n"
       "  \"two words\": \"x y\";\n"
       "  inner: {\n"
       "    n: -0;\n"
       "  };\n"
       "}"},
      {A({O({{"k", A({A({})})}})}), 4,
       "[\n    {\n        k: [\n            []\n        ];\n    }\n]"},
  };
  for (const auto &c : cases)
    EXPECT_EQ(pretty_print(c.value, c.indent), c.text) << show(c.value);
}

TEST(TextWriter, KeysAreBareOnlyWhenIdentifiers) {
  const struct {
    std::string key;
    std::string written;
  } cases[] = {
      {"_x9", "_x9"},
      {"привет", "привет"},
      {"null", "null"},
      {"inf", "inf"},
      {"\u00AA", "\u00AA"},   // first code point past the excluded Latin-1 block
      {"x\u00B2", "x\u00B2"}, // superscript two: No, allowed after the start
      {"x\u0663", "x\u0663"}, // Arabic-Indic digit: Nd
      {"", R"("")"},
      {"1a", R"("1a")"},
      {"a-b", R"("a-b")"},
      {"\u00B2x", "\"\u00B2x\""}, // a number cannot start a key
      {"a\u00A9", "\"a\u00A9\""}, // U+0080..U+00A9 never qualify
      {"a\u00A0b", "\"a\u00A0b\""},
      {"q\"t", R"("q\"t")"},
      {"tab\t", R"("tab\t")"},
  };
  for (const auto &c : cases)
    EXPECT_EQ(pretty_print(O({{c.key, kNull}}), 0), "{\n" + c.written + ": null;\n}") << c.key;
}

// A key or string judged from the sixteen bytes that end where it ends is
// written as one judged from its own: at every length up to past two pieces
// of sixteen, with a byte that keeps it quoted or escaped at every place,
// and bytes before it that would pass or fail on their own.
TEST(TextWriter, KeysAndStringsReadWithRoomBefore) {
  const auto written = [](std::span<const std::uint8_t> text, bool room_before) {
    text::BasicTextWriter<std::uint8_t> w(2);
    w.begin_object();
    if (room_before) {
      w.write_key_with_room_before(text);
      w.write_str_with_room_before(text);
    } else {
      w.write_key(text);
      w.write_str(text);
    }
    w.end_object();
    return std::vector<std::uint8_t>(w.units().begin(), w.units().end());
  };
  for (const std::uint8_t before : {std::uint8_t{'-'}, std::uint8_t{'a'}, std::uint8_t{'"'}})
    for (std::size_t n = 1; n <= 40; ++n)
      for (std::size_t at = 0; at <= n; ++at)
        for (const int spoiler : {int{'-'}, int{'0'}, 0xE9, 0xA9, int{' '}, int{'"'}, int{'\\'},
                                  int{'\n'}, 0, 0x0D, 0x0E}) {
          std::vector<std::uint8_t> held(16, before);
          for (std::size_t i = 0; i < n; ++i)
            held.push_back(static_cast<std::uint8_t>("Ab_z9"[i % 5]));
          if (at < n) held[16 + at] = static_cast<std::uint8_t>(spoiler);
          const std::span<const std::uint8_t> text(held.data() + 16, n);
          EXPECT_EQ(written(text, true), written(text, false))
              << n << " " << at << " " << spoiler << " " << int{before};
        }
}

TEST(TextWriter, IndentationThatCannotBeAddressedThrows) {
  const std::size_t huge = std::numeric_limits<std::size_t>::max();
  // indent x 2 overflows size_t at the nested level.
  EXPECT_THROW(pretty_print(A({A({B({})})}), huge / 2 + 1), std::length_error);
  // The product fits but no string can hold it.
  EXPECT_THROW(pretty_print(A({B({})}), huge), std::length_error);
  EXPECT_THROW(pretty_print(A({U(1), U(2), U(3), U(4), U(5), U(6), U(7), U(8), F(9.5)}), huge),
               std::length_error);
  // Keys, like numbers on lines of their own, take the indentation their
  // container holds for its lines, and refuse it as every line does.
  EXPECT_THROW(pretty_print(O({{"k", kNull}}), huge), std::length_error);
  EXPECT_THROW(pretty_print(O({{"k", U(1)}}), huge / 2 + 1), std::length_error);
  // Scalars and inline arrays never indent, whatever the indent.
  EXPECT_EQ(pretty_print(A({U(1)}), huge), "[1]");
}

// ---------------------------------------------------------------------------
// Parser

struct ParseCase {
  std::string text;
  Value value;
};

template <std::size_t N> void expect_all_parse(const ParseCase (&cases)[N]) {
  for (const auto &c : cases) {
    const auto got = parse(c.text);
    if (!got) {
      ADD_FAILURE() << "text: " << c.text << "\nerror: " << got.error().message();
      continue;
    }
    EXPECT_TRUE(same(*got, c.value))
        << "text: " << c.text << "\ngot: " << show(*got) << "\nwant: " << show(c.value);
  }
}

TEST(TextParser, Numbers) {
  const ParseCase cases[] = {
      {"42", U(42)},
      {"+42", U(42)},
      {"007", U(7)},
      {"0", U(0)},
      {"-0", I(0)},
      {"-42", I(-42)},
      {"-007", I(-7)},
      {"18446744073709551615", U(18446744073709551615ull)},
      {"-9223372036854775808", I(std::numeric_limits<std::int64_t>::min())},
      {"42::u8", U(42)},
      {"1.5", F(1.5)},
      {"+1.5", F(1.5)},
      {"1e3", F(1000.0)},
      {"1E+3", F(1000.0)},
      {"1.", F(1.0)},
      {"-.5", F(-0.5)},
      {"-0.0", F(-0.0)},
      {"1.5::f64", F(1.5)},
      {"0.1", F(0.1)},
      // Around the reach of one exact multiplication: 2^53 + 1 digits, 10^22
      // and 10^23, nineteen digits.
      {"9007199254740993.0", F(9007199254740992.0)},
      {"1e22", F(1e22)},
      {"1e23", F(1e23)},
      {"1234567890.123456789", F(1234567890.123456789)},
      {"5e-324", F(5e-324)},
      {"1.7976931348623157e308", F(1.7976931348623157e308)},
      // Out of range in either direction saturates with the literal's sign.
      {"1e400", F(kInf)},
      {"-1e400", F(-kInf)},
      {"1000e306", F(kInf)},
      {"1e99999999999999999999", F(kInf)},
      {"1e-400", F(0.0)},
      {"-1e-400", F(-0.0)},
      {"0.001e-321", F(0.0)},
      {"123000e-330", F(0.0)},
      {"0.1e-99999999999999999999", F(0.0)},
      {"0e999999", F(0.0)},
      {"0.01e310", F(1e308)},
  };
  expect_all_parse(cases);
}

TEST(TextParser, KeywordsAndStrings) {
  const ParseCase cases[] = {
      {"null", kNull},
      {"true", Value(true)},
      {"false::bool", Value(false)},
      {"inf", F(kInf)},
      {"-inf::", F(-kInf)},
      {"NaN", F(std::bit_cast<double>(kQuietNanBits))},
      {R"("")", S("")},
      {R"("abc"::str)", S("abc")},
      {R"("\"\\\n\r\t")", S("\"\\\n\r\t")},
      {R"("a\u0041")", S("a\\u0041")},
      {"\"\\é\"", S("\\é")},
      {"\"a\nb\"", S("a\nb")},
      {std::string("\"\0\"", 3), S(std::string(1, '\0'))},
  };
  expect_all_parse(cases);
}

TEST(TextParser, ContainersCommentsAndWhitespace) {
  const ParseCase cases[] = {
      {"[1 2 3]", A({U(1), U(2), U(3)})},
      {"[1, 2, 3]", A({U(1), U(2), U(3)})},
      {"[1,2,3,]", A({U(1), U(2), U(3)})},
      {"[1-2]", A({U(1), I(-2)})},
      {"[]", A({})},
      {"[[], {}]", A({A({}), O({})})},
      {"{a: 1;}", O({{"a", U(1)}})},
      {"{ a : 1 ; b:2; }", O({{"a", U(1)}, {"b", U(2)}})},
      {"{a: 1; a: 2;}", O({{"a", U(1)}, {"a", U(2)}})},
      {"{null: 1;}", O({{"null", U(1)}})},
      {R"({"": 1;})", O({{"", U(1)}})},
      {R"({"a\tb": 1;})", O({{"a\tb", U(1)}})},
      // Keys with escapes waiting while deeper containers open.
      {R"({"a\tb": {"c\td": [[1]];};})", O({{"a\tb", O({{"c\td", A({A({U(1)})})}})}})},
      {"{ключ: 1; x\u00B2: 2;}", O({{"ключ", U(1)}, {"x\u00B2", U(2)}})},
      {"/* a /* b */ c */ 7", U(7)},
      {"// note\n7 // trailing", U(7)},
      {"{a: // c\n 1; b: /* c */ 2;}", O({{"a", U(1)}, {"b", U(2)}})},
      {"7 /* left open", U(7)},
      {"[ /* c */ 1 // x\n , 2 ]", A({U(1), U(2)})},
      // Unicode White_Space: NEL, NBSP, ideographic space, line separator.
      {"\u0085\u00A0\u3000 7\u2028", U(7)},
  };
  expect_all_parse(cases);
}

// Runs of spaces are skipped many bytes at a time: every length up to a few
// of the widest steps, before a line's token and before the end of the text.
TEST(TextParser, RunsOfSpacesOfEveryLength) {
  for (std::size_t n = 0; n < 200; ++n) {
    SCOPED_TRACE(n);
    const std::string run(n, ' ');
    const auto got = parse("[\n" + run + "1,\n" + run + "2" + run + "]" + run);
    ASSERT_TRUE(got.has_value());
    EXPECT_TRUE(same(*got, A({U(1), U(2)})));
  }
}

// Bare keys are classed many bytes at a time: every identifier character at
// every place of keys of every length up to a few steps, and every other
// ASCII byte ending a key wherever it falls.
TEST(TextParser, BareKeysOfEveryLengthEndAtTheirFirstOtherByte) {
  const std::string alphabet = "_0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  for (std::size_t n = 1; n < 70; ++n) {
    SCOPED_TRACE(n);
    std::string key = "k";
    for (std::size_t i = 1; i < n; ++i)
      key += alphabet[(n * 7 + i) % alphabet.size()];
    const auto got = parse("{" + key + ": 1;}");
    ASSERT_TRUE(got.has_value());
    EXPECT_TRUE(same(*got, O({{key, U(1)}})));
    for (int b = 0; b < 0x80; ++b) {
      const char c = static_cast<char>(b);
      if (text::is_ascii_identifier_char(c) || text::is_ascii_space(c) || c == ':') continue;
      const auto stopped = parse("{" + key + c + ": 1;}");
      ASSERT_FALSE(stopped.has_value()) << b;
      EXPECT_EQ(
          stopped.error().message(),
          std::format("Text parse error at line 1, col {}: expected ':', got '{}'", n + 3, c));
    }
  }
}

TEST(TextParser, ByteStrings) {
  const ParseCase cases[] = {
      {"b64#AQID", B({1, 2, 3})},
      {"b64#", B({})},
      {"b64#  AQID \n", B({1, 2, 3})},
      {"b64#/w==", B({0xFF})},
      {"b64#++8=", B({0xFB, 0xEF})},
      {"{d: b64#AQID;}", O({{"d", B({1, 2, 3})}})},
      {"{d: b64#;}", O({{"d", B({})}})},
      {"[b64#AQID]", A({B({1, 2, 3})})},
      {"[b64#AQID, b64#]", A({B({1, 2, 3}), B({})})},
      {"[\n  b64#AQID,\n  b64#\n]", A({B({1, 2, 3}), B({})})},
  };
  expect_all_parse(cases);
}

// The parser's conversion of up to nineteen digits against the standard
// library's, where it gives an answer; near-halfway inputs come from the
// 18-digit forms of random doubles.
TEST(TextParser, NearestDoubleMatchesTheStandardLibrary) {
  std::mt19937_64 random(20261216);
  std::vector<std::pair<std::uint64_t, std::int64_t>> inputs;
  for (int i = 0; i < 100'000; ++i) {
    // Nineteen digits or fewer.
    std::uint64_t w = random() % 10'000'000'000'000'000'000ull;
    for (std::uint64_t shorter = random() % 19; shorter != 0; --shorter)
      w /= 10;
    inputs.emplace_back(w, static_cast<std::int64_t>(random() % 660) - 340);
  }
  for (int i = 0; i < 100'000; ++i) {
    char buf[64];
    const double d = std::bit_cast<double>(random() & 0x7FEF'FFFF'FFFF'FFFFull);
    const auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific, 17);
    std::string digits(buf, res.ptr);
    const std::size_t e_at = digits.find('e');
    const std::int64_t exponent = std::stoll(digits.substr(e_at + 1));
    digits.resize(e_at);
    digits.erase(1, 1);
    inputs.emplace_back(std::stoull(digits), exponent - 17);
  }
  std::size_t mismatches = 0;
  for (const auto &[w, scale] : inputs) {
    const std::optional<double> got = text::nearest_double(w, scale);
    if (!got) continue;
    const std::string literal = std::format("{}e{}", w, scale);
    double want = 0;
    std::from_chars(literal.data(), literal.data() + literal.size(), want);
    if (std::bit_cast<std::uint64_t>(*got) != std::bit_cast<std::uint64_t>(want) &&
        ++mismatches <= 10)
      ADD_FAILURE() << literal << ": " << std::hexfloat << *got << " instead of " << want;
  }
  EXPECT_EQ(mismatches, 0u);
}

struct FailCase {
  std::string text;
  std::string message;
  std::uint64_t line;
  std::uint64_t col;
};

template <std::size_t N> void expect_all_fail(const FailCase (&cases)[N]) {
  for (const auto &c : cases) {
    const auto got = parse(c.text);
    if (got) {
      ADD_FAILURE() << "text: " << c.text << "\nparsed as: " << show(*got);
      continue;
    }
    EXPECT_EQ(got.error().kind(), ErrorKind::TextParse);
    EXPECT_EQ(got.error().message(),
              std::format("Text parse error at line {}, col {}: {}", c.line, c.col, c.message))
        << "text: " << c.text;
  }
}

TEST(TextParser, Failures) {
  const FailCase cases[] = {
      {"", "unexpected end of input", 1, 1},
      {"   ", "unexpected end of input", 1, 4},
      {" \n ", "unexpected end of input", 2, 2},
      {"// note\n", "unexpected end of input", 2, 1},
      {"/* open", "unexpected end of input", 1, 8},
      {"*/", "unexpected character: '*'", 1, 1},
      {"nan", "unexpected character: 'n'", 1, 1},
      {"True", "unexpected character: 'T'", 1, 1},
      {"Infinity", "unexpected character: 'I'", 1, 1},
      {"nul", "unexpected character: 'n'", 1, 1},
      {"b64", "unexpected character: 'b'", 1, 1},
      {"bytes", "unexpected character: 'b'", 1, 1},
      {"é", "unexpected character: 'é'", 1, 1},
      {"18446744073709551616", "invalid integer: 18446744073709551616", 1, 21},
      {"-9223372036854775809", "invalid integer: -9223372036854775809", 1, 21},
      {"99999999999999999999::u64", "invalid integer: 99999999999999999999", 1, 26},
      {"-", "invalid integer: -", 1, 2},
      {"+", "invalid integer: +", 1, 2},
      {"-x", "invalid integer: -", 1, 2},
      {"-NaN", "invalid integer: -", 1, 2},
      {"1.2.3", "invalid float: 1.2.3", 1, 6},
      {"1e", "invalid float: 1e", 1, 3},
      {"1e::f64", "invalid float: 1e", 1, 8},
      {"+e5", "invalid float: +e5", 1, 4},
      {"1e5e5", "invalid float: 1e5e5", 1, 6},
      {"\"abc", "unterminated string", 1, 5},
      {"\"ab\\", "unterminated string escape", 1, 5},
      {"\"a\nb", "unterminated string", 2, 2},
      {"[1,,2]", "unexpected character: ','", 1, 4},
      {"[", "unexpected end of input", 1, 2},
      {"[1, 2", "unexpected end of input", 1, 6},
      {"[12abc]", "unexpected character: 'a'", 1, 4},
      {"[\n  1,\n  x]", "unexpected character: 'x'", 3, 3},
      {"[\"é\",\tx]", "unexpected character: 'x'", 1, 7},
      {"[\r\n x]", "unexpected character: 'x'", 2, 2},
      {"{", "expected identifier", 1, 2},
      {"{a: 1}", "expected ';', got '}'", 1, 7},
      {"{a: 1,", "expected ';', got ','", 1, 7},
      {"{a: 1", "expected ';', got EOF", 1, 6},
      {"{a 1;}", "expected ':', got '1'", 1, 5},
      {"{a", "expected ':', got EOF", 1, 3},
      {"{a: ;}", "unexpected character: ';'", 1, 5},
      {"{a:", "unexpected end of input", 1, 4},
      {"{1: 2;}", "expected identifier", 1, 2},
      {"{-a: 1;}", "expected identifier", 1, 2},
      {"{\u00B2: 2;}", "expected identifier", 1, 2},
      {"{a: 1;", "expected identifier", 1, 7},
      {"{\"k\"::t: 1;}", "unexpected character: ':'", 1, 6},
      {"{\"k", "unterminated string", 1, 4},
      {"{d: b64#AQI;}", "invalid base64: Invalid padding", 1, 12},
      {"[b64#A]", "invalid base64: Invalid input length: 1", 1, 7},
      {"b64#AQ\nID", "invalid base64: Invalid symbol 10, offset 2.", 2, 3},
      // Only ; , ] } end a byte string, so a space does not separate two.
      {"[b64#AQ== b64#Ag==]", "invalid base64: Invalid padding", 1, 19},
      // Nothing but whitespace and comments may follow the value.
      {"12abc", "unexpected character: 'a'", 1, 3},
      {"nullx", "unexpected character: 'x'", 1, 5},
      {"1 2", "unexpected character: '2'", 1, 3},
      {"42 ::u8", "unexpected character: ':'", 1, 4},
      {"[] /* c */ ]", "unexpected character: ']'", 1, 12},
      {"[1] x", "unexpected character: 'x'", 1, 5},
      {"b64#AQID]", "unexpected character: ']'", 1, 9},
      {"b64#AQID;", "unexpected character: ';'", 1, 9},
      {"\"a\nb\"x", "unexpected character: 'x'", 2, 3},
      {"\t@", "unexpected character: '@'", 1, 2},
      {"\"é\"@", "unexpected character: '@'", 1, 4},
      {std::string(1, '\0'), std::string("unexpected character: '") + '\0' + "'", 1, 1},
      {std::string("{a\0", 3), std::string("expected ':', got '") + '\0' + "'", 1, 4},
      {"\"k\"\u3000é", "unexpected character: 'é'", 1, 5},
      // Malformed UTF-8 is read one byte at a time as U+FFFD, never past the end.
      {"\xFF", "unexpected character: '\uFFFD'", 1, 1},
      {"\"\xE2\x82", "unterminated string", 1, 4},
      {"{\xE2\x82: 1;}", "expected identifier", 1, 2},
      {"1 \xF0", "unexpected character: '\uFFFD'", 1, 3},
  };
  expect_all_fail(cases);
}

TEST(TextParser, Base64Errors) {
  // Checked in order: symbols left to right, data length, padding, spare bits.
  const struct {
    std::string base64;
    std::string message;
  } cases[] = {
      {"AQ!D", "Invalid symbol 33, offset 2."},
      {"AQ ID", "Invalid symbol 32, offset 2."},
      {"A!=", "Invalid symbol 33, offset 1."},
      {"é", "Invalid symbol 195, offset 0."},
      {"AQ=!", "Invalid padding"},
      {"AQ=D", "Invalid padding"},
      {"A", "Invalid input length: 1"},
      {"AQIDA", "Invalid input length: 5"},
      {"AQIDA===", "Invalid padding"},
      {"A===", "Invalid padding"},
      {"AQ", "Invalid padding"},
      {"AQI", "Invalid padding"},
      {"AQ=", "Invalid padding"},
      {"AQ===", "Invalid padding"},
      {"AQID=", "Invalid padding"},
      {"====", "Invalid padding"},
      {"AR==", "Invalid last symbol 82, offset 1."},
      {"AQJ=", "Invalid last symbol 74, offset 2."},
      {"AQIDAR==", "Invalid last symbol 82, offset 5."},
  };
  for (const auto &c : cases) {
    const std::string text = "b64#" + c.base64;
    const auto got = parse(text);
    ASSERT_FALSE(got) << text;
    // Reported at the end of the Base64 text, here the end of the input; the
    // column counts characters, not UTF-8 continuation bytes.
    std::uint64_t end_col = 1;
    for (unsigned char b : text)
      end_col += (b & 0xC0) != 0x80;
    EXPECT_EQ(got.error().message(), std::format("Text parse error at line 1, col {}: "
                                                 "invalid base64: {}",
                                                 end_col, c.message));
  }
}

TEST(TextParser, NestingIsBounded) {
  const std::string ok = std::string(kMaxTextNesting, '[') + std::string(kMaxTextNesting, ']');
  const auto parsed = parse(ok);
  ASSERT_TRUE(parsed) << parsed.error().message();

  const std::string deep_objects = [] {
    std::string s;
    for (std::size_t i = 0; i < kMaxTextNesting; ++i)
      s += "{a:";
    return s + "[";
  }();
  const FailCase cases[] = {
      {std::string(kMaxTextNesting + 1, '['), "nesting depth exceeds maximum 1024", 1, 1025},
      {std::string(100'000, '['), "nesting depth exceeds maximum 1024", 1, 1025},
      {deep_objects, "nesting depth exceeds maximum 1024", 1, 3 * kMaxTextNesting + 1},
  };
  expect_all_fail(cases);
}

// Parses on a thread whose whole stack is smaller than what one native frame
// per nesting level would take at the limit, so a parser that recursed would
// crash here. Only texts that parse are used: their values are destroyed
// back on the calling thread, whereas a failed parse discards its partial
// tree on the parsing thread, which would test the value's destructor too.
TEST(TextParser, DeepNestingFitsASmallThreadStack) {
  std::string objects;
  for (std::size_t i = 0; i < kMaxTextNesting; ++i)
    objects += "{a:";
  objects += "1";
  for (std::size_t i = 0; i < kMaxTextNesting; ++i)
    objects += ";}";
  struct Job {
    std::string text;
    std::optional<Result<Value>> result;
  } jobs[] = {
      {std::string(kMaxTextNesting, '[') + std::string(kMaxTextNesting, ']'), {}},
      {objects, {}},
  };
  for (Job &job : jobs) {
    pthread_attr_t attr;
    ASSERT_EQ(pthread_attr_init(&attr), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&attr, 64 * 1024), 0);
    pthread_t thread;
    const int created = pthread_create(
        &thread, &attr,
        [](void *arg) -> void * {
          auto &j = *static_cast<Job *>(arg);
          j.result.emplace(parse(j.text));
          return nullptr;
        },
        &job);
    pthread_attr_destroy(&attr);
    ASSERT_EQ(created, 0);
    ASSERT_EQ(pthread_join(thread, nullptr), 0);
    ASSERT_TRUE(job.result.has_value());
    EXPECT_TRUE(*job.result) << job.result->error().message();
  }
}

// ---------------------------------------------------------------------------
// Round trip

TEST(TextRoundTrip, WriterOutputReadsBack) {
  const Value values[] = {
      kNull,
      I(0),
      F(-0.0),
      F(5e-324),
      F(1e23),
      B({0, 1, 2, 0xFD, 0xFE, 0xFF}),
      A({}),
      A({U(1), I(-1), F(0.5), S("x"), kNull, Value(true), Value(false), F(-kInf)}),
      A({U(1), U(2), U(3), U(4), U(5), U(6), U(7), U(8), U(9)}),
      A({B({1}), B({}), A({B({1, 2})}), O({{"b", B({3})}})}),
      O({{"", S(std::string("quote\" back\\ tab\t nl\n cr\r nul\0", 29))},
         {"null", kNull},
         {"a b", O({})},
         {"ключ", A({A({}), O({{"x", F(1e300)}})})},
         {"dup", U(1)},
         {"dup", U(std::numeric_limits<std::uint64_t>::max())},
         {"min", I(std::numeric_limits<std::int64_t>::min())},
         {"f", F(-1.5e-7)}}),
  };
  for (std::size_t indent : {0, 2, 4}) {
    for (const auto &v : values) {
      const std::string text = pretty_print(v, indent);
      const auto back = parse(text);
      ASSERT_TRUE(back) << text << "\n" << back.error().message();
      EXPECT_TRUE(same(*back, v)) << text;
    }
  }
}

TEST(TextRoundTrip, PositiveIntAndNanComeBackNormalised) {
  const struct {
    Value written;
    Value read;
  } cases[] = {
      {I(5), U(5)},
      {F(std::bit_cast<double>(0xFFF0'0000'0000'0001ull)), F(std::bit_cast<double>(kQuietNanBits))},
  };
  for (const auto &c : cases) {
    const auto back = parse(pretty_print(c.written, 2));
    ASSERT_TRUE(back);
    EXPECT_TRUE(same(*back, c.read)) << show(*back);
  }
}

// ---------------------------------------------------------------------------
// Character classes

TEST(TextCharacterClasses, SpotChecks) {
  const struct {
    char32_t c;
    bool white_space, start, part;
  } cases[] = {
      {U' ', true, false, false},      {U'\r', true, false, false},
      {0x85, true, false, false},      {0xA0, true, false, false},
      {0x200B, false, false, false}, // zero width space is not White_Space
      {0x2028, true, false, false},    {0x3000, true, false, false},
      {U'_', false, true, true},       {U'z', false, true, true},
      {U'0', false, false, true},      {U'$', false, false, false},
      {0xA9, false, false, false},     {0xAA, false, true, true},
      {0xB2, false, false, true},   // No
      {0x0663, false, false, true}, // Nd
      {0x16EE, false, true, true},  // Nl, and so Alphabetic
      {0x10FFFF, false, false, false},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(is_unicode_white_space(c.c), c.white_space) << std::hex << std::uint32_t{c.c};
    EXPECT_EQ(is_identifier_start(c.c), c.start) << std::hex << std::uint32_t{c.c};
    EXPECT_EQ(is_identifier_char(c.c), c.part) << std::hex << std::uint32_t{c.c};
  }
}

} // namespace
} // namespace brelm
