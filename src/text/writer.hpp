// The text writer as a stream of write calls, so that every source of values
// (the core's `Value` tree, the module's walk over Python objects) renders
// through the same primitives into one growing buffer.
#pragma once

#include "byte_buffer.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace brelm::text {

// Containers are opened and closed around their contents; an object's
// entries are a `write_key` followed by one value. The form of an array (on
// one line, or one element per line) depends on its elements, which a
// streaming source has not seen when it opens the array: the writer starts
// an array of at most eight elements on one line and re-lays out what it
// holds when an element that needs the block form arrives.
//
// Failures are exceptions, as the writer has no error result: std::bad_alloc
// when the text outgrows memory and std::length_error when the indentation
// of a level cannot be addressed.
class TextWriter {
public:
  // Writes after whatever `out` holds; a caller that prints often can hand
  // in the buffer of its last text, emptied, and so reuse its memory.
  explicit TextWriter(std::size_t indent, ByteBuffer out = {}) noexcept
      : out_(std::move(out)), indent_(indent) {}

  void write_null() {
    value_slot(true);
    put("null");
  }
  void write_bool(bool b) {
    value_slot(true);
    if (b)
      put("true");
    else
      put("false");
  }
  void write_uint(std::uint64_t u);
  void write_int(std::int64_t i);
  void write_float(double d);
  void write_str(std::string_view utf8);
  void write_bytes(std::span<const std::uint8_t> bytes);

  // `size` is the element count the source announces; a wrong one changes
  // nothing but the writer's first guess at the form.
  void begin_array(std::size_t size);
  void end_array();
  void begin_object();
  void write_key(std::string_view utf8);
  void end_object();

  // The text so far, UTF-8 when every string given was.
  std::string_view text() const noexcept {
    return {reinterpret_cast<const char *>(out_.data()), out_.size()};
  }
  // Hands the buffer back, text and all.
  ByteBuffer release() noexcept { return std::move(out_); }

private:
  static constexpr std::size_t kMaxInline = 8;

  struct Open {
    bool is_array;
    // An array still on one line; its elements are scalars whose text does
    // not depend on the level, so they can move to their own lines later.
    bool on_one_line;
    std::size_t count;
    // Arrays on one line: where the text after "[" starts, and where each
    // element's text starts relative to it.
    std::size_t start;
    std::array<std::size_t, kMaxInline> element_at;
  };

  void put(std::string_view s) { out_.append(s.data(), s.size()); }
  void put(char c) { out_.push(static_cast<std::uint8_t>(c)); }
  char *room(std::size_t n) { return reinterpret_cast<char *>(out_.extend(n)); }

  // Writes what goes before a value: nothing at the top level or after an
  // object's key, a separator and the indentation inside an array.
  void value_slot(bool scalar) {
    if (depth_ == 0 || !open_[depth_ - 1].is_array) return;
    Open &top = open_[depth_ - 1];
    if (top.on_one_line) {
      if (scalar && top.count < kMaxInline) {
        if (top.count != 0) put(", ");
        top.element_at[top.count++] = out_.size() - top.start;
        return;
      }
      move_to_block_form(top);
    }
    put(top.count++ != 0 ? ",\n" : "\n");
    put_indent(depth_);
  }
  void move_to_block_form(Open &top);
  // Frames stay allocated as the text goes down and up again; those below
  // `depth_` are the open ones.
  Open &push(bool is_array, bool on_one_line);
  void put_indent(std::size_t level);
  void put_quoted(std::string_view utf8);

  ByteBuffer out_;
  std::size_t indent_;
  std::vector<Open> open_;
  std::size_t depth_ = 0;
};

} // namespace brelm::text
