// The one walk over Python objects that every writer shares: it owns the
// dispatch order, the depth bound and the container rules, and hands scalars
// and container boundaries to a sink (a `Value` tree, the binary encoder).
#pragma once

#include "frame.hpp"
#include "to_value.hpp"
#include "utf8.hpp"

#include <exception>
#include <optional>
#include <span>
#include <string_view>

namespace brelm::py {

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

inline std::optional<std::string_view> utf8_of(PyObject *str) {
  // Compact ASCII strings are their own UTF-8: no call, no cache to fill.
  if (PyUnicode_IS_COMPACT_ASCII(str))
    return std::string_view(static_cast<const char *>(PyUnicode_DATA(str)),
                            static_cast<std::size_t>(PyUnicode_GET_LENGTH(str)));
  Py_ssize_t size = 0;
  const char *data = PyUnicode_AsUTF8AndSize(str, &size);
  if (data == nullptr) return std::nullopt;
  return std::string_view(data, static_cast<std::size_t>(size));
}

// What decoding the string will cost (the core's `utf8_cost`), from a shape
// read off the object instead of scanning its bytes: a str knows its length
// and the width class of its widest character.
inline std::size_t decoded_cost(PyObject *str, std::string_view utf8) noexcept {
  const Utf8Shape shape{static_cast<std::size_t>(PyUnicode_GET_LENGTH(str)),
                        static_cast<char32_t>(PyUnicode_MAX_CHAR_VALUE(str))};
  return shape.cost(utf8.size());
}

inline void raise_key_not_text() {
  PyErr_SetString(PyExc_TypeError, "dict keys must be strings");
}

// Any failure to read a key as text becomes the one documented TypeError.
inline std::optional<std::string_view> key_of(PyObject *key) {
  if (PyUnicode_Check(key)) {
    if (auto text = utf8_of(key)) return text;
    PyErr_Clear();
  }
  raise_key_not_text();
  return std::nullopt;
}

// Whether a str is text that UTF-8 can hold: only lone surrogates, which
// strings of two- and four-byte units may hold, cannot be. Read without
// producing the UTF-8.
inline bool is_encodable(PyObject *str) noexcept {
  const void *data = PyUnicode_DATA(str);
  const auto length = static_cast<std::size_t>(PyUnicode_GET_LENGTH(str));
  auto holds_surrogate = [length]<class Unit>(const Unit *units) {
    bool found = false;
    for (std::size_t i = 0; i < length; ++i)
      found |= (units[i] & 0xFFFFF800u) == 0xD800u;
    return found;
  };
  switch (PyUnicode_KIND(str)) {
  case PyUnicode_1BYTE_KIND:
    return true;
  case PyUnicode_2BYTE_KIND:
    return !holds_surrogate(static_cast<const Py_UCS2 *>(data));
  default:
    return !holds_surrogate(static_cast<const Py_UCS4 *>(data));
  }
}

// Raises, for a str that holds a lone surrogate, the error its conversion
// to UTF-8 raises; returns false.
inline bool refuse_unencodable(PyObject *str) {
  Py_ssize_t size = 0;
  (void)PyUnicode_AsUTF8AndSize(str, &size);
  return false;
}

// A sink that reads the text of each str object itself, rather than being
// handed its UTF-8, and refuses a value that is not encodable as above.
template <class Sink>
concept ReadsStrObjects = requires(Sink &sink, PyObject *str) {
  sink.write_str(str);
  sink.write_key(str);
};

// A new reference to an element: the element must outlive any code that
// runs while it is converted (a finalizer may shrink the list).
inline PyObject *list_item(PyObject *list, Py_ssize_t i) {
#ifdef Py_GIL_DISABLED
  return PyList_GetItemRef(list, i);
#else
  return Py_NewRef(PyList_GET_ITEM(list, i));
#endif
}

inline void raise_cannot_convert(PyObject *obj) {
  PyRef name(PyType_GetName(Py_TYPE(obj)));
  if (name) PyErr_Format(PyExc_TypeError, "cannot convert %U to Brelm value", name.get());
}

// Only a concurrent writer (free-threaded builds) can trip these.
inline bool dict_unchanged(PyObject *dict, Py_ssize_t start_size, Py_ssize_t produced) {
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
// Exact types come first because they are what real documents hold.

template <class Sink> class Walk {
public:
  explicit Walk(Sink &sink) : sink_(sink) {}

  bool value(PyObject *obj) {
    PyTypeObject *type = Py_TYPE(obj);
    if (type == &PyUnicode_Type) return str(obj);
    if (type == &PyLong_Type) return integer(obj);
    if (type == &PyDict_Type) return dict(obj);
    if (type == &PyList_Type) return list(obj);
    if (type == &PyFloat_Type) return sink_.write_float(PyFloat_AS_DOUBLE(obj));
    if (obj == Py_None) return sink_.write_null();
    if (type == &PyBool_Type) return sink_.write_bool(obj == Py_True);
    return value_slow(obj);
  }

private:
  // None, bool and the exact types are settled above; what is left are
  // subclasses, bytes and refusals, tested in the documented order.
  [[gnu::noinline]] bool value_slow(PyObject *obj) {
    if (PyLong_Check(obj)) return integer(obj);
    if (PyFloat_Check(obj)) return sink_.write_float(PyFloat_AsDouble(obj));
    if (PyUnicode_Check(obj)) return str(obj);
    if (PyBytes_Check(obj)) return sink_.write_bytes(bytes_view(obj));
    // Subclasses (defaultdict, a user's list) go through their base type's
    // own items and order; an OrderedDict through its own order.
    if (PyDict_Check(obj)) return dict(obj);
    if (PyList_Check(obj)) return list(obj);
    raise_cannot_convert(obj);
    return false;
  }

  bool integer(PyObject *obj) {
    // Most ints fit a machine word and are read without a call.
    if (PyUnstable_Long_IsCompact(reinterpret_cast<PyLongObject *>(obj))) {
      const Py_ssize_t small = PyUnstable_Long_CompactValue(reinterpret_cast<PyLongObject *>(obj));
      return small < 0 ? sink_.write_int(small)
                       : sink_.write_uint(static_cast<std::uint64_t>(small));
    }
    const long value = PyLong_AsLong(obj);
    if (value == -1 && PyErr_Occurred()) return false;
    return value < 0 ? sink_.write_int(value) : sink_.write_uint(static_cast<std::uint64_t>(value));
  }

  bool str(PyObject *obj) {
    if constexpr (ReadsStrObjects<Sink>) {
      return sink_.write_str(obj);
    } else {
      auto text = utf8_of(obj);
      if (!text) return false;
      if constexpr (requires { sink_.write_str(*text, std::size_t{}); })
        return sink_.write_str(*text, decoded_cost(obj, *text));
      else
        return sink_.write_str(*text);
    }
  }

  // What the sink is handed of a key, checked before the key's value is
  // looked up.
  auto key_text(PyObject *key) {
    if constexpr (ReadsStrObjects<Sink>) {
      if (PyUnicode_Check(key) && is_encodable(key)) return std::optional<PyObject *>(key);
      raise_key_not_text();
      return std::optional<PyObject *>();
    } else {
      return key_of(key);
    }
  }

  bool dict(PyObject *obj) {
    DepthGuard guard(depth_);
    if (!guard.ok()) return false;
    // The section must end on every path, a C++ exception included.
    bool ok = false;
    std::exception_ptr escaped;
    Py_BEGIN_CRITICAL_SECTION(obj);
    try {
      ok = Py_TYPE(obj) != &PyDict_Type && PyODict_Check(obj) ? ordered_dict_items(obj)
                                                              : dict_items(obj);
    } catch (...) {
      escaped = std::current_exception();
    }
    Py_END_CRITICAL_SECTION();
    if (escaped) std::rethrow_exception(escaped);
    return ok;
  }

  // The next entry is taken, and held, before the current one is converted,
  // so its key and value arrive from memory meanwhile; held at once, they
  // stay valid whatever the conversion of the current one runs.
  bool dict_items(PyObject *obj) {
    const Py_ssize_t size = PyDict_GET_SIZE(obj);
    if (!sink_.begin_object(static_cast<std::size_t>(size))) return false;
    Py_ssize_t pos = 0, produced = 0;
    PyRef next_key;
    PyRef next_item;
    auto take_next = [&] {
      PyObject *key;
      PyObject *item;
      if (!PyDict_Next(obj, &pos, &key, &item)) return false;
      next_key = PyRef::borrowed(key);
      next_item = PyRef::borrowed(item);
      return true;
    };
    for (bool more = take_next(); more;) {
      const PyRef key = std::move(next_key);
      const PyRef item = std::move(next_item);
      more = take_next();
      auto text = key_text(key.get());
      if (!text) return false;
      if (!sink_.write_key(*text) || !value(item.get())) return false;
      if (!dict_unchanged(obj, size, ++produced)) return false;
    }
    return sink_.end_object(static_cast<std::size_t>(size), static_cast<std::size_t>(produced));
  }

  // An OrderedDict keeps an order of its own beside the dict's, which moves
  // such as `move_to_end` change. Its own iterator gives that order, also
  // for a subclass that overrides iteration; the values come from the dict.
  bool ordered_dict_items(PyObject *obj) {
    const Py_ssize_t size = PyDict_GET_SIZE(obj);
    PyRef keys(PyODict_Type.tp_iter(obj));
    if (!keys || !sink_.begin_object(static_cast<std::size_t>(size))) return false;
    Py_ssize_t produced = 0;
    for (;;) {
      PyObject *next = nullptr;
      const int more = PyIter_NextItem(keys.get(), &next);
      if (more < 0) return false;
      if (more == 0) break;
      PyRef key(next);
      auto text = key_text(key.get());
      if (!text) return false;
      PyObject *found = nullptr;
      const int present = PyDict_GetItemRef(obj, key.get(), &found);
      if (present < 0) return false;
      if (present == 0) {
        raise_internal_fault("dictionary keys changed during iteration");
        return false;
      }
      PyRef item(found);
      if (!sink_.write_key(*text) || !value(item.get())) return false;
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

} // namespace brelm::py
