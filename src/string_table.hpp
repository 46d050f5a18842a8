// Where a decoder keeps the strings a reference may name: the table of
// targets and the arena that holds a dictionary's joined strings, with the
// frame of a dictionary entry. A small document's dictionary fits in the
// decoder itself, so decoding it allocates neither, however many documents
// are decoded one call each.
#pragma once

#include "string_hash.hpp"
#include "utf8.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brelm {

// A target of string references, with its shape: every reference to it is
// charged again and built from it.
struct TableString {
  std::string_view text;
  Utf8Shape shape;
  std::size_t cost() const noexcept { return shape.cost(text.size()); }
};

// One dictionary entry as framed: its index, the bytes it shares with the
// entry before, where its suffix lies in the payload and its length.
struct DictEntry {
  std::uint64_t index;
  std::size_t shared;
  std::size_t suffix_at;
  std::size_t length;
};

// The entries live in the table itself up to a few, and on the heap past
// that; entries are never read through a pointer kept across a change.
class StringTable {
public:
  static constexpr std::size_t kInline = 16;

  StringTable() = default;
  // The inline entries would be left behind by a copy or a move.
  StringTable(const StringTable &) = delete;
  StringTable &operator=(const StringTable &) = delete;

  std::size_t size() const noexcept { return size_; }
  const TableString &operator[](std::size_t i) const noexcept { return entries()[i]; }
  TableString &operator[](std::size_t i) noexcept { return entries()[i]; }

  // Empties the table; memory the heap holds is kept for the next block.
  void clear() noexcept {
    heap_.clear();
    on_heap_ = false;
    size_ = 0;
  }
  // `count` entries, each `fill`, replacing any held.
  void assign(std::size_t count, const TableString &fill) {
    if (count <= kInline) {
      heap_.clear();
      on_heap_ = false;
      std::fill_n(few_entries(), count, fill);
    } else {
      heap_.assign(count, fill);
      on_heap_ = true;
    }
    size_ = count;
  }
  // The table's own entries, for a small dictionary to be settled straight
  // into while the table is empty; `use_few` makes the first `count` of them
  // its content.
  std::span<TableString, kInline> few() noexcept {
    return std::span<TableString, kInline>(few_entries(), kInline);
  }
  void use_few(std::size_t count) noexcept { size_ = count; }
  void push_back(const TableString &entry) {
    if (!on_heap_) {
      if (size_ < kInline) {
        few_entries()[size_++] = entry;
        return;
      }
      heap_.assign(few_entries(), few_entries() + kInline);
      on_heap_ = true;
    }
    heap_.push_back(entry);
    ++size_;
  }

private:
  const TableString *entries() const noexcept {
    return on_heap_ ? heap_.data() : std::launder(reinterpret_cast<const TableString *>(few_));
  }
  TableString *entries() noexcept { return on_heap_ ? heap_.data() : few_entries(); }
  TableString *few_entries() noexcept {
    return std::launder(reinterpret_cast<TableString *>(few_));
  }

  std::size_t size_ = 0;
  bool on_heap_ = false;
  // Plain bytes, which hold the entries as they are written, so that making a
  // decoder writes none of them: each is written before it is read, and
  // constructing all of them cost every decode call a store per word.
  alignas(TableString) std::byte few_[kInline * sizeof(TableString)];
  std::vector<TableString> heap_;
};

// Bytes made at a size known in advance, in the arena itself up to a few
// hundred and on the heap past that.
class DictArena {
public:
  static constexpr std::size_t kInline = 256;

  DictArena() = default;
  // The table views the inline bytes, which a copy or a move would leave
  // behind.
  DictArena(const DictArena &) = delete;
  DictArena &operator=(const DictArena &) = delete;

  // Room for `size` bytes, left unfilled, in an arena released before.
  char *make(std::size_t size) {
    if (size <= kInline) return few_.data();
    heap_.resize_and_overwrite(size, [](char *, std::size_t n) { return n; });
    return heap_.data();
  }
  // The arena's own bytes, for a small dictionary to fill as it goes.
  std::span<char, kInline> few() noexcept { return few_; }
  // Frees the heap's bytes.
  void release() noexcept {
    // Assigning an empty string would keep the old buffer; a swap frees it.
    std::string().swap(heap_);
  }

private:
  std::array<char, kInline> few_;
  std::string heap_;
};

} // namespace brelm
