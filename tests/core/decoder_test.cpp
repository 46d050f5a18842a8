#include "counting_builder.hpp"
#include "decoder.hpp"
#include "stream_builder.hpp"
#include "utf8.hpp"
#include "values.hpp"

#include <algorithm>
#include <bit>
#include <climits>
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace brelm {
namespace {

using namespace std::string_view_literals;
using test::array_value;
using test::bytes_value;
using test::CountingBuilder;
using test::int_value;
using test::object_value;
using test::same_values;
using test::str_value;
using test::Stream;
using test::uint_value;
using test::Wire;
using test::xxh64;

constexpr std::uint64_t kMiB = 1u << 20;
// First payload byte of a small block that follows the header directly.
constexpr std::size_t kPayload = 8 + Stream::kSmallFrame;

Result<std::vector<Value>> decode(std::span<const std::uint8_t> bytes) {
  return Decoder(bytes).decode_all_owned();
}

// A properly ended stream of one data block.
Stream one_block(const Wire &payload) {
  return Stream().header().block(0x01, payload).trailer();
}

// Readable failure output: an error prints its message.
std::string describe(const Result<std::vector<Value>> &result) {
  if (!result) return result.error().message();
  return std::to_string(result->size()) + " values";
}

// ---------------------------------------------------------------------------
// Failures: every refusal of the format, one hand-built stream each.

struct FailureCase {
  std::string name;
  std::vector<std::uint8_t> input;
  BrelmError expected;
};

std::vector<std::uint8_t> after_header(const Wire &rest) {
  return Stream().header().raw(rest).bytes();
}

std::vector<FailureCase> failure_cases() {
  const Wire zero{0x00};
  const Wire data_payload{0x02, 0x05};
  // A header and a 12-byte data block; the trailer rows count from `trailer`.
  const Stream before_trailer = Stream().header().block(0x01, zero);
  const Stream ended = Stream(before_trailer).trailer();
  const std::size_t trailer = before_trailer.size();
  const std::vector<std::uint8_t> trailer_payload(ended.bytes().end() - 8, ended.bytes().end());
  const std::uint64_t trailer_checksum = xxh64(trailer_payload);

  return {
      // Header.
      {"no input", {}, BrelmError::unexpected_eof(0)},
      {"cut header", Wire().text("BRE").bytes(), BrelmError::unexpected_eof(3)},
      {"seven bytes", Wire().text("BRELMv1").bytes(), BrelmError::unexpected_eof(7)},
      {"bad magic", Wire().text("BRELMv2").raw({0}).bytes(), BrelmError::invalid_magic()},

      // Only the trailer ends a stream; any other end was cut.
      {"header only", Stream().header().bytes(), BrelmError::unexpected_eof(8)},
      {"ends after a whole block", before_trailer.bytes(),
       BrelmError::unexpected_eof(before_trailer.size())},
      {"ends after a dictionary", Stream().header().block(0x04, Wire{0x00}).bytes(),
       BrelmError::unexpected_eof(8 + Stream::kSmallFrame + 1)},

      // Block framing, in the order its fields are read.
      {"block type 0", after_header({0x00}), BrelmError::invalid_block_type(0)},
      {"block type 5", after_header({0x05, 0x01, 0x00}), BrelmError::invalid_block_type(5)},
      {"length varint overflow", after_header(Wire{0x01}.repeat(0xFF, 9).raw({0x02})),
       BrelmError::varint_overflow()},
      {"input ends inside length varint", after_header({0x01, 0x80}),
       BrelmError::unexpected_eof(10)},
      {"length over max_block_size", after_header(Wire{0x01}.varint(64 * kMiB + 1)),
       BrelmError::block_too_large(64 * kMiB + 1, 64 * kMiB)},
      {"input ends after length", after_header({0x01, 0x01}), BrelmError::unexpected_eof(10)},
      {"compression byte 4", after_header({0x01, 0x01, 0x04}), BrelmError::unknown_compression(4)},
      {"checksum cut short", after_header({0x01, 0x01, 0x00, 1, 2, 3}),
       BrelmError::unexpected_eof(11)},
      {"payload runs past input", after_header(Wire{0x01, 0x05, 0x00}.le64(0).raw({0x00})),
       BrelmError::unexpected_eof(kPayload + 5)},
      {"data block checksum wrong",
       Stream().header().block_with_checksum(0x01, zero, 0xBAD).bytes(),
       BrelmError::checksum_mismatch(0xBAD, xxh64(zero))},
      {"changed payload byte", one_block(data_payload).with(kPayload + 1, 0x06),
       BrelmError::checksum_mismatch(xxh64(data_payload), xxh64(Wire{0x02, 0x06}))},
      {"reserved block checksum wrong",
       Stream().header().block_with_checksum(0x03, zero, 0xBAD).bytes(),
       BrelmError::checksum_mismatch(0xBAD, xxh64(zero))},

      // Compressed blocks are refused, before their checksum is looked at.
      {"zstd", Stream().header().block_with_checksum(0x01, Wire().varint(100), 0xBAD, 1).bytes(),
       BrelmError::decompression_failed(
           "zstd decompression not available (enable 'zstd' feature)")},
      {"snappy", Stream().header().block(0x02, Wire().varint(100), 2).bytes(),
       BrelmError::decompression_failed(
           "snappy decompression not available (enable 'snappy' feature)")},
      {"lz4", Stream().header().block(0x03, Wire().varint(100), 3).bytes(),
       BrelmError::decompression_failed("lz4 decompression not available (enable 'lz4' feature)")},
      {"declared size over max_block_size",
       Stream().header().block(0x01, Wire().varint(64 * kMiB + 1), 1).bytes(),
       BrelmError::block_too_large(64 * kMiB + 1, 64 * kMiB)},
      {"size prefix cut", Stream().header().block(0x01, Wire{0x80}, 1).bytes(),
       BrelmError::unexpected_eof(1)},
      {"size prefix missing", Stream().header().block(0x01, Wire{}, 1).bytes(),
       BrelmError::unexpected_eof(0)},

      // Dictionaries; offsets count from the payload's first byte.
      {"dictionary count over max_items",
       Stream().header().block(0x04, Wire().varint(1'000'001)).bytes(),
       BrelmError::too_many_items(1'000'001, 1'000'000)},
      {"dictionary index not below count",
       Stream().header().block(0x04, Wire{0x03}.entry(0, 0, "a").entry(3, 0, "b")).bytes(),
       BrelmError::invalid_data("StringDict entry has original_idx 3 >= count 3")},
      {"dictionary varint cut", Stream().header().block(0x04, Wire{0x01, 0x00, 0x00}).bytes(),
       BrelmError::unexpected_eof(3)},
      {"dictionary suffix runs past payload",
       Stream().header().block(0x04, Wire{0x01, 0x00, 0x00, 0x05}.text("a")).bytes(),
       BrelmError::unexpected_eof(4)},
      {"dictionary entry not UTF-8",
       Stream().header().block(0x04, Wire{0x01, 0x00, 0x00, 0x01, 0xFF}).bytes(),
       BrelmError::invalid_utf8(5)},
      // Entries settle in stored order: a fault in one entry is reported
      // before any in a later one, also when the strings joined before it
      // outgrow the decoder's own room (300 bytes here).
      {"dictionary entry not UTF-8 before a framing fault",
       Stream().header().block(0x04, Wire{0x02}.entry(0, 0, "\xFF").entry(5, 0, "b")).bytes(),
       BrelmError::invalid_utf8(5)},
      {"dictionary entry not UTF-8 after joined entries, before a framing fault",
       Stream()
           .header()
           .block(0x04, Wire{0x04}
                            .entry(0, 0, std::string(200, 'a'))
                            .entry(1, 200, std::string(100, 'b'))
                            .entry(2, 5, "\xC3")
                            .entry(9, 0, "c"))
           .bytes(),
       BrelmError::invalid_utf8(1 + 204 + 104 + 4)},
      {"dictionary framing fault after joined entries",
       Stream()
           .header()
           .block(0x04, Wire{0x03}
                            .entry(0, 0, std::string(200, 'a'))
                            .entry(1, 200, std::string(100, 'b'))
                            .entry(3, 0, "\xFF"))
           .bytes(),
       BrelmError::invalid_data("StringDict entry has original_idx 3 >= count 3")},
      {"dictionary checksum wrong",
       Stream().header().block_with_checksum(0x04, Wire{0x00}, 0xBAD).bytes(),
       BrelmError::checksum_mismatch(0xBAD, xxh64(zero))},

      // Values; offsets count from the start of the input.
      {"element tag missing", one_block({0x08, 0x01}), BrelmError::unexpected_eof(kPayload + 2)},
      {"wire type 7", one_block({0x07}), BrelmError::invalid_wire_type(0x07)},
      {"wire type 9", one_block({0x09}), BrelmError::invalid_wire_type(0x09)},
      {"wire type 11", one_block({0x0B}), BrelmError::invalid_wire_type(0x0B)},
      {"wire type 15 with high bits", one_block({0xFF}), BrelmError::invalid_wire_type(0xFF)},
      {"bool byte missing", one_block({0x01}), BrelmError::unexpected_eof(kPayload + 1)},
      {"float bytes missing", one_block({0x04, 1, 2, 3}), BrelmError::unexpected_eof(kPayload + 1)},
      {"float bytes missing in an array", one_block(Wire{0x08, 0x02, 0x04}.le64(0).raw({0x04, 1})),
       BrelmError::unexpected_eof(kPayload + 2 + 9 + 1)},
      {"sub-type byte missing", one_block({0x05}), BrelmError::unexpected_eof(kPayload + 1)},
      {"value varint overflow", one_block(Wire{0x02}.repeat(0xFF, 9).raw({0x02})),
       BrelmError::varint_overflow()},
      {"string longer than max_string_length", one_block(Wire{0x05, 0x01}.varint(16 * kMiB + 1)),
       BrelmError::memory_limit_exceeded(16 * kMiB + 1, 16 * kMiB)},
      {"content runs past block", one_block(Wire{0x05, 0x00, 0x05}.text("ab")),
       BrelmError::unexpected_eof(kPayload + 3 + 5)},
      {"string not UTF-8", one_block({0x05, 0x00, 0x02, 0xC3, 0x28}),
       BrelmError::invalid_utf8(kPayload + 3)},
      // A full string that repeats the dictionary's next entry is known
      // good; any other is checked.
      {"string not UTF-8 where the dictionary lists another",
       Stream()
           .header()
           .block(0x04, Wire{0x01}.entry(0, 0, "\xC3\xA9"))
           .block(0x01, Wire{0x05, 0x00, 0x02, 0xC3, 0x28})
           .bytes(),
       BrelmError::invalid_utf8(kPayload + 17 + 3)},
      {"array count over max_items", one_block(Wire{0x08}.varint(1'000'001)),
       BrelmError::too_many_items(1'000'001, 1'000'000)},
      {"object count over max_items", one_block(Wire{0x06}.varint(1'000'001)),
       BrelmError::too_many_items(1'000'001, 1'000'000)},
      {"key runs past block", one_block(Wire{0x06, 0x01, 0x05}.text("a")),
       BrelmError::unexpected_eof(kPayload + 3 + 5)},
      {"key not UTF-8", one_block({0x06, 0x01, 0x01, 0x80, 0x00}),
       BrelmError::invalid_utf8(kPayload + 3)},

      // A block's values end with the block: nothing is completed from the
      // bytes behind it, and a value cut by the block's end is an error.
      {"varint runs past block end", one_block({0x02, 0x80}),
       BrelmError::unexpected_eof(kPayload + 2)},
      {"key length runs past block end", one_block({0x06, 0x01, 0x80}),
       BrelmError::unexpected_eof(kPayload + 3)},
      {"payload ends inside third value", one_block({0x00, 0x02, 0x05, 0x05, 0x00, 0x03, 'a'}),
       BrelmError::unexpected_eof(kPayload + 3 + 3 + 3)},

      // References name a string of the table or fail.
      {"references take no index", one_block(Wire().str("a").ref(0).ref(1)),
       BrelmError::invalid_data("string reference 1 out of range (table holds 1)")},
      {"reference with empty table", one_block(Wire().ref(0)),
       BrelmError::invalid_data("string reference 0 out of range (table holds 0)")},
      {"table lives for one block",
       Stream()
           .header()
           .block(0x01, Wire().str("a").ref(0))
           .block(0x01, Wire().ref(0))
           .trailer()
           .bytes(),
       BrelmError::invalid_data("string reference 0 out of range (table holds 0)")},
      {"dictionary serves one block",
       Stream()
           .header()
           .block(0x04, Wire{0x01}.entry(0, 0, "d"))
           .block(0x01, Wire().ref(0))
           .block(0x01, Wire().ref(0))
           .bytes(),
       BrelmError::invalid_data("string reference 0 out of range (table holds 0)")},

      // The trailer is read whole and verified.
      {"trailer length not 8", ended.with(trailer + 1, 0x09),
       BrelmError::invalid_data("malformed trailer")},
      {"trailer compressed", ended.with(trailer + 2, 0x01),
       BrelmError::invalid_data("malformed trailer")},
      {"input ends after trailer type", ended.cut(trailer + 1),
       BrelmError::unexpected_eof(trailer + 1)},
      {"trailer compression byte missing", ended.cut(trailer + 2),
       BrelmError::unexpected_eof(trailer + 2)},
      {"trailer checksum cut", ended.cut(trailer + 7), BrelmError::unexpected_eof(trailer + 3)},
      {"trailer payload cut", ended.cut(trailer + 15), BrelmError::unexpected_eof(trailer + 19)},
      {"trailer checksum wrong", ended.with(trailer + 3, ended.bytes()[trailer + 3] ^ 1),
       BrelmError::checksum_mismatch(trailer_checksum ^ 1, trailer_checksum)},
      {"trailer payload not the stream's hash", Stream(before_trailer).trailer(0xBAD).bytes(),
       BrelmError::checksum_mismatch(0xBAD, xxh64(before_trailer))},
      {"stream changed outside any payload", ended.with(7, 0x01),
       BrelmError::checksum_mismatch(xxh64(before_trailer), xxh64(before_trailer.with(7, 0x01)))},
  };
}

TEST(DecoderFailures, EachFaultIsReportedWithItsFields) {
  for (const FailureCase &c : failure_cases()) {
    SCOPED_TRACE(c.name);
    const auto got = decode(c.input);
    ASSERT_FALSE(got) << describe(got);
    EXPECT_EQ(got.error().kind(), c.expected.kind());
    EXPECT_EQ(got.error().message(), c.expected.message());
  }
}

// ---------------------------------------------------------------------------
// Streams that decode, and where a stream may end.

struct StreamCase {
  std::string name;
  std::vector<std::uint8_t> input;
  std::vector<Value> expected;
};

void expect_decodes(const std::vector<StreamCase> &cases) {
  for (const StreamCase &c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = decode(c.input);
    ASSERT_TRUE(got) << describe(got);
    EXPECT_TRUE(same_values(*got, c.expected));
  }
}

TEST(DecoderStreams, CleanEndsAndBlockShapes) {
  const Wire one{0x02, 0x01};
  const Stream ended = Stream().header().block(0x01, one).trailer();
  expect_decodes({
      {"header and trailer", Stream().header().trailer().bytes(), {}},
      {"any reserved header byte", Stream().header(0xFF).trailer().bytes(), {}},
      {"trailer", ended.bytes(), {uint_value(1)}},
      {"bytes after a trailer are not read",
       Stream(ended).raw(Wire{0x07, 0x01}).bytes(),
       {uint_value(1)}},
      {"reserved and empty blocks are passed over",
       Stream()
           .header()
           .block(0x02, Wire{0x07})
           .block(0x01, one)
           .block(0x03, Wire{})
           .block(0x01, Wire{})
           .block(0x01, Wire{0x00, 0x02, 0x02})
           .trailer()
           .bytes(),
       {uint_value(1), Value(), uint_value(2)}},
  });
}

TEST(DecoderStreams, CutAtEveryOffsetIsUnexpectedEof) {
  const Wire payload = Wire{0x02}
                           .varint(300)
                           .str("h\xC3\xA9")
                           .raw({0x08, 0x02, 0x00, 0x01, 0x01, 0x09})
                           .raw({0x06, 0x01, 0x01, 'a', 0x03, 0x01, 0x07})
                           .f64(1.5);
  const Stream block = Stream().header().block(0x01, payload);
  const Stream full = Stream(block).trailer();
  const std::vector<Value> all{uint_value(300), str_value("h\xC3\xA9"),
                               array_value({Value(), Value(true)}),
                               object_value({{"a", int_value(-1)}}), Value(1.5)};
  for (std::size_t n = 0; n < full.size(); ++n) {
    SCOPED_TRACE(n);
    const auto got = decode(full.cut(n));
    ASSERT_FALSE(got) << describe(got);
    EXPECT_EQ(got.error().kind(), ErrorKind::UnexpectedEof);
    // Up to the header, and right behind a whole block, the input's end is
    // where the stream was cut.
    if (n <= 8 || n == block.size()) {
      EXPECT_EQ(got.error().first(), n);
    }
  }
  const auto got = decode(full);
  ASSERT_TRUE(got) << describe(got);
  EXPECT_TRUE(same_values(*got, all));
}

TEST(DecoderStreams, NextValueComesOneAtATimeUntilTheEnd) {
  const Stream stream = one_block(Wire{0x00, 0x02, 0x07});
  Decoder decoder(stream);
  std::vector<std::optional<Value>> got;
  for (int i = 0; i < 4; ++i) {
    auto next = decoder.decode_next_owned();
    ASSERT_TRUE(next) << next.error().message();
    got.push_back(std::move(*next));
  }
  EXPECT_EQ(
      got, (std::vector<std::optional<Value>>{Value(), uint_value(7), std::nullopt, std::nullopt}));
}

// ---------------------------------------------------------------------------
// Values.

TEST(DecoderValues, EveryWireTypeDecodes) {
  const auto case_of = [](std::string name, const Wire &payload, std::vector<Value> expected) {
    return StreamCase{std::move(name), one_block(payload).bytes(), std::move(expected)};
  };
  expect_decodes({
      case_of("null", {0x00}, {Value()}),
      case_of("false", {0x01, 0x00}, {Value(false)}),
      case_of("any non-zero bool byte is true", {0x01, 0x02}, {Value(true)}),
      case_of("uint 0", {0x02, 0x00}, {uint_value(0)}),
      case_of("uint 300", {0x02, 0xAC, 0x02}, {uint_value(300)}),
      case_of("uint 2^63", Wire{0x02}.repeat(0x80, 9).raw({0x01}), {uint_value(1ull << 63)}),
      case_of("uint max", Wire{0x02}.repeat(0xFF, 9).raw({0x01}), {uint_value(UINT64_MAX)}),
      case_of("over-long varint", {0x02, 0x80, 0x00}, {uint_value(0)}),
      case_of("high tag bits ignored", {0x12, 0x05, 0xF0}, {uint_value(5), Value()}),
      case_of("int -1", {0x03, 0x01}, {int_value(-1)}),
      case_of("int 1", {0x03, 0x02}, {int_value(1)}),
      case_of("int min", Wire{0x03}.repeat(0xFF, 9).raw({0x01}), {int_value(INT64_MIN)}),
      case_of("float 1.0", {0x04, 0, 0, 0, 0, 0, 0, 0xF0, 0x3F}, {Value(1.0)}),
      case_of("floats in an array, one with high tag bits",
              Wire{0x08, 0x03, 0x14}
                  .le64(std::bit_cast<std::uint64_t>(1.0))
                  .raw({0x04})
                  .le64(0)
                  .raw({0x00, 0x09}),
              {array_value({Value(1.0), Value(0.0), Value()})}),
      case_of("string", Wire().str("abc"), {str_value("abc")}),
      case_of("string with NUL and accents", Wire().str("a\0\xC3\xA9"sv),
              {str_value("a\0\xC3\xA9"sv)}),
      case_of("empty string", Wire().str(""), {str_value("")}),
      case_of("empty bytes", {0x05, 0x01, 0x00}, {bytes_value({})}),
      case_of("any non-zero sub-type is bytes", {0x05, 0x07, 0x02, 0xFF, 0x00},
              {bytes_value({0xFF, 0x00})}),
      case_of("empty array", {0x08, 0x00, 0x09}, {array_value({})}),
      case_of("array", {0x08, 0x02, 0x00, 0x01, 0x01, 0x09}, {array_value({Value(), Value(true)})}),
      case_of("array without end marker", {0x08, 0x02, 0x00, 0x01, 0x01},
              {array_value({Value(), Value(true)})}),
      case_of("byte after array starts the next value", {0x08, 0x01, 0x00, 0x02, 0x05},
              {array_value({Value()}), uint_value(5)}),
      case_of("empty object", {0x06, 0x00, 0x07}, {object_value({})}),
      case_of("object", {0x06, 0x01, 0x01, 'a', 0x02, 0x01, 0x07},
              {object_value({{"a", uint_value(1)}})}),
      case_of("object without end marker", {0x06, 0x01, 0x00, 0x00},
              {object_value({{"", Value()}})}),
      case_of("repeated keys are both kept",
              {0x06, 0x02, 0x01, 'k', 0x02, 0x01, 0x01, 'k', 0x02, 0x02, 0x07},
              {object_value({{"k", uint_value(1)}, {"k", uint_value(2)}})}),
      case_of("nested", Wire{0x06, 0x01, 0x02}.text("\xC3\xA9").raw({0x08, 0x01}).str("x"),
              {object_value({{"\xC3\xA9", array_value({str_value("x")})}})}),
  });
}

// An array of a few floats inside an array is built without the general
// dispatch only when nothing in it can be refused, so every count around
// the most it takes, a non-float element, an end at the block's end and one
// cut by it are each tried; each must decode as the general path does.
TEST(DecoderValues, ShortFloatArraysInsideAnArray) {
  const auto floats = [](int count, bool marker) {
    Wire wire{0x08, static_cast<std::uint8_t>(count)};
    for (int i = 0; i < count; ++i)
      wire.f64(i + 0.5);
    if (marker) wire.raw({0x09});
    return wire;
  };
  const auto values = [](int count) {
    Array array;
    for (int i = 0; i < count; ++i)
      array.emplace_back(i + 0.5);
    return Value(std::move(array));
  };
  std::vector<StreamCase> cases;
  for (int count = 0; count <= 5; ++count) {
    for (bool marker : {true, false}) {
      cases.push_back(
          {std::to_string(count) + (marker ? " floats, end marker" : " floats"),
           one_block(Wire{0x08, 0x02}.raw(floats(count, marker)).raw({0x02, 0x07})).bytes(),
           {array_value({values(count), uint_value(7)})}});
    }
  }
  cases.push_back({"float then uint",
                   one_block(Wire{0x08, 0x01, 0x08, 0x02}.f64(0.5).raw({0x02, 0x07})).bytes(),
                   {array_value({array_value({Value(0.5), uint_value(7)})})}});
  cases.push_back({"float with high tag bits",
                   one_block(Wire{0x08, 0x01, 0x08, 0x01, 0x14}.le64(0)).bytes(),
                   {array_value({array_value({Value(0.0)})})}});
  cases.push_back({"at the block's end",
                   one_block(Wire{0x08, 0x01}.raw(floats(2, false))).bytes(),
                   {array_value({values(2)})}});
  expect_decodes(cases);

  const auto cut =
      decode(one_block(Wire{0x08, 0x01, 0x08, 0x02}.f64(0.5).raw({0x04}).repeat(0, 7)));
  ASSERT_FALSE(cut) << describe(cut);
  EXPECT_EQ(cut.error().kind(), ErrorKind::UnexpectedEof);

  for (int levels : {128, 129}) {
    SCOPED_TRACE(levels);
    Wire payload;
    for (int i = 1; i < levels; ++i)
      payload.raw({0x08, 0x01});
    const auto got = decode(one_block(payload.raw(floats(2, true))));
    if (levels == 128) {
      ASSERT_TRUE(got) << describe(got);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), BrelmError::nesting_too_deep(128, 128));
    }
  }
}

// A varint is read whole from one load when eight bytes lie ahead of it in
// the block, and byte by byte nearer the block's end, so every length is
// tried at the end, with a byte behind it and with nine behind it.
TEST(DecoderVarints, EveryLengthAnywhereInTheBlock) {
  const Wire behind[] = {Wire(), Wire{0x00}, Wire().f64(0.5)};
  const std::vector<Value> behind_values[] = {{}, {Value()}, {Value(0.5)}};
  for (std::size_t length = 1; length <= kMaxVarintSize; ++length) {
    const std::uint64_t smallest = length == 1 ? 0 : 1ull << (7 * (length - 1));
    const std::uint64_t largest =
        length == kMaxVarintSize ? UINT64_MAX : (1ull << (7 * length)) - 1;
    struct Form {
      Wire bytes;
      std::uint64_t value;
    };
    const Form forms[] = {
        {Wire().varint(smallest), smallest},
        {Wire().varint(largest), largest},
        {Wire().repeat(0x80, length - 1).raw({0x00}), 0},
    };
    for (const Form &form : forms) {
      ASSERT_EQ(form.bytes.size(), length);
      for (std::size_t b = 0; b < std::size(behind); ++b) {
        SCOPED_TRACE(std::to_string(length) + " bytes, value " + std::to_string(form.value) + ", " +
                     std::to_string(behind[b].size()) + " bytes behind");
        std::vector<Value> expected{uint_value(form.value)};
        expected.insert(expected.end(), behind_values[b].begin(), behind_values[b].end());
        const auto got = decode(one_block(Wire{0x02}.raw(form.bytes).raw(behind[b])).bytes());
        ASSERT_TRUE(got) << describe(got);
        EXPECT_TRUE(same_values(*got, expected));
        // An array reads its unsigned ints without the general dispatch.
        expected[0] = array_value({uint_value(form.value)});
        const auto in_array =
            decode(one_block(Wire{0x08, 0x01, 0x02}.raw(form.bytes).raw(behind[b])).bytes());
        ASSERT_TRUE(in_array) << describe(in_array);
        EXPECT_TRUE(same_values(*in_array, expected));
      }
    }
  }
}

// Neither a cut nor a refusal depends on how much of the block lies behind.
TEST(DecoderVarints, CutOrOverflowingAnywhereInTheBlock) {
  for (std::size_t continued = 1; continued < kMaxVarintSize; ++continued) {
    SCOPED_TRACE(std::to_string(continued) + " bytes that continue, then the block's end");
    const auto got = decode(one_block(Wire{0x02}.repeat(0xFF, continued)).bytes());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), BrelmError::unexpected_eof(kPayload + 1 + continued));
  }
  struct TenthCase {
    std::uint8_t tenth;
    std::size_t behind;
  };
  for (const TenthCase c : {TenthCase{0x02, 0}, TenthCase{0x02, 9}, TenthCase{0x80, 0},
                            TenthCase{0x81, 9}, TenthCase{0xFF, 1}}) {
    SCOPED_TRACE("tenth byte " + std::to_string(c.tenth) + ", " + std::to_string(c.behind) +
                 " bytes behind");
    const auto got =
        decode(one_block(Wire{0x02}.repeat(0x80, 9).raw({c.tenth}).repeat(0x00, c.behind)).bytes());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), BrelmError::varint_overflow());
    const auto in_array = decode(
        one_block(Wire{0x08, 0x01, 0x02}.repeat(0x80, 9).raw({c.tenth}).repeat(0x00, c.behind))
            .bytes());
    ASSERT_FALSE(in_array);
    EXPECT_EQ(in_array.error(), BrelmError::varint_overflow());
  }
}

TEST(DecoderValues, FloatBitsArePreserved) {
  for (std::uint64_t bits : {0x7FF8000000000001ull, 0x8000000000000000ull, 0x7FF0000000000000ull,
                             0xFFF0000000000000ull}) {
    SCOPED_TRACE(bits);
    const auto got = decode(one_block(Wire{0x04}.le64(bits)));
    ASSERT_TRUE(got) << describe(got);
    EXPECT_TRUE(same_values(*got, {Value(std::bit_cast<double>(bits))}));
  }
}

// ---------------------------------------------------------------------------
// String tables: dictionaries, front coding and references.

TEST(DecoderStringTable, ReferencesResolve) {
  const auto with_dict = [](std::string name, const Wire &dict, const Wire &data,
                            std::vector<Value> expected, std::uint8_t compression = 0) {
    return StreamCase{
        std::move(name),
        Stream().header().block(0x04, dict, compression).block(0x01, data).trailer().bytes(),
        std::move(expected)};
  };
  expect_decodes({
      with_dict("dictionary first, block strings after it",
                Wire{0x02}.entry(1, 0, "a").entry(0, 0, "b"),
                Wire().str("b").str("a").ref(0).ref(1).ref(2).ref(3),
                {str_value("b"), str_value("a"), str_value("b"), str_value("a"), str_value("b"),
                 str_value("a")}),
      with_dict("front coding", Wire{0x02}.entry(0, 0, "apple").entry(1, 4, "y"),
                Wire().ref(1).ref(0), {str_value("apply"), str_value("apple")}),
      with_dict("shared prefix ends inside a character",
                Wire{0x02}.entry(0, 0, "a\xC3\xA8").entry(1, 2, "\xA9"), Wire().ref(0).ref(1),
                {str_value("a\xC3\xA8"), str_value("a\xC3\xA9")}),
      with_dict("prefix longer than previous takes all of it",
                Wire{0x02}.entry(0, 0, "ab").entry(1, 9, "c"), Wire().ref(1), {str_value("abc")}),
      with_dict("no entries leave one empty string", Wire{0x00}, Wire().ref(0), {str_value("")}),
      with_dict("gaps are empty, a repeated index keeps its last entry",
                Wire{0x03}.entry(0, 0, "x").entry(2, 0, "y").entry(2, 0, "z"),
                Wire().ref(0).ref(1).ref(2), {str_value("x"), str_value(""), str_value("z")}),
      with_dict("a compressed dictionary is read as stored", Wire{0x01}.entry(0, 0, "d"),
                Wire().ref(0), {str_value("d")}, 2),
      {"without a dictionary, decode order",
       one_block(Wire().str("p").raw({0x08, 0x01}).str("q").ref(1).ref(0)).bytes(),
       {str_value("p"), array_value({str_value("q")}), str_value("q"), str_value("p")}},
      {"reference inside the container of its string",
       one_block(Wire{0x08, 0x03}.str("s").ref(0).raw({0x06, 0x01, 0x01, 'k'}).ref(0)).bytes(),
       {array_value({str_value("s"), str_value("s"), object_value({{"k", str_value("s")}})})}},
      {"keys, bytes and references take no index",
       one_block(Wire{0x06, 0x01, 0x01, 'k'}.str("v").raw({0x05, 0x01, 0x01, 'b'}).ref(0).ref(0))
           .bytes(),
       {object_value({{"k", str_value("v")}}), bytes_value({'b'}), str_value("v"), str_value("v")}},
  });
}

// The decoder holds a few table entries and a few hundred arena bytes in
// itself and the rest on the heap: every size around those bounds resolves
// alike, with the block's own strings recorded on past them, and a small
// dictionary after a large one (or the reverse) serves its block alone.
TEST(DecoderStringTable, EveryTableSizeResolves) {
  // Strings told apart by their first byte and their length.
  const auto text = [](std::size_t i, std::size_t length) {
    std::string s(length, ' ');
    for (std::size_t k = 0; k < length; ++k)
      s[k] = static_cast<char>('0' + (i + k) % 64);
    return s;
  };
  // A dictionary of `count` strings of `length` bytes after a prefix they
  // all share, front coded, its block holding `extra` strings of its own and
  // then a reference to every entry.
  const auto append_block = [&](Stream &stream, std::vector<Value> &expected, std::size_t count,
                                std::size_t length, std::size_t extra, std::string_view prefix) {
    Wire dict = Wire().varint(count);
    std::vector<std::string> table;
    for (std::size_t i = 0; i < count; ++i) {
      table.push_back(std::string(prefix) + text(i, length));
      dict.entry(i, i == 0 ? 0 : prefix.size(), table.back().substr(i == 0 ? 0 : prefix.size()));
    }
    Wire data;
    for (std::size_t i = 0; i < extra; ++i) {
      table.push_back(text(i + 7, length + 1));
      data.str(table.back());
      expected.push_back(str_value(table.back()));
    }
    for (std::size_t i = table.size(); i-- > 0;) {
      data.ref(i);
      expected.push_back(str_value(table[i]));
    }
    stream.block(0x04, dict).block(0x01, data);
  };
  // With the prefix, sixteen entries of sixteen bytes join to more than the
  // decoder's own few hundred bytes, fifteen of one to fewer.
  for (const std::string_view prefix : {""sv, "pr\xC3\xA9"
                                              "fix/"sv})
    for (const std::size_t count : {1u, 15u, 16u, 17u, 40u})
      for (const std::size_t length : {1u, 16u, 17u})
        for (const std::size_t extra : {0u, 1u, 20u}) {
          SCOPED_TRACE(std::to_string(count) + " entries of " + std::to_string(length) +
                       " bytes, " + std::to_string(extra) + " of the block, prefix of " +
                       std::to_string(prefix.size()));
          Stream stream = Stream().header();
          std::vector<Value> expected;
          append_block(stream, expected, count, length, extra, prefix);
          append_block(stream, expected, 17 - count % 17, 17 - length, extra, prefix);
          append_block(stream, expected, count, length, extra, prefix);
          const auto got = decode(stream.trailer().bytes());
          ASSERT_TRUE(got) << describe(got);
          EXPECT_TRUE(same_values(*got, expected));
        }
}

// A full string is taken for the dictionary's entry only when every byte
// matches, whatever its length and wherever the difference lies.
TEST(DecoderStringTable, SameTextSeesEveryByte) {
  for (std::size_t size = 0; size <= 40; ++size) {
    const std::string text(size, 'x');
    const std::string copy = text;
    EXPECT_TRUE(same_text(text.data(), copy.data(), size)) << size;
    for (std::size_t at = 0; at < size; ++at) {
      std::string other = text;
      other[at] = 'y';
      EXPECT_FALSE(same_text(text.data(), other.data(), size)) << size << " bytes, at " << at;
    }
  }
}

// ---------------------------------------------------------------------------
// Limits.

TEST(DecoderLimits, NestingCountsArraysAndObjects) {
  for (int levels : {128, 129}) {
    SCOPED_TRACE(levels);
    // Alternating arrays and objects, the innermost an empty array.
    Wire payload;
    for (int i = 1; i < levels; ++i)
      payload.raw(i % 2 ? Wire{0x08, 0x01} : Wire{0x06, 0x01, 0x00});
    payload.raw({0x08, 0x00});
    const auto got = decode(one_block(payload));
    if (levels == 128) {
      ASSERT_TRUE(got) << describe(got);
      int depth = 0;
      for (const Value *v = &got->front();; ++depth) {
        if (v->is<Array>() && !v->as<Array>().empty())
          v = &v->as<Array>().front();
        else if (v->is<Object>())
          v = &v->as<Object>().front().second;
        else
          break;
      }
      EXPECT_EQ(depth + 1, 128);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), BrelmError::nesting_too_deep(128, 128));
    }
  }
}

TEST(DecoderLimits, MemoryCountsStringsOverAllBlocks) {
  // Seventeen 16 MiB strings, one per block since a block holds 64 MiB.
  const Wire payload = Wire{0x05, 0x00}.varint(16 * kMiB).repeat('a', 16 * kMiB);
  Stream stream;
  stream.reserve(17 * (payload.size() + 16) + 8).header();
  for (int i = 0; i < 17; ++i)
    stream.block(0x01, payload);
  CountingBuilder builder;
  Decoder decoder(stream);
  const auto got = decoder.decode_all(builder);
  ASSERT_FALSE(got);
  ASSERT_TRUE(got.error().error);
  EXPECT_EQ(*got.error().error, BrelmError::memory_limit_exceeded(17 * 16 * kMiB, 256 * kMiB));
}

TEST(DecoderLimits, ObjectKeysCountForNothing) {
  const std::size_t key = 17 * kMiB;
  const Stream stream =
      one_block(Wire{0x06, 0x01}.varint(key).repeat('k', key).raw({0x00, 0x07}).str("v"));
  CountingBuilder builder;
  Decoder decoder(stream);
  const auto got = decoder.decode_all(builder);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (std::vector<std::uint64_t>{key, 1}));
}

// A reference is a fresh copy of its string, so a few bytes of references
// must not buy unbounded output.
TEST(DecoderLimits, ReferencesCountTowardsMemory) {
  Wire payload = Wire{0x05, 0x00}.varint(16 * kMiB).repeat('a', 16 * kMiB);
  for (int i = 0; i < 16; ++i)
    payload.ref(0);
  CountingBuilder builder;
  const Stream stream = one_block(payload);
  Decoder decoder(stream);
  const auto got = decoder.decode_all(builder);
  ASSERT_FALSE(got);
  ASSERT_TRUE(got.error().error);
  EXPECT_EQ(*got.error().error, BrelmError::memory_limit_exceeded(17 * 16 * kMiB, 256 * kMiB));
}

// Each entry may repeat the whole previous string for a few bytes, which
// would make a small dictionary demand memory quadratic in its entries.
TEST(DecoderLimits, DictionaryStringsAreBounded) {
  Wire dict = Wire().varint(1'000'000);
  std::uint64_t joined = 0;
  std::uint64_t entries = 0;
  while (joined <= 256 * kMiB) {
    dict.entry(entries, UINT32_MAX, "a");
    joined += ++entries;
  }
  const auto got = decode(Stream().header().block(0x04, dict).bytes());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), BrelmError::memory_limit_exceeded(joined, 256 * kMiB));
}

// One budget for the whole call, counted by what the strings occupy once
// built: every code point of a string as wide as its widest one.
TEST(DecoderLimits, WideCharactersCountByCodePoint) {
  // 1020 ASCII bytes and one character above U+FFFF: 1021 code points of 4
  // bytes, 4084 per copy, so the 65,729th copy crosses 256 MiB. The 501 KB
  // reproducer of a quarter million references once took 932 MB.
  Wire payload = Wire().str(std::string(1020, 'w') + "\xF0\x9F\x98\x80");
  for (int i = 0; i < 250'000; ++i)
    payload.ref(0);
  const auto got = decode(one_block(payload));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), BrelmError::memory_limit_exceeded(65'729ull * 4084, 256 * kMiB));
}

// A dictionary of `count` copies of one string of `length` bytes, front
// coded so the block stays small whatever the strings add up to.
Wire repeated_dictionary(std::uint64_t count, const std::string &first) {
  Wire dict = Wire().varint(count).entry(0, 0, first);
  for (std::uint64_t i = 1; i < count; ++i)
    dict.entry(i, first.size(), "");
  return dict;
}

TEST(DecoderLimits, DictionariesShareTheBudget) {
  const std::string a40k(40'000, 'a');
  const std::string wide40k = "\xF0\x9F\x98\x80" + std::string(39'996, 'a');
  // 6500 copies of 40,000 bytes: 260 MB, just inside 256 MiB. Eight such
  // blocks of 80 KB once took 12 s and 609 MB; the budget spans the whole
  // call, so the second dictionary's 211th entry crosses it.
  const Wire big = repeated_dictionary(6500, a40k);
  Stream eight;
  eight.header();
  for (int i = 0; i < 8; ++i)
    eight.block(0x04, big);
  const auto cut = decode(eight);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error(), BrelmError::memory_limit_exceeded(6711ull * 40'000, 256 * kMiB));

  // A dictionary's strings count while it serves its block: 6500 copies
  // and the 211th reference pass 256 MiB.
  Wire references;
  for (int i = 0; i < 6000; ++i)
    references.ref(0);
  const auto referenced =
      decode(Stream().header().block(0x04, big).block(0x01, references).block(0x04, big).trailer());
  ASSERT_FALSE(referenced);
  EXPECT_EQ(referenced.error(), BrelmError::memory_limit_exceeded(6711ull * 40'000, 256 * kMiB));

  // A dictionary's memory is freed with its block, but its share of the
  // budget is not given back: front coding makes dictionaries cheap to send
  // and costly to join, and the call's work must stay bounded too.
  const auto spent = decode(Stream()
                                .header()
                                .block(0x04, big)
                                .block(0x01, Wire().ref(0))
                                .block(0x01, Wire().str(std::string(9 * kMiB, 'b')))
                                .trailer());
  ASSERT_FALSE(spent);
  EXPECT_EQ(spent.error(),
            BrelmError::memory_limit_exceeded(6501ull * 40'000 + 9 * kMiB, 256 * kMiB));

  // Entries count by code point too: each copy of the wide string costs
  // 4 x 39,997 bytes, so the 1678th crosses 256 MiB.
  const auto wide = decode(Stream().header().block(0x04, repeated_dictionary(6500, wide40k)));
  ASSERT_FALSE(wide);
  EXPECT_EQ(wide.error(), BrelmError::memory_limit_exceeded(1678ull * 159'988, 256 * kMiB));

  // A dictionary of few entries is bounded alike: of sixteen copies of
  // 20 MiB, the thirteenth crosses 256 MiB.
  const auto few =
      decode(Stream().header().block(0x04, repeated_dictionary(16, std::string(20 * kMiB, 'a'))));
  ASSERT_FALSE(few);
  EXPECT_EQ(few.error(), BrelmError::memory_limit_exceeded(13 * 20 * kMiB, 256 * kMiB));
}

// A dictionary of few entries whose joined strings outgrow the decoder's own
// bytes is installed again from its first entry, and charged once: eight
// views of one 30 MiB string and a joined entry stay within 256 MiB.
TEST(DecoderLimits, DictionaryInstalledAgainIsChargedOnce) {
  const std::string a30m(30 * kMiB, 'a');
  Wire dict = Wire().varint(9).entry(0, 0, a30m);
  for (int i = 1; i < 8; ++i)
    dict.entry(i, a30m.size(), "");
  dict.entry(8, 1, std::string(300, 'b'));
  const auto got =
      decode(Stream().header().block(0x04, dict).block(0x01, Wire().ref(8)).trailer().bytes());
  ASSERT_TRUE(got) << describe(got);
  EXPECT_TRUE(same_values(*got, {str_value("a" + std::string(300, 'b'))}));
}

// ---------------------------------------------------------------------------
// Builders that fail stop the walk without an error of the decoder's own.

struct RefusingBuilder : ValueBuilder {
  std::string refused_string;
  int insertions_allowed = INT_MAX;

  bool failed(const Value &v) const {
    return v.is<std::string>() && v.as<std::string>() == refused_string;
  }
  bool array_push(Value &array, Value &&element) {
    return insertions_allowed-- > 0 && ValueBuilder::array_push(array, std::move(element));
  }
  bool object_put(Value &object, std::string_view key, Value &&value) {
    return insertions_allowed-- > 0 && ValueBuilder::object_put(object, key, std::move(value));
  }
};

TEST(DecoderBuilder, RefusalStopsTheWalk) {
  struct Case {
    std::string name;
    Wire payload;
    RefusingBuilder builder;
  };
  std::vector<Case> cases{
      {"top-level node", Wire().str("ok").str("no"), {{}, "no", INT_MAX}},
      {"node inside an object", Wire{0x06, 0x01, 0x01, 'k'}.str("no"), {{}, "no", INT_MAX}},
      {"array insertion", Wire{0x08, 0x02, 0x00, 0x00}, {{}, "", 1}},
      {"object insertion", Wire{0x06, 0x01, 0x00, 0x00}, {{}, "", 0}},
  };
  for (Case &c : cases) {
    SCOPED_TRACE(c.name);
    const Stream stream = one_block(c.payload);
    Decoder decoder(stream);
    const auto got = decoder.decode_all(c.builder);
    ASSERT_FALSE(got);
    EXPECT_FALSE(got.error().error);
  }
}

// ---------------------------------------------------------------------------
// UTF-8 validation.

TEST(Utf8, AcceptsOnlyWellFormedText) {
  struct Case {
    std::string_view text;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"plain ascii, longer than one word", true},
      {"a\0b"sv, true},
      {"caf\xC3\xA9", true},
      {"\xE2\x82\xAC", true},
      {"\xF0\x9F\x98\x80", true},
      {"\xED\x9F\xBF", true},     // U+D7FF, just below the surrogates
      {"\xEE\x80\x80", true},     // U+E000, just above them
      {"\xF4\x8F\xBF\xBF", true}, // U+10FFFF
      {"1234567\xC3\xA9xyzuvw", true},
      {"\x80", false},
      {"\xC0\x80", false}, // overlong NUL
      {"\xC1\xBF", false},
      {"\xE0\x9F\xBF", false},     // overlong three-byte form
      {"\xED\xA0\x80", false},     // surrogate
      {"\xF0\x8F\xBF\xBF", false}, // overlong four-byte form
      {"\xF4\x90\x80\x80", false}, // past U+10FFFF
      {"\xF5\x80\x80\x80", false},
      {"\xFF", false},
      {"\xE2\x28\xA1", false},
      {"\xF0\x9F\x98\x28", false},
      {"\xC3", false},
      {"abcdefg\xE2\x82", false}, // cut at the end after a full ASCII word
      {"abcdefgh\x80", false},
      {"a\x80"
       "bcdefghij",
       false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.text)));
    EXPECT_EQ(valid_utf8(c.text), c.valid);
  }
}

// Short text and the tail of longer text are judged by a few loads that
// overlap, and longer text by blocks of sixteen bytes up to its first byte
// above ASCII, from which on the rest is measured: such a byte must be seen
// wherever it stands, and counted with the ASCII before it, in text of every
// length up to four blocks.
TEST(Utf8, SeesAByteAboveAsciiAnywhereInText) {
  for (std::size_t length = 1; length <= 64; ++length) {
    for (std::size_t at = 0; at < length; ++at) {
      SCOPED_TRACE(testing::Message() << "length " << length << ", at " << at);
      std::string text(length, 'a');
      text[at] = '\x80';
      EXPECT_FALSE(valid_utf8(text));
      EXPECT_FALSE(is_ascii(text));
      if (at + 1 == length) continue;
      text[at] = '\xC3';
      text[at + 1] = '\xA9';
      const Utf8Shape shape =
          utf8_shape(reinterpret_cast<const std::uint8_t *>(text.data()), text.size());
      EXPECT_EQ(shape.chars, length - 1);
      EXPECT_EQ(shape.widest, 0xFFu);
    }
  }
}

// Well-formed UTF-8 as its rules put it, one character at a time, for the
// checks below to be compared with.
bool valid_by_the_rules(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<std::uint8_t>(text[i]);
    const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    if ((lead & 0xC0) == 0x80 || lead > 0xF7 || text.size() - i < length) return false;
    char32_t code = length == 1 ? lead : lead & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<std::uint8_t>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      code = code << 6 | (next & 0x3F);
    }
    const char32_t least = length == 1 ? 0 : length == 2 ? 0x80 : length == 3 ? 0x800 : 0x10000;
    if (code < least || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    i += length;
  }
  return true;
}

// The check reads the rules from a table per byte, so it is compared with
// the rules themselves on every one- and two-byte text and on every pair
// with a long lead followed by bytes at the edges of the continuation
// range: alone, behind seven ASCII bytes so that characters also cross a
// word, behind two-byte characters so that they end or cross a block of
// sixteen bytes that would otherwise be settled whole, and behind five
// three-byte characters so that a lead in a block's last lane leaves what
// it asks of the next bytes to the text's tail.
TEST(Utf8, AgreesWithTheRulesOnEveryShortSequence) {
  const std::uint8_t edges[] = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xFF};
  const std::string padding = "1234567";
  const std::string two_byte_padding = "\xC3\xA9\xD0\xB6\xD7\x90-\xDF\xBF\xC2\x80\xC4\x80 \xCE\xB1";
  const std::string three_byte_padding =
      "\xE4\xB8\xAD\xE0\xA4\xA8\xED\x9F\xBF\xEA\xB0\x80\xEF\xBF\xBD";
  const auto agrees = [&](const std::string &text) {
    for (const std::string &candidate :
         {text, padding + text, two_byte_padding + text, two_byte_padding + text + padding,
          three_byte_padding + text}) {
      const bool expected = valid_by_the_rules(candidate);
      if (valid_utf8(candidate) != expected) {
        ADD_FAILURE() << testing::PrintToString(candidate) << " should be "
                      << (expected ? "valid" : "invalid");
        return false;
      }
    }
    return true;
  };
  for (unsigned first = 0; first < 256; ++first) {
    const std::string lead(1, static_cast<char>(first));
    if (!agrees(lead)) return;
    for (unsigned second = 0; second < 256; ++second) {
      const std::string pair = lead + static_cast<char>(second);
      if (!agrees(pair)) return;
      // Only three- and four-byte leads look past the second byte.
      if (first < 0xE0) continue;
      for (const std::uint8_t third : edges)
        for (const std::uint8_t fourth : edges)
          if (!agrees(pair + static_cast<char>(third) + static_cast<char>(fourth))) return;
    }
  }
}

// Text of characters of up to three bytes is settled sixteen bytes at a
// time, its tail as the end of the last sixteen, and other text is walked
// through the states, so a byte that breaks it is put at every offset of
// several blocks of two-byte text, of three-byte text and of both mixed: a
// stray continuation, leads with too few after them, and leads that limit
// the byte after them or are longer, which hand a block to the walk.
TEST(Utf8, JudgesTextWithAFaultAtEveryOffset) {
  const auto repeated = [](std::string_view first, std::string_view second) {
    std::string text;
    for (int i = 0; text.size() < 40; ++i)
      text += i % 5 == 4 ? second : first;
    return text;
  };
  const std::string texts[] = {
      repeated("\xD0\xB6", "a"),
      repeated("\xE4\xB8\xAD", " "),
      repeated("\xE0\xA4\xA8\xE0\xA4\xAE", "\xEF\xBF\xBD"),
      repeated("\xE4\xB8\xAD\xD0\xB6", "\xED\x9F\xBF"),
  };
  const std::string_view faults[] = {
      "\x80",         "\xC3",      "\xC3!",           "\xE2\x82\xAC", "\xF0\x9F\x98\x80",
      "\xE0\x80\x80", "\xC0\x80",  "\xED\xA0\x80",    "\xE4",         "\xE4\xB8",
      "\xE4!\xAD",    "\xE4\xB8!", "\xE4\xB8\xAD\xAD"};
  for (const std::string &text : texts) {
    for (const std::string_view fault : faults) {
      for (std::size_t at = 0; at <= text.size(); ++at) {
        for (const std::size_t length : {at, text.size()}) {
          const std::string candidate =
              std::string(text.substr(0, at)).append(fault).append(text.substr(at, length - at));
          SCOPED_TRACE(testing::PrintToString(candidate));
          EXPECT_EQ(valid_utf8(candidate), valid_by_the_rules(candidate));
          if (!valid_by_the_rules(candidate)) continue;
          const Utf8Shape shape = utf8_shape(
              reinterpret_cast<const std::uint8_t *>(candidate.data()), candidate.size());
          std::size_t continuation = 0;
          std::uint8_t largest = 0;
          for (const char byte : candidate) {
            continuation += (static_cast<std::uint8_t>(byte) & 0xC0) == 0x80;
            largest = std::max(largest, static_cast<std::uint8_t>(byte));
          }
          EXPECT_EQ(shape.chars, candidate.size() - continuation);
          EXPECT_EQ(shape.widest, largest >= 0xF0 ? 0x10FFFFu : 0xFFFFu);
        }
      }
    }
  }
}

// Blocks are settled by masks across their lanes, so text is also drawn at
// random from characters of every length at the edges of their ranges, with
// stray bytes, a byte overwritten or the text cut short now and then, and
// the check and the count of characters compared with the rules.
TEST(Utf8, AgreesWithTheRulesOnRandomMixedText) {
  const std::string_view characters[] = {"a",
                                         " ",
                                         "\xC3\xA9",
                                         "\xD0\xB6",
                                         "\xDF\xBF",
                                         "\xC2\x80",
                                         "\xE4\xB8\xAD",
                                         "\xE0\xA0\x80",
                                         "\xE0\xBF\xBF",
                                         "\xED\x9F\xBF",
                                         "\xED\x80\x80",
                                         "\xEF\xBF\xBF",
                                         "\xEE\x80\x80",
                                         "\xF0\x9F\x98\x80",
                                         "\xF4\x8F\xBF\xBF",
                                         "\xF0\x90\x80\x80"};
  std::mt19937_64 random(20261216);
  const auto below = [&random](std::size_t n) { return static_cast<std::size_t>(random() % n); };
  for (int round = 0; round < 100000; ++round) {
    std::string text;
    const std::size_t length = below(70);
    const bool faults = below(2) != 0;
    // Without four-byte characters every block can be settled whole.
    const std::size_t kinds = below(2) != 0 ? 13 : std::size(characters);
    while (text.size() < length) {
      if (faults && below(20) == 0)
        text += static_cast<char>(below(256));
      else
        text += characters[below(kinds)];
    }
    if (faults && !text.empty() && below(3) == 0)
      text[below(text.size())] = static_cast<char>(below(256));
    if (!text.empty() && below(5) == 0) text.resize(below(text.size()));
    SCOPED_TRACE(testing::PrintToString(text));
    const bool valid = valid_by_the_rules(text);
    ASSERT_EQ(valid_utf8(text), valid);
    if (!valid) continue;
    const Utf8Shape shape =
        utf8_shape(reinterpret_cast<const std::uint8_t *>(text.data()), text.size());
    const auto continuations = std::ranges::count_if(
        text, [](char byte) { return (static_cast<std::uint8_t>(byte) & 0xC0) == 0x80; });
    ASSERT_EQ(shape.chars, text.size() - static_cast<std::size_t>(continuations));
  }
}

// A string costs its UTF-8 length, or its code points times the width of
// its widest one when that is more: what a decoded copy occupies.
TEST(Utf8, CostCountsCodePointsAtTheWidestWidth) {
  struct Case {
    std::string_view text;
    std::size_t cost;
  };
  const std::string long_ascii(1021, 'a');
  const std::string wide_tail = long_ascii + "\xF0\x9F\x98\x80";
  const Case cases[] = {
      {"", 0},
      {"ascii only", 10},
      {"caf\xC3\xA9", 5},               // U+00E9: one byte each, bytes win
      {"\xC3\xBF\xC3\xBF", 4},          // U+00FF still one byte
      {"a\xC4\x80", 4},                 // U+0100: two code points of two bytes
      {"aaa\xE2\x82\xAC", 8},           // U+20AC: four code points of two
      {"\xE2\x82\xAC", 3},              // bytes win
      {"a\xF0\x9F\x98\x80", 8},         // two code points of four bytes
      {"12345678\xF0\x9F\x98\x80", 36}, // after a whole ASCII word
      {wide_tail, 4 * 1022},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.text)));
    EXPECT_EQ(utf8_cost(c.text), c.cost);
  }
  EXPECT_EQ(utf8_cost("\xC3"), kNotUtf8);
}

// A string is built at the width of its widest code point, so the shape must
// name the least bound that holds it.
TEST(Utf8, ShapeCountsCodePointsAndBoundsTheWidest) {
  struct Case {
    std::string_view text;
    std::size_t chars;
    char32_t widest;
  };
  const Case cases[] = {
      {"", 0, 0x7F},
      {"ascii only", 10, 0x7F},
      {"caf\xC3\xA9", 4, 0xFF},
      {"\xC3\xBF", 1, 0xFF},
      {"\xC4\x80", 1, 0xFFFF},
      {"\xC3\xA9\xEF\xBF\xBF", 2, 0xFFFF},
      {"abcdefgh\xF0\x9F\x98\x80\xC3\xA9", 10, 0x10FFFF},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.text)));
    const Utf8Shape shape =
        utf8_shape(reinterpret_cast<const std::uint8_t *>(c.text.data()), c.text.size());
    EXPECT_TRUE(shape.valid());
    EXPECT_EQ(shape.chars, c.chars);
    EXPECT_EQ(shape.widest, c.widest);
  }
}

} // namespace
} // namespace brelm
