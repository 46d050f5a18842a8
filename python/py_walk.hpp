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

// Holds our own depth bound for one container level and, at one level in
// four, the interpreter's check of the native stack. That check is a call
// each way, a large share of a small container's cost: checking one level in
// four takes about 6% off encoding nested empty lists and 4% off a catalog
// of many small objects (390 kB). The interpreter keeps 16 KiB of stack in
// reserve between two checks, and four levels of this walk take under 2 KiB.
class DepthGuard {
public:
  explicit DepthGuard(int &depth) : depth_(depth) {
    if (refuses(depth_)) return;
    if (depth_ % kLevelsPerStackCheck == 0) {
      if (Py_EnterRecursiveCall(" while converting to a Brelm value") != 0) return;
      checked_ = true;
    }
    entered_ = true;
    ++depth_;
  }
  ~DepthGuard() {
    if (!entered_) return;
    --depth_;
    if (checked_) Py_LeaveRecursiveCall();
  }
  DepthGuard(const DepthGuard &) = delete;
  DepthGuard &operator=(const DepthGuard &) = delete;
  bool ok() const noexcept { return entered_; }

  // Whether a container at `depth` is past our bound, raising if it is.
  static bool refuses(int depth) {
    if (depth < kMaxConversionDepth) [[likely]]
      return false;
    PyErr_SetString(PyExc_RecursionError,
                    "maximum recursion depth exceeded while converting to a Brelm value");
    return true;
  }

private:
  static constexpr int kLevelsPerStackCheck = 4;
  int &depth_;
  bool entered_ = false;
  bool checked_ = false;
};

inline std::optional<std::string_view> utf8_of(PyObject *str) {
  // Compact ASCII strings are their own UTF-8: no call, no cache to fill.
  if (PyUnicode_IS_COMPACT_ASCII(str))
    return std::string_view(static_cast<const char *>(PyUnicode_DATA(str)),
                            static_cast<std::size_t>(PyUnicode_GET_LENGTH(str)));
#ifndef Py_GIL_DISABLED
  // Other compact strings keep their UTF-8 beside their characters once it
  // has been asked for, as every encode after the first finds it: read
  // without a call. Another thread may fill it only where there is no GIL.
  if (PyUnicode_IS_COMPACT(str)) {
    const auto *compact = reinterpret_cast<const PyCompactUnicodeObject *>(str);
    if (compact->utf8 != nullptr)
      return std::string_view(compact->utf8, static_cast<std::size_t>(compact->utf8_length));
  }
#endif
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

// An element while it is converted. Another thread of a free-threaded build
// may remove it from its container meanwhile, so there it is held by a new
// reference. Under the GIL only the walk's own calls run, and the one of
// those that can run Python code (the key lookup of an OrderedDict) comes
// after its container holds itself (see `Walk::dict`): an element is used
// only before any such call, or read again after it, and borrowed.
#ifdef Py_GIL_DISABLED
using Element = PyRef;
inline Element element_of(PyObject *obj) {
  return PyRef::borrowed(obj);
}
inline Element list_item(PyObject *list, Py_ssize_t i) {
  return PyRef(PyList_GetItemRef(list, i));
}
#else
class Element {
public:
  Element() = default;
  explicit Element(PyObject *obj) noexcept : obj_(obj) {}
  PyObject *get() const noexcept { return obj_; }
  explicit operator bool() const noexcept { return obj_ != nullptr; }

private:
  PyObject *obj_ = nullptr;
};
inline Element element_of(PyObject *obj) noexcept {
  return Element(obj);
}
inline Element list_item(PyObject *list, Py_ssize_t i) noexcept {
  return Element(PyList_GET_ITEM(list, i));
}
#endif

// The entry of a dict at or after `pos`, as PyDict_Next gives it. That call,
// with its stores through pointers that the walk loads back, took about a
// tenth of encoding a document of many small objects (twitter 165 -> 149
// us, a catalog 369 -> 326 us), so a dict whose table holds its own values
// is read here, in the layout CPython 3.14 gives it under the GIL. That
// layout is the interpreter's own, not its API: it is read only once
// `settle_dict_reading` has found the running interpreter to use it. Other
// versions and builds, and a table whose values are kept apart (an
// instance's attributes), go through the call.
#if !defined(Py_GIL_DISABLED) && PY_VERSION_HEX >= 0x030E0000 && PY_VERSION_HEX < 0x030F0000
struct DictTable {
  Py_ssize_t refcnt;
  std::uint8_t log2_size;
  std::uint8_t log2_index_bytes;
  std::uint8_t kind; // 0: entries hold their key's hash as well
  std::uint32_t version;
  Py_ssize_t usable;
  Py_ssize_t nentries;
  char indices[];
};

inline bool dict_tables_readable = false;

// The table of a dict that holds its values in its entries, of either kind
// read here: any other table, whatever holds its values, goes through the
// call rather than be read as empty.
inline const DictTable *combined_table(PyObject *dict) noexcept {
  const auto *d = reinterpret_cast<const PyDictObject *>(dict);
  if (d->ma_values != nullptr) return nullptr;
  const auto *table = reinterpret_cast<const DictTable *>(d->ma_keys);
  return table->kind <= 1 ? table : nullptr;
}

inline bool read_dict_table(const DictTable *table, Py_ssize_t &pos, PyObject *&key,
                            PyObject *&value) noexcept {
  // A removed entry stays in place without a value.
  const auto find = [&]<std::size_t kWords>() {
    const auto *entries = reinterpret_cast<PyObject *const *>(
        table->indices + (std::size_t{1} << table->log2_index_bytes));
    for (Py_ssize_t i = pos; i < table->nentries; ++i) {
      PyObject *const *entry = entries + kWords * static_cast<std::size_t>(i);
      if (entry[kWords - 1] == nullptr) continue;
      key = entry[kWords - 2];
      value = entry[kWords - 1];
      pos = i + 1;
      return true;
    }
    return false;
  };
  return table->kind == 0 ? find.template operator()<3>() : find.template operator()<2>();
}

inline bool dict_next(PyObject *dict, Py_ssize_t &pos, PyObject *&key, PyObject *&value) {
  const DictTable *table = dict_tables_readable ? combined_table(dict) : nullptr;
  if (table == nullptr) [[unlikely]]
    return PyDict_Next(dict, &pos, &key, &value) != 0;
  return read_dict_table(table, pos, key, value);
}

// Whether `dict`, made with `entries` entries, holds a table of this layout
// that reads entry for entry as the interpreter iterates it. Its header is
// judged before any entry is read, so that a table of another layout is
// refused rather than followed into memory it does not own.
inline bool reads_as_iterated(PyObject *dict, Py_ssize_t entries) {
  const DictTable *table = combined_table(dict);
  if (table == nullptr || table->refcnt < 1 || table->log2_size < 3 || table->log2_size > 16 ||
      table->log2_index_bytes < table->log2_size ||
      table->log2_index_bytes > table->log2_size + 3 || table->nentries != entries)
    return false;
  Py_ssize_t ours = 0, theirs = 0;
  for (;;) {
    PyObject *our_key = nullptr, *our_value = nullptr, *their_key = nullptr, *their_value = nullptr;
    const bool read = read_dict_table(table, ours, our_key, our_value);
    if (read != (PyDict_Next(dict, &theirs, &their_key, &their_value) != 0)) return false;
    if (!read) return true;
    if (our_key != their_key || our_value != their_value || ours != theirs) return false;
  }
}

// Settles, once per process while the module loads, whether dicts are read
// in place: the interpreter must be of the series the module was built for,
// and dicts of both kinds of table, str keys and others, one with a removed
// entry, must read as they iterate. Returns false with an exception set only
// when a test dict could not be made.
inline bool settle_dict_reading() {
  if (Py_Version >> 16 != PY_VERSION_HEX >> 16) return true;
  PyRef text_keys(Py_BuildValue("{s:i,s:i,s:i,s:i}", "a", 1, "b", 2, "c", 3, "d", 4));
  PyRef other_keys(Py_BuildValue("{i:s,s:i,i:i}", 1, "x", "y", 2, 3, 4));
  if (!text_keys || !other_keys || PyDict_DelItemString(text_keys.get(), "b") < 0) return false;
  dict_tables_readable =
      reads_as_iterated(text_keys.get(), 4) && reads_as_iterated(other_keys.get(), 3);
  return true;
}
#else
inline bool dict_next(PyObject *dict, Py_ssize_t &pos, PyObject *&key, PyObject *&value) {
  return PyDict_Next(dict, &pos, &key, &value) != 0;
}
inline bool settle_dict_reading() {
  return true;
}
#endif

// Asks for an object's header ahead of its conversion, so that it arrives
// from memory while the work before it goes on. A hint only: it never
// faults, whatever the pointer.
inline void prefetch(PyObject *obj) noexcept {
  __builtin_prefetch(obj);
}

inline void raise_cannot_convert(PyObject *obj) {
  PyRef name(PyType_GetName(Py_TYPE(obj)));
  if (name) PyErr_Format(PyExc_TypeError, "cannot convert %U to Brelm value", name.get());
}

// Only a concurrent writer (free-threaded builds) or Python code that the
// walk runs can trip these. Under the GIL, a dict whose entries ran no such
// code is left as it was, and needs no look.
#ifdef Py_GIL_DISABLED
inline constexpr bool kConcurrentWriters = true;
#else
inline constexpr bool kConcurrentWriters = false;
#endif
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

  // Inlined into the container loops, so a scalar element costs no call;
  // only a nested container does.
  [[gnu::always_inline]] bool value(PyObject *obj) {
    PyTypeObject *type = Py_TYPE(obj);
    if (type == &PyUnicode_Type) return str(obj);
    if (type == &PyLong_Type) return integer(obj);
    if (type == &PyDict_Type) return PyDict_GET_SIZE(obj) != 0 ? dict(obj) : empty(false);
    if (type == &PyList_Type) return PyList_GET_SIZE(obj) != 0 ? list(obj) : empty(true);
    if (type == &PyFloat_Type) return sink_.write_float(PyFloat_AS_DOUBLE(obj));
    if (obj == Py_None) return sink_.write_null();
    if (type == &PyBool_Type) return sink_.write_bool(obj == Py_True);
    return value_slow(obj);
  }

private:
  // An empty list or dict, which real documents hold many of, runs no code
  // and goes no deeper: our depth bound holds for it, but neither a call
  // nor the interpreter's stack check is needed.
  bool empty(bool is_list) {
    if (DepthGuard::refuses(depth_)) return false;
    return is_list ? sink_.begin_array(0) && sink_.end_array(0, 0)
                   : sink_.begin_object(0) && sink_.end_object(0, 0);
  }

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

  // A container holds itself while it is walked: Python code that an
  // OrderedDict's key lookup runs further down may drop every other
  // reference to it.
  [[gnu::noinline]] bool dict(PyObject *obj) {
    DepthGuard guard(depth_);
    if (!guard.ok()) return false;
    const PyRef held = PyRef::borrowed(obj);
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

  // Reads the entry after `pos` and asks for its key and value.
  static bool take_entry(PyObject *dict, Py_ssize_t &pos, Element &key, Element &item) {
    PyObject *key_obj;
    PyObject *item_obj;
    if (!dict_next(dict, pos, key_obj, item_obj)) return false;
    prefetch(key_obj);
    prefetch(item_obj);
    key = element_of(key_obj);
    item = element_of(item_obj);
    return true;
  }

  // The next entry is read before the current one is converted, so that its
  // key and value arrive from memory meanwhile. Should that conversion run
  // Python code, which may free what was read, it is read again. Inlined
  // into `dict`, so that a nested object costs one call, not two, whatever
  // the size of the sink's calls.
  [[gnu::always_inline]] bool dict_items(PyObject *obj) {
    const Py_ssize_t size = PyDict_GET_SIZE(obj);
    if (!sink_.begin_object(static_cast<std::size_t>(size))) return false;
    Py_ssize_t pos = 0, produced = 0;
    Element next_key;
    Element next_item;
    for (bool more = take_entry(obj, pos, next_key, next_item); more;) {
      const Element key = std::move(next_key);
      const Element item = std::move(next_item);
      const Py_ssize_t next_pos = pos;
      more = take_entry(obj, pos, next_key, next_item);
      const std::uint64_t code_runs = code_runs_;
      auto text = key_text(key.get());
      if (!text) return false;
      if (!sink_.write_key(*text) || !value(item.get())) return false;
      ++produced;
      const bool code_ran = code_runs_ != code_runs;
      if ((kConcurrentWriters || code_ran) && !dict_unchanged(obj, size, produced)) return false;
      if (code_ran) {
        pos = next_pos;
        more = take_entry(obj, pos, next_key, next_item);
      }
    }
    return sink_.end_object(static_cast<std::size_t>(size), static_cast<std::size_t>(produced));
  }

  // An OrderedDict keeps an order of its own beside the dict's, which moves
  // such as `move_to_end` change. Its own iterator gives that order, also
  // for a subclass that overrides iteration; the values come from the dict.
  bool ordered_dict_items(PyObject *obj) {
    // Both the iterator and the lookups hash the keys, which may run their
    // Python code.
    ++code_runs_;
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

  [[gnu::noinline]] bool list(PyObject *obj) {
    DepthGuard guard(depth_);
    if (!guard.ok()) return false;
    const PyRef held = PyRef::borrowed(obj);
    const Py_ssize_t size = PyList_GET_SIZE(obj);
    if (!sink_.begin_array(static_cast<std::size_t>(size))) return false;
    Py_ssize_t i = 0;
    // A list that shrinks under a concurrent writer ends the loop early.
    for (; i < size && i < PyList_GET_SIZE(obj); ++i) {
#ifndef Py_GIL_DISABLED
      if (i + 1 < PyList_GET_SIZE(obj)) prefetch(PyList_GET_ITEM(obj, i + 1));
#endif
      const Element element = list_item(obj, i);
      if (!element || !value(element.get())) return false;
    }
    return sink_.end_array(static_cast<std::size_t>(size), static_cast<std::size_t>(i));
  }

  Sink &sink_;
  int depth_ = 0;
  // Counts the walk's calls that may run Python code.
  std::uint64_t code_runs_ = 0;
};

} // namespace brelm::py
