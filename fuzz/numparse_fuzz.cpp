// Python's int() and float() of text: the digit text of an int reads back as
// itself, py_int agrees with it within 64 bits, every int text is a float
// text, a float's repr reads back to the same double, and int() of any float
// stays in range.
#include <charconv>
#include <cmath>
#include <cstring>
#include <string>

#include "fuzz_check.hpp"
#include "support/numparse.hpp"
#include "support/pyfmt.hpp"

using namespace velkin;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  const auto digits = py_int_text(text);
  const auto small = py_int(text);
  const auto real = py_float(text);
  FUZZ_CHECK(!small || digits);
  if (digits) {
    FUZZ_CHECK(py_int_text(*digits) == digits);
    FUZZ_CHECK(real.has_value());
    int64_t parsed = 0;
    const auto res = std::from_chars(digits->data(), digits->data() + digits->size(), parsed);
    const bool fits = res.ec == std::errc() && res.ptr == digits->data() + digits->size();
    FUZZ_CHECK(fits == small.has_value());
    if (fits) FUZZ_CHECK(*small == parsed);
  }
  if (real) {
    const double d = *real;
    const auto back = py_float(float_repr(d));
    FUZZ_CHECK(back.has_value());
    if (std::isnan(d)) {
      FUZZ_CHECK(std::isnan(*back));
    } else {
      FUZZ_CHECK(std::memcmp(&d, &*back, sizeof d) == 0);
    }
    const int64_t truncated = py_int_of_float(d);
    if (std::isfinite(d) && std::fabs(d) < 9.2e18) FUZZ_CHECK(static_cast<double>(truncated) == std::trunc(d));
  }
  return 0;
}
