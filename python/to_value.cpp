#include "to_value.hpp"

#include "py_walk.hpp"

#include <vector>

namespace brelm::py {

namespace {

// Builds a `Value` tree. Containers are built on an explicit stack of open
// frames so the tree never needs a second walk.
class ValueSink {
public:
  bool write_null() { return put(Value(Null{})); }
  bool write_bool(bool b) { return put(Value(b)); }
  bool write_uint(std::uint64_t u) { return put(Value(u)); }
  bool write_int(std::int64_t i) { return put(Value(i)); }
  bool write_float(double d) { return put(Value(d)); }
  bool write_str(std::string_view s) { return put(Value(std::string(s))); }
  bool write_bytes(std::span<const std::uint8_t> b) {
    return put(Value(Bytes(b.begin(), b.end())));
  }
  bool begin_array(std::size_t size) {
    Array elements;
    elements.reserve(size);
    open_.push_back(Open{Value(std::move(elements)), {}});
    return true;
  }
  bool end_array(std::size_t, std::size_t) { return close(); }
  bool begin_object(std::size_t size) {
    Object pairs;
    pairs.reserve(size);
    open_.push_back(Open{Value(std::move(pairs)), {}});
    return true;
  }
  bool write_key(std::string_view k) {
    open_.back().key.assign(k);
    return true;
  }
  bool end_object(std::size_t, std::size_t) { return close(); }

  Value take() { return std::move(result_); }

private:
  struct Open {
    Value container;
    std::string key;
  };

  bool put(Value v) {
    if (open_.empty()) {
      result_ = std::move(v);
      return true;
    }
    Open &top = open_.back();
    if (top.container.is<Array>())
      top.container.as<Array>().push_back(std::move(v));
    else
      top.container.as<Object>().emplace_back(std::move(top.key), std::move(v));
    return true;
  }
  bool close() {
    Value done = std::move(open_.back().container);
    open_.pop_back();
    return put(std::move(done));
  }

  std::vector<Open> open_;
  Value result_;
};

// Streams into the encoder. A container whose element count changed while
// it was walked (a concurrent writer) cannot be patched in place, so the walk
// stops as if the encoder had refused it and the caller takes the two-step
// path.
class EncoderSink {
public:
  explicit EncoderSink(Encoder &encoder) : encoder_(encoder) {}

  bool write_null() { return encoder_.write_null(), true; }
  bool write_bool(bool b) { return encoder_.write_bool(b), true; }
  bool write_uint(std::uint64_t u) { return encoder_.write_uint(u), true; }
  bool write_int(std::int64_t i) { return encoder_.write_int(i), true; }
  bool write_float(double d) { return encoder_.write_float(d), true; }
  bool write_str(std::string_view s) { return accepted(encoder_.write_str(s)); }
  bool write_bytes(std::span<const std::uint8_t> b) { return accepted(encoder_.write_bytes(b)); }
  bool begin_array(std::size_t size) { return accepted(encoder_.begin_array(size)); }
  bool end_array(std::size_t declared, std::size_t produced) {
    if (!complete(declared, produced)) return false;
    return encoder_.end_array(), true;
  }
  bool begin_object(std::size_t size) { return accepted(encoder_.begin_object(size)); }
  bool write_key(std::string_view k) { return encoder_.write_key(k), true; }
  bool end_object(std::size_t declared, std::size_t produced) {
    if (!complete(declared, produced)) return false;
    return encoder_.end_object(), true;
  }

  // Set when the walk stopped for the encoder rather than for Python.
  bool stopped_by_encoder() const noexcept { return stopped_; }

private:
  bool accepted(const Result<void> &done) {
    stopped_ = !done;
    return done.has_value();
  }
  bool complete(std::size_t declared, std::size_t produced) {
    stopped_ = produced != declared;
    return !stopped_;
  }

  Encoder &encoder_;
  bool stopped_ = false;
};

} // namespace

std::optional<Value> py_to_value(PyObject *obj) {
  ValueSink sink;
  Walk<ValueSink> walk(sink);
  if (!walk.value(obj)) return std::nullopt;
  return sink.take();
}

bool encode_object(Encoder &encoder, PyObject *obj) {
  {
    // Whatever stops the walk, a Python error or an escaping allocation
    // failure, leaves no partial value behind.
    Encoder::RollbackGuard guard(encoder);
    EncoderSink sink(encoder);
    Walk<EncoderSink> walk(sink);
    if (walk.value(obj)) {
      // The whole object converted, so a refusal now is the answer.
      auto kept = guard.commit();
      if (kept) return true;
      raise_core_error(PyExc_RuntimeError, "encode error: ", kept.error());
      return false;
    }
    if (!sink.stopped_by_encoder()) return false;
  }
  // The encoder refused part of the object. The conversion of the whole
  // object comes first in the contract, so its exception, if any, wins;
  // otherwise the refusal is reported from the plain two-step path.
  auto value = py_to_value(obj);
  if (!value) return false;
  auto written = encoder.encode_value(*value);
  if (!written) {
    raise_core_error(PyExc_RuntimeError, "encode error: ", written.error());
    return false;
  }
  return true;
}

} // namespace brelm::py
