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

// Streams into the encoder, when it has one. Once the encoder refuses a
// container nothing more is written, but the walk goes on: a conversion
// error anywhere in the object takes precedence over the refusal. A
// container whose element count changed while it was walked (a concurrent
// writer) cannot be patched in place, so writing stops there too.
class EncoderSink {
public:
  explicit EncoderSink(Encoder *encoder) : encoder_(encoder) {}

  bool write_null() {
    if (encoder_) encoder_->write_null();
    return true;
  }
  bool write_bool(bool b) {
    if (encoder_) encoder_->write_bool(b);
    return true;
  }
  bool write_uint(std::uint64_t u) {
    if (encoder_) encoder_->write_uint(u);
    return true;
  }
  bool write_int(std::int64_t i) {
    if (encoder_) encoder_->write_int(i);
    return true;
  }
  bool write_float(double d) {
    if (encoder_) encoder_->write_float(d);
    return true;
  }
  bool write_str(std::string_view s, std::size_t cost) {
    if (encoder_) accepted(encoder_->write_str(s, cost));
    return true;
  }
  bool write_bytes(std::span<const std::uint8_t> b) {
    if (encoder_) accepted(encoder_->write_bytes(b));
    return true;
  }
  bool begin_array(std::size_t size) {
    if (encoder_) accepted(encoder_->begin_array(size));
    return true;
  }
  bool end_array(std::size_t declared, std::size_t produced) {
    if (still_writing(declared, produced)) encoder_->end_array();
    return true;
  }
  bool begin_object(std::size_t size) {
    if (encoder_) accepted(encoder_->begin_object(size));
    return true;
  }
  bool write_key(std::string_view k) {
    if (encoder_) encoder_->write_key(k);
    return true;
  }
  bool end_object(std::size_t declared, std::size_t produced) {
    if (still_writing(declared, produced)) encoder_->end_object();
    return true;
  }

  // Writing stopped: for the encoder's refusal, if there is one, else for a
  // container that changed under the walk.
  bool stopped() const noexcept { return stopped_; }
  const std::optional<BrelmError> &refusal() const noexcept { return refusal_; }

private:
  void accepted(Result<void> done) {
    if (done) [[likely]]
      return;
    refusal_ = std::move(done).error();
    stop();
  }
  bool still_writing(std::size_t declared, std::size_t produced) {
    if (encoder_ && produced != declared) [[unlikely]]
      stop();
    return encoder_ != nullptr;
  }
  void stop() {
    encoder_ = nullptr;
    stopped_ = true;
  }

  Encoder *encoder_;
  bool stopped_ = false;
  std::optional<BrelmError> refusal_;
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
    EncoderSink sink(&encoder);
    Walk<EncoderSink> walk(sink);
    if (!walk.value(obj)) return false;
    if (!sink.stopped()) {
      // The whole object converted, so a refusal now is the answer.
      auto kept = guard.commit();
      if (kept) return true;
      raise_core_error(PyExc_RuntimeError, "encode error: ", kept.error());
      return false;
    }
    if (sink.refusal()) {
      raise_core_error(PyExc_RuntimeError, "encode error: ", *sink.refusal());
      return false;
    }
  }
  // A container changed length under a concurrent writer; the tree holds
  // what the walk then finds, whole.
  auto value = py_to_value(obj);
  if (!value) return false;
  auto written = encoder.encode_value(*value);
  if (!written) {
    raise_core_error(PyExc_RuntimeError, "encode error: ", written.error());
    return false;
  }
  return true;
}

bool check_convertible(PyObject *obj) {
  EncoderSink sink(nullptr);
  Walk<EncoderSink> walk(sink);
  return walk.value(obj);
}

} // namespace brelm::py
