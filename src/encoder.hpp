// Writes binary streams: header, optional string dictionary, one data block
// and the trailer.
#pragma once

#include "byte_buffer.hpp"
#include "error.hpp"
#include "value.hpp"
#include "varint.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brelm {

enum class Compression : std::uint8_t { None = 0, Zstd = 1, Snappy = 2, Lz4 = 3 };

// Wire tags and block types of the format.
namespace wire {
inline constexpr std::uint8_t kNull = 0x00, kBool = 0x01, kUInt = 0x02, kInt = 0x03, kFloat = 0x04,
                              kString = 0x05, kObjectStart = 0x06, kObjectEnd = 0x07,
                              kArrayStart = 0x08, kArrayEnd = 0x09, kStringRef = 0x0A;
inline constexpr std::uint8_t kSubtypeStr = 0x00, kSubtypeBytes = 0x01;
inline constexpr std::uint8_t kBlockData = 0x01, kBlockStringDict = 0x04, kBlockTrailer = 0xFF;
inline constexpr char kMagic[7] = {'B', 'R', 'E', 'L', 'M', 'v', '1'};
inline constexpr std::size_t kHeaderSize = 8;
inline constexpr std::size_t kTrailerSize = 19;
} // namespace wire

// XXH64 with seed 0, the only checksum of the format.
std::uint64_t checksum(std::span<const std::uint8_t> bytes) noexcept;

// An encoder collects any number of top-level values into one data block.
// Nothing reaches the output before `finish`. One thread at a time.
class Encoder {
public:
  Encoder();

  // From now on every string goes through de-duplication; cannot be undone.
  void enable_dedup() noexcept { dedup_ = true; }
  // Recorded only: no payload is ever compressed.
  void set_compression(Compression code) noexcept { compression_ = code; }
  Compression compression() const noexcept { return compression_; }

  // Appends one top-level value. Fails with NestingTooDeep or TooManyItems;
  // a failed call leaves the encoder exactly as it was before the call.
  Result<void> encode_value(const Value &value);

  // A finished stream is laid out in two steps so a caller can write it
  // straight into memory of its own: `plan` fixes the stream's size and
  // builds the dictionary, `write_stream` fills exactly `plan.size` bytes.
  // Neither changes the encoder.
  struct Plan {
    ByteBuffer dictionary; // the dictionary block's payload, when one is written
    std::size_t size;
  };
  Plan plan() const;
  void write_stream(const Plan &plan, std::uint8_t *out) const;

  // Hands out the complete stream and leaves the encoder empty and spent.
  ByteBuffer finish();
  // The stream `finish` would hand out, leaving the encoder unchanged.
  ByteBuffer preview() const;

  // Streaming primitives for producers that walk their own trees. A producer
  // takes a checkpoint before a top-level value and rolls back to it if the
  // value is refused part way, so no partial value survives.
  struct Checkpoint {
    std::size_t block_size;
    std::size_t strings;
    std::uint64_t depth;
  };
  Checkpoint checkpoint() const noexcept { return {block_.size(), strings_.size(), depth_}; }
  void rollback(const Checkpoint &mark) noexcept;

  // Rolls the encoder back to where it stood at construction unless
  // committed, also when an exception (an allocation failure) unwinds.
  class RollbackGuard {
  public:
    explicit RollbackGuard(Encoder &encoder) noexcept
        : encoder_(encoder), mark_(encoder.checkpoint()) {}
    ~RollbackGuard() {
      if (!committed_) encoder_.rollback(mark_);
    }
    RollbackGuard(const RollbackGuard &) = delete;
    RollbackGuard &operator=(const RollbackGuard &) = delete;
    void commit() noexcept { committed_ = true; }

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
  void write_str(std::string_view s) {
    if (dedup_) [[unlikely]]
      write_str_dedup(s);
    else
      write_string_body(wire::kSubtypeStr, s.data(), s.size());
  }
  void write_bytes(std::span<const std::uint8_t> b) {
    write_string_body(wire::kSubtypeBytes, b.data(), b.size());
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
  Result<void> begin_container(std::uint8_t tag, std::uint64_t count) {
    if (depth_ >= limits_.max_nesting_depth || count > limits_.max_items) [[unlikely]]
      return check_container(count);
    write_tagged_varint(tag, count);
    ++depth_;
    return {};
  }
  void write_tagged_varint(std::uint8_t tag, std::uint64_t value) {
    std::uint8_t *at = block_.extend(1 + kMaxVarintSize);
    *at = tag;
    block_.truncate(block_.size() - kMaxVarintSize + write_varint(value, at + 1));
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
  void write_str_dedup(std::string_view s);
  Result<void> write_value(const Value &value);
  bool writes_dictionary() const noexcept { return dedup_ && !strings_.empty(); }

  // The de-duplication map of the current block. Every recorded string was
  // written in full into the block first, so an entry only points at those
  // bytes: no string is copied and no node allocated per string. Entries
  // stand in index order, which doubles as the rollback log.
  class StringMap {
  public:
    std::size_t size() const noexcept { return entries_.size(); }
    bool empty() const noexcept { return entries_.empty(); }
    // The index of `s`, or nullopt; `block` holds the recorded bytes.
    std::optional<std::uint32_t> find(std::string_view s, std::uint64_t hash,
                                      const ByteBuffer &block) const noexcept;
    void insert(std::size_t offset, std::size_t length, std::uint64_t hash);
    // Forgets every entry from index `count` on.
    void truncate(std::size_t count) noexcept;
    void clear() noexcept;
    std::string_view at(std::uint32_t index, const ByteBuffer &block) const noexcept {
      const Entry &e = entries_[index];
      return {reinterpret_cast<const char *>(block.data()) + e.offset, e.length};
    }

  private:
    struct Entry {
      std::size_t offset;
      std::size_t length;
      std::uint64_t hash;
    };
    void place(std::uint32_t index) noexcept;
    void place_all() noexcept;
    void rehash(std::size_t capacity);

    std::vector<Entry> entries_;
    // Open addressing with linear probing; a slot holds index + 1, 0 is empty.
    std::vector<std::uint32_t> slots_;
  };

  ByteBuffer block_;
  StringMap strings_;
  std::uint64_t depth_ = 0;
  Limits limits_;
  bool dedup_ = false;
  Compression compression_ = Compression::None;
  std::uint8_t reserved_header_byte_ = 0;
};

} // namespace brelm
