// The resource limits every encoder and decoder carries.
#pragma once

#include <cstdint>

namespace brelm {

// Always at these defaults; nothing in the system changes them. The encoder
// refuses exactly what would make the decoder break one of them.
struct Limits {
  // Containers open at once. 128 keeps the decoder's recursion well inside an
  // 8 MiB stack while covering every realistic document.
  std::uint64_t max_nesting_depth = 128;
  // Largest block payload and largest declared uncompressed size.
  std::uint64_t max_block_size = 64ull << 20;
  // Elements of one array, pairs of one object, entries of one dictionary.
  std::uint64_t max_items = 1'000'000;
  // What one decode call may build of strings, byte strings, references and
  // dictionary strings together, counted as they occupy memory once built.
  std::uint64_t max_memory = 256ull << 20;
  // Largest single string or byte string, in bytes.
  std::uint64_t max_string_length = 16ull << 20;
};

} // namespace brelm
