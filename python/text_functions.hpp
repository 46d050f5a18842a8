// The text notation from Python: objects written straight into text, and
// text parsed straight into objects, with no tree in between.
#pragma once

#include "frame.hpp"

#include <cstddef>
#include <string_view>

namespace brelm::py {

// The text notation of `obj` as a new str; empty with the walk's exception
// (TypeError, RecursionError, ...) or MemoryError set on failure.
PyRef text_of(PyObject *obj, std::size_t indent);

// The object `utf8` holds, which must be well-formed UTF-8 (a str's own),
// as its strings are built without a second check; empty with ValueError
// "parse error: ..." set when the parser refuses the text, or the builder's
// exception when creating an object fails.
PyRef object_of_text(std::string_view utf8);

} // namespace brelm::py
