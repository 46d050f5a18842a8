// A builder that keeps only sizes, so tests of the memory limits cost no
// more than their own input.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace brelm::test {

// Counts content bytes instead of copying them.
struct CountingBuilder {
  using Node = std::uint64_t;
  Node null_value() { return 0; }
  Node bool_value(bool) { return 0; }
  Node uint_value(std::uint64_t) { return 0; }
  Node int_value(std::int64_t) { return 0; }
  Node float_value(double) { return 0; }
  Node str_value(std::string_view s) { return s.size(); }
  Node bytes_value(std::span<const std::uint8_t> b) { return b.size(); }
  Node array(std::size_t) { return 0; }
  bool array_push(Node &array, Node &&element) { return (array += element, true); }
  Node object(std::size_t) { return 0; }
  bool object_put(Node &object, std::string_view key, Node &&value) {
    return (object += key.size() + value, true);
  }
  bool failed(const Node &) const { return false; }
};

} // namespace brelm::test
