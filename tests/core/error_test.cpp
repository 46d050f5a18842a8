/*
 * Compares the rendered text of errors built by the `BrelmError` factories with the exact wording
 * expected, including how their numbers are formatted.
 */
#include "error.hpp"

#include <gtest/gtest.h>

namespace brelm {
namespace {

// Pairs an error with its full message; a mismatch prints the text, which already tells the cases
// apart, so no separate name is needed.
struct MessageCase {
  BrelmError error;
  const char *message;
};

TEST(BrelmError, EveryKindRendersItsMessage) {
  // Number formats differ by kind. A wire type tag is lower-case hex padded to two digits, so 11
  // becomes 0x0b, and checksums are padded to sixteen digits, so 0 still shows all its zeros.
  // Versions, compression types, block types, offsets and sizes are decimal. Where two numbers are
  // passed, their order matters: the offending or expected value comes first, then the limit or
  // the value found.
  const MessageCase cases[] = {
      {BrelmError::io("disk on fire"), "I/O error: disk on fire"},
      {BrelmError::invalid_magic(), "Invalid magic bytes in file header: expected BRELMv1"},
      {BrelmError::unsupported_version(3), "Unsupported format version: 3"},
      {BrelmError::invalid_wire_type(11), "Invalid wire type tag: 0x0b"},
      {BrelmError::invalid_wire_type(255), "Invalid wire type tag: 0xff"},
      {BrelmError::varint_overflow(), "Varint overflow: encoded integer exceeds 64 bits"},
      {BrelmError::unexpected_eof(42), "Unexpected end of input at offset 42"},
      {BrelmError::checksum_mismatch(255, 0),
       "Checksum mismatch: expected 0x00000000000000ff, got 0x0000000000000000"},
      {BrelmError::invalid_utf8(9), "Invalid UTF-8 in string field at offset 9"},
      {BrelmError::nesting_too_deep(128, 128), "Nesting depth 128 exceeds maximum 128"},
      {BrelmError::block_too_large(67108865, 67108864),
       "Block size 67108865 exceeds maximum 67108864"},
      {BrelmError::too_many_items(1000001, 1000000), "Item count 1000001 exceeds maximum 1000000"},
      {BrelmError::unknown_compression(7), "Unknown compression type: 7"},
      {BrelmError::decompression_failed("zstd decompression not available (enable 'zstd' feature)"),
       "Decompression error: zstd decompression not available (enable 'zstd' feature)"},
      {BrelmError::invalid_block_type(0), "Invalid block type: 0"},
      {BrelmError::text_parse(3, 14, "unexpected end of input"),
       "Text parse error at line 3, col 14: unexpected end of input"},
      {BrelmError::schema_mismatch("x"), "Schema mismatch: x"},
      {BrelmError::memory_limit_exceeded(16777217, 16777216),
       "Memory limit exceeded: requested 16777217 bytes, limit 16777216"},
      {BrelmError::invalid_base64("Invalid padding"), "Invalid base64 data: Invalid padding"},
      {BrelmError::invalid_data("malformed trailer"), "Invalid data: malformed trailer"},
  };
  // Non-fatal checks let one run report all the messages that differ.
  for (const auto &c : cases)
    EXPECT_EQ(c.error.message(), c.message);
}

} // namespace
} // namespace brelm
