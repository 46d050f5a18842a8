/*
 * Turns the raw arguments of a Python call into checked C++ values and raises the module's
 * exceptions. Both entry points for binding reduce their calling convention to one keyword list
 * and share a single routine, which fills one slot per parameter. The converters then take a slot
 * at a time and put the parameter's name into a TypeError. Failure is reported by false or an
 * empty optional with the Python exception set, so callers only have to return.
 */
#include "frame.hpp"

#include <algorithm>
#include <string>
#include <vector>

namespace brelm::py {

namespace {

// Borrowed pointers into the caller's keyword names, dict or argument array, which must outlive
// the binding.
struct Keyword {
  PyObject *name;
  PyObject *value;
};

// Shared by both calling conventions; checks run in the order callers see
// them: positional count, then each keyword in call order, then missing ones.
bool bind(const Signature &sig, PyObject *const *args, std::size_t nargs,
          std::span<const Keyword> keywords, Bound &out) {
  const std::size_t count = sig.params.size();
  // Null marks a slot as not given. The duplicate and missing checks below rely on it, and an
  // omitted optional parameter is still null on return.
  out.fill(nullptr);
  if (nargs > count) {
    const char *verb = nargs == 1 ? "was" : "were";
    if (sig.required == count)
      PyErr_Format(PyExc_TypeError, "%s takes %zu positional arguments but %zu %s given",
                   sig.display_name, count, nargs, verb);
    else
      PyErr_Format(PyExc_TypeError,
                   "%s takes from %zu to %zu positional arguments but %zu %s given",
                   sig.display_name, sig.required, count, nargs, verb);
    return false;
  }
  for (std::size_t i = 0; i < nargs; ++i)
    out[i] = args[i];
  for (const Keyword &kw : keywords) {
    std::size_t slot = 0;
    for (const char *param : sig.params) {
      // A name that is not a str matches no parameter, so slot reaches count and it is reported as
      // unexpected.
      if (PyUnicode_Check(kw.name) && PyUnicode_CompareWithASCIIString(kw.name, param) == 0) break;
      ++slot;
    }
    if (slot == count) {
      PyErr_Format(PyExc_TypeError, "%s got an unexpected keyword argument '%S'", sig.display_name,
                   kw.name);
      return false;
    }
    // With parameters a and b, the call f(1, a=2) ends here: the positional 1 already fills slot
    // 0.
    if (out[slot] != nullptr) {
      PyErr_Format(PyExc_TypeError, "%s got multiple values for argument '%s'", sig.display_name,
                   sig.params.begin()[slot]);
      return false;
    }
    out[slot] = kw.value;
  }
  std::vector<const char *> missing;
  // Required parameters come first in the signature, so only the leading slots are checked.
  for (std::size_t i = 0; i < sig.required; ++i)
    if (out[i] == nullptr) missing.push_back(sig.params.begin()[i]);
  if (missing.empty()) return true;
  std::string names;
  for (std::size_t i = 0; i < missing.size(); ++i) {
    // Three missing names read 'a', 'b' and 'c'; two read 'a' and 'b'.
    if (i > 0) names += i + 1 == missing.size() ? " and " : ", ";
    names += '\'';
    names += missing[i];
    names += '\'';
  }
  PyErr_Format(PyExc_TypeError, "%s missing %zu required positional %s: %s", sig.display_name,
               missing.size(), missing.size() == 1 ? "argument" : "arguments", names.c_str());
  return false;
}

// "'bytearray' object is not an instance of 'bytes'", as a plain TypeError.
void raise_not_instance(PyObject *obj, PyTypeObject *required) {
  PyRef required_name(PyType_GetQualName(required));
  if (!required_name) return;
  // None is named by its value, not by its type NoneType.
  if (obj == Py_None) {
    PyErr_Format(PyExc_TypeError, "'None' is not an instance of '%U'", required_name.get());
    return;
  }
  PyRef actual_name(PyType_GetQualName(Py_TYPE(obj)));
  if (!actual_name) return;
  PyErr_Format(PyExc_TypeError, "'%U' object is not an instance of '%U'", actual_name.get(),
               required_name.get());
}

// A conversion's exact TypeError is re-raised as "argument '{}': {}" with the
// original as its cause; every other exception passes unchanged.
void wrap_argument_error(const char *param) {
  // Fetching clears the error indicator and hands over the reference, so each path must restore
  // the exception or own it.
  PyObject *raised = PyErr_GetRaisedException();
  if (raised == nullptr || !Py_IS_TYPE(raised, reinterpret_cast<PyTypeObject *>(PyExc_TypeError))) {
    PyErr_SetRaisedException(raised);
    return;
  }
  // From here a failing step drops the original exception and leaves its own set.
  PyRef cause(raised);
  PyRef text(PyObject_Str(cause.get()));
  if (!text) return;
  PyRef message(PyUnicode_FromFormat("argument '%s': %U", param, text.get()));
  if (!message) return;
  PyRef wrapped(PyObject_CallOneArg(PyExc_TypeError, message.get()));
  if (!wrapped) return;
  // Both calls steal the reference they are given, hence the releases.
  PyException_SetCause(wrapped.get(), cause.release());
  PyErr_SetRaisedException(wrapped.release());
}

} // namespace

bool bind_keywords(const Signature &sig, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames,
                   Bound &out) {
  // The count may carry the vectorcall offset flag in its top bit, which the macro masks off.
  // Keyword values follow the positional ones: for f(1, b=2) positional is 1 and the value of b is
  // args[1].
  const std::size_t positional = static_cast<std::size_t>(PyVectorcall_NARGS(nargs));
  std::vector<Keyword> keywords;
  if (kwnames != nullptr) {
    const Py_ssize_t n = PyTuple_GET_SIZE(kwnames);
    keywords.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i)
      keywords.push_back({PyTuple_GET_ITEM(kwnames, i), args[positional + i]});
  }
  return bind(sig, args, positional, keywords, out);
}

bool bind_tuple(const Signature &sig, PyObject *args, PyObject *kwargs, Bound &out) {
  std::vector<Keyword> keywords;
  if (kwargs != nullptr) {
    Py_ssize_t pos = 0;
    PyObject *name;
    PyObject *value;
    while (PyDict_Next(kwargs, &pos, &name, &value))
      keywords.push_back({name, value});
  }
  return bind(sig, &PyTuple_GET_ITEM(args, 0), static_cast<std::size_t>(PyTuple_GET_SIZE(args)),
              keywords, out);
}

bool check_type(const char *param, PyObject *obj, PyTypeObject *required) {
  // Instances of subclasses pass too.
  if (PyObject_TypeCheck(obj, required)) return true;
  raise_not_instance(obj, required);
  wrap_argument_error(param);
  return false;
}

std::optional<std::string_view> str_argument(const char *param, PyObject *obj) {
  if (!check_type(param, obj, &PyUnicode_Type)) return std::nullopt;
  Py_ssize_t size = 0;
  // The UTF-8 buffer is cached inside the str object, so the returned view is valid only while obj
  // is alive.
  const char *utf8 = PyUnicode_AsUTF8AndSize(obj, &size);
  if (utf8 == nullptr) return std::nullopt; // UnicodeEncodeError passes unchanged
  return std::string_view(utf8, static_cast<std::size_t>(size));
}

std::optional<std::uint64_t> general_index_argument(const char *param, PyObject *obj) {
  // Accepts an int or anything with __index__; a float raises TypeError, which then gains the
  // parameter's name.
  PyRef index(PyNumber_Index(obj));
  if (!index) {
    wrap_argument_error(param);
    return std::nullopt;
  }
  const unsigned long long value = PyLong_AsUnsignedLongLong(index.get());
  // The all-ones result is also the valid value 2^64 - 1, so only a pending exception tells
  // failure apart.
  if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred())
    return std::nullopt; // the interpreter's OverflowError passes unchanged
  return value;
}

void raise_core_error(PyObject *type, const char *prefix, const BrelmError &error) {
  const std::string message = prefix + error.message();
  // Sized, not NUL-terminated: a parse error quotes the offending character,
  // which may itself be U+0000.
  PyRef text(
      PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace"));
  if (!text) {
    raise_creation_failure();
    return;
  }
  PyErr_SetObject(type, text.get());
}

// Returns the pointer held by the static, not a new reference, so callers must not release it.
// Deriving from BaseException keeps a plain "except Exception" from catching it.
PyObject *internal_fault_type() {
  // Created on first use and kept for the life of the process.
  static PyObject *type =
      PyErr_NewExceptionWithDoc("_brelm_native.InternalFault",
                                "Raised when an internal invariant of the Brelm module is broken.",
                                PyExc_BaseException, nullptr);
  return type;
}

void raise_internal_fault(const char *message) {
  PyObject *type = internal_fault_type();
  if (type == nullptr) return; // creating the type failed; its exception stands
  PyErr_SetString(type, message != nullptr ? message : "internal fault in the Brelm module");
}

void raise_creation_failure() {
  // Reports the pending exception through the unraisable hook and clears it first, since setting
  // the fault would otherwise discard it unseen.
  PyErr_WriteUnraisable(nullptr);
  raise_internal_fault("PyObject pointer is null");
}

} // namespace brelm::py
