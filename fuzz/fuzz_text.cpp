// The text parser over arbitrary UTF-8. Whatever it accepts must print and
// parse back to the same value, and printing must then be a fixed point.

#include "invariant.hpp"
#include "text.hpp"
#include "utf8.hpp"
#include "values.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  using namespace brelm;
  // The parser's contract starts at valid UTF-8; anything else is the
  // caller's to refuse.
  if (!valid_utf8(data, size)) return 0;
  const auto value = parse(std::string_view(reinterpret_cast<const char *>(data), size));
  if (!value) return 0;
  const std::string printed = pretty_print(*value, 2);
  const auto again = parse(printed);
  if (!again) fuzz::invariant_broken("parser refused the printer's output");
  if (!test::same_value(*value, *again, {.nan_is_nan = true, .positive_int_is_uint = true}))
    fuzz::invariant_broken("text round trip changed a value");
  if (pretty_print(*again, 2) != printed) fuzz::invariant_broken("printing is not a fixed point");
  return 0;
}
