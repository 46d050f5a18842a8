/*
 * Builds each kind of error as a plain value and turns it into text only on request. Every factory
 * stores its kind with up to two numbers and a string, filling unused slots with zero or an empty
 * string. The renderer later reads the same slots back by kind, so a factory and its case below
 * must agree on which slot holds what.
 */
#include "error.hpp"

#include <format>

namespace brelm {

BrelmError BrelmError::io(std::string description) {
  // The unused numbers are set to zero rather than left open because the defaulted equality
  // compares all four fields; two errors of one kind with the same details therefore compare
  // equal.
  return {ErrorKind::Io, 0, 0, std::move(description)};
}
BrelmError BrelmError::invalid_magic() {
  return {ErrorKind::InvalidMagic, 0, 0, {}};
}
BrelmError BrelmError::unsupported_version(std::uint8_t version) {
  // The one-byte argument widens to the 64-bit slot without loss, which brace initialisation
  // accepts.
  return {ErrorKind::UnsupportedVersion, version, 0, {}};
}
BrelmError BrelmError::invalid_wire_type(std::uint8_t tag) {
  return {ErrorKind::InvalidWireType, tag, 0, {}};
}
BrelmError BrelmError::varint_overflow() {
  return {ErrorKind::VarintOverflow, 0, 0, {}};
}
BrelmError BrelmError::unexpected_eof(std::uint64_t offset) {
  return {ErrorKind::UnexpectedEof, offset, 0, {}};
}
BrelmError BrelmError::checksum_mismatch(std::uint64_t expected, std::uint64_t got) {
  // Both arguments have the same type, so swapping them would still compile and only show up as a
  // message with the two sums reversed.
  return {ErrorKind::ChecksumMismatch, expected, got, {}};
}
BrelmError BrelmError::invalid_utf8(std::uint64_t offset) {
  return {ErrorKind::InvalidUtf8, offset, 0, {}};
}
BrelmError BrelmError::nesting_too_deep(std::uint64_t depth, std::uint64_t maximum) {
  return {ErrorKind::NestingTooDeep, depth, maximum, {}};
}
BrelmError BrelmError::block_too_large(std::uint64_t size, std::uint64_t maximum) {
  return {ErrorKind::BlockTooLarge, size, maximum, {}};
}
BrelmError BrelmError::too_many_items(std::uint64_t count, std::uint64_t maximum) {
  return {ErrorKind::TooManyItems, count, maximum, {}};
}
BrelmError BrelmError::unknown_compression(std::uint8_t code) {
  return {ErrorKind::UnknownCompression, code, 0, {}};
}
BrelmError BrelmError::decompression_failed(std::string text) {
  return {ErrorKind::DecompressionFailed, 0, 0, std::move(text)};
}
BrelmError BrelmError::invalid_block_type(std::uint8_t code) {
  return {ErrorKind::InvalidBlockType, code, 0, {}};
}
BrelmError BrelmError::text_parse(std::uint64_t line, std::uint64_t col, std::string text) {
  // The only kind that fills all three slots. The text parser passes its current position, with
  // line and column both counted from 1.
  return {ErrorKind::TextParse, line, col, std::move(text)};
}
BrelmError BrelmError::schema_mismatch(std::string text) {
  return {ErrorKind::SchemaMismatch, 0, 0, std::move(text)};
}
BrelmError BrelmError::memory_limit_exceeded(std::uint64_t requested, std::uint64_t limit) {
  return {ErrorKind::MemoryLimitExceeded, requested, limit, {}};
}
BrelmError BrelmError::invalid_base64(std::string text) {
  return {ErrorKind::InvalidBase64, 0, 0, std::move(text)};
}
BrelmError BrelmError::invalid_data(std::string text) {
  return {ErrorKind::InvalidData, 0, 0, std::move(text)};
}

// The one place that renders messages; every text here is part of the
// module's user-visible contract.
std::string BrelmError::message() const {
  // There is no default case, so a compiler that warns about unhandled enumerators can point here
  // when a kind is added.
  switch (kind_) {
  case ErrorKind::Io:
    return "I/O error: " + text_;
  case ErrorKind::InvalidMagic:
    return "Invalid magic bytes in file header: expected BRELMv1";
  case ErrorKind::UnsupportedVersion:
    return std::format("Unsupported format version: {}", first_);
  case ErrorKind::InvalidWireType:
    // Padded to at least two hex digits: tag 10 renders as 0x0a.
    return std::format("Invalid wire type tag: 0x{:02x}", first_);
  case ErrorKind::VarintOverflow:
    return "Varint overflow: encoded integer exceeds 64 bits";
  case ErrorKind::UnexpectedEof:
    return std::format("Unexpected end of input at offset {}", first_);
  case ErrorKind::ChecksumMismatch:
    // Both sums are padded to sixteen hex digits, the full 64 bits, so they line up digit by
    // digit: 31 renders as 0x000000000000001f.
    return std::format("Checksum mismatch: expected 0x{:016x}, got 0x{:016x}", first_, second_);
  case ErrorKind::InvalidUtf8:
    return std::format("Invalid UTF-8 in string field at offset {}", first_);
  case ErrorKind::NestingTooDeep:
    return std::format("Nesting depth {} exceeds maximum {}", first_, second_);
  case ErrorKind::BlockTooLarge:
    return std::format("Block size {} exceeds maximum {}", first_, second_);
  case ErrorKind::TooManyItems:
    return std::format("Item count {} exceeds maximum {}", first_, second_);
  case ErrorKind::UnknownCompression:
    return std::format("Unknown compression type: {}", first_);
  case ErrorKind::DecompressionFailed:
    return "Decompression error: " + text_;
  case ErrorKind::InvalidBlockType:
    return std::format("Invalid block type: {}", first_);
  case ErrorKind::TextParse:
    return std::format("Text parse error at line {}, col {}: {}", first_, second_, text_);
  case ErrorKind::SchemaMismatch:
    return "Schema mismatch: " + text_;
  case ErrorKind::MemoryLimitExceeded:
    return std::format("Memory limit exceeded: requested {} bytes, limit {}", first_, second_);
  case ErrorKind::InvalidBase64:
    return "Invalid base64 data: " + text_;
  case ErrorKind::InvalidData:
    return "Invalid data: " + text_;
  }
  // Reached only if the kind holds a value outside the enumeration; without it, control would run
  // off the end of a function that must return a string.
  return {};
}

} // namespace brelm
