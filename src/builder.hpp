// The receiving side of every reader: the binary decoder (and the text
// parser) walk their input and hand each node to a builder, which makes
// whatever tree it likes of them: `Value`s, Python objects, or only counts.
#pragma once

#include "value.hpp"

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace brelm {

// The builder contract: every node call returns a Node; `failed(node)` or a
// false from `array_push` / `object_put` stops the walk, and the builder
// records why itself (a reader's own errors travel separately). Strings and
// keys arrive validated as UTF-8 and point into the input or the reader, so
// a builder must copy what it keeps. Reserve hints are already capped, so a
// builder may trust them. A reader that validates a string measures its
// shape on the way; a builder that also offers `str_value(text, shape)` and
// `object_put(object, key, shape, value)` is handed it and need not measure
// again.
template <class B>
concept Builder = requires(B &builder, const B &held, typename B::Node &node, std::string_view text,
                           std::span<const std::uint8_t> bytes, std::size_t reserve_hint) {
  typename B::Node;
  { builder.null_value() } -> std::same_as<typename B::Node>;
  { builder.bool_value(true) } -> std::same_as<typename B::Node>;
  { builder.uint_value(std::uint64_t{}) } -> std::same_as<typename B::Node>;
  { builder.int_value(std::int64_t{}) } -> std::same_as<typename B::Node>;
  { builder.float_value(0.0) } -> std::same_as<typename B::Node>;
  { builder.str_value(text) } -> std::same_as<typename B::Node>;
  { builder.bytes_value(bytes) } -> std::same_as<typename B::Node>;
  { builder.array(reserve_hint) } -> std::same_as<typename B::Node>;
  { builder.array_push(node, std::move(node)) } -> std::same_as<bool>;
  { builder.object(reserve_hint) } -> std::same_as<typename B::Node>;
  { builder.object_put(node, text, std::move(node)) } -> std::same_as<bool>;
  { held.failed(node) } -> std::same_as<bool>;
};

// Plain owned values, for the core's own callers and for anyone else who
// wants a `Value`.
struct ValueBuilder {
  using Node = Value;

  Value null_value() const { return Value(); }
  Value bool_value(bool b) const { return Value(b); }
  Value uint_value(std::uint64_t u) const { return Value(u); }
  Value int_value(std::int64_t i) const { return Value(i); }
  Value float_value(double d) const { return Value(d); }
  Value str_value(std::string_view utf8) const { return Value(std::string(utf8)); }
  Value bytes_value(std::span<const std::uint8_t> bytes) const {
    return Value(Bytes(bytes.begin(), bytes.end()));
  }
  Value array(std::size_t reserve_hint) const {
    Array array;
    array.reserve(reserve_hint);
    return Value(std::move(array));
  }
  bool array_push(Value &array, Value &&element) const {
    array.as<Array>().push_back(std::move(element));
    return true;
  }
  Value object(std::size_t reserve_hint) const {
    Object object;
    object.reserve(reserve_hint);
    return Value(std::move(object));
  }
  bool object_put(Value &object, std::string_view key, Value &&value) const {
    object.as<Object>().emplace_back(std::string(key), std::move(value));
    return true;
  }
  bool failed(const Value &) const noexcept { return false; }
};
static_assert(Builder<ValueBuilder>);

} // namespace brelm
