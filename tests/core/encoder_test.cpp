/*
 * Checks the encoder's output byte by byte against hand-written expectations, along with the
 * varint and zigzag helpers beneath it. Two helpers encode a list of values, walk the block frames
 * of the finished stream and return the bare data or dictionary payload, so layout tests need not
 * spell out headers and checksums. Other tests encode the same values with two encoders, one of
 * them given some extra history such as a refused value or reused memory, and demand identical
 * streams. The largest dictionaries are checked by parsing their entries again, and one long
 * stream by decoding it back into values.
 */
#include "decoder.hpp"
#include "encoder.hpp"
#include "values.hpp"
#include "varint.hpp"

#include <cstring>
#include <gtest/gtest.h>
#include <limits>
#include <random>
#include <set>
#include <xxhash.h>

namespace brelm {
namespace {

using ByteVec = std::vector<std::uint8_t>;
using test::str_value;

// The copy owns its bytes, so a result taken from a temporary such as `finish().view()` stays
// valid after the buffer is gone.
ByteVec to_vec(std::span<const std::uint8_t> bytes) {
  return {bytes.begin(), bytes.end()};
}

// The payload of the single data block that `finish` writes for `values`.
ByteVec data_payload(std::initializer_list<Value> values, bool dedup = false) {
  Encoder encoder;
  if (dedup) encoder.enable_dedup();
  for (const Value &v : values)
    EXPECT_TRUE(encoder.encode_value(v).has_value());
  ByteBuffer stream = encoder.finish();
  auto bytes = stream.view();
  // Skip the header and, when present, the dictionary block.
  std::size_t pos = wire::kHeaderSize;
  // Needs at least one encoded value: a stream without values holds no data block, and this walk
  // would run past the trailer.
  while (bytes[pos] != wire::kBlockData) {
    auto length = decode_varint(bytes, pos + 1).value();
    // A frame is one type byte, the varint length, one compression byte, an 8-byte checksum and
    // the payload. A 9-byte dictionary payload thus moves `pos` by 1 + 1 + 1 + 8 + 9 = 20.
    pos += 1 + length.size + 1 + 8 + length.value;
  }
  auto length = decode_varint(bytes, pos + 1).value();
  std::size_t start = pos + 1 + length.size + 1 + 8;
  return {bytes.begin() + start, bytes.begin() + start + length.value};
}

// Returns the front-coded dictionary payload, or nothing when the first block after the header is
// of another type. De-duplication is always on here, so an empty result means that no string was
// recorded.
ByteVec dictionary_payload(std::initializer_list<Value> values) {
  Encoder encoder;
  encoder.enable_dedup();
  for (const Value &v : values)
    EXPECT_TRUE(encoder.encode_value(v).has_value());
  ByteBuffer stream = encoder.finish();
  auto bytes = stream.view();
  if (bytes[wire::kHeaderSize] != wire::kBlockStringDict) return {};
  auto length = decode_varint(bytes, wire::kHeaderSize + 1).value();
  std::size_t start = wire::kHeaderSize + 1 + length.size + 1 + 8;
  return {bytes.begin() + start, bytes.begin() + start + length.value};
}

Value nested_arrays(int levels) {
  Value v{Array{}};
  // Counts from 1 because the empty innermost array is already one level: `nested_arrays(3)` wraps
  // it twice.
  for (int i = 1; i < levels; ++i)
    v = Value(Array{std::move(v)});
  return v;
}

struct VarintCase {
  std::uint64_t value;
  ByteVec bytes;
};

TEST(Varint, EncodesShortestFormAndReadsItBack) {
  // Seven bits go into each byte, lowest first, with the top bit set on all but the last. 300 is 2
  // * 128 + 44, giving 0x2C | 0x80 = 0xAC and then 0x02. 127 and 16383 are the largest values of
  // one and two bytes; 2^63 needs a tenth byte for its single remaining bit.
  const VarintCase cases[] = {
      {0, {0x00}},
      {127, {0x7F}},
      {128, {0x80, 0x01}},
      {300, {0xAC, 0x02}},
      {16383, {0xFF, 0x7F}},
      {1ull << 63, {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01}},
      {~0ull, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}},
  };
  for (const auto &c : cases) {
    ByteBuffer out;
    encode_varint_vec(c.value, out);
    EXPECT_EQ(to_vec(out.view()), c.bytes) << c.value;
    auto read = decode_varint(c.bytes, 0);
    ASSERT_TRUE(read) << c.value;
    EXPECT_EQ(read->value, c.value);
    EXPECT_EQ(read->size, c.bytes.size());
  }
}

TEST(Varint, ReaderErrors) {
  // Nine bytes carry 63 bits, so the tenth has room for bit 63 only. Its 0x02 would be bit 64.
  const ByteVec overflow = {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x02};
  EXPECT_EQ(decode_varint(overflow, 0).error(), BrelmError::varint_overflow());

  // The byte at offset 1 promises another, so the error names offset 2, where that byte would be.
  // A start at or past the end is reported as the offset it was given.
  const ByteVec cut = {0x05, 0x80};
  EXPECT_EQ(decode_varint(cut, 1).error(), BrelmError::unexpected_eof(2));
  EXPECT_EQ(decode_varint(cut, 2).error(), BrelmError::unexpected_eof(2));
  EXPECT_EQ(decode_varint(cut, 7).error(), BrelmError::unexpected_eof(7));

  // The reader accepts a longer form than the writer produces, and `size` counts the bytes
  // consumed, not the shortest length. Callers advancing by `size` therefore stay in step.
  const ByteVec overlong = {0x80, 0x00};
  auto read = decode_varint(overlong, 0);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->value, 0u);
  EXPECT_EQ(read->size, 2u);
}

// Zigzag puts the sign in the lowest bit so that small negative numbers stay short: n becomes 2n
// when not negative and -2n - 1 otherwise. The smallest 64-bit integer lands on the largest
// unsigned value, so the full range must survive the round trip.
TEST(Varint, Zigzag) {
  EXPECT_EQ(zigzag_encode(0), 0u);
  EXPECT_EQ(zigzag_encode(-1), 1u);
  EXPECT_EQ(zigzag_encode(1), 2u);
  EXPECT_EQ(zigzag_encode(-2), 3u);
  EXPECT_EQ(zigzag_encode(std::numeric_limits<std::int64_t>::min()), ~0ull);
  for (std::int64_t n : {0ll, -1ll, 1ll, std::numeric_limits<long long>::min(),
                         std::numeric_limits<long long>::max()})
    EXPECT_EQ(zigzag_decode(zigzag_encode(n)), n);
}

// `name` serves only to identify the failing case in the test output.
struct ValueCase {
  const char *name;
  Value value;
  ByteVec bytes;
};

TEST(Encoder, ValueLayout) {
  // An object keeps its pairs as a list, so a repeated key is possible; the encoder must write
  // both pairs in order rather than merge or refuse them.
  Object dup;
  dup.emplace_back("a", Value(std::uint64_t{1}));
  dup.emplace_back("a", Value(std::uint64_t{2}));
  Object one;
  one.emplace_back("a", Value(std::uint64_t{1}));
  // Each value opens with a tag byte. Arrays and objects add an item count and close with an end
  // tag, while object keys are just length and bytes with no tag. Signed integers are zigzagged
  // first, so -1 is stored as 1, and 1.0 is its IEEE 754 bits 0x3FF0000000000000, lowest byte
  // first.
  const ValueCase cases[] = {
      {"uint 0", Value(std::uint64_t{0}), {0x02, 0x00}},
      {"uint 300", Value(std::uint64_t{300}), {0x02, 0xAC, 0x02}},
      {"uint 2^63",
       Value(std::uint64_t{1} << 63),
       {0x02, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01}},
      {"int -1", Value(std::int64_t{-1}), {0x03, 0x01}},
      {"int 1", Value(std::int64_t{1}), {0x03, 0x02}},
      {"int min",
       Value(std::numeric_limits<std::int64_t>::min()),
       {0x03, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}},
      {"float 1.0", Value(1.0), {0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xF0, 0x3F}},
      {"false", Value(false), {0x01, 0x00}},
      {"true", Value(true), {0x01, 0x01}},
      {"null", Value(Null{}), {0x00}},
      {"str abc", str_value("abc"), {0x05, 0x00, 0x03, 0x61, 0x62, 0x63}},
      {"empty bytes", Value(Bytes{}), {0x05, 0x01, 0x00}},
      {"empty array", Value(Array{}), {0x08, 0x00, 0x09}},
      {"array null true",
       Value(Array{Value(Null{}), Value(true)}),
       {0x08, 0x02, 0x00, 0x01, 0x01, 0x09}},
      {"empty object", Value(Object{}), {0x06, 0x00, 0x07}},
      {"object a=1", Value(one), {0x06, 0x01, 0x01, 0x61, 0x02, 0x01, 0x07}},
      {"duplicate keys",
       Value(dup),
       {0x06, 0x02, 0x01, 0x61, 0x02, 0x01, 0x01, 0x61, 0x02, 0x02, 0x07}},
  };
  for (const auto &c : cases)
    EXPECT_EQ(data_payload({c.value}), c.bytes) << c.name;
}

TEST(Encoder, NullStreamIsByteExact) {
  Encoder encoder;
  ASSERT_TRUE(encoder.encode_value(Value(Null{})));
  ByteBuffer stream = encoder.finish();
  // Type, length 1 and compression 0, then eight checksum bytes, then the one-byte null payload:
  // 12 bytes in all.
  const ByteVec expected_block = {0x01, 0x01, 0x00, 0x68, 0x27, 0x05,
                                  0xDB, 0x4A, 0xA8, 0x34, 0xE9, 0x00};
  auto bytes = to_vec(stream.view());
  ASSERT_EQ(bytes.size(), 8 + 12 + 19);
  // The eighth header byte is zero and part of the check, which a string comparison would stop
  // short of.
  EXPECT_EQ(std::memcmp(bytes.data(), "BRELMv1\0", 8), 0);
  EXPECT_EQ(ByteVec(bytes.begin() + 8, bytes.begin() + 20), expected_block);
}

TEST(Encoder, EmptyStreamAndTrailer) {
  Encoder empty;
  auto bytes = to_vec(empty.finish().view());
  // With no values there is no data block, just the 8-byte header and the 19-byte trailer.
  ASSERT_EQ(bytes.size(), 27u);
  EXPECT_EQ(std::memcmp(bytes.data(), "BRELMv1\0", 8), 0);

  Encoder encoder;
  ASSERT_TRUE(encoder.encode_value(str_value("x")));
  for (auto stream : {bytes, to_vec(encoder.finish().view())}) {
    // The trailer is framed like a block: 3 bytes of type, length and compression, 8 of checksum
    // and 8 of payload.
    const std::size_t trailer = stream.size() - 19;
    EXPECT_EQ(stream[trailer], 0xFF);
    EXPECT_EQ(stream[trailer + 1], 0x08);
    EXPECT_EQ(stream[trailer + 2], 0x00);
    std::uint64_t payload = 0, stored = 0;
    // The payload is the hash of everything before the trailer, and the stored checksum covers
    // only those 8 payload bytes. Copying avoids an unaligned read, since the fields can start at
    // any offset.
    std::memcpy(&payload, stream.data() + trailer + 11, 8);
    std::memcpy(&stored, stream.data() + trailer + 3, 8);
    EXPECT_EQ(payload, XXH64(stream.data(), trailer, 0));
    EXPECT_EQ(stored, XXH64(stream.data() + trailer + 11, 8, 0));
  }
}

TEST(Encoder, SeveralValuesShareOneBlockAndCompressionChangesNothing) {
  // Values follow one another with no separator: null is 00, true is 01 01 and the integer 1 is 02
  // 01.
  EXPECT_EQ(data_payload({Value(Null{}), Value(true), Value(std::uint64_t{1})}),
            (ByteVec{0x00, 0x01, 0x01, 0x02, 0x01}));
  Encoder plain, zstd;
  zstd.set_compression(Compression::Zstd);
  for (Encoder *e : {&plain, &zstd})
    ASSERT_TRUE(e->encode_value(str_value("same")));
  EXPECT_EQ(to_vec(plain.finish().view()), to_vec(zstd.finish().view()));
}

TEST(Encoder, Limits) {
  Encoder encoder;
  EXPECT_TRUE(encoder.encode_value(nested_arrays(128)));
  // Depth counts from 0 at the outermost array, so the 129th level is the one at depth 128.
  EXPECT_EQ(encoder.encode_value(nested_arrays(129)).error().message(),
            "Nesting depth 128 exceeds maximum 128");
  // The item limit is inclusive: one million passes below, on the same encoder that has just
  // refused two values.
  Value wide{Array(1'000'001, Value(Null{}))};
  EXPECT_EQ(encoder.encode_value(wide).error(), BrelmError::too_many_items(1'000'001, 1'000'000));
  EXPECT_TRUE(encoder.encode_value(Value(Array(1'000'000, Value(Null{})))));
}

TEST(Encoder, RefusedValueLeavesNoTrace) {
  // The refusal comes deep inside, after strings were recorded and bytes written.
  Array inner{str_value("recorded"), nested_arrays(128)};
  // Two arrays surround 128 further levels, which makes 130 and breaks the limit only after
  // "first" and "recorded" have been met.
  Value refused{Array{str_value("first"), Value(std::move(inner))}};

  Encoder clean, dirty;
  for (Encoder *e : {&clean, &dirty}) {
    e->enable_dedup();
    ASSERT_TRUE(e->encode_value(str_value("kept")));
  }
  EXPECT_FALSE(dirty.encode_value(refused));
  // "recorded" must be written in full here, and "kept" as reference 0. A leftover from the
  // refused value would turn the former into a reference or shift the indices.
  for (Encoder *e : {&clean, &dirty})
    ASSERT_TRUE(e->encode_value(Value(Array{str_value("recorded"), str_value("kept")})));
  EXPECT_EQ(to_vec(dirty.finish().view()), to_vec(clean.finish().view()));
}

TEST(Encoder, PreviewMatchesFinishAndKeepsState) {
  Encoder encoder;
  encoder.enable_dedup();
  ASSERT_TRUE(encoder.encode_value(str_value("a")));
  ASSERT_TRUE(encoder.encode_value(str_value("a")));
  // The repeated "a" puts a dictionary in the stream, so building that must not disturb the
  // encoder's state either.
  auto preview = to_vec(encoder.preview().view());
  EXPECT_EQ(preview, to_vec(encoder.preview().view()));
  EXPECT_EQ(preview, to_vec(encoder.finish().view()));
}

// An encoder given the block of one before it writes the stream a fresh
// one writes, into that same memory.
TEST(Encoder, StartsFromAReleasedBlockAsFromNothing) {
  Encoder first;
  ASSERT_TRUE(first.encode_value(str_value(std::string(3000, 'x'))));
  ByteBuffer block = first.release_block();
  ASSERT_GE(block.capacity(), 3000u);
  // Noted before the move, because `block` no longer owns the memory afterwards.
  const std::uint8_t *memory = block.data();
  Encoder reused(std::move(block));
  Encoder fresh;
  for (Encoder *e : {&reused, &fresh})
    ASSERT_TRUE(e->encode_value(str_value("kept")));
  // `preview` leaves the encoder its block, so the release below can show that the memory is still
  // the one handed in.
  EXPECT_EQ(to_vec(reused.preview().view()), to_vec(fresh.finish().view()));
  EXPECT_EQ(reused.release_block().data(), memory);
}

// An encoder given the string map of one before records its strings as a
// fresh one does: none of the earlier strings is found again, whether the
// earlier map grew past the later one or was released before it grew.
TEST(Dedup, StartsFromAReleasedMapAsFromNothing) {
  // Only 50 distinct strings occur. The later run of 120 meets each of them two or three times, so
  // it writes both full strings and references.
  const auto strings_of = [](int count) {
    Array strings;
    for (int i = 0; i < count; ++i)
      strings.push_back(str_value("s" + std::to_string(i % 50)));
    return Value(std::move(strings));
  };
  for (const int earlier : {0, 3, 1000}) {
    Encoder first;
    first.enable_dedup();
    ASSERT_TRUE(first.encode_value(strings_of(earlier)));
    Encoder reused, fresh;
    reused.enable_dedup(first.release_strings());
    fresh.enable_dedup();
    for (Encoder *e : {&reused, &fresh})
      ASSERT_TRUE(e->encode_value(strings_of(120)));
    EXPECT_EQ(to_vec(reused.finish().view()), to_vec(fresh.finish().view())) << earlier;
  }
}

// A map handed to an encoder that already records strings is not taken:
// the strings recorded so far stay found.
TEST(Dedup, EnablingTwiceKeepsTheRecordedStrings) {
  Encoder other;
  other.enable_dedup();
  ASSERT_TRUE(other.encode_value(str_value("other")));
  Encoder twice, once;
  for (Encoder *e : {&twice, &once}) {
    e->enable_dedup();
    ASSERT_TRUE(e->encode_value(str_value("kept")));
  }
  // Were this map taken, the next "kept" would be written in full and the stream would differ from
  // that of `once`.
  twice.enable_dedup(other.release_strings());
  for (Encoder *e : {&twice, &once})
    ASSERT_TRUE(e->encode_value(str_value("kept")));
  EXPECT_EQ(to_vec(twice.finish().view()), to_vec(once.finish().view()));
}

TEST(Dedup, WorkedExamples) {
  // Indices follow first appearance, so "b" is 0 and "a" is 1, and the second "b" becomes 0A 00.
  EXPECT_EQ(data_payload({str_value("b"), str_value("a"), str_value("b")}, true),
            (ByteVec{0x05, 0x00, 0x01, 0x62, 0x05, 0x00, 0x01, 0x61, 0x0A, 0x00}));
  EXPECT_EQ(dictionary_payload({str_value("b"), str_value("a"), str_value("b")}),
            (ByteVec{0x02, 0x01, 0x00, 0x01, 0x61, 0x00, 0x00, 0x01, 0x62}));
  // After the count, each entry holds index, shared prefix length, suffix length and suffix.
  // "apply" shares 4 bytes with "apple" and stores only "y".
  EXPECT_EQ(dictionary_payload({str_value("apple"), str_value("apply")}),
            (ByteVec{0x02, 0x00, 0x00, 0x05, 'a', 'p', 'p', 'l', 'e', 0x01, 0x04, 0x01, 'y'}));
  // The shared prefix may end inside a multi-byte character.
  EXPECT_EQ(dictionary_payload({str_value("a\xC3\xA9"), str_value("a\xC3\xA8")}),
            (ByteVec{0x02, 0x01, 0x00, 0x03, 0x61, 0xC3, 0xA8, 0x00, 0x02, 0x01, 0xA9}));
}

TEST(Dedup, WhatTakesPart) {
  // Keys and byte strings are never references nor recorded.
  Object pair;
  // Key and value are the same text, which shows that only the value becomes a reference.
  pair.emplace_back("k", str_value("k"));
  EXPECT_EQ(data_payload({str_value("k"), Value(pair)}, true),
            (ByteVec{0x05, 0x00, 0x01, 'k', 0x06, 0x01, 0x01, 'k', 0x0A, 0x00, 0x07}));
  // The string between two equal byte strings is still written in full, and the second byte string
  // does not refer to it.
  EXPECT_EQ(data_payload({Value(Bytes{'x'}), str_value("x"), Value(Bytes{'x'})}, true),
            (ByteVec{0x05, 0x01, 0x01, 'x', 0x05, 0x00, 0x01, 'x', 0x05, 0x01, 0x01, 'x'}));
  EXPECT_TRUE(dictionary_payload({Value(std::uint64_t{1}), Value(Bytes{'x'})}).empty());
  // The empty string is recorded like any other, and its repeats become references.
  EXPECT_EQ(data_payload({str_value(""), str_value(""), str_value("")}, true),
            (ByteVec{0x05, 0x00, 0x00, 0x0A, 0x00, 0x0A, 0x00}));
  // Without de-duplication repeats stay in full and no dictionary is written.
  EXPECT_EQ(data_payload({str_value("a"), str_value("a")}),
            (ByteVec{0x05, 0x00, 0x01, 'a', 0x05, 0x00, 0x01, 'a'}));
}

// The first "s" is not recorded, so the second is again written in full and recorded as index 0;
// only the third is a reference.
TEST(Dedup, StringsBeforeEnablingAreNotRecorded) {
  Encoder encoder;
  ASSERT_TRUE(encoder.encode_value(str_value("s")));
  encoder.enable_dedup();
  ASSERT_TRUE(encoder.encode_value(str_value("s")));
  ASSERT_TRUE(encoder.encode_value(str_value("s")));
  auto bytes = to_vec(encoder.finish().view());
  const ByteVec tail = {0x05, 0x00, 0x01, 's', 0x05, 0x00, 0x01, 's', 0x0A, 0x00};
  // Searching spares the test from working out where the data block starts behind the dictionary.
  EXPECT_TRUE(std::search(bytes.begin(), bytes.end(), tail.begin(), tail.end()) != bytes.end());
}

// Encodes each string as a value of its own and checks that the dictionary
// lists them all under their indices, front-coded, in byte order.
void expect_sorted_dictionary(std::vector<std::string> strings) {
  Encoder encoder;
  encoder.enable_dedup();
  for (const std::string &s : strings)
    ASSERT_TRUE(encoder.encode_value(str_value(s)));
  const ByteBuffer stream = encoder.finish();
  const auto bytes = stream.view();
  auto length = decode_varint(bytes, wire::kHeaderSize + 1).value();
  std::size_t at = wire::kHeaderSize + 1 + length.size + 1 + wire::kChecksumSize;
  const auto count = decode_varint(bytes, at).value();
  at += count.size;
  // Holds only if the caller passes distinct strings, as a repeat adds no entry.
  ASSERT_EQ(count.value, strings.size());
  std::string previous;
  std::vector<std::string> in_order;
  for (std::uint64_t i = 0; i < count.value; ++i) {
    const auto index = decode_varint(bytes, at).value();
    at += index.size;
    const auto prefix = decode_varint(bytes, at).value();
    at += prefix.size;
    const auto suffix = decode_varint(bytes, at).value();
    at += suffix.size;
    // Each entry builds on the one before it, so the entries can only be read in sequence.
    std::string current = previous.substr(0, prefix.value);
    current.append(reinterpret_cast<const char *>(bytes.data() + at), suffix.value);
    at += suffix.value;
    // The index is the string's position in encoding order, which is why `strings` must stay
    // unsorted until the loop ends.
    EXPECT_EQ(current, strings[index.value]);
    in_order.push_back(current);
    previous = current;
  }
  // `std::string` compares its characters as unsigned bytes, so high bytes sort after ASCII, as
  // the dictionary must have them.
  std::ranges::sort(strings);
  EXPECT_EQ(in_order, strings);
}

// Strings that meet in every way the sort tells them apart: prefixes of
// each other, zero bytes, high bytes, and shared prefixes far longer than
// its keys.
TEST(Dedup, DictionaryIsSortedWhateverTheStrings) {
  const std::string shared(300, 's');
  // Strings with zero bytes are given an explicit length, since a plain literal would end at the
  // first zero.
  std::vector<std::string> strings = {"",
                                      "a",
                                      std::string("a\0", 2),
                                      std::string("a\0\0", 3),
                                      "ab",
                                      "abcdefgh",
                                      "abcdefghi",
                                      "abcdefg",
                                      std::string("abcdefg\0", 8),
                                      "abcdefgabcdefg",
                                      "abcdefgabcdefga",
                                      "\xC3\xA9",
                                      "\xF0\x9F\x98\x80",
                                      "~"};
  for (const char *tail : {"", "b", "a", "ab", "\xC3\xA9"}) {
    strings.push_back(shared + tail);
    strings.push_back(shared.substr(0, 129) + tail);
    strings.push_back(shared.substr(0, 8) + tail);
  }
  expect_sorted_dictionary(std::move(strings));
}

// Dictionaries large enough to be sorted a byte at a time, both from the
// start and below a prefix all their strings share, met in no kind of order.
TEST(Dedup, LargeDictionaryIsSorted) {
  std::set<std::string> distinct;
  for (int i = 0; i < 3000; ++i) {
    // 10007 is prime, so the 3000 numbers are all different, and the five forms below make 15,000
    // distinct strings.
    const std::string number = std::to_string(i * 7919 % 10007);
    distinct.insert("https://example.org/items/" + number);
    distinct.insert(number);
    distinct.insert(number + std::string("\0", 1));
    distinct.insert(number + std::string("\0", 1) + number);
    distinct.insert("\xC3\xA9" + number);
  }
  std::vector<std::string> strings(distinct.begin(), distinct.end());
  // The set yields sorted strings, which would hide a sort that does nothing. The fixed seed keeps
  // a failure repeatable.
  std::ranges::shuffle(strings, std::mt19937(20261216));
  expect_sorted_dictionary(std::move(strings));
}

TEST(Dedup, ManyStringsGrowTheMapAndReadBack) {
  // Enough distinct strings to regrow the map many times, each met twice,
  // with a refused value in the middle whose strings must be forgotten.
  Encoder encoder;
  encoder.enable_dedup();
  Array expected;
  for (int i = 0; i < 20000; ++i) {
    // 7919 shares no factor with 20000, so the loop meets every number below 20000 once, in
    // scattered order.
    Value s = str_value(std::to_string(i * 7919 % 20000).c_str());
    for (int twice = 0; twice < 2; ++twice) {
      ASSERT_TRUE(encoder.encode_value(s));
      expected.push_back(s);
    }
    if (i == 10000) {
      Array refused{str_value("never kept"), nested_arrays(129)};
      ASSERT_FALSE(encoder.encode_value(Value(std::move(refused))));
    }
  }
  // Must be written as a new string. If the refused value had left it recorded, this would come
  // out as a reference instead.
  ASSERT_TRUE(encoder.encode_value(str_value("never kept")));
  expected.push_back(str_value("never kept"));

  ByteBuffer stream = encoder.finish();
  // The decoder reads from a view, so `stream` has to outlive it.
  Decoder decoder(stream.view());
  auto decoded = decoder.decode_all_owned();
  ASSERT_TRUE(decoded) << decoded.error().message();
  EXPECT_EQ(*decoded, std::vector<Value>(expected.begin(), expected.end()));
}

} // namespace
} // namespace brelm
