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

// repr(v) for str/int/float/bool/None/list/dict. Text quoting as Python:
// single quotes unless the text holds ' and no "; \\, \t, \n, \r escaped;
// non-printable characters as \xNN, \uNNNN, \UNNNNNNNN.
std::string py_repr(const Json& v);
std::string py_repr_str(std::string_view utf8);

}  // namespace velkin
