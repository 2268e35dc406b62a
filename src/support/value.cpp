/*
 * Gives JSON values Python's rules for truth, equality, type names and lookup. py_equal is the
 * recursive core: it settles numbers and bools first, through IntView when an integer is involved,
 * and then compares strings, containers and binary data by kind. The lookups scan members in order
 * and answer a missing key with null or the caller's fallback instead of throwing. The only
 * lasting state is one constant null that jget returns by reference.
 */
#include "support/value.hpp"

#include <cmath>
#include <cstdint>
#include <limits>

namespace velkin {

bool py_truthy(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      return false;
    case Json::value_t::boolean:
      return v.get<bool>();
    case Json::value_t::number_integer:
      return v.get<int64_t>() != 0;
    case Json::value_t::number_unsigned:
      return v.get<uint64_t>() != 0;
    case Json::value_t::number_float:
      return v.get<double>() != 0.0;  // NaN != 0.0, so NaN is true
    case Json::value_t::string:
      return !v.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object:
    case Json::value_t::binary:
      return !v.empty();
  }
  return false;
}

namespace {

// An exact integer view of an int-like value: signed part plus a flag for
// unsigned values above INT64_MAX.
struct IntView {
  // When set, i is 0; otherwise u is 0. py_equal relies on this when it compares all three fields.
  bool big;  // value > INT64_MAX, held in u
  int64_t i;
  uint64_t u;
};

// Takes a bool or an integer. Callers sort floats out first, since the last line would truncate
// one.
IntView int_view(const Json& v) {
  if (v.is_boolean()) return {false, v.get<bool>() ? 1 : 0, 0};
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    // Unsigned values that fit move to the signed field, so 5 stored either way gives the same
    // view.
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return {true, 0, u};
    return {false, static_cast<int64_t>(u), 0};
  }
  return {false, v.get<int64_t>(), 0};
}

bool int_equals_float(const IntView& a, double d) {
  // Python compares int and float exactly, never by rounding the int.
  if (!std::isfinite(d) || d != std::floor(d)) return false;
  if (a.big) {
    // The range is checked before the cast, because casting an out-of-range double is undefined.
    // The bounds are 2^63 and 2^64; the upper one is excluded, so UINT64_MAX does not equal the
    // float 2^64.
    if (d < 9223372036854775808.0 || d >= 18446744073709551616.0) return false;
    return static_cast<uint64_t>(d) == a.u;
  }
  if (d < -9223372036854775808.0 || d >= 9223372036854775808.0) return false;
  // Casting the double is exact here, whereas casting the integer could round: 2^53 + 1 against
  // the float 2^53 compares ...993 with ...992 and is false.
  return static_cast<int64_t>(d) == a.i;
}

}  // namespace

bool py_equal(const Json& a, const Json& b) {
  // The library does not count a bool as a number, so it is added here to make true equal 1 and
  // 1.0.
  const bool a_num = a.is_number() || a.is_boolean();
  const bool b_num = b.is_number() || b.is_boolean();
  if (a_num || b_num) {
    if (!(a_num && b_num)) return false;
    // NaN differs from itself, so a list holding NaN is unequal to its own copy.
    if (a.is_number_float() && b.is_number_float()) return a.get<double>() == b.get<double>();
    if (a.is_number_float()) return int_equals_float(int_view(b), a.get<double>());
    if (b.is_number_float()) return int_equals_float(int_view(a), b.get<double>());
    IntView x = int_view(a), y = int_view(b);
    return x.big == y.big && x.i == y.i && x.u == y.u;
  }
  if (a.type() != b.type()) {
    // None == None only; discarded counts as None.
    return (a.is_null() || a.is_discarded()) && (b.is_null() || b.is_discarded());
  }
  switch (a.type()) {
    case Json::value_t::string:
      return a.get_ref<const std::string&>() == b.get_ref<const std::string&>();
    case Json::value_t::array: {
      if (a.size() != b.size()) return false;
      for (size_t i = 0; i < a.size(); ++i) {
        if (!py_equal(a[i], b[i])) return false;
      }
      return true;
    }
    case Json::value_t::object: {
      // Equal sizes keep `same` from running past the end of b. With unique keys they also mean
      // that finding each key of a in b leaves no extra key in b.
      if (a.size() != b.size()) return false;
      // Mappings built the same way share their key order; looking a key up
      // is linear in an ordered mapping, so only keys out of place pay for it.
      for (auto it = a.begin(), same = b.begin(); it != a.end(); ++it, ++same) {
        if (same.key() == it.key()) {
          if (!py_equal(it.value(), same.value())) return false;
          continue;
        }
        auto other = b.find(it.key());
        if (other == b.end() || !py_equal(it.value(), *other)) return false;
      }
      return true;
    }
    case Json::value_t::binary:
      return a.get_binary() == b.get_binary();
    default:
      return true;  // null, discarded
  }
}

std::string py_type_name(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      return "NoneType";
    case Json::value_t::boolean:
      return "bool";
    // Signed and unsigned are only storage kinds; Python has a single int.
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return "int";
    case Json::value_t::number_float:
      return "float";
    case Json::value_t::string:
      return "str";
    case Json::value_t::array:
      return "list";
    case Json::value_t::object:
      return "dict";
    case Json::value_t::binary:
      return "bytes";
  }
  return "NoneType";
}

// The reference points into v or to the shared null, so it must not outlive v or a change to its
// members. An absent key and a present null look the same; jget_or can tell them apart.
const Json& jget(const Json& v, std::string_view key) {
  static const Json null_value = nullptr;
  if (!v.is_object()) return null_value;
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (it.key() == key) return it.value();
  }
  return null_value;
}

// Returns a copy, which may outlive v and fallback but costs a copy of the whole subtree.
Json jget_or(const Json& v, std::string_view key, const Json& fallback) {
  if (!v.is_object()) return fallback;
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (it.key() == key) return it.value();
  }
  return fallback;
}

double as_double(const Json& v) {
  if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
  if (v.is_number_float()) return v.get<double>();
  // Must come before the is_number_integer test, which also accepts unsigned values: UINT64_MAX
  // read as int64_t would become -1.
  if (v.is_number_unsigned()) return static_cast<double>(v.get<uint64_t>());
  if (v.is_number_integer()) return static_cast<double>(v.get<int64_t>());
  // Other kinds give 0.0 without an error, so callers check the kind first if that matters.
  return 0.0;
}

}  // namespace velkin
