#include "encoder.hpp"

#include "string_hash.hpp"
#include "utf8.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <utility>

namespace brelm {

namespace {

// The block starts at 1 KiB, a size the allocator hands out from its
// per-thread cache; a 4 KiB start cost a fifth of the time of encoding a
// small message (3000 five-key messages: about 920 us against 730 us), and
// larger documents (50 and 90 KiB streams) showed no difference. Larger
// blocks double.
constexpr std::size_t kInitialBufferSize = 1024;

template <class Word> Word load_word(const void *at) noexcept {
  Word word;
  std::memcpy(&word, at, sizeof word);
  return word;
}

// One string of a part being sorted: seven of its bytes from the part's
// depth on, zero-padded, above how many of those are its own, as one
// number. Ordered by it, strings order as their bytes do: padding sorts a
// string that ends before any that goes on, and equal numbers with fewer
// than seven bytes of its own would be equal strings, which the map never
// holds. Its length fills what the index leaves of the second word.
struct Keyed {
  std::uint64_t key;
  std::uint32_t index;
  std::uint32_t length;
};

constexpr std::size_t kKeyBytes = 7;
constexpr std::size_t kFewOnStack = 32;

std::uint64_t load_big_endian(const char *at) noexcept {
  std::uint64_t word = load_word<std::uint64_t>(at);
  if constexpr (std::endian::native == std::endian::little) word = std::byteswap(word);
  return word;
}

std::uint32_t load_big_endian32(const char *at) noexcept {
  std::uint32_t word = load_word<std::uint32_t>(at);
  if constexpr (std::endian::native == std::endian::little) word = std::byteswap(word);
  return word;
}

// A key is loaded as whole words wherever the string allows: a tail
// shorter than eight bytes is read as the string's last eight and shifted
// into place, and a string shorter than that as two overlapping halves.
// Assembling it byte by byte in memory would stall the word read.
[[gnu::always_inline]] inline std::uint64_t key_at(std::string_view text,
                                                   std::size_t depth) noexcept {
  const std::size_t rest = text.size() - depth;
  std::uint64_t bytes = 0;
  if (rest >= 8) {
    bytes = load_big_endian(text.data() + depth);
  } else if (text.size() >= 8) {
    if (rest != 0) bytes = load_big_endian(text.data() + text.size() - 8) << (8 * (8 - rest));
  } else if (rest >= 4) {
    const char *at = text.data() + depth;
    bytes = std::uint64_t{load_big_endian32(at)} << 32 |
            std::uint64_t{load_big_endian32(at + rest - 4)} << (64 - 8 * rest);
  } else if (rest != 0) {
    const auto *at = reinterpret_cast<const unsigned char *>(text.data() + depth);
    bytes = std::uint64_t{at[0]} << 56 | std::uint64_t{at[rest / 2]} << (56 - 8 * (rest / 2)) |
            std::uint64_t{at[rest - 1]} << (56 - 8 * (rest - 1));
  }
  return (bytes & ~std::uint64_t{0xFF}) | std::min(rest, kKeyBytes);
}

// Bytes two neighbours share within their keys.
std::uint32_t shared_in_key(std::uint64_t a, std::uint64_t b) noexcept {
  const auto equal_bytes = static_cast<std::uint32_t>(std::countl_zero(a ^ b) / 8);
  return std::min(
      {equal_bytes, static_cast<std::uint32_t>(a & 0xFF), static_cast<std::uint32_t>(b & 0xFF)});
}

// Parts this small, as are a small document's strings and most parts past
// the first level, are sorted by insertion in place: the library's sort
// would reach the same loop only after setting up for a large part.
constexpr std::size_t kInsertionSortBelow = 12;

void insertion_sort_keyed(std::span<Keyed> strings) noexcept {
  for (std::size_t at = 1; at < strings.size(); ++at) {
    const Keyed k = strings[at];
    std::size_t hole = at;
    for (; hole != 0 && strings[hole - 1].key > k.key; --hole)
      strings[hole] = strings[hole - 1];
    strings[hole] = k;
  }
}

// Parts this large are sorted by their keys a byte at a time, least
// significant first, in time linear in their size; below it a comparison
// sort does better than clearing the byte counts.
constexpr std::size_t kRadixSortFrom = 2048;

void sort_keyed(std::span<Keyed> strings, std::vector<Keyed> &scratch) {
  if (strings.size() < kInsertionSortBelow) {
    insertion_sort_keyed(strings);
    return;
  }
  if (strings.size() < kRadixSortFrom) {
    std::ranges::sort(strings, {}, &Keyed::key);
    return;
  }
  const auto digit = [](const Keyed &k, int which) -> std::size_t {
    return (k.key >> (8 * which)) & 0xFF;
  };
  std::array<std::array<std::uint32_t, 256>, 8> counts{};
  for (const Keyed &k : strings)
    for (int which = 0; which < 8; ++which)
      ++counts[which][digit(k, which)];
  scratch.resize(strings.size());
  std::span<Keyed> from = strings;
  std::span<Keyed> to = scratch;
  for (int which = 0; which < 8; ++which) {
    std::array<std::uint32_t, 256> &starts = counts[which];
    // A byte all strings share leaves the order as it is.
    if (starts[digit(from.front(), which)] == from.size()) continue;
    std::uint32_t total = 0;
    for (std::uint32_t &start : starts)
      total += std::exchange(start, total);
    for (const Keyed &k : from)
      to[starts[digit(k, which)]++] = k;
    std::swap(from, to);
  }
  if (from.data() != strings.data()) std::ranges::copy(from, strings.begin());
}

// How many of their first `n` bytes `a` and `b` share, eight at a time.
std::size_t common_length(const char *a, const char *b, std::size_t n) noexcept {
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const std::uint64_t differ = load_big_endian(a + i) ^ load_big_endian(b + i);
    if (differ != 0) return i + static_cast<std::size_t>(std::countl_zero(differ) / 8);
  }
  while (i < n && a[i] == b[i])
    ++i;
  return i;
}

// Bytes from `depth` on that all strings of a part share.
template <class TextOf>
std::size_t shared_from(std::span<const Keyed> part, std::size_t depth, TextOf text_of) noexcept {
  const std::string_view first = text_of(part.front());
  std::size_t shared = first.size() - depth;
  for (const Keyed &k : part.subspan(1)) {
    const std::string_view text = text_of(k);
    shared = common_length(first.data() + depth, text.data() + depth,
                           std::min(shared, text.size() - depth));
    if (shared == 0) break;
  }
  return shared;
}

// Seven bits a byte, rounded up: nine sixty-fourths per bit plus one byte
// is exact for every width up to 64 and costs a shift, not a division.
std::size_t varint_size(std::uint64_t value) noexcept {
  return (static_cast<std::size_t>(std::bit_width(value | 1)) * 9 + 64) / 64;
}

// Index, prefix and suffix lengths as varints, and the suffix: a prefix and
// a suffix are never longer than the string.
std::uint64_t dictionary_entry_bound(std::size_t index, std::size_t length) noexcept {
  return varint_size(index) + 2 * varint_size(length) + length;
}

// The exact share of an entry that shares `prefix` bytes with the one before.
std::size_t dictionary_entry_size(std::size_t index, std::size_t prefix,
                                  std::size_t length) noexcept {
  const std::size_t suffix = length - prefix;
  return varint_size(index) + varint_size(prefix) + varint_size(suffix) + suffix;
}

} // namespace

Encoder::Encoder() : block_(kInitialBufferSize) {}

Encoder::Encoder(ByteBuffer &&block) : block_(std::move(block)) {
  block_.truncate(0);
  block_.reserve(kInitialBufferSize);
}

// ---------------------------------------------------------------------------
// Values. Each primitive appends straight to the block buffer; containers are
// checked before their first byte so a refused top-level container writes
// nothing.

void Encoder::write_float(double d) {
  std::uint8_t *at = block_.extend(9);
  at[0] = wire::kFloat;
  store_le64(at + 1, std::bit_cast<std::uint64_t>(d));
}

std::unexpected<BrelmError> Encoder::refuse_string_length(std::size_t length) const {
  return std::unexpected(BrelmError::memory_limit_exceeded(length, limits_.max_string_length));
}

std::unexpected<BrelmError> Encoder::refuse_decode_memory(std::uint64_t bytes) const {
  return std::unexpected(
      BrelmError::memory_limit_exceeded(decode_memory_ + bytes, limits_.max_memory));
}

Result<void> Encoder::write_str_checked(std::string_view s, std::size_t cost) {
  BRELM_TRY(check_string_length(s.size()));
  if (!dedup_) {
    BRELM_TRY(charge_decode_memory(cost));
    write_string_body(wire::kSubtypeStr, s.data(), s.size());
    return {};
  }
  const std::uint32_t hash = string_hash(s);
  const StringMap::Lookup lookup = strings_.find(s, hash, block_);
  if (lookup.found) {
    // The same bytes cost what they cost when they were recorded.
    BRELM_TRY(charge_decode_memory(cost));
    write_tagged_varint(wire::kStringRef, lookup.index);
    return {};
  }
  const std::size_t entries = strings_.size() + 1;
  if (entries > limits_.max_items) [[unlikely]]
    return std::unexpected(BrelmError::too_many_items(entries, limits_.max_items));
  // A recorded string is decoded twice: as the dictionary's entry and where
  // the block holds it in full.
  BRELM_TRY(charge_decode_memory(2 * std::uint64_t{cost}));
  write_string_body(wire::kSubtypeStr, s.data(), s.size());
  dictionary_bound_ += dictionary_entry_bound(strings_.size(), s.size());
  strings_.insert(lookup, s, block_.size() - s.size(), hash);
  return {};
}

Result<void> Encoder::check_container(std::uint64_t count) const {
  if (depth_ >= limits_.max_nesting_depth) [[unlikely]]
    return std::unexpected(BrelmError::nesting_too_deep(depth_, limits_.max_nesting_depth));
  if (count > limits_.max_items) [[unlikely]]
    return std::unexpected(BrelmError::too_many_items(count, limits_.max_items));
  return {};
}

void Encoder::rollback(const Checkpoint &mark) noexcept {
  block_.truncate(mark.block_size);
  strings_.truncate(mark.strings);
  depth_ = mark.depth;
  decode_memory_ = mark.decode_memory;
  dictionary_bound_ = mark.dictionary_bound;
  if (sorted_size_.entries > mark.strings) sorted_size_ = {0, 1, 0};
}

Result<void> Encoder::check_block_sizes() {
  const std::uint64_t limit = limits_.max_block_size;
  if (writes_dictionary()) {
    // The sorted size of the covered entries, with the count's varint
    // brought up to date, plus the bounds of the entries added since.
    const std::uint64_t bound = sorted_size_.payload - varint_size(sorted_size_.entries) +
                                varint_size(strings_.size()) + dictionary_bound_ -
                                sorted_size_.bound;
    if (bound > limit) {
      SortedEntries sorted(strings_.size());
      const std::size_t exact = sorted_strings(sorted);
      sorted_size_ = {strings_.size(), exact, dictionary_bound_};
      if (exact > limit) [[unlikely]]
        return std::unexpected(BrelmError::block_too_large(exact, limit));
    }
  }
  if (block_.size() > limit) [[unlikely]]
    return std::unexpected(BrelmError::block_too_large(block_.size(), limit));
  return {};
}

Result<void> Encoder::write_value(const Value &value) {
  switch (value.kind()) {
  case Kind::Null:
    write_null();
    return {};
  case Kind::Bool:
    write_bool(value.as<bool>());
    return {};
  case Kind::UInt:
    write_uint(value.as<std::uint64_t>());
    return {};
  case Kind::Int:
    write_int(value.as<std::int64_t>());
    return {};
  case Kind::Float:
    write_float(value.as<double>());
    return {};
  case Kind::Str:
    return write_str(value.as<std::string>());
  case Kind::Bytes:
    return write_bytes(value.as<Bytes>());
  case Kind::Array: {
    const auto &elements = value.as<Array>();
    BRELM_TRY(begin_array(elements.size()));
    for (const Value &element : elements)
      BRELM_TRY(write_value(element));
    end_array();
    return {};
  }
  case Kind::Object: {
    const auto &pairs = value.as<Object>();
    BRELM_TRY(begin_object(pairs.size()));
    for (const auto &[key, item] : pairs) {
      write_key(key);
      BRELM_TRY(write_value(item));
    }
    end_object();
    return {};
  }
  }
  return {};
}

Result<void> Encoder::encode_value(const Value &value) {
  RollbackGuard guard(*this);
  BRELM_TRY(write_value(value));
  return guard.commit();
}

// ---------------------------------------------------------------------------
// String map.

// Only `write_str_checked` looks up and records strings, once per string:
// inlined there, a lookup's result stays in registers rather than coming
// back through memory, and the common paths need no call.
[[gnu::always_inline]] inline Encoder::StringMap::Lookup
Encoder::StringMap::find(std::string_view s, std::uint32_t hash,
                         const ByteBuffer &block) const noexcept {
  if (slots_.empty()) return {false, 0, 0};
  const std::size_t mask = slots_.size() - 1;
  const Slot tag = hash & ~kIndexMask;
  for (std::size_t slot = hash & mask;; slot = (slot + 1) & mask) {
    const Slot held = slots_[slot];
    if (held == 0) return {false, 0, slot};
    if ((held & ~kIndexMask) != tag) continue;
    const std::uint32_t index = (held & kIndexMask) - 1;
    const Entry &e = entries_[index];
    if (e.length == s.size() &&
        same_text(reinterpret_cast<const char *>(block.data()) + e.offset, s.data(), s.size()))
      return {true, index, slot};
  }
}

[[gnu::always_inline]] inline void Encoder::StringMap::insert(const Lookup &missed,
                                                              std::string_view s,
                                                              std::size_t offset,
                                                              std::uint32_t hash) {
  // Small documents fill their first entries without regrowing.
  if (entries_.capacity() == 0) {
    entries_.reserve(32);
    keys_.reserve(32);
  }
  const auto index = static_cast<std::uint32_t>(entries_.size());
  entries_.push_back({offset, static_cast<std::uint32_t>(s.size()), hash});
  keys_.push_back({key_at(s, 0), s.size() >= kKeyBytes ? key_at(s, kKeyBytes) : 0});
  // Kept at most half full so probes stay short.
  if (slots_.empty()) {
    slots_.assign(first_slots_, 0);
    place(slots_, hash, slot_of(hash, index));
  } else if (entries_.size() * 2 > slots_.size()) {
    rehash(slots_.size() * 2);
  } else {
    slots_[missed.slot] = slot_of(hash, index);
  }
}

void Encoder::StringMap::place(std::vector<Slot> &slots, std::uint32_t hash, Slot slot) noexcept {
  const std::size_t mask = slots.size() - 1;
  std::size_t at = hash & mask;
  while (slots[at] != 0)
    at = (at + 1) & mask;
  slots[at] = slot;
}

// The entries hold every hash, in index order, so the new table is filled
// from them and a string's slot is the same wherever it was before.
void Encoder::StringMap::rehash(std::size_t capacity) {
  spare_.assign(capacity, 0);
  place_all(spare_);
  slots_.swap(spare_);
}

void Encoder::StringMap::place_all(std::vector<Slot> &slots) const noexcept {
  for (std::uint32_t i = 0; i < entries_.size(); ++i)
    place(slots, entries_[i].hash, slot_of(entries_[i].hash, i));
}

// Only a refused value takes entries back, which is rare, so the slots are
// simply rebuilt from what remains.
void Encoder::StringMap::truncate(std::size_t count) noexcept {
  if (count >= entries_.size()) return;
  entries_.resize(count);
  keys_.resize(count);
  std::ranges::fill(slots_, 0);
  place_all(slots_);
}

void Encoder::StringMap::clear() noexcept {
  if (!entries_.empty()) first_slots_ = std::max(kFirstSlots, std::bit_ceil(2 * entries_.size()));
  entries_.clear();
  keys_.clear();
  slots_.clear();
}

void Encoder::StringMap::swap(StringMap &other) noexcept {
  entries_.swap(other.entries_);
  keys_.swap(other.keys_);
  slots_.swap(other.slots_);
  spare_.swap(other.spare_);
  std::swap(first_slots_, other.first_slots_);
}

std::size_t Encoder::StringMap::capacity_bytes() const noexcept {
  return entries_.capacity() * sizeof(Entry) + keys_.capacity() * sizeof(SortKeys) +
         (slots_.capacity() + spare_.capacity()) * sizeof(Slot);
}

// ---------------------------------------------------------------------------
// Stream assembly. The dictionary is sorted by bytes and front-coded so its
// layout never depends on the map's order; the stream is written in one pass
// into memory sized for it, and its trailer hashes that memory in place.

namespace {

std::size_t block_size(std::size_t payload) noexcept {
  return 1 + varint_size(payload) + 1 + wire::kChecksumSize + payload;
}

// The stream's hash reads what this wrote a moment before, eight bytes at a
// time from where the block sits behind the header. Such a read that spans
// stores of its bytes in other pieces cannot be served from them and waits
// for them to reach memory, so a small payload, a small document's whole
// value, has its frame and first bytes written as the two words read there.
std::uint8_t *put_block(std::uint8_t *at, std::uint8_t type, std::span<const std::uint8_t> payload,
                        std::uint64_t payload_checksum) noexcept {
  constexpr std::size_t kFrame = 3 + wire::kChecksumSize; // with a one-byte length
  if (payload.size() >= 8 && payload.size() < 0x80) {
    std::memcpy(at + kFrame, payload.data(), payload.size());
    store_le64(at, type | payload.size() << 8 |
                       std::uint64_t{static_cast<std::uint8_t>(Compression::None)} << 16 |
                       payload_checksum << 24);
    store_le64(at + 8, payload_checksum >> 40 | load_le64(payload.data()) << 24);
    return at + kFrame + payload.size();
  }
  *at++ = type;
  at += write_varint(payload.size(), at);
  *at++ = static_cast<std::uint8_t>(Compression::None);
  store_le64(at, payload_checksum);
  at += wire::kChecksumSize;
  if (!payload.empty()) std::memcpy(at, payload.data(), payload.size());
  return at + payload.size();
}

} // namespace

// Strings are sorted part by part: a part holds strings that share
// everything before its depth, and only the runs that tie on their seven
// bytes there go one level down. The first level sorts the keys the map
// took when it recorded the strings. A part whose keys all tie skips at
// once all that its strings share, so long shared prefixes (paths, URLs)
// cost one pass. Each neighbour's shared prefix falls out of the keys on
// the way; a deeper level corrects those of the strings it settles.
std::size_t Encoder::sorted_strings(SortedEntries &entries) const {
  const std::size_t count = strings_.size();
  // A small document's few strings are sorted on the stack.
  FewOrMany<Keyed, kFewOnStack> keys(count);
  const std::span<Keyed> keyed = keys.all();
  const std::span<DictionaryEntry> sorted = entries.all();
  // Every later entry's prefix is set as its neighbours are compared.
  if (count != 0) sorted[0].prefix = 0;
  for (std::uint32_t i = 0; i < count; ++i)
    keyed[i] = {strings_.head(i), i, strings_.length(i)};
  // A small document's few strings mostly differ within their first keys:
  // then their prefixes and the payload's size come out of one pass over
  // neighbours, and only a tie needs the levels below.
  if (count < kInsertionSortBelow) {
    insertion_sort_keyed(keyed);
    std::size_t payload = varint_size(count);
    bool tie = false;
    for (std::size_t i = 0; i < count; ++i) {
      const std::uint32_t prefix = i == 0 ? 0 : shared_in_key(keyed[i - 1].key, keyed[i].key);
      tie |= prefix == kKeyBytes;
      sorted[i] = {keyed[i].index, prefix};
      payload += dictionary_entry_size(keyed[i].index, prefix, keyed[i].length);
    }
    if (!tie) return payload;
  }
  struct Part {
    std::size_t first;
    std::size_t count;
    std::size_t depth;
  };
  std::vector<Part> pending;
  std::vector<Keyed> scratch;
  Part part{0, count, 0};
  for (;;) {
    const std::span<Keyed> strings(keyed.data() + part.first, part.count);
    // The second level's keys were taken with the first, so it reads no
    // string, which would wait on memory for each one.
    const auto load_keys = [&] {
      if (part.depth == kKeyBytes) {
        for (Keyed &k : strings)
          k.key = strings_.second(k.index);
      } else {
        for (Keyed &k : strings)
          k.key = key_at(strings_.at(k.index, block_), part.depth);
      }
    };
    if (part.depth != 0) load_keys();
    const auto tied = [&] {
      return std::ranges::all_of(strings, [&](const Keyed &k) { return k.key == strings[0].key; });
    };
    if (part.count > 1 && tied()) {
      part.depth += shared_from(strings, part.depth,
                                [&](const Keyed &k) { return strings_.at(k.index, block_); });
      load_keys();
    }
    sort_keyed(strings, scratch);
    // Neighbours share all of their keys exactly when the keys tie.
    std::size_t run = 0;
    for (std::size_t i = 1; i <= part.count; ++i) {
      std::uint32_t shared = 0;
      if (i < part.count) {
        shared = shared_in_key(strings[i - 1].key, strings[i].key);
        sorted[part.first + i].prefix = static_cast<std::uint32_t>(part.depth) + shared;
      }
      if (shared == kKeyBytes) continue;
      if (i - run > 1) pending.push_back({part.first + run, i - run, part.depth + kKeyBytes});
      run = i;
    }
    if (pending.empty()) break;
    part = pending.back();
    pending.pop_back();
  }
  // The payload's size is summed on the way, from the lengths the keys
  // carry, so no entry of the map is looked up in sorted order.
  std::size_t payload = varint_size(count);
  for (std::size_t i = 0; i < count; ++i) {
    sorted[i].index = keyed[i].index;
    payload += dictionary_entry_size(keyed[i].index, sorted[i].prefix, keyed[i].length);
  }
  return payload;
}

Encoder::Plan Encoder::plan() const {
  Plan plan(writes_dictionary() ? strings_.size() : 0, wire::kHeaderSize + wire::kTrailerSize);
  if (writes_dictionary()) {
    plan.dictionary_size = sorted_strings(plan.dictionary);
    plan.size += block_size(plan.dictionary_size);
  }
  if (!block_.empty()) {
    plan.size += block_size(block_.size());
    plan.data_checksum = checksum(block_.view());
  }
  return plan;
}

// The payload is written in place and its checksum filled in behind it.
std::uint8_t *Encoder::put_dictionary(std::uint8_t *at, const Plan &plan) const {
  *at++ = wire::kBlockStringDict;
  at += write_varint(plan.dictionary_size, at);
  *at++ = static_cast<std::uint8_t>(Compression::None);
  std::uint8_t *const checksum_at = at;
  std::uint8_t *const payload = at + wire::kChecksumSize;
  at = payload + write_varint(plan.dictionary.all().size(), payload);
  for (const auto [index, prefix] : plan.dictionary.all()) {
    const std::string_view text = strings_.at(index, block_);
    const std::size_t suffix = text.size() - prefix;
    at += write_varint(index, at);
    at += write_varint(prefix, at);
    at += write_varint(suffix, at);
    copy_bytes(at, text.data() + prefix, suffix);
    at += suffix;
  }
  store_le64(checksum_at, checksum({payload, plan.dictionary_size}));
  return at;
}

void Encoder::write_stream(const Plan &plan, std::uint8_t *out) const {
  // One store, so the stream's hash reads its first word straight from it.
  std::uint8_t header[wire::kHeaderSize] = {}; // the reserved byte 0
  std::memcpy(header, wire::kMagic, sizeof wire::kMagic);
  std::memcpy(out, header, sizeof header);
  std::uint8_t *at = out + wire::kHeaderSize;
  if (writes_dictionary()) at = put_dictionary(at, plan);
  if (!block_.empty()) at = put_block(at, wire::kBlockData, block_.view(), plan.data_checksum);
  std::uint8_t hash[wire::kTrailerPayloadSize];
  store_le64(hash, checksum({out, static_cast<std::size_t>(at - out)}));
  at[0] = wire::kBlockTrailer;
  at[1] = wire::kTrailerPayloadSize;
  at[2] = static_cast<std::uint8_t>(Compression::None);
  store_le64(at + 3, checksum(hash));
  std::memcpy(at + 3 + wire::kChecksumSize, hash, sizeof hash);
}

ByteBuffer Encoder::preview() const {
  const Plan layout = plan();
  ByteBuffer out(layout.size);
  write_stream(layout, out.extend(layout.size));
  return out;
}

ByteBuffer Encoder::finish() {
  ByteBuffer out = preview();
  block_ = ByteBuffer();
  reset();
  return out;
}

ByteBuffer Encoder::release_block() noexcept {
  ByteBuffer block = std::move(block_);
  reset();
  return block;
}

void Encoder::enable_dedup(StringMap &&strings) noexcept {
  if (!dedup_) {
    strings_.swap(strings);
    strings_.clear();
  }
  dedup_ = true;
}

Encoder::StringMap Encoder::release_strings() noexcept {
  StringMap strings = std::move(strings_);
  strings.clear();
  block_ = ByteBuffer();
  reset();
  return strings;
}

// Everything but the block, which each caller settles.
void Encoder::reset() noexcept {
  strings_.clear();
  depth_ = 0;
  decode_memory_ = 0;
  dictionary_bound_ = 0;
  sorted_size_ = {0, 1, 0};
}

} // namespace brelm
