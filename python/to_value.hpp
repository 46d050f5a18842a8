// From Python objects to the core: `py_to_value` builds a `Value`, and
// `encode_object` streams an object straight into an encoder without the
// intermediate tree while raising exactly what the two steps would.
#pragma once

#include "encoder.hpp"
#include "frame.hpp"
#include "text.hpp"
#include "value.hpp"

#include <optional>

namespace brelm::py {

// Deeper Python structures are refused with RecursionError before the
// recursive walk over them can exhaust the native stack. It matches the text
// parser's bound so whatever `pretty_print` writes, `parse_text` can read.
inline constexpr int kMaxConversionDepth = static_cast<int>(kMaxTextNesting);

// Fails with the Python exception set.
std::optional<Value> py_to_value(PyObject *obj);

// Appends `obj` as one top-level value. On failure returns false with the
// exception the caller must see set ("encode error: ..." included), and the
// encoder is left exactly as it was.
bool encode_object(Encoder &encoder, PyObject *obj);

// Walks `obj` as `encode_object` would, writing nothing: false with the
// conversion's exception set when the object cannot be converted.
bool check_convertible(PyObject *obj);

} // namespace brelm::py
