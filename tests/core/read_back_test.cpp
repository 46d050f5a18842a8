// What the encoder accepts, the decoder reads: the encoder refuses a value
// exactly where its stream would break a decoder limit, with the decoder's
// own error, and a refused value leaves no trace.

#include "counting_builder.hpp"
#include "decoder.hpp"
#include "encoder.hpp"
#include "values.hpp"

#include <algorithm>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

namespace brelm {
namespace {

constexpr std::uint64_t kMiB = 1u << 20;
using test::str_value;

const std::string kEmoji = "\xF0\x9F\x98\x80";

// Distinct strings, none a prefix of another.
Value distinct_strings(std::size_t count, const std::string &padding = "") {
  Array strings;
  strings.reserve(count);
  for (std::size_t i = 0; i < count; ++i)
    strings.push_back(str_value(std::to_string(i) + "." + padding));
  return Value(std::move(strings));
}

std::uint64_t varint_size(std::uint64_t value) {
  std::uint64_t size = 1;
  for (; value >= 0x80; value >>= 7)
    ++size;
  return size;
}

// The dictionary payload for strings recorded in this order, sorted and
// front-coded as the format lays it out, counted independently of the
// encoder's own bookkeeping.
std::uint64_t front_coded_size(const Array &recorded) {
  std::vector<std::pair<std::string_view, std::size_t>> sorted;
  for (std::size_t i = 0; i < recorded.size(); ++i)
    sorted.emplace_back(recorded[i].as<std::string>(), i);
  std::ranges::sort(sorted);
  std::uint64_t size = varint_size(sorted.size());
  std::string_view previous;
  for (const auto &[s, index] : sorted) {
    const auto [at, unused] = std::ranges::mismatch(previous, s);
    const auto prefix = static_cast<std::size_t>(at - previous.begin());
    size += varint_size(index) + varint_size(prefix) + varint_size(s.size() - prefix) + s.size() -
            prefix;
    previous = s;
  }
  return size;
}

struct RefusalCase {
  std::string name;
  bool dedup;
  // Fills the encoder before the refused value arrives.
  std::function<void(Encoder &)> before;
  Value refused;
  BrelmError expected;
};

// Values are repeated as top-level values of their own, not as arrays of
// copies, so the tests hold no more than one copy of each.
std::function<void(Encoder &)> repeat(Value value, int times) {
  return [value = std::make_shared<const Value>(std::move(value)), times](Encoder &encoder) {
    for (int i = 0; i < times; ++i)
      ASSERT_TRUE(encoder.encode_value(*value));
  };
}

Value array_of(std::size_t count, const std::string &s) {
  Array strings;
  strings.reserve(count);
  for (std::size_t i = 0; i < count; ++i)
    strings.push_back(str_value(s));
  return Value(std::move(strings));
}

std::vector<RefusalCase> refusal_cases() {
  const std::string mib_string(kMiB, 'm');
  // 1020 ASCII bytes and one character above U+FFFF: once decoded, every
  // one of its 1021 code points takes 4 bytes.
  const std::string wide = std::string(1020, 'w') + kEmoji;
  Value long_strings = distinct_strings(800'000, std::string(90, 'p'));
  const std::uint64_t long_dictionary = front_coded_size(long_strings.as<Array>());
  std::vector<RefusalCase> cases;
  cases.push_back(RefusalCase{"string over max_string_length",
                              false,
                              {},
                              str_value(std::string(16 * kMiB + 1, 's')),
                              BrelmError::memory_limit_exceeded(16 * kMiB + 1, 16 * kMiB)});
  cases.push_back(RefusalCase{"byte string over max_string_length",
                              false,
                              {},
                              Value(Bytes(16 * kMiB + 1, 'b')),
                              BrelmError::memory_limit_exceeded(16 * kMiB + 1, 16 * kMiB)});
  // Each 16 MiB byte string takes 6 more bytes for its tag, sub-type and
  // length; the block refuses the fourth.
  cases.push_back(RefusalCase{"data block over max_block_size", false,
                              repeat(Value(Bytes(16 * kMiB, 'b')), 3), Value(Bytes(16 * kMiB, 'b')),
                              BrelmError::block_too_large(4 * (16 * kMiB + 6), 64 * kMiB)});
  // A recorded string is decoded twice (dictionary and block), each
  // reference once more: 2 + 254 MiB fit, the next reference does not.
  cases.push_back(RefusalCase{"references over the memory budget", true,
                              repeat(str_value(mib_string), 255), str_value(mib_string),
                              BrelmError::memory_limit_exceeded(257 * kMiB, 256 * kMiB)});
  // 4084 bytes per decoded copy: the 65,729th copy crosses 256 MiB.
  cases.push_back(RefusalCase{"wide references over the memory budget",
                              true,
                              {},
                              array_of(70'000, wide),
                              BrelmError::memory_limit_exceeded(65'729ull * 4084, 256 * kMiB)});
  cases.push_back(RefusalCase{"dictionary entries over max_items", true,
                              repeat(distinct_strings(1'000'000), 1), str_value("new"),
                              BrelmError::too_many_items(1'000'001, 1'000'000)});
  // The dictionary block is framed before the data block, so its size is
  // what the decoder would refuse first.
  cases.push_back(RefusalCase{"dictionary over max_block_size",
                              true,
                              {},
                              std::move(long_strings),
                              BrelmError::block_too_large(long_dictionary, 64 * kMiB)});
  return cases;
}

ByteBuffer finish_with(const RefusalCase &c, bool refuse) {
  Encoder encoder;
  if (c.dedup) encoder.enable_dedup();
  if (c.before) c.before(encoder);
  if (refuse) {
    const auto got = encoder.encode_value(c.refused);
    EXPECT_FALSE(got);
    if (!got) {
      EXPECT_EQ(got.error().message(), c.expected.message());
    }
  }
  // Later values are still taken.
  EXPECT_TRUE(encoder.encode_value(Value(true)));
  return encoder.finish();
}

TEST(ReadBack, EncoderRefusesWhatTheDecoderWouldRefuse) {
  for (const RefusalCase &c : refusal_cases()) {
    SCOPED_TRACE(c.name);
    const ByteBuffer refused = finish_with(c, true);
    const ByteBuffer clean = finish_with(c, false);
    ASSERT_TRUE(std::ranges::equal(refused.view(), clean.view()));
    test::CountingBuilder builder;
    Decoder decoder(refused.view());
    const auto decoded = decoder.decode_all(builder);
    ASSERT_TRUE(decoded) << decoded.error().error->message();
  }
}

// At the limits themselves nothing is refused, and the decoder agrees.
TEST(ReadBack, ValuesAtEveryLimitDecode) {
  const Value full = str_value(std::string(16 * kMiB, 'a'));
  Encoder encoder;
  encoder.enable_dedup();
  ASSERT_TRUE(encoder.encode_value(full));
  ASSERT_TRUE(encoder.encode_value(Value(Bytes(16 * kMiB, 'b'))));
  // The recorded string counts twice and the byte string once; 13
  // references of 16 MiB fill the 256 MiB budget.
  for (int i = 0; i < 13; ++i)
    ASSERT_TRUE(encoder.encode_value(full));
  const auto over = encoder.encode_value(full);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), BrelmError::memory_limit_exceeded(272 * kMiB, 256 * kMiB));
  const ByteBuffer stream = encoder.finish();
  test::CountingBuilder builder;
  Decoder decoder(stream.view());
  const auto decoded = decoder.decode_all(builder);
  ASSERT_TRUE(decoded) << decoded.error().error->message();
  EXPECT_EQ(decoded->size(), 15u);
}

} // namespace
} // namespace brelm
