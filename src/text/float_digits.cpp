#include "text/float_digits.hpp"

#include "text/pow10_table.hpp"

#include <bit>

namespace brelm::text {

namespace {

using Uint128 = unsigned __int128;

int floor_log10_pow2(int q) noexcept {
  return static_cast<int>((q * pow10::kLog10Pow2Mul) >> pow10::kLog10Pow2Shift);
}

int floor_log10_three_quarters_pow2(int q) noexcept {
  return static_cast<int>((q * pow10::kLog10Pow2Mul - pow10::kLog10ThreeQuartersOffset) >>
                          pow10::kLog10Pow2Shift);
}

int floor_log2_pow10(int k) noexcept {
  return static_cast<int>((k * pow10::kLog2Pow10Mul) >> pow10::kLog2Pow10Shift);
}

// floor(g x cp / 2^128), with the lowest bit set when the exact product of
// cp and the power g approximates has a fractional part: every comparison
// with an even integer then comes out as it would on the exact value.
std::uint64_t round_to_odd(const pow10::Upper128 &g, std::uint64_t cp) noexcept {
  const Uint128 low = static_cast<Uint128>(g.lo) * cp;
  const Uint128 high = static_cast<Uint128>(g.hi) * cp + (low >> 64);
  const auto upper = static_cast<std::uint64_t>(high >> 64);
  const auto lower = static_cast<std::uint64_t>(high);
  return upper | (lower > 1 ? 1 : 0);
}

} // namespace

// The value is c x 2^q, and every decimal inside its rounding interval reads
// back as it. Scaled by 4 x 10^-k for the k that leaves about 17 digits, the
// interval's ends and the value become integers to compare with candidates
// of 16 digits (one fewer) and then 17; the shorter one wins when exactly
// one of its two neighbours lies inside, else the nearer one does. The
// scaled value is below 10 x 2^53, so rounding up never carries into an
// eighteenth digit.
DecimalFloat shortest_decimal(double v) noexcept {
  const auto bits = std::bit_cast<std::uint64_t>(v);
  const std::uint64_t significand = bits & ((std::uint64_t{1} << 52) - 1);
  const auto biased_exponent = static_cast<int>((bits >> 52) & 0x7FF);
  if (biased_exponent == 0 && significand == 0) return {0, 0};

  std::uint64_t c;
  int q;
  if (biased_exponent == 0) {
    c = significand;
    q = 1 - 1075;
  } else {
    c = significand | (std::uint64_t{1} << 52);
    q = biased_exponent - 1075;
  }
  // Ties round to even, so an even c owns both ends of its interval.
  const bool ends_included = (c & 1) == 0;
  // Past a power of two the next value down is half as far away.
  const bool lower_is_closer = significand == 0 && biased_exponent > 1;

  const std::uint64_t cbl = 4 * c - 2 + (lower_is_closer ? 1 : 0);
  const std::uint64_t cb = 4 * c;
  const std::uint64_t cbr = 4 * c + 2;

  const int k = lower_is_closer ? floor_log10_three_quarters_pow2(q) : floor_log10_pow2(q);
  const int h = q + floor_log2_pow10(-k) + 1;
  const pow10::Upper128 &g = pow10::kTable[-k - pow10::kMinExponent];

  const std::uint64_t vbl = round_to_odd(g, cbl << h);
  const std::uint64_t vb = round_to_odd(g, cb << h);
  const std::uint64_t vbr = round_to_odd(g, cbr << h);
  const std::uint64_t lower = vbl + (ends_included ? 0 : 1);
  const std::uint64_t upper = vbr - (ends_included ? 0 : 1);

  // Which candidate wins depends on the digits at random, so every test is
  // made and the winner picked by a mask rather than by branches that would
  // mispredict: the search takes about a quarter less time on long digits
  // (coordinates, measurements).
  const auto mask = [](bool b) { return 0 - static_cast<std::uint64_t>(b); };
  const std::uint64_t s = vb / 4;
  const std::uint64_t sp = s / 10;
  const bool up_inside = lower <= 40 * sp;
  const bool wp_inside = 40 * sp + 40 <= upper;
  const bool u_inside = lower <= 4 * s;
  const bool w_inside = 4 * s + 4 <= upper;
  const std::uint64_t mid = 4 * s + 2;
  const bool nearer_up = vb > mid || (vb == mid && (s & 1) != 0);
  const bool up = u_inside != w_inside ? w_inside : nearer_up;
  const std::uint64_t shorter = mask(s >= 10 && up_inside != wp_inside);
  return {((sp + wp_inside) & shorter) | ((s + up) & ~shorter), k + static_cast<int>(shorter & 1)};
}

// w x 10^scale is w times the table's power: normalising w to 64 bits and
// multiplying by the power's top 64 bits gives the top of the 192-bit
// product, short by less than w in its low word. Only when that shortfall
// could carry into the 54 bits kept does the power's low word join in; when
// even that leaves the carry open, or the bits below the kept ones could be
// an exact half, the rounding is left to the caller.
std::optional<double> nearest_double(std::uint64_t w, std::int64_t scale) noexcept {
  if (w == 0) return 0.0;
  if (scale < pow10::kMinExponent || scale > pow10::kMaxExponent) return std::nullopt;
  const int k = static_cast<int>(scale);
  const pow10::Upper128 &g = pow10::kTable[k - pow10::kMinExponent];
  // The table rounds up; the power's floor is one less.
  const Uint128 power = ((static_cast<Uint128>(g.hi) << 64) | g.lo) - 1;
  const auto power_hi = static_cast<std::uint64_t>(power >> 64);
  const auto power_lo = static_cast<std::uint64_t>(power);

  const int lz = std::countl_zero(w);
  const std::uint64_t wn = w << lz;
  const Uint128 first = static_cast<Uint128>(wn) * power_hi;
  auto hi = static_cast<std::uint64_t>(first >> 64);
  auto lo = static_cast<std::uint64_t>(first);
  constexpr std::uint64_t kBelowRound = 0x1FF;
  if ((hi & kBelowRound) == kBelowRound && lo > UINT64_MAX - wn) {
    const auto second_hi = static_cast<std::uint64_t>((static_cast<Uint128>(wn) * power_lo) >> 64);
    lo += second_hi;
    if (lo < second_hi) ++hi;
    if ((hi & kBelowRound) == kBelowRound && lo > UINT64_MAX - 2) return std::nullopt;
  }

  const int upper_bit = static_cast<int>(hi >> 63);
  std::uint64_t mantissa = hi >> (upper_bit + 9);
  if (lo == 0 && (hi & kBelowRound) == 0 && (mantissa & 3) == 1) return std::nullopt;
  mantissa += mantissa & 1;
  mantissa >>= 1;
  int biased_exponent = floor_log2_pow10(k) + 1086 + upper_bit - lz;
  if (mantissa >= (std::uint64_t{1} << 53)) {
    mantissa >>= 1;
    ++biased_exponent;
  }
  if (biased_exponent < 1 || biased_exponent > 2046) return std::nullopt;
  const std::uint64_t bits = (static_cast<std::uint64_t>(biased_exponent) << 52) |
                             (mantissa & ((std::uint64_t{1} << 52) - 1));
  return std::bit_cast<double>(bits);
}

} // namespace brelm::text
