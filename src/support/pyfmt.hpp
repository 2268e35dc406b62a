#pragma once
// Python's text forms of values: repr(float), str(), repr().
#include <string>
#include <string_view>

#include "support/value.hpp"

namespace velkin {

// repr(float): shortest round-trip digits; exponent form when the decimal
// exponent is < -4 or >= 16 ("1e-05", "1e+16"); ".0" on integral values;
// "nan", "inf", "-inf".
std::string float_repr(double d);

// str(v): text unchanged, ints in decimal, "True"/"False", "None", floats via
// float_repr, containers as their repr.
std::string py_str(const Json& v);

// str(v or ""): every false-like value (None, False, 0, "", [], {}) gives "".
inline std::string py_str_or_empty(const Json& v) { return py_truthy(v) ? py_str(v) : std::string(); }
// "" if v is None else str(v): only null gives "".
inline std::string py_str_unless_none(const Json& v) { return v.is_null() ? std::string() : py_str(v); }

// repr(v) for str/int/float/bool/None/list/dict. Text quoting as Python:
// single quotes unless the text holds ' and no "; \\, \t, \n, \r escaped;
// non-printable characters as \xNN, \uNNNN, \UNNNNNNNN.
std::string py_repr(const Json& v);
std::string py_repr_str(std::string_view utf8);

}  // namespace velkin
