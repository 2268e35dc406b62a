#include "common/slugsmith.hpp"

namespace velkin::slugsmith {

Json RecordedPathParam::to_json() const {
  Json j = Json::object();
  j["name"] = name;
  j["type"] = type;
  j["required"] = required;
  return j;
}
bool is_action_word(std::string_view) { return false; }
std::vector<std::string> split_path(std::string_view) { return {}; }
std::string normalize_token(std::string_view t) { return std::string(t); }
std::string singularize(std::string_view t) { return std::string(t); }
std::string infer_path_param_type(std::string_view) { return "String"; }
std::string infer_path_param_name(const std::vector<std::string>&, size_t, std::unordered_set<std::string>&) {
  return "path_param_id";
}
bool is_path_param(std::string_view) { return false; }
bool is_path_param(std::string_view, const std::vector<std::string>&, size_t) { return false; }
std::vector<bool> path_param_flags(const std::vector<std::string>& s) { return std::vector<bool>(s.size()); }
std::vector<RecordedPathParam> extract_path_params(std::string_view) { return {}; }
Json extract_path_params_json(std::string_view) { return Json::array(); }
std::string normalize_path_template(std::string_view p) { return std::string(p); }
std::string strip_api_prefix(std::string_view p) { return std::string(p); }
std::string detect_api_prefix(std::string_view) { return ""; }
std::string extract_module(std::string_view) { return "default"; }
std::string extract_resource_name(std::string_view) { return "default"; }
std::string guess_action_from_path(std::string_view) { return ""; }
std::string synthesize_controller_method(std::string_view, std::string_view, std::string_view) { return "get"; }
std::string safe_filename_segment(std::string_view, std::string_view fallback) { return std::string(fallback); }

}  // namespace velkin::slugsmith
