// The human-readable text notation: the pretty-printer that writes it and
// the parser that reads it back.
#pragma once

#include "error.hpp"
#include "value.hpp"

#include <cstddef>
#include <string>
#include <string_view>

namespace brelm {

// Deepest nesting of arrays and objects the parser accepts. Parsing and
// destroying a value use no native stack per level; the bound is there for
// the writer, which recurses once per level, and the module's conversion of
// Python objects shares it, so whatever one side writes the other reads.
inline constexpr std::size_t kMaxTextNesting = 1024;

// Renders `value` with `indent` spaces per nesting level. Any value renders;
// the only failures are the text not fitting in memory (std::bad_alloc) or
// the indentation of some level not fitting in a size_t (std::length_error).
// The writer recurses once per level and sets no depth limit of its own.
std::string pretty_print(const Value &value, std::size_t indent);

// Parses exactly one value, optionally surrounded by whitespace and
// comments. Every failure is a TextParse error carrying the 1-based line and
// column (in characters) where it was detected. `utf8_text` must be valid
// UTF-8 (a Python str always is); other bytes never make the parser read out
// of bounds, but strings built from them are not checked.
Result<Value> parse(std::string_view utf8_text);

// The character classes shared by writer and parser, exposed so the data
// behind them can be checked against an independent Unicode source.
bool is_unicode_white_space(char32_t c) noexcept;
bool is_identifier_start(char32_t c) noexcept;
bool is_identifier_char(char32_t c) noexcept;

} // namespace brelm
