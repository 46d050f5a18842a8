// Writes binary streams: header, optional string dictionary, one data block
// and the trailer.
#pragma once

#include "byte_buffer.hpp"
#include "error.hpp"
#include "value.hpp"
#include "varint.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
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

  // Moves the buffered values into the output as blocks; `finish` calls it.
  void flush_block();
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
  Checkpoint checkpoint() const noexcept { return {block_.size(), string_order_.size(), depth_}; }
  void rollback(const Checkpoint &mark);

  void write_null() { block_.push(wire::kNull); }
  void write_bool(bool b) {
    std::uint8_t *at = block_.extend(2);
    at[0] = wire::kBool;
    at[1] = b ? 1 : 0;
  }
  void write_uint(std::uint64_t u) { write_tagged_varint(wire::kUInt, u); }
  void write_int(std::int64_t i) { write_tagged_varint(wire::kInt, zigzag_encode(i)); }
  void write_float(double d);
  void write_str(std::string_view s);
  void write_bytes(std::span<const std::uint8_t> b) {
    write_string_body(wire::kSubtypeBytes, b.data(), b.size());
  }
  // Both checks precede the container's first byte.
  Result<void> begin_array(std::uint64_t count);
  void end_array() {
    --depth_;
    block_.push(wire::kArrayEnd);
  }
  Result<void> begin_object(std::uint64_t count);
  void write_key(std::string_view key);
  void end_object() {
    --depth_;
    block_.push(wire::kObjectEnd);
  }

private:
  Result<void> check_container(std::uint64_t count) const;
  void write_tagged_varint(std::uint8_t tag, std::uint64_t value) {
    std::uint8_t *at = block_.extend(1 + kMaxVarintSize);
    *at = tag;
    block_.truncate(block_.size() - kMaxVarintSize + write_varint(value, at + 1));
  }
  void write_string_body(std::uint8_t subtype, const void *bytes, std::size_t size);
  Result<void> write_value(const Value &value);
  void write_header(ByteBuffer &out) const;
  void write_blocks(ByteBuffer &out) const;
  static void write_trailer(ByteBuffer &out);

  struct StringHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept {
      return std::hash<std::string_view>{}(s);
    }
  };

  ByteBuffer output_;
  ByteBuffer block_;
  // De-duplicated strings of the current block and their indices; the
  // insertion order doubles as the index order and as the rollback log.
  std::unordered_map<std::string, std::uint32_t, StringHash, std::equal_to<>> strings_;
  std::vector<std::string_view> string_order_;
  std::uint64_t depth_ = 0;
  Limits limits_;
  bool header_written_ = false;
  bool dedup_ = false;
  Compression compression_ = Compression::None;
  std::uint8_t reserved_header_byte_ = 0;
};

} // namespace brelm
