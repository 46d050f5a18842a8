// How a fuzz target reports a broken invariant.
#pragma once

#include <cstdio>
#include <cstdlib>

namespace brelm::fuzz {

// A failed invariant must stop the engine exactly like a sanitizer report,
// so it is kept as a crash input.
[[noreturn]] inline void invariant_broken(const char *what) {
  std::fprintf(stderr, "fuzz invariant broken: %s\n", what);
  std::abort();
}

} // namespace brelm::fuzz
