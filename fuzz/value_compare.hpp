// Value equality for round-trip checks, stricter than `operator==` where
// the codec promises exact bits and looser only where a notation cannot
// tell two values apart.
#pragma once

#include "value.hpp"

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace brelm::fuzz {

struct CompareRules {
  // Any NaN equals any NaN: text spells every NaN the same way, so sign and
  // payload cannot survive it.
  bool nan_is_nan = false;
  // A positive signed integer equals the unsigned one of the same value:
  // text writes both as plain digits and reads them back unsigned (a signed zero
  // is written "-0" and keeps its kind).
  bool positive_int_is_uint = false;
};

inline bool same_value(const Value &a, const Value &b, const CompareRules &rules) {
  if (rules.positive_int_is_uint) {
    if (a.is<std::int64_t>() && b.is<std::uint64_t>())
      return a.as<std::int64_t>() > 0 &&
             static_cast<std::uint64_t>(a.as<std::int64_t>()) == b.as<std::uint64_t>();
    if (a.is<std::uint64_t>() && b.is<std::int64_t>()) return same_value(b, a, rules);
  }
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
  case Kind::Float: {
    const double x = a.as<double>(), y = b.as<double>();
    if (rules.nan_is_nan && std::isnan(x) && std::isnan(y)) return true;
    // Bits, not ==: -0.0 must stay -0.0.
    return std::bit_cast<std::uint64_t>(x) == std::bit_cast<std::uint64_t>(y);
  }
  case Kind::Array: {
    const Array &x = a.as<Array>(), &y = b.as<Array>();
    if (x.size() != y.size()) return false;
    for (std::size_t i = 0; i < x.size(); ++i)
      if (!same_value(x[i], y[i], rules)) return false;
    return true;
  }
  case Kind::Object: {
    const Object &x = a.as<Object>(), &y = b.as<Object>();
    if (x.size() != y.size()) return false;
    for (std::size_t i = 0; i < x.size(); ++i)
      if (x[i].first != y[i].first || !same_value(x[i].second, y[i].second, rules)) return false;
    return true;
  }
  default:
    return a == b;
  }
}

// A failed invariant must stop the engine exactly like a sanitizer report,
// so it is kept as a crash input.
[[noreturn]] inline void invariant_broken(const char *what) {
  std::fprintf(stderr, "fuzz invariant broken: %s\n", what);
  std::abort();
}

} // namespace brelm::fuzz
