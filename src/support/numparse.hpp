#pragma once
// Python's int() and float() of text. Never locale-dependent.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velkin {

// int(text): surrounding Python whitespace allowed, optional sign, decimal
// digits (any Unicode decimal digit, like Python) with single underscores
// between digits. No base prefixes, no "010"-style octal ("010" gives 10).
// nullopt when Python would raise ValueError or the value exceeds 64 bits.
std::optional<int64_t> py_int(std::string_view text);

// Same syntax check, value as decimal text of any size up to Python's limit
// of 4300 digits ("+0012" -> "12").
std::optional<std::string> py_int_text(std::string_view text);

// float(text): whitespace, sign, digits with underscores, ".5", "5.", "1e3",
// "inf", "infinity", "nan" (any case). No hex. nullopt where Python raises.
std::optional<double> py_float(std::string_view text);

// int(value) of a finite float, saturated at the 64-bit range: Python's exact
// big int compares with every 64-bit number as the saturated value does.
// NaN gives 0; the callers decide before what NaN and inf mean to them.
int64_t py_int_of_float(double value);
// An unsigned 64-bit value past INT64_MAX saturated the same way.
int64_t saturated_int64(uint64_t value);

}  // namespace velkin
