// The shortest decimal that reads back as a given double, for the writer's
// float text: the same digits std::to_chars gives, at a fraction of its cost
// in the library the build uses, which dominated printing float-heavy data.
#pragma once

#include <cstdint>

namespace brelm::text {

// |v| = digits x 10^exponent, with the fewest digits that read back as |v|
// (of several, the one nearest |v|, ties to an even last digit) and no
// trailing zeros. Zero gives digits 0.
struct DecimalFloat {
  std::uint64_t digits;
  int exponent;
};

// `v` must be finite; its sign is ignored.
DecimalFloat shortest_decimal(double v) noexcept;

} // namespace brelm::text
