// The binary decoder over arbitrary bytes. Beyond never crashing, whatever
// it accepts must survive the encoder unchanged, with and without string
// de-duplication, and must read back the same through every decoding entry
// point and through the text notation; whatever the encoder writes must
// decode.
//
// A mutated stream almost always fails its block checksums, which would keep
// the engine away from everything behind them, so each input is also run
// with every checksum it frames rewritten to match.

#include "decoder.hpp"
#include "encoder.hpp"
#include "invariant.hpp"
#include "text.hpp"
#include "values.hpp"
#include "varint.hpp"
#include "wire.hpp"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

namespace {

using namespace brelm;
using fuzz::invariant_broken;
using test::same_value;
using test::same_values;

// Value by value must agree with all at once, failures included.
void check_stepwise(std::span<const std::uint8_t> input, const Result<std::vector<Value>> &all) {
  Decoder decoder(input);
  std::vector<Value> seen;
  for (;;) {
    auto next = decoder.decode_next_owned();
    if (!next) {
      if (all) invariant_broken("decode_next failed where decode_all succeeded");
      if (!(next.error() == all.error())) invariant_broken("decode_next failed differently");
      return;
    }
    if (!*next) break;
    seen.push_back(std::move(**next));
  }
  if (!all) invariant_broken("decode_next succeeded where decode_all failed");
  if (!same_values(seen, *all, {})) invariant_broken("decode_next yields other values");
}

// Whatever the decoder accepts re-encodes. The input may spread its values
// over several blocks and dictionaries where the encoder writes one of each,
// so a limit of the decoder may refuse a value, but nothing else may; the
// refused value leaves no trace, and the encoder's stream decodes back to
// exactly the values it kept.
void check_reencode(const std::vector<Value> &values, bool dedup) {
  Encoder encoder;
  if (dedup) encoder.enable_dedup();
  std::vector<Value> kept;
  for (const Value &value : values) {
    const auto written = encoder.encode_value(value);
    if (written) {
      kept.push_back(value);
      continue;
    }
    const ErrorKind kind = written.error().kind();
    if (kind != ErrorKind::MemoryLimitExceeded && kind != ErrorKind::BlockTooLarge &&
        kind != ErrorKind::TooManyItems)
      invariant_broken("encoder refused a decoded value for no limit");
  }
  const ByteBuffer stream = encoder.finish();
  Decoder decoder(stream.view());
  auto again = decoder.decode_all_owned();
  if (!again) invariant_broken("decoder refused the encoder's output");
  if (!same_values(kept, *again, {})) invariant_broken("binary round trip changed a value");
}

void check_text(const std::vector<Value> &values) {
  for (const Value &value : values) {
    const std::string text = pretty_print(value, 2);
    auto parsed = parse(text);
    if (!parsed) invariant_broken("parser refused the printer's output");
    if (!same_value(value, *parsed, {.nan_is_nan = true, .positive_int_is_uint = true}))
      invariant_broken("text round trip changed a value");
  }
}

// Rewrites the checksum of every block and of the trailer, as far as the
// framing can be followed; stops quietly wherever it cannot.
void fix_checksums(std::vector<std::uint8_t> &bytes) {
  std::size_t pos = wire::kHeaderSize;
  while (pos < bytes.size()) {
    const std::size_t type_at = pos++;
    const auto length = decode_varint(bytes, pos);
    if (!length) return;
    pos += length->size;
    // Compression byte, then the checksum.
    if (bytes.size() - pos < 9) return;
    std::uint8_t *stored = bytes.data() + pos + 1;
    pos += 9;
    if (bytes[type_at] == wire::kBlockTrailer) {
      if (length->value != 8 || bytes.size() - pos < 8) return;
      store_le64(bytes.data() + pos, checksum({bytes.data(), type_at}));
      store_le64(stored, checksum({bytes.data() + pos, 8}));
      return;
    }
    if (length->value > bytes.size() - pos) return;
    store_le64(stored, checksum({bytes.data() + pos, static_cast<std::size_t>(length->value)}));
    pos += length->value;
  }
}

void run(std::span<const std::uint8_t> input) {
  Decoder decoder(input);
  const auto values = decoder.decode_all_owned();
  check_stepwise(input, values);
  if (!values) return;
  check_reencode(*values, false);
  check_reencode(*values, true);
  check_text(*values);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  run(input);
  std::vector<std::uint8_t> fixed(data, data + size);
  fix_checksums(fixed);
  if (!std::ranges::equal(fixed, input)) run(fixed);
  return 0;
}
