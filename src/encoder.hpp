// Writes binary streams: header, optional string dictionary, one data block
// and the trailer.
#pragma once

#include "byte_buffer.hpp"
#include "error.hpp"
#include "limits.hpp"
#include "utf8.hpp"
#include "value.hpp"
#include "varint.hpp"
#include "wire.hpp"

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brelm {

// `count` values, made at once and left unfilled: up to `kFew` of them in
// the object itself, so that a small document's lists cost no allocation,
// and more on the heap.
template <class T, std::size_t kFew> class FewOrMany {
public:
  explicit FewOrMany(std::size_t count)
      : many_(count > kFew ? std::make_unique_for_overwrite<T[]>(count) : nullptr), count_(count) {}
  std::span<T> all() noexcept {
    return count_ > kFew ? std::span<T>(many_.get(), count_) : std::span<T>(few_).first(count_);
  }
  std::span<const T> all() const noexcept {
    return count_ > kFew ? std::span<const T>(many_.get(), count_)
                         : std::span<const T>(few_).first(count_);
  }

private:
  std::array<T, kFew> few_;
  std::unique_ptr<T[]> many_;
  std::size_t count_;
};

// An encoder collects any number of top-level values into one data block.
// Nothing reaches the output before `finish`. One thread at a time.
class Encoder {
public:
  // The de-duplication map of the current block. Every recorded string was
  // written in full into the block first, so an entry only points at those
  // bytes: no string is copied and no node allocated per string. Entries
  // stand in index order, which doubles as the rollback log.
  class StringMap {
  public:
    // Where a lookup ended: the string's index when found, else the free
    // slot a new entry for it takes, unless the map must grow first.
    struct Lookup {
      bool found;
      std::uint32_t index;
      std::size_t slot;
    };
    std::size_t size() const noexcept { return entries_.size(); }
    bool empty() const noexcept { return entries_.empty(); }
    // `block` holds the recorded bytes. This and `insert` are inline,
    // defined beside their one caller in the encoder.
    inline Lookup find(std::string_view s, std::uint32_t hash,
                       const ByteBuffer &block) const noexcept;
    // Records the string just written at `offset`, where `find` missed it.
    inline void insert(const Lookup &missed, std::string_view s, std::size_t offset,
                       std::uint32_t hash);
    // The dictionary sort's first key of the string at `index` and the key
    // of the bytes after those, taken while the string was at hand.
    std::uint64_t head(std::uint32_t index) const noexcept { return keys_[index].head; }
    std::uint64_t second(std::uint32_t index) const noexcept { return keys_[index].second; }
    std::uint32_t length(std::uint32_t index) const noexcept { return entries_[index].length; }
    // Forgets every entry from index `count` on.
    void truncate(std::size_t count) noexcept;
    // Forgets every entry and keeps the memory.
    void clear() noexcept;
    void swap(StringMap &other) noexcept;
    // The memory its tables hold.
    std::size_t capacity_bytes() const noexcept;
    std::string_view at(std::uint32_t index, const ByteBuffer &block) const noexcept {
      const Entry &e = entries_[index];
      return {reinterpret_cast<const char *>(block.data()) + e.offset, e.length};
    }

  private:
    // What a lookup that finds a string reads of it, apart from what only
    // the dictionary sort reads, so that as many of the former share a
    // cache line as can. A string is at most max_string_length bytes, so
    // its length fits 32 bits. Its hash places it again when the table
    // regrows.
    struct Entry {
      std::size_t offset;
      std::uint32_t length;
      std::uint32_t hash;
    };
    struct SortKeys {
      std::uint64_t head;
      std::uint64_t second;
    };
    // Open addressing with linear probing. A slot is one word: the index of
    // its entry plus one (0: empty) below the hash's top bits, so a probe
    // past other strings reads no entry but once in 4096 times, and the
    // table, which every lookup reads at a place of its own, takes half the
    // memory it would with the whole hash beside the index. The dictionary
    // holds at most max_items strings, which the index bits cover.
    using Slot = std::uint32_t;
    static constexpr int kIndexBits = 20;
    static constexpr Slot kIndexMask = (Slot{1} << kIndexBits) - 1;
    static_assert(Limits{}.max_items <= kIndexMask);
    static Slot slot_of(std::uint32_t hash, std::uint32_t index) noexcept {
      return (hash & ~kIndexMask) | (index + 1);
    }
    static void place(std::vector<Slot> &slots, std::uint32_t hash, Slot slot) noexcept;
    // Places every entry in `slots`, which must be empty.
    void place_all(std::vector<Slot> &slots) const noexcept;
    void rehash(std::size_t capacity);

    std::vector<Entry> entries_;
    std::vector<SortKeys> keys_; // beside `entries_`, index for index
    std::vector<Slot> slots_;
    // The table the next regrowth fills: the one the last regrowth left.
    std::vector<Slot> spare_;
    // The table a map starts with: the size the entries it last forgot had
    // grown it to, so that documents alike regrow no table, yet one small
    // document after a large one clears a small table again.
    static constexpr std::size_t kFirstSlots = 32;
    std::size_t first_slots_ = kFirstSlots;
  };

  Encoder();
  // Writes into the memory of `block`, emptied first, and grows it as any
  // block; `release_block` hands that memory back.
  explicit Encoder(ByteBuffer &&block);

  // From now on every string goes through de-duplication; cannot be undone.
  // The map of an encoder before (see `release_strings`) lends its memory to
  // the strings recorded from now on, unless they are recorded already.
  void enable_dedup() noexcept { dedup_ = true; }
  // `strings` is left holding this encoder's own map: none is moved
  // through a temporary.
  void enable_dedup(StringMap &&strings) noexcept;
  // Accepted and ignored: no payload is ever compressed.
  void set_compression(Compression) noexcept {}

  // Appends one top-level value. Refuses it exactly when the stream would
  // otherwise break a limit the decoder enforces, with the decoder's own
  // error: NestingTooDeep, TooManyItems (a container, or the dictionary's
  // entries), MemoryLimitExceeded (one string, or the decode call's memory
  // budget) or BlockTooLarge (the data or the dictionary block). A refused
  // call leaves the encoder exactly as it was before the call, so `finish`
  // never fails. Strings must be UTF-8, as the decoder demands.
  Result<void> encode_value(const Value &value);

  // One dictionary entry in the payload's order: the string's index and
  // the bytes it shares with the entry before it.
  struct DictionaryEntry {
    std::uint32_t index;
    std::uint32_t prefix;
  };
  // The entries in sorted order. A small document's few are held in place,
  // so laying out its stream allocates no list.
  using SortedEntries = FewOrMany<DictionaryEntry, 32>;
  // A finished stream is laid out in two steps so a caller can write it
  // straight into memory of its own: `plan` fixes the stream's size, sorts
  // the dictionary and hashes the data block, `write_stream` fills exactly
  // `plan.size` bytes. Neither changes the encoder. The block is hashed
  // first so that the caller's making room for the stream runs while the
  // hash is still under way: the stream's own hash, and the trailer's of
  // that, each wait for the one before.
  struct Plan {
    // Not an aggregate: initialising one as an aggregate zero-filled the
    // dictionary's inline entries first, on every call, before its
    // constructor ran.
    Plan(std::size_t entries, std::size_t bytes) : dictionary(entries), size(bytes) {}
    SortedEntries dictionary;        // when a dictionary is written
    std::size_t dictionary_size = 0; // its payload's length
    std::uint64_t data_checksum = 0; // when a data block is written
    std::size_t size;
  };
  Plan plan() const;
  void write_stream(const Plan &plan, std::uint8_t *out) const;

  // Hands out the complete stream and leaves the encoder empty and spent.
  ByteBuffer finish();
  // The stream `finish` would hand out, leaving the encoder unchanged.
  ByteBuffer preview() const;
  // Hands out the block's memory for another encoder to start from and
  // leaves this one empty and spent, as `finish` does.
  ByteBuffer release_block() noexcept;
  // Hands out the de-duplication map's memory, emptied, for another encoder
  // to record its strings into, and leaves this one empty and spent, as
  // `finish` does.
  StringMap release_strings() noexcept;

  // Streaming primitives for producers that walk their own trees. A producer
  // takes a checkpoint before a top-level value and rolls back to it if the
  // value is refused part way, so no partial value survives.
  struct Checkpoint {
    std::size_t block_size;
    std::size_t strings;
    std::uint64_t depth;
    std::uint64_t decode_memory;
    std::uint64_t dictionary_bound;
  };
  Checkpoint checkpoint() const noexcept {
    return {block_.size(), strings_.size(), depth_, decode_memory_, dictionary_bound_};
  }
  void rollback(const Checkpoint &mark) noexcept;

  // Rolls the encoder back to where it stood at construction unless
  // committed, also when an exception (an allocation failure) unwinds.
  // Block sizes are known only once a value is whole, so they are checked
  // when it is committed.
  class RollbackGuard {
  public:
    explicit RollbackGuard(Encoder &encoder) noexcept
        : encoder_(encoder), mark_(encoder.checkpoint()) {}
    ~RollbackGuard() {
      if (!committed_) encoder_.rollback(mark_);
    }
    RollbackGuard(const RollbackGuard &) = delete;
    RollbackGuard &operator=(const RollbackGuard &) = delete;
    // Keeps the value if both blocks still fit the decoder's limit;
    // otherwise the guard stays armed and the refusal is returned.
    Result<void> commit() {
      BRELM_TRY(encoder_.check_block_sizes());
      committed_ = true;
      return {};
    }

  private:
    Encoder &encoder_;
    Checkpoint mark_;
    bool committed_ = false;
  };

  void write_null() { block_.push(wire::kNull); }
  void write_bool(bool b) {
    std::uint8_t *at = block_.extend(2);
    at[0] = wire::kBool;
    at[1] = b ? 1 : 0;
  }
  void write_uint(std::uint64_t u) { write_tagged_varint(wire::kUInt, u); }
  void write_int(std::int64_t i) { write_tagged_varint(wire::kInt, zigzag_encode(i)); }
  void write_float(double d);
  // Strings are refused when too long or over the decode budget, and new
  // dictionary strings past the dictionary's item limit. `cost` is what the
  // decoder will charge for the string (`utf8_cost`); a caller that knows the
  // string's characters gives it without a scan.
  Result<void> write_str(std::string_view s, std::size_t cost) {
    if (dedup_ || s.size() > limits_.max_string_length ||
        cost > limits_.max_memory - decode_memory_) [[unlikely]]
      return write_str_checked(s, cost);
    decode_memory_ += cost;
    write_string_body(wire::kSubtypeStr, s.data(), s.size());
    return {};
  }
  Result<void> write_str(std::string_view s) { return write_str(s, utf8_cost(s)); }
  Result<void> write_bytes(std::span<const std::uint8_t> b) {
    BRELM_TRY(check_string_length(b.size()));
    BRELM_TRY(charge_decode_memory(b.size()));
    write_string_body(wire::kSubtypeBytes, b.data(), b.size());
    return {};
  }
  // Both checks precede the container's first byte.
  Result<void> begin_array(std::uint64_t count) {
    return begin_container(wire::kArrayStart, count);
  }
  void end_array() {
    --depth_;
    block_.push(wire::kArrayEnd);
  }
  Result<void> begin_object(std::uint64_t count) {
    return begin_container(wire::kObjectStart, count);
  }
  void write_key(std::string_view key) { write_length_prefixed(key.data(), key.size()); }
  void end_object() {
    --depth_;
    block_.push(wire::kObjectEnd);
  }

private:
  [[gnu::cold]] Result<void> check_container(std::uint64_t count) const;
  // Both run for every string, so they stay inline and leave building the
  // refusal to the cold paths.
  Result<void> check_string_length(std::size_t length) const {
    if (length > limits_.max_string_length) [[unlikely]]
      return refuse_string_length(length);
    return {};
  }
  // Adds what the decoder will count for one string, a byte string, a
  // reference or a dictionary entry, unless that passes its budget.
  Result<void> charge_decode_memory(std::uint64_t bytes) {
    if (bytes > limits_.max_memory - decode_memory_) [[unlikely]]
      return refuse_decode_memory(bytes);
    decode_memory_ += bytes;
    return {};
  }
  [[gnu::cold]] std::unexpected<BrelmError> refuse_string_length(std::size_t length) const;
  [[gnu::cold]] std::unexpected<BrelmError> refuse_decode_memory(std::uint64_t bytes) const;
  Result<void> check_block_sizes();
  // Sorts every recorded string into `sorted`, made for as many, and
  // returns the dictionary payload's length.
  std::size_t sorted_strings(SortedEntries &sorted) const;
  std::uint8_t *put_dictionary(std::uint8_t *at, const Plan &plan) const;
  Result<void> begin_container(std::uint8_t tag, std::uint64_t count) {
    if (depth_ >= limits_.max_nesting_depth || count > limits_.max_items) [[unlikely]]
      return check_container(count);
    write_tagged_varint(tag, count);
    ++depth_;
    return {};
  }
  void write_tagged_varint(std::uint8_t tag, std::uint64_t value) {
    block_.append_by(1 + kMaxVarintSize, [&](std::uint8_t *at) {
      *at = tag;
      return 1 + write_varint(value, at + 1);
    });
  }
  // One reservation per string: its header, the longest length prefix and
  // its bytes; what the prefix leaves unused is given back.
  void write_length_prefixed(const void *bytes, std::size_t size) {
    std::uint8_t *at = block_.extend(kMaxVarintSize + size);
    const std::size_t length_size = write_varint(size, at);
    copy_bytes(at + length_size, bytes, size);
    block_.truncate(block_.size() - kMaxVarintSize + length_size);
  }
  void write_string_body(std::uint8_t subtype, const void *bytes, std::size_t size) {
    std::uint8_t *at = block_.extend(2 + kMaxVarintSize + size);
    at[0] = wire::kString;
    at[1] = subtype;
    const std::size_t length_size = write_varint(size, at + 2);
    copy_bytes(at + 2 + length_size, bytes, size);
    block_.truncate(block_.size() - kMaxVarintSize + length_size);
  }
  Result<void> write_str_checked(std::string_view s, std::size_t cost);
  Result<void> write_value(const Value &value);
  void reset() noexcept;
  bool writes_dictionary() const noexcept { return dedup_ && !strings_.empty(); }

  ByteBuffer block_;
  StringMap strings_;
  std::uint64_t depth_ = 0;
  // What decoding the stream will charge against its memory budget: every
  // string, byte string and reference of the block, and every dictionary
  // string.
  std::uint64_t decode_memory_ = 0;
  // The dictionary payload's size is fixed by sorting, too costly for every
  // value, so each entry adds an upper bound of its own share, and the sort
  // runs only when the bound passes the block limit. Its result stays
  // valid for the entries it covered: a new string never lengthens another
  // entry's front coding.
  std::uint64_t dictionary_bound_ = 0;
  struct SortedSize {
    std::size_t entries;
    std::uint64_t payload;
    std::uint64_t bound;
  };
  SortedSize sorted_size_{0, 1, 0};
  Limits limits_;
  bool dedup_ = false;
};

} // namespace brelm
