// Core codec throughput on synthetic documents, free of any Python cost.
//
// Two shapes: feed-like records (objects with the same keys over and over,
// short strings, small ints, a few floats, nested arrays) and a long array of
// floats. Each is encoded with and without string de-duplication and decoded
// twice: into owned `Value`s, and through a builder that keeps nothing, which
// isolates the walker from the cost of building the tree.

#include "decoder.hpp"
#include "encoder.hpp"
#include "value.hpp"

#include <benchmark/benchmark.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace brelm;

// A fixed seed keeps every run measuring the same bytes.
constexpr std::uint32_t kSeed = 20240601;

Value str(std::string s) { return Value(std::move(s)); }
Value u(std::uint64_t n) { return Value(n); }
Value i(std::int64_t n) { return Value(n); }

class RecordMaker {
public:
  Value records(std::size_t count) {
    Array out;
    out.reserve(count);
    for (std::size_t n = 0; n < count; ++n)
      out.push_back(record(n));
    return Value(Object{{"statuses", Value(std::move(out))},
                        {"search_metadata", Value(Object{{"count", u(count)},
                                                         {"completed_in", Value(0.087)},
                                                         {"query", str("%23brelm")}})}});
  }

private:
  std::string word() {
    static const char *const kWords[] = {
        "the",   "quick",  "brown", "fox",        "jumps", "over",      "lazy", "dog",
        "record", "binary", "codec", "throughput", "héllo", "日本語",    "data", "value",
        "tree",  "stream", "block", "checksum",   "ünï",   "benchmark", "rt",   "@user"};
    return kWords[rng_() % std::size(kWords)];
  }
  std::string sentence(std::size_t words) {
    std::string s;
    for (std::size_t n = 0; n < words; ++n) {
      if (n) s += ' ';
      s += word();
    }
    return s;
  }
  // A bounded pool so some strings repeat across records, as names and
  // languages do in real feeds, which is what de-duplication feeds on.
  std::string pooled_name() { return "user_" + std::to_string(rng_() % 64); }

  Value user() {
    std::uint64_t id = 100000 + rng_() % 900000;
    return Value(Object{
        {"id", u(id)},
        {"id_str", str(std::to_string(id))},
        {"name", str(pooled_name())},
        {"screen_name", str(pooled_name())},
        {"location", str(rng_() % 3 ? "" : sentence(2))},
        {"description", str(sentence(6 + rng_() % 10))},
        {"followers_count", u(rng_() % 100000)},
        {"friends_count", u(rng_() % 5000)},
        {"verified", Value(rng_() % 10 == 0)},
        {"utc_offset", rng_() % 4 ? i(-static_cast<std::int64_t>(rng_() % 43200)) : Value()},
        {"lang", str(rng_() % 5 ? "en" : "ja")},
    });
  }

  Value record(std::size_t n) {
    Array hashtags;
    for (std::size_t h = rng_() % 4; h > 0; --h)
      hashtags.push_back(Value(Object{
          {"text", str(word())},
          {"indices", Value(Array{u(rng_() % 140), u(rng_() % 140)})},
      }));
    Value coordinates;
    if (rng_() % 4 == 0)
      coordinates = Value(Object{{"type", str("Point")},
                                 {"coordinates", Value(Array{Value(dist_(rng_) * 180 - 90),
                                                             Value(dist_(rng_) * 360 - 180)})}});
    return Value(Object{
        {"created_at", str("Sun Aug 31 00:29:15 +0000 2014")},
        {"id", u(505874924095815681ull + n)},
        {"text", str(sentence(8 + rng_() % 16))},
        {"user", user()},
        {"coordinates", std::move(coordinates)},
        {"entities", Value(Object{{"hashtags", Value(std::move(hashtags))},
                                  {"urls", Value(Array{})},
                                  {"user_mentions", Value(Array{})}})},
        {"retweet_count", u(rng_() % 1000)},
        {"favorite_count", u(rng_() % 1000)},
        {"favorited", Value(false)},
        {"possibly_sensitive", Value(rng_() % 20 == 0)},
        {"score", Value(dist_(rng_))},
        {"lang", str(rng_() % 5 ? "en" : "ja")},
    });
  }

  std::mt19937_64 rng_{kSeed};
  std::uniform_real_distribution<double> dist_{0.0, 1.0};
};

Value floats(std::size_t count) {
  std::mt19937_64 rng(kSeed);
  std::uniform_real_distribution<double> dist(-180.0, 180.0);
  Array out;
  out.reserve(count);
  for (std::size_t n = 0; n < count; ++n)
    out.push_back(Value(Array{Value(dist(rng)), Value(dist(rng))}));
  return Value(std::move(out));
}

const Value &records_doc() {
  static const Value doc = RecordMaker().records(1000);
  return doc;
}
const Value &floats_doc() {
  static const Value doc = floats(50000);
  return doc;
}

ByteBuffer encode(const Value &doc, bool dedup) {
  Encoder encoder;
  if (dedup) encoder.enable_dedup();
  if (!encoder.encode_value(doc)) std::abort();
  return encoder.finish();
}

// Keeps nothing and allocates nothing: whatever remains is the walker's own
// cost (framing, checksums, varints, UTF-8 validation, dispatch).
struct DiscardBuilder {
  using Node = std::uint8_t;
  Node null_value() const { return 0; }
  Node bool_value(bool) const { return 0; }
  Node uint_value(std::uint64_t) const { return 0; }
  Node int_value(std::int64_t) const { return 0; }
  Node float_value(double) const { return 0; }
  Node str_value(std::string_view) const { return 0; }
  Node bytes_value(std::span<const std::uint8_t>) const { return 0; }
  Node array(std::size_t) const { return 0; }
  bool array_push(Node &, Node &&) const { return true; }
  Node object(std::size_t) const { return 0; }
  bool object_put(Node &, std::string_view, Node &&) const { return true; }
  bool failed(const Node &) const noexcept { return false; }
};

const Value &doc_for(std::int64_t shape) { return shape == 0 ? records_doc() : floats_doc(); }
const char *shape_name(std::int64_t shape) { return shape == 0 ? "records" : "floats"; }

void label(benchmark::State &state, std::size_t stream_size) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream_size));
  state.SetLabel(std::string(shape_name(state.range(0))) + (state.range(1) ? "+dedup" : "") + " " +
                 std::to_string(stream_size) + " B");
}

void BM_Encode(benchmark::State &state) {
  const Value &doc = doc_for(state.range(0));
  const bool dedup = state.range(1) != 0;
  std::size_t size = 0;
  for (auto _ : state) {
    ByteBuffer out = encode(doc, dedup);
    size = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  label(state, size);
}

void BM_DecodeOwned(benchmark::State &state) {
  const ByteBuffer stream = encode(doc_for(state.range(0)), state.range(1) != 0);
  for (auto _ : state) {
    Decoder decoder(stream.view());
    auto values = decoder.decode_all_owned();
    if (!values) std::abort();
    benchmark::DoNotOptimize(values->data());
  }
  label(state, stream.size());
}

void BM_DecodeWalkOnly(benchmark::State &state) {
  const ByteBuffer stream = encode(doc_for(state.range(0)), state.range(1) != 0);
  for (auto _ : state) {
    Decoder decoder(stream.view());
    DiscardBuilder builder;
    auto values = decoder.decode_all(builder);
    if (!values) std::abort();
    benchmark::DoNotOptimize(values->data());
  }
  label(state, stream.size());
}

void BM_Checksum(benchmark::State &state) {
  const ByteBuffer stream = encode(doc_for(state.range(0)), false);
  for (auto _ : state)
    benchmark::DoNotOptimize(checksum(stream.view()));
  label(state, stream.size());
}

// Args: {shape (0 records, 1 floats), dedup}.
void shapes(benchmark::internal::Benchmark *b) {
  b->ArgNames({"shape", "dedup"})->Args({0, 0})->Args({0, 1})->Args({1, 0})->Args({1, 1});
  b->Unit(benchmark::kMicrosecond);
}

BENCHMARK(BM_Encode)->Apply(shapes);
BENCHMARK(BM_DecodeOwned)->Apply(shapes);
BENCHMARK(BM_DecodeWalkOnly)->Apply(shapes);
BENCHMARK(BM_Checksum)->Args({0, 0})->Args({1, 0})->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char **argv) {
#if defined(__GLIBC__)
  // Megabyte buffers freed every iteration would otherwise go back to the
  // kernel and fault in again on the next one: on a virtual machine that
  // costs more than the encoding itself, and a long-running process never
  // pays it, since its heap stays grown.
  mallopt(M_MMAP_THRESHOLD, 256 << 20);
  mallopt(M_TRIM_THRESHOLD, 512 << 20);
#endif
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
