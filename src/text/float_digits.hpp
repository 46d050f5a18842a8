// Doubles to and from decimal through one table of powers of ten: the
// shortest decimal that reads back as a double, for the writer (the same
// digits std::to_chars gives, at a fraction of its cost in the library the
// build uses, which dominated printing float-heavy data), and the double
// nearest a decimal of at most nineteen digits, for the parser.
#pragma once

#include <cstdint>
#include <optional>

namespace brelm::text {

// |v| = digits x 10^exponent, where the digits but for their trailing
// zeros are the fewest that read back as |v| (of several, the one nearest
// |v|, ties to an even last digit). They are at most seventeen, and may end
// in zeros: the writer finds those in the text it writes, for less than
// removing them here costs. Zero gives digits 0.
struct DecimalFloat {
  std::uint64_t digits;
  int exponent;
};

// `v` must be finite; its sign is ignored.
DecimalFloat shortest_decimal(double v) noexcept;

// The double nearest w x 10^scale (ties to even), or nothing when the
// 128-bit product cannot settle the rounding or the result is subnormal,
// infinite or beyond the table; the caller then converts the text the long
// way. `w` is at most 10^19 - 1.
std::optional<double> nearest_double(std::uint64_t w, std::int64_t scale) noexcept;

} // namespace brelm::text
