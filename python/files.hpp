// Whole-file reading and writing for the file functions, with failures
// raised as the OSError family chosen by errno. Open, read, write and close
// run detached from the interpreter; a signal handler that raises while one
// of them waits ends the call with its exception.
#pragma once

#include "frame.hpp"

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace brelm::py {

// Creates or truncates `path` (mode 0666 less the umask) and writes all of
// `bytes`. Returns false with the OSError set.
bool write_whole_file(std::string_view path, std::span<const std::uint8_t> bytes);

// The whole file; empty with the OSError set on failure.
std::optional<std::string> read_whole_file(std::string_view path);

} // namespace brelm::py
