// The single error type of the core library. Errors are values: every
// fallible operation returns `Result<T>`; the core never throws for bad input.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

namespace brelm {

// Closed set, in declaration order. Several kinds are never raised by any
// operation but belong to the format's vocabulary and keep their messages.
enum class ErrorKind : std::uint8_t {
  Io,
  InvalidMagic,
  UnsupportedVersion,
  InvalidWireType,
  VarintOverflow,
  UnexpectedEof,
  ChecksumMismatch,
  InvalidUtf8,
  NestingTooDeep,
  BlockTooLarge,
  TooManyItems,
  UnknownCompression,
  DecompressionFailed,
  InvalidBlockType,
  TextParse,
  SchemaMismatch,
  MemoryLimitExceeded,
  InvalidBase64,
  InvalidData,
};

// Only numbers travel on the hot path; the message is rendered by
// `message()` when someone shows it. `first` and `second` hold the kind's
// numeric fields in the order its message names them (offset; expected and
// got; depth and maximum; line and column; ...), `text` its owned string.
class BrelmError {
public:
  static BrelmError io(std::string description);
  static BrelmError invalid_magic();
  static BrelmError unsupported_version(std::uint8_t version);
  static BrelmError invalid_wire_type(std::uint8_t tag);
  static BrelmError varint_overflow();
  static BrelmError unexpected_eof(std::uint64_t offset);
  static BrelmError checksum_mismatch(std::uint64_t expected, std::uint64_t got);
  static BrelmError invalid_utf8(std::uint64_t offset);
  static BrelmError nesting_too_deep(std::uint64_t depth, std::uint64_t maximum);
  static BrelmError block_too_large(std::uint64_t size, std::uint64_t maximum);
  static BrelmError too_many_items(std::uint64_t count, std::uint64_t maximum);
  static BrelmError unknown_compression(std::uint8_t code);
  static BrelmError decompression_failed(std::string text);
  static BrelmError invalid_block_type(std::uint8_t code);
  static BrelmError text_parse(std::uint64_t line, std::uint64_t col, std::string text);
  static BrelmError schema_mismatch(std::string text);
  static BrelmError memory_limit_exceeded(std::uint64_t requested, std::uint64_t limit);
  static BrelmError invalid_base64(std::string text);
  static BrelmError invalid_data(std::string text);

  ErrorKind kind() const noexcept { return kind_; }
  std::uint64_t first() const noexcept { return first_; }
  std::uint64_t second() const noexcept { return second_; }
  const std::string &text() const noexcept { return text_; }

  // The user-visible rendering; no trailing newline or full stop.
  std::string message() const;

  friend bool operator==(const BrelmError &, const BrelmError &) = default;

private:
  BrelmError(ErrorKind kind, std::uint64_t first, std::uint64_t second, std::string text)
      : kind_(kind), first_(first), second_(second), text_(std::move(text)) {}

  ErrorKind kind_;
  std::uint64_t first_;
  std::uint64_t second_;
  std::string text_;
};

template <class T> using Result = std::expected<T, BrelmError>;

// Propagates the error of an expression yielding `Result<T>`, else yields its
// value. A statement expression keeps call sites to one line; GCC and Clang
// both support it.
#define BRELM_TRY(expr)                                                                            \
  ({                                                                                               \
    auto brelm_try_result_ = (expr);                                                               \
    if (!brelm_try_result_) [[unlikely]]                                                           \
      return std::unexpected(std::move(brelm_try_result_).error());                                \
    std::move(brelm_try_result_).value();                                                          \
  })

} // namespace brelm
