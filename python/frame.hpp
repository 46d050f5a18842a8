// The call frame every module function and method shares: argument binding
// with its exact messages, argument type checks, and the one boundary where
// core errors and C++ exceptions become Python exceptions.
#pragma once

#define PY_SSIZE_T_CLEAN
#include "error.hpp"

#include <Python.h>
#include <algorithm>
#include <array>
#include <cstdint>
#include <initializer_list>
#include <new>
#include <optional>
#include <span>
#include <stdexcept>
#include <string_view>
#include <utility>

namespace brelm::py {

// ---------------------------------------------------------------------------
// Owned references: every path that leaves early releases what it built.

class PyRef {
public:
  PyRef() = default;
  explicit PyRef(PyObject *owned) noexcept : obj_(owned) {}
  PyRef(const PyRef &) = delete;
  PyRef &operator=(const PyRef &) = delete;
  PyRef(PyRef &&other) noexcept : obj_(std::exchange(other.obj_, nullptr)) {}
  PyRef &operator=(PyRef &&other) noexcept {
    std::swap(obj_, other.obj_);
    return *this;
  }
  ~PyRef() { Py_XDECREF(obj_); }

  static PyRef borrowed(PyObject *obj) noexcept { return PyRef(Py_XNewRef(obj)); }
  PyObject *get() const noexcept { return obj_; }
  PyObject *release() noexcept { return std::exchange(obj_, nullptr); }
  explicit operator bool() const noexcept { return obj_ != nullptr; }

private:
  PyObject *obj_ = nullptr;
};

// ---------------------------------------------------------------------------
// Argument binding. Every parameter of this module is positional-or-keyword.

struct Signature {
  const char *display_name; // "encode()" or "Encoder.set_compression()"
  std::initializer_list<const char *> params;
  std::size_t required;
};

inline constexpr std::size_t kMaxParams = 2;
using Bound = std::array<PyObject *, kMaxParams>; // borrowed; nullptr = not given

// Every call `bind_fast` cannot bind on its own: with keywords, or with a
// positional count other than the full one.
bool bind_keywords(const Signature &sig, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames,
                   Bound &out);
// Vectorcall convention: `kwnames` is a tuple of names whose values follow
// the positional ones in `args`. Returns false with TypeError set.
inline bool bind_fast(const Signature &sig, PyObject *const *args, Py_ssize_t nargs,
                      PyObject *kwnames, Bound &out) {
  const std::size_t positional = static_cast<std::size_t>(PyVectorcall_NARGS(nargs));
  // Most calls give every parameter by position, which cannot fail, so
  // they bind here without a call.
  if (kwnames == nullptr && positional == sig.params.size()) [[likely]] {
    out.fill(nullptr);
    std::copy_n(args, positional, out.begin());
    return true;
  }
  return bind_keywords(sig, args, nargs, kwnames, out);
}
// tp_new convention: a positional tuple and an optional keyword dict.
bool bind_tuple(const Signature &sig, PyObject *args, PyObject *kwargs, Bound &out);

// Type checks and conversions of declared parameters. Each returns false (or
// empty) with the exception the caller must see already set, including the
// "argument '{}': " wrapping of a plain TypeError.
bool check_type(const char *param, PyObject *obj, PyTypeObject *required);
inline bool check_bytes(const char *param, PyObject *obj) {
  return PyBytes_Check(obj) || check_type(param, obj, &PyBytes_Type);
}
// A str argument as UTF-8; a str without a UTF-8 form raises the
// interpreter's UnicodeEncodeError unchanged.
std::optional<std::string_view> str_argument(const char *param, PyObject *obj);
// Every index argument but a small int that is not negative, with its errors.
std::optional<std::uint64_t> general_index_argument(const char *param, PyObject *obj);
// The usual argument, a small int that is not negative, is read here: a call
// would hand back the value and the flag of having one through memory, the
// flag a byte stored and then loaded as part of a word, which cannot be
// served from the store but waits for it to reach memory.
inline std::optional<std::uint64_t> index_argument(const char *param, PyObject *obj) {
  if (PyLong_CheckExact(obj) && PyUnstable_Long_IsCompact(reinterpret_cast<PyLongObject *>(obj))) {
    const Py_ssize_t value = PyUnstable_Long_CompactValue(reinterpret_cast<PyLongObject *>(obj));
    if (value >= 0) return static_cast<std::uint64_t>(value);
  }
  return general_index_argument(param, obj);
}

// The contents of a bytes object (or of an instance of a bytes subclass).
inline std::span<const std::uint8_t> bytes_view(PyObject *bytes) {
  return {reinterpret_cast<const std::uint8_t *>(PyBytes_AS_STRING(bytes)),
          static_cast<std::size_t>(PyBytes_GET_SIZE(bytes))};
}

// The method-table slot type for a METH_FASTCALL | METH_KEYWORDS function.
using FastFunction = PyObject *(*)(PyObject *, PyObject *const *, Py_ssize_t, PyObject *);
inline PyCFunction as_method(FastFunction fn) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn));
}

// ---------------------------------------------------------------------------
// Raising.

// A core error, raised as `type` with its operation prefix ("encode error: ").
void raise_core_error(PyObject *type, const char *prefix, const BrelmError &error);
// A broken internal invariant: an exception deriving from BaseException so
// ordinary `except Exception` handlers do not swallow it.
void raise_internal_fault(const char *message);
// An object the interpreter failed to create: its exception goes to the
// unraisable hook and the call ends with an internal fault.
void raise_creation_failure();
// The exception type behind `raise_internal_fault`, created once.
PyObject *internal_fault_type();

// Runs `body` and turns any C++ exception escaping it into a Python
// exception: allocation failures become MemoryError, anything else an
// internal fault. Entry points return what `body` returns, or nullptr.
template <class Body> PyObject *guarded(Body &&body) noexcept {
  try {
    return body();
  } catch (const std::bad_alloc &) {
    return PyErr_NoMemory();
  } catch (const std::length_error &) {
    return PyErr_NoMemory();
  } catch (const std::exception &e) {
    raise_internal_fault(e.what());
  } catch (...) {
    raise_internal_fault(nullptr);
  }
  return nullptr;
}

} // namespace brelm::py
