// Values for tests and fuzz targets: short constructors named after the
// kinds, and one equality for round trips, stricter than `operator==` where
// the codecs promise exact bits and looser only where a notation cannot tell
// two values apart.
#pragma once

#include "value.hpp"

#include <bit>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brelm::test {

inline Value str_value(std::string_view s) {
  return Value(std::string(s));
}
inline Value uint_value(std::uint64_t u) {
  return Value(u);
}
inline Value int_value(std::int64_t i) {
  return Value(i);
}
inline Value bytes_value(std::initializer_list<std::uint8_t> b) {
  return Value(Bytes(b));
}
inline Value array_value(std::initializer_list<Value> elements) {
  return Value(Array(elements));
}
inline Value object_value(std::initializer_list<std::pair<std::string, Value>> pairs) {
  return Value(Object(pairs));
}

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

inline bool same_values(const std::vector<Value> &a, const std::vector<Value> &b,
                        const CompareRules &rules = {}) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (!same_value(a[i], b[i], rules)) return false;
  return true;
}

} // namespace brelm::test
