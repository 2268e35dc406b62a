// The endpoint description members read from the target call alone: params,
// headers and response.
#include <cmath>
#include <string>

#include "analyzer/blueprinter/blueprinter.hpp"
#include "analyzer/blueprinter/parts.hpp"
#include "analyzer/typeprobe/typeprobe.hpp"
#include "common/slugsmith.hpp"
#include "support/error.hpp"
#include "support/headers.hpp"
#include "support/numparse.hpp"
#include "support/pyfmt.hpp"
#include "support/text.hpp"

namespace velkin::blueprinter {

namespace internal {

// The type tests run in a fixed order. The unsigned test precedes the integer one because
// is_number_integer() is also true for unsigned values, and a plain get<int64_t>() would wrap
// those above the int64_t range. Empty text and empty containers are falsy and have already
// returned 0.
int64_t int_or_zero(const Json& value) {
  if (!py_truthy(value)) return 0;
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  if (value.is_number_unsigned()) return saturated_int64(value.get<uint64_t>());
  if (value.is_number_integer()) return value.get<int64_t>();
  if (value.is_number_float()) {
    double d = value.get<double>();
    // NaN and the infinities have no integer value, so both are turned away before the truncation:
    // 200.9 passes and gives 200.
    if (std::isnan(d)) throw Error("cannot convert float NaN to integer");
    if (std::isinf(d)) throw Error("cannot convert float infinity to integer");
    return py_int_of_float(d);
  }
  if (value.is_string()) {
    const std::string& s = value.get_ref<const std::string&>();
    if (auto n = py_int(s)) return *n;
    throw Error("invalid literal for int() with base 10: " + py_repr_str(s));
  }
  throw Error("int() argument must be a string, a bytes-like object or a real number, not '" + py_type_name(value) +
              "'");
}

}  // namespace internal

namespace {

// Both limits count code points, not bytes. A value of exactly 256 is still kept, and one of 23 is
// never taken for a token.
constexpr size_t MAX_HEADER_VALUE_CHARS = 256;
constexpr size_t MIN_TOKEN_CHARS = 24;

// First code point upper-cased, the rest lower-cased ("" stays "").
std::string capitalize_first(std::string_view piece) {
  // Slicing by code point keeps a multi-byte first letter whole. Capitals inside the piece are
  // lost: "userID" gives "Userid".
  return py_upper(cp_slice(piece, 0, 1)) + py_lower(cp_slice_from(piece, 1));
}

}  // namespace

std::string infer_java_type(const Json& value) {
  if (value.is_boolean()) return "Boolean";
  if (value.is_number_integer()) return "Long";
  if (value.is_number_float()) return "Double";
  if (value.is_string()) {
    return py_int_text(value.get_ref<const std::string&>()) ? "Long" : "String";
  }
  // Null, arrays and objects end here, and so does text that is no integer, such as "true".
  return "String";
}

Json build_params(const Json& call) {
  const std::string path = py_str_or_empty(jget(call, "path"));
  Json params = Json::object();
  params["query"] = Json::array();
  params["path"] = slugsmith::extract_path_params_json(path);
  params["body"] = nullptr;
  params["header"] = Json::array();

  const Json& query = jget(call, "query_params");
  if (query.is_object()) {
    for (const auto& [name, value] : query.items()) {
      // Only blank text makes a parameter optional. Null, 0 and false count as required, so
      // {"name": " ", "page": 1} gives name required=false and page required=true.
      bool required = !(value.is_string() && py_strip(value.get_ref<const std::string&>()).empty());
      Json record = Json::object();
      record["name"] = name;
      record["type"] = infer_java_type(value);
      record["required"] = required;
      params["query"].push_back(std::move(record));
    }
  }

  // The test is for null, not for emptiness: a recorded {} still gets a DTO name.
  if (!jget(call, "request_body").is_null()) {
    const std::string module = slugsmith::extract_module(path);
    const std::string resource = slugsmith::extract_resource_name(path);
    const std::string action = slugsmith::guess_action_from_path(path);
    std::string dto;
    // With module "system", resource "system_user_role" and action "create", the module prefix is
    // dropped and the name becomes "UserRoleCreateReqVO".
    for (const std::string& piece : py_split(controller_resource(module, resource), "_")) {
      dto += capitalize_first(piece);
    }
    if (!action.empty()) dto += capitalize_first(action);
    dto += "ReqVO";
    params["body"] = dto;
  }
  return params;
}

bool looks_like_token_value(std::string_view value) {
  if (cp_len(value) < MIN_TOKEN_CHARS) return false;
  bool has_digit = false;
  bool has_letter = false;
  for (char32_t cp : to_u32(value)) {
    if (py_isdigit_cp(cp)) {
      has_digit = true;
    } else if (py_isalpha_cp(cp)) {
      // Other alphanumeric characters, such as "½", are allowed but set neither flag. A character
      // outside the set, such as a space or a slash, settles the answer as false at once.
      has_letter = true;
    } else if (!py_isalnum_cp(cp) && std::u32string_view(U"-_.=:").find(cp) == std::u32string_view::npos) {
      return false;
    }
  }
  return has_digit && has_letter;
}

Json build_request_headers(const Json& call) {
  Json result = Json::object();
  const Json& headers = jget(call, "request_headers");
  if (!py_truthy(headers) || !headers.is_object()) return result;
  for (const auto& [name, raw] : headers.items()) {
    std::string key = py_strip(name);
    if (key.empty()) continue;
    // The skip list is looked up in lower case, while the result keeps the recorded spelling.
    // Names that become equal after trimming share one entry, and the later value wins.
    if (header_sets::not_endpoint_headers().count(py_lower(key))) continue;
    const Json& value = (raw.is_array() && !raw.empty()) ? raw.front() : raw;
    // Null becomes empty text here so that the next check drops the header.
    std::string text = value.is_null() ? std::string() : py_str(value);
    if (text.empty() || cp_len(text) > MAX_HEADER_VALUE_CHARS) continue;
    if (looks_like_token_value(text)) continue;
    result[key] = std::move(text);
  }
  return result;
}

Json build_response(const Json& call) {
  const Json& body = jget(call, "response_body");
  // Read in place: the text of a large body is not copied to learn that it is not blank.
  const Json& text = jget(call, "response_body_text");
  const bool blank_text = text.is_string() ? py_strip_view(text.get_ref<const std::string&>()).empty()
                                           : py_strip(py_str_or_empty(text)).empty();
  const int64_t status = internal::int_or_zero(jget(call, "status_code"));
  Json response = Json::object();
  // Status 204 wins even when a body was recorded. Otherwise both the parsed body and the raw text
  // must be empty, so a null body with non-blank text still goes to typeprobe. A status that is no
  // number throws before this point.
  if (status == 204 || (body.is_null() && blank_text)) {
    response["wrapper"] = "Unknown";
    response["data_type"] = "Void";
    return response;
  }
  response["wrapper"] = typeprobe::infer_response_wrapper(body);
  response["data_type"] = typeprobe::infer_response_data_type(body);
  return response;
}

}  // namespace velkin::blueprinter
