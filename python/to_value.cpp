#include "to_value.hpp"

#include <exception>
#include <vector>

namespace brelm::py {

namespace {

// Holds the interpreter's recursion check and our own depth bound for one
// container level.
class DepthGuard {
public:
  explicit DepthGuard(int &depth) : depth_(depth) {
    if (depth_ >= kMaxConversionDepth) {
      PyErr_SetString(PyExc_RecursionError,
                      "maximum recursion depth exceeded while converting to a Brelm value");
      return;
    }
    entered_ = Py_EnterRecursiveCall(" while converting to a Brelm value") == 0;
    if (entered_) ++depth_;
  }
  ~DepthGuard() {
    if (entered_) {
      --depth_;
      Py_LeaveRecursiveCall();
    }
  }
  DepthGuard(const DepthGuard &) = delete;
  DepthGuard &operator=(const DepthGuard &) = delete;
  bool ok() const noexcept { return entered_; }

private:
  int &depth_;
  bool entered_ = false;
};

std::optional<std::string_view> utf8_of(PyObject *str) {
  // Compact ASCII strings are their own UTF-8: no call, no cache to fill.
  if (PyUnicode_IS_COMPACT_ASCII(str))
    return std::string_view(static_cast<const char *>(PyUnicode_DATA(str)),
                            static_cast<std::size_t>(PyUnicode_GET_LENGTH(str)));
  Py_ssize_t size = 0;
  const char *data = PyUnicode_AsUTF8AndSize(str, &size);
  if (data == nullptr) return std::nullopt;
  return std::string_view(data, static_cast<std::size_t>(size));
}

// Any failure to read a key as text becomes the one documented TypeError.
std::optional<std::string_view> key_of(PyObject *key) {
  if (PyUnicode_Check(key)) {
    if (auto text = utf8_of(key)) return text;
    PyErr_Clear();
  }
  PyErr_SetString(PyExc_TypeError, "dict keys must be strings");
  return std::nullopt;
}

// A new reference to an element: the element must outlive any code that
// runs while it is converted (a finalizer may shrink the list).
PyObject *list_item(PyObject *list, Py_ssize_t i) {
#ifdef Py_GIL_DISABLED
  return PyList_GetItemRef(list, i);
#else
  return Py_NewRef(PyList_GET_ITEM(list, i));
#endif
}

void raise_cannot_convert(PyObject *obj) {
  PyRef name(PyType_GetName(Py_TYPE(obj)));
  if (name) PyErr_Format(PyExc_TypeError, "cannot convert %U to Brelm value", name.get());
}

// Only a concurrent writer (free-threaded builds) can trip these.
bool dict_unchanged(PyObject *dict, Py_ssize_t start_size, Py_ssize_t produced) {
  if (PyDict_GET_SIZE(dict) != start_size) {
    raise_internal_fault("dictionary changed size during iteration");
    return false;
  }
  if (produced > start_size) {
    raise_internal_fault("dictionary keys changed during iteration");
    return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// One walk, two sinks. The walk owns the dispatch order and the container
// rules; a sink receives scalars and container boundaries. Exact types come
// first because they are what real documents hold.

template <class Sink> class Walk {
public:
  explicit Walk(Sink &sink) : sink_(sink) {}

  bool value(PyObject *obj) {
    PyTypeObject *type = Py_TYPE(obj);
    if (type == &PyUnicode_Type) return str(obj);
    if (type == &PyLong_Type) return integer(obj);
    if (type == &PyDict_Type) return dict(obj);
    if (type == &PyList_Type) return list(obj);
    if (type == &PyFloat_Type) return sink_.real(PyFloat_AS_DOUBLE(obj));
    if (obj == Py_None) return sink_.null();
    if (type == &PyBool_Type) return sink_.boolean(obj == Py_True);
    return value_slow(obj);
  }

private:
  // None, bool and the exact types are settled above; what is left are
  // subclasses, bytes and refusals, tested in the documented order.
  [[gnu::noinline]] bool value_slow(PyObject *obj) {
    if (PyLong_Check(obj)) return integer(obj);
    if (PyFloat_Check(obj)) return sink_.real(PyFloat_AsDouble(obj));
    if (PyUnicode_Check(obj)) return str(obj);
    if (PyBytes_Check(obj)) return sink_.bytes(bytes_view(obj));
    // Subclasses (OrderedDict, defaultdict, a user's list) go through their
    // base type's own items and order.
    if (PyDict_Check(obj)) return dict(obj);
    if (PyList_Check(obj)) return list(obj);
    raise_cannot_convert(obj);
    return false;
  }

  bool integer(PyObject *obj) {
    // Most ints fit a machine word and are read without a call.
    if (PyUnstable_Long_IsCompact(reinterpret_cast<PyLongObject *>(obj))) {
      const Py_ssize_t small = PyUnstable_Long_CompactValue(reinterpret_cast<PyLongObject *>(obj));
      return small < 0 ? sink_.sint(small) : sink_.uint(static_cast<std::uint64_t>(small));
    }
    const long value = PyLong_AsLong(obj);
    if (value == -1 && PyErr_Occurred()) return false;
    return value < 0 ? sink_.sint(value) : sink_.uint(static_cast<std::uint64_t>(value));
  }

  bool str(PyObject *obj) {
    auto text = utf8_of(obj);
    return text && sink_.str(*text);
  }

  bool dict(PyObject *obj) {
    DepthGuard guard(depth_);
    if (!guard.ok()) return false;
    // The section must end on every path, a C++ exception included.
    bool ok = false;
    std::exception_ptr escaped;
    Py_BEGIN_CRITICAL_SECTION(obj);
    try {
      ok = dict_items(obj);
    } catch (...) {
      escaped = std::current_exception();
    }
    Py_END_CRITICAL_SECTION();
    if (escaped) std::rethrow_exception(escaped);
    return ok;
  }

  bool dict_items(PyObject *obj) {
    const Py_ssize_t size = PyDict_GET_SIZE(obj);
    if (!sink_.begin_object(static_cast<std::size_t>(size))) return false;
    Py_ssize_t pos = 0, produced = 0;
    PyObject *key;
    PyObject *item;
    while (PyDict_Next(obj, &pos, &key, &item)) {
      auto text = key_of(key);
      if (!text) return false;
      PyRef held = PyRef::borrowed(item);
      if (!sink_.key(*text) || !value(held.get())) return false;
      if (!dict_unchanged(obj, size, ++produced)) return false;
    }
    return sink_.end_object(static_cast<std::size_t>(size), static_cast<std::size_t>(produced));
  }

  bool list(PyObject *obj) {
    DepthGuard guard(depth_);
    if (!guard.ok()) return false;
    const Py_ssize_t size = PyList_GET_SIZE(obj);
    if (!sink_.begin_array(static_cast<std::size_t>(size))) return false;
    Py_ssize_t i = 0;
    // A list that shrinks under a concurrent writer ends the loop early.
    for (; i < size && i < PyList_GET_SIZE(obj); ++i) {
      PyRef element(list_item(obj, i));
      if (!element || !value(element.get())) return false;
    }
    return sink_.end_array(static_cast<std::size_t>(size), static_cast<std::size_t>(i));
  }

  Sink &sink_;
  int depth_ = 0;
};

// Builds a `Value` tree. Containers are built on an explicit stack of open
// frames so the tree never needs a second walk.
class ValueSink {
public:
  bool null() { return put(Value(Null{})); }
  bool boolean(bool b) { return put(Value(b)); }
  bool uint(std::uint64_t u) { return put(Value(u)); }
  bool sint(std::int64_t i) { return put(Value(i)); }
  bool real(double d) { return put(Value(d)); }
  bool str(std::string_view s) { return put(Value(std::string(s))); }
  bool bytes(std::span<const std::uint8_t> b) { return put(Value(Bytes(b.begin(), b.end()))); }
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
  bool key(std::string_view k) {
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

  bool null() { return encoder_.write_null(), true; }
  bool boolean(bool b) { return encoder_.write_bool(b), true; }
  bool uint(std::uint64_t u) { return encoder_.write_uint(u), true; }
  bool sint(std::int64_t i) { return encoder_.write_int(i), true; }
  bool real(double d) { return encoder_.write_float(d), true; }
  bool str(std::string_view s) { return encoder_.write_str(s), true; }
  bool bytes(std::span<const std::uint8_t> b) { return encoder_.write_bytes(b), true; }
  bool begin_array(std::size_t size) { return started(encoder_.begin_array(size)); }
  bool end_array(std::size_t declared, std::size_t produced) {
    if (!complete(declared, produced)) return false;
    return encoder_.end_array(), true;
  }
  bool begin_object(std::size_t size) { return started(encoder_.begin_object(size)); }
  bool key(std::string_view k) { return encoder_.write_key(k), true; }
  bool end_object(std::size_t declared, std::size_t produced) {
    if (!complete(declared, produced)) return false;
    return encoder_.end_object(), true;
  }

  // Set when the walk stopped for the encoder rather than for Python.
  bool stopped_by_encoder() const noexcept { return stopped_; }

private:
  bool started(const Result<void> &begun) {
    stopped_ = !begun;
    return begun.has_value();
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
      guard.commit();
      return true;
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
