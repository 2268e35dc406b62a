// JSON as Python's json module reads and writes it: loads raises only
// JsonDecodeError, what dumps writes loads back to the same text, and
// try_reformat succeeds exactly when loads does, with text that loads to the
// same value (it keeps integers past 64 bits exact, which the value cannot).
#include <string>

#include "fuzz_check.hpp"
#include "support/pyjson.hpp"

using namespace velkin;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  Json value;
  try {
    value = loads(text);
  } catch (const JsonDecodeError&) {
    std::string ignored;
    FUZZ_CHECK(!try_reformat(text, ignored));
    return 0;
  }
  const std::string once = dumps(value);
  FUZZ_CHECK(dumps(loads(once)) == once);
  std::string reformatted;
  FUZZ_CHECK(try_reformat(text, reformatted));
  FUZZ_CHECK(dumps(loads(reformatted)) == once);
  const std::string pretty = dumps_pretty(value);
  FUZZ_CHECK(dumps(loads(pretty)) == once);
  return 0;
}
