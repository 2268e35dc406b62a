#pragma once
// Kind tests in Python's sense, which only the value tests call. Callers use
// value.hpp.
#include "support/value.hpp"

namespace velkin {

// type(v) is int: an integer, not a bool.
inline bool is_int(const Json& v) { return v.is_number_integer(); }
// type(v) is float.
inline bool is_float(const Json& v) { return v.is_number_float(); }
// An int or a float, not a bool.
inline bool is_number(const Json& v) { return v.is_number(); }
// isinstance(v, int): an integer or a bool.
inline bool is_int_like(const Json& v) { return v.is_number_integer() || v.is_boolean(); }

}  // namespace velkin
