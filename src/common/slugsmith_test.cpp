/*
 * Checks endpoint naming by running tables of literal inputs through the public functions and the
 * building blocks beneath them, comparing exact strings, flags and records. The path tests come
 * first: templates and parameter records must agree for one path, and the one-pass flags must
 * match the answers for single positions. Segment classification is also held against regular
 * expressions that act as an independent reference. The later tables cover prefix, module,
 * resource, action, method name and file-name cleaning, where the segment order decides which
 * piece plays which role. The tests share no state, so they can run in any order.
 */
#include "common/slugsmith.hpp"
#include "common/slugsmith_parts.hpp"

#include "support/regex.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velkin::slugsmith {
namespace {

struct TemplateCase {
  const char* path;
  const char* expected_template;
  // Expected records in segment order. The comparison uses the defaulted equality, so name, type
  // and the required flag must all match, and an empty list means that nothing in the path counts
  // as a parameter.
  std::vector<RecordedPathParam> params;
};

// Names each case in the test list by its path, not by its bytes.
void PrintTo(const TemplateCase& c, std::ostream* out) { *out << c.path; }

class PathTemplates : public ::testing::TestWithParam<TemplateCase> {};

// Both functions run on the same path, because the names inside the braces of the template must be
// the names of the extracted records. A change to naming in just one of them breaks this pairing.
TEST_P(PathTemplates, TemplateAndParamsAgree) {
  const TemplateCase& c = GetParam();
  EXPECT_EQ(normalize_path_template(c.path), c.expected_template) << c.path;
  EXPECT_EQ(extract_path_params(c.path), c.params) << c.path;
}

// In "/a/1/2/3" the 1 follows the parent "a" and is a parameter; the 2 follows a parameter and
// stays literal; the 3 follows that literal and becomes "2_id". Names come from the nearest usable
// segment in front: "/orders/create/106817884" passes over the action word and yields "order_id",
// while "/v1/106817884" finds no parent and yields "path_param_id".
INSTANTIATE_TEST_SUITE_P(
    Cases, PathTemplates,
    ::testing::Values(
        TemplateCase{"/users/7963", "/users/{user_id}", {{"user_id", "Long", true}}},
        // A short number behind a version or an action word is no parameter.
        TemplateCase{"/api/v1/200", "/api/v1/200", {}}, TemplateCase{"/orders/create/5", "/orders/create/5", {}},
        TemplateCase{"/orders/create/106817884", "/orders/create/{order_id}", {{"order_id", "Long", true}}},
        TemplateCase{"/5", "/5", {}}, TemplateCase{"/106817884", "/{path_param_id}", {{"path_param_id", "Long", true}}},
        TemplateCase{"/v1/106817884", "/v1/{path_param_id}", {{"path_param_id", "Long", true}}},
        TemplateCase{"/users/1/users/2",
                     "/users/{user_id}/users/{user_id_2}",
                     {{"user_id", "Long", true}, {"user_id_2", "Long", true}}},
        TemplateCase{"/u/1/u/2/u/3",
                     "/u/{u_id}/u/{u_id_2}/u/{u_id_3}",
                     {{"u_id", "Long", true}, {"u_id_2", "Long", true}, {"u_id_3", "Long", true}}},
        // Runs of short numbers alternate behind a parent resource.
        TemplateCase{"/a/1/2/3", "/a/{a_id}/2/{2_id}", {{"a_id", "Long", true}, {"2_id", "Long", true}}},
        TemplateCase{"/a/1/2/3/4/5",
                     "/a/{a_id}/2/{2_id}/4/{4_id}",
                     {{"a_id", "Long", true}, {"2_id", "Long", true}, {"4_id", "Long", true}}},
        // A strong signal restarts the alternation.
        TemplateCase{"/a/{x}/1", "/a/{a_id}/1", {{"a_id", "String", true}}},
        TemplateCase{"/files/550e8400-e29b-41d4-a716-446655440000", "/files/{file_id}", {{"file_id", "String", true}}},
        TemplateCase{"/files/550E8400-E29B-41D4-A716-446655440000", "/files/{file_id}", {{"file_id", "String", true}}},
        // Version 7 fails the UUID pattern and its hyphens the hex pattern.
        TemplateCase{"/files/01890a5d-ac96-774b-bcce-b302099a8057", "/files/01890a5d-ac96-774b-bcce-b302099a8057", {}},
        TemplateCase{"/keys/deadbeef", "/keys/{key_id}", {{"key_id", "String", true}}},
        TemplateCase{"/keys/abc1234", "/keys/abc1234", {}},
        TemplateCase{"/users/{id}", "/users/{user_id}", {{"user_id", "String", true}}},
        TemplateCase{"/users/{user_id}", "/users/{user_id}", {{"user_id", "String", true}}},
        TemplateCase{"/users/{}", "/users/{}", {}},
        TemplateCase{"//users//7963/", "/users/{user_id}", {{"user_id", "Long", true}}},
        TemplateCase{"users/7963", "users/{user_id}", {{"user_id", "Long", true}}}, TemplateCase{"/", "/", {}},
        TemplateCase{"", "", {}},
        TemplateCase{"/user-groups/12", "/user-groups/{user_group_id}", {{"user_group_id", "Long", true}}},
        // Unicode decimal digits count as digits.
        TemplateCase{"/users/\xd9\xa3\xd9\xa4", "/users/{user_id}", {{"user_id", "Long", true}}}));

// Without context "42" is too short to count, while five digits are enough. A placeholder needs at
// least one character between its braces and no further brace inside, which rules out "{}" and
// "{a{b}".
TEST(IsPathParam, ContextRules) {
  EXPECT_FALSE(is_path_param("42"));
  EXPECT_TRUE(is_path_param("{id}"));
  EXPECT_FALSE(is_path_param("{}"));
  EXPECT_FALSE(is_path_param("{a{b}"));
  EXPECT_TRUE(is_path_param("12345"));

  // The numbers 1, 2, 3 alternate behind "a". The 4 stays literal because "detail" is an action
  // word, and the 5 because "v2" is a version; neither can be a parent resource.
  std::vector<std::string> segs = {"a", "1", "2", "3", "detail", "4", "v2", "5"};
  std::vector<bool> expected = {false, true, false, true, false, false, false, false};
  for (size_t i = 0; i < segs.size(); ++i) EXPECT_EQ(is_path_param(segs[i], segs, i), expected[i]) << i;
  // The one-pass form must give the same answers as asking for each position separately, since
  // callers may use either.
  EXPECT_EQ(path_param_flags(segs), expected);
}

// Segment kinds are decided without the regex engine for plain ASCII text:
// every case must agree with the patterns themselves.
TEST(IsPathParam, AgreesWithSegmentPatterns) {
  // These patterns are the reference for the hand-written checks. The UUID pattern limits the
  // version digit to 1-5 and the variant digit to 8, 9, a or b, and the two ignore-case hex
  // patterns accept upper case too.
  const Regex placeholder{R"(^\{[^{}]+\}$)"};
  const Regex uuid{R"(^[0-9a-f]{8}-[0-9a-f]{4}-[1-5][0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$)", RE_IGNORECASE};
  const Regex long_digits{R"(^\d{5,}$)"};
  const Regex long_hex{R"(^[0-9a-f]{8,}$)", RE_IGNORECASE};
  const Regex numeric{R"(^\d+$)"};
  const Regex version{R"(^v\d+$)", RE_IGNORECASE};
  // The entries sit on the borders of the patterns: one character too few or too many, a wrong
  // version or variant digit, signs, spaces and stray braces. The trailing newlines are there
  // because "$" in some regex dialects also matches before a final newline; the expected value is
  // taken from the patterns, so the functions have to follow the engine in this.
  const std::vector<std::string> segments = {"",
                                             "0",
                                             "7",
                                             "1234",
                                             "12345",
                                             "0000000",
                                             "12a45",
                                             "-1",
                                             "+1",
                                             " 1",
                                             "1 ",
                                             "{id}",
                                             "{}",
                                             "{a}b",
                                             "a{b}",
                                             "{{a}",
                                             "{a}}",
                                             "{a}\n",
                                             "{ }",
                                             "{\n}",
                                             "{a",
                                             "a}",
                                             "deadbeef",
                                             "DEADBEEF",
                                             "deadbee",
                                             "deadbeeg",
                                             "0123456789abcdefABCDEF",
                                             "123e4567-e89b-12d3-a456-426614174000",
                                             "123E4567-E89B-42D3-B456-426614174000",
                                             "123e4567-e89b-62d3-a456-426614174000",
                                             "123e4567-e89b-02d3-a456-426614174000",
                                             "123e4567-e89b-12d3-c456-426614174000",
                                             "123e4567-e89b-12d3-7456-426614174000",
                                             "123e4567-e89b-12d3-A456-426614174000",
                                             "123e4567e89b-12d3-a456-4266141740000",
                                             "123e4567-e89b-12d3-a456-42661417400",
                                             "123e4567-e89b-12d3-a456-426614174000\n",
                                             "12345\n",
                                             "7\n",
                                             "v2\n",
                                             "\xd9\xa3\xd9\xa4",
                                             "\xd9\xa3\xd9\xa4\xd9\xa5\xd9\xa6\xd9\xa7",
                                             "\xef\xbc\x91",
                                             "v",
                                             "v1",
                                             "V12",
                                             "v1x",
                                             "vv1",
                                             "x1",
                                             "v\xd9\xa3",
                                             "users",
                                             "detail",
                                             "\x00"
                                             "1234"};
  for (const std::string& s : segments) {
    // One matching pattern is enough, whatever stands around the segment. "0000000" has seven
    // characters, too few for the hex pattern, but qualifies through the digit pattern.
    const bool strong = placeholder.test(s) || uuid.test(s) || long_digits.test(s) || long_hex.test(s);
    EXPECT_EQ(is_path_param(s), strong) << s;
    // The type has no minimum length: "7" is "Long" even though it is no parameter without
    // context.
    EXPECT_EQ(infer_path_param_type(s), numeric.test(s) ? "Long" : "String") << s;
    // A short number is a parameter only behind a parent resource, which a
    // version segment is not.
    const std::vector<std::string> behind = {s, "3"};
    // The parent test works on the normalised token, not on the raw segment: "v2\n" is trimmed to
    // "v2" and so counts as a version, and a segment that normalises to nothing cannot be a
    // parent.
    const std::string token = normalize_token(s);
    const bool parent = !token.empty() && !is_action_word(token) && !version.test(token);
    // A strong segment is a parameter itself, so the 3 behind "deadbeef" stays literal. Behind "7"
    // it is a parameter, because a short number at position 0 has nothing in front of it and
    // remains a plain segment.
    EXPECT_EQ(is_path_param("3", behind, 1), parent && !strong) << s;
  }
}

// Whether a 7 is a parameter depends on the whole chain back to "items", so the answer for the
// last of 20000 needs the parity of the run. Recursion along the chain would go that deep, and
// restarting it for each position would make the work quadratic.
TEST(IsPathParam, LongRunStaysLinearAndAlternates) {
  std::vector<std::string> segs = {"items"};
  for (int i = 0; i < 20000; ++i) segs.push_back("7");
  std::vector<bool> flags = path_param_flags(segs);
  // Odd positions are parameters, counted from "items" at 0. The fatal assertion stops at the
  // first mismatch instead of reporting thousands.
  for (size_t i = 1; i < segs.size(); ++i) ASSERT_EQ(flags[i], i % 2 == 1) << i;
  EXPECT_EQ(is_path_param(segs.back(), segs, segs.size() - 1), flags.back());
}

// The expected values are results of suffix rules, not dictionary words, and parameter names are
// built on them, so a rule change renames parameters. "cases" loses "es" but the shorter "uses"
// just "s"; a double "s" is kept, and so are the three-letter "bus" and "ies". Case, hyphens and
// outer spaces are normalised as well.
TEST(Singularize, NamingBases) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"categories", "category"},
      {"addresses", "address"},
      {"cases", "cas"},
      {"status", "statu"},
      {"class", "class"},
      {"bus", "bus"},
      {"user-groups", "user_group"},
      {"Users", "user"},
      {"ies", "ies"},
      {"uses", "use"},
      {" Items ", "item"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(singularize(in), out) << in;
}

// The set is both input and output. With "user_id" and "user_id_2" taken, the next free suffix is
// 3, and the call must record that name so that a later segment of the same path cannot receive it
// again.
TEST(InferPathParamName, CallerOwnsUsedNames) {
  std::vector<std::string> segs = {"users", "1"};
  std::unordered_set<std::string> used = {"user_id", "user_id_2"};
  EXPECT_EQ(infer_path_param_name(segs, 1, used), "user_id_3");
  EXPECT_TRUE(used.count("user_id_3"));
}

// One path goes through the whole chain: the prefix is cut, the first remaining segment is the
// module, the verb at the end is the action, and what lies between is the resource. The detected
// prefix keeps its leading slash, whereas the stripped path has none.
TEST(EndpointNaming, ExampleAdminPath) {
  const char* p = "/admin-api/system/post/create";
  EXPECT_EQ(strip_api_prefix(p), "system/post/create");
  EXPECT_EQ(detect_api_prefix(p), "/admin-api");
  EXPECT_EQ(extract_module(p), "system");
  EXPECT_EQ(extract_resource_name(p), "post");
  EXPECT_EQ(guess_action_from_path(p), "create");
}

// A prefix counts only with a slash behind it and in lower case, so "/api", "/apis/users" and
// "/API/users" have none. After "/admin-api/" is cut, "api/users" no longer starts with a slash,
// so its "api" stays.
TEST(EndpointNaming, Prefixes) {
  const std::vector<std::tuple<const char*, const char*, const char*>> cases = {
      // path, strip_api_prefix, detect_api_prefix
      {"/admin-api/api/users", "api/users", "/admin-api"},
      {"/app-api/member/x", "member/x", "/app-api"},
      {"/api/users/", "users", "/api"},
      {"/api", "api", ""},
      {"/apis/users", "apis/users", ""},
      {"/API/users", "API/users", ""},
      {"", "", ""},
  };
  for (const auto& [path, stripped, prefix] : cases) {
    EXPECT_EQ(strip_api_prefix(path), stripped) << path;
    EXPECT_EQ(detect_api_prefix(path), prefix) << path;
  }
}

// Cleaning applies to whatever segment comes first behind the prefix, even a version or a
// placeholder: "{tenant}" loses its braces, "Sys__Tem" is lower-cased with its underscores merged,
// and a segment without usable characters gives "default".
TEST(EndpointNaming, Module) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"/admin-api/bpm-process/task/page", "bpm-process"},
      {"/", "default"},
      {"/admin-api/{tenant}/users", "tenant"},
      {"/admin-api/\xe7\x94\xa8\xe6\x88\xb7/list", "default"},
      {"/api/v1/users", "v1"},
      {"/admin-api/Sys__Tem/x", "sys_tem"},
  };
  for (const auto& [path, module] : cases) EXPECT_EQ(extract_module(path), module) << path;
}

// In the rows with a prefix the module is left out unless nothing else remains; the rows without
// one keep their first segment, as in "library_notes_bookmarks". Verbs are matched as whole
// segments, so "update-status" belongs to the resource. In "post/get/5" the 5 follows a verb, is
// therefore no parameter, and ends up in the name as "post_5".
TEST(EndpointNaming, ResourceName) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"/admin-api/system/dict-type/create", "dict_type"},
      {"/admin-api/system/post/delete", "post"},
      {"/admin-api/system/user/profile/update", "user_profile"},
      {"/notes/106817884/bookmarks", "notes_bookmarks"},
      {"/library/notes/106817884/bookmarks", "library_notes_bookmarks"},
      {"/admin-api/system", "system"},
      {"/admin-api/system/create", "system"},
      {"/admin-api/bpm-process/create", "bpm_process"},
      {"/admin-api/", "default"},
      {"/admin-api/system/Post/Create", "post"},
      {"/admin-api/system/user/update-status", "user_update_status"},
      {"/admin-api/system/post/get/5", "post_5"},
      // Directly behind the module a short number sits at position 0.
      {"/admin-api/system/5/x", "5_x"},
      {"/admin-api/system/post/get/{id}", "post"},
      // Only unsafe characters left: the module stands in.
      {"/admin-api/bpm-x/\xe7\x94\xa8", "bpm_x"},
  };
  for (const auto& [path, resource] : cases) EXPECT_EQ(extract_resource_name(path), resource) << path;
}

// The verb need not be the last segment: "create/extra" still gives "create", and a placeholder
// behind "get" is passed over. Whole segments are compared, so "update-status" gives nothing.
TEST(EndpointNaming, Action) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"/admin-api/system/post/get/{id}", "get"},
      {"/admin-api/system/user/update-status", ""},
      {"/admin-api/system/user/create/extra", "create"},
      {"/admin-api/system/post/Create", "create"},
      // The module piece takes part too.
      {"/admin-api/list/x", "list"},
      {"", ""},
  };
  for (const auto& [path, action] : cases) EXPECT_EQ(guess_action_from_path(path), action) << path;
}

// A given action is the verb; without one the HTTP method decides in any letter case: POST gives
// "create", PUT and PATCH give "update", others their own lower-case name. Empty parts between
// underscores vanish. Later parts are lower-cased behind their first letter, so "user_ID" becomes
// "UserId".
TEST(EndpointNaming, ControllerMethod) {
  const std::vector<std::tuple<const char*, const char*, const char*, const char*>> cases = {
      {"DELETE", "post", "delete", "deletePost"},
      {"POST", "dict_data", "create", "createDictData"},
      {"GET", "user_profile", "", "getUserProfile"},
      {"post", "user", "", "createUser"},
      {"PATCH", "user", "", "updateUser"},
      {"PUT", "user", "", "updateUser"},
      {"HEAD", "user", "", "headUser"},
      {"GET", "user_ID", "", "getUserId"},
      {"GET", "a__b", "", "getAB"},
      {"GET", "_x", "", "getX"},
      // The first part keeps its case apart from its first letter.
      {"GET", "userGroup_list", "", "getUserGroupList"},
  };
  for (const auto& [method, resource, action, expected] : cases)
    EXPECT_EQ(synthesize_controller_method(method, resource, action), expected) << method << " " << resource;
}

// Runs of unsafe characters and of underscores shrink to one underscore, and dots and underscores
// are trimmed at the ends but kept inside, as in "a_._b". Letter case survives, unlike in module
// names. The fallback may itself be empty, and then the result is empty.
TEST(EndpointNaming, SafeFilenameSegment) {
  const std::vector<std::tuple<const char*, const char*, const char*>> cases = {
      {"a:b?c*d", "api", "a_b_c_d"},
      {".hidden.", "api", "hidden"},
      {"__x__y__", "api", "x_y"},
      {"a_._b", "api", "a_._b"},
      {"...", "api", "api"},
      {"", "api", "api"},
      {"\xe7\x94\xa8\xe6\x88\xb7", "api", "api"},
      {"", "", ""},
      {"\xe7\x94\xa8\xe6\x88\xb7", "resource", "resource"},
      {"Dict-Type", "api", "Dict-Type"},
      {"a b\tc", "api", "a_b_c"},
  };
  for (const auto& [seg, fallback, expected] : cases) EXPECT_EQ(safe_filename_segment(seg, fallback), expected) << seg;
}

// Stored documents rely on the key order, so the keys are collected in iteration order and
// compared as a list.
TEST(RecordedPathParamJson, KeyOrder) {
  Json j = extract_path_params_json("/users/7963");
  // Fatal on mismatch, because the lines below index the first element.
  ASSERT_EQ(j.size(), 1u);
  std::vector<std::string> keys;
  for (const auto& item : j[0].items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "type", "required"}));
  EXPECT_EQ(j[0]["name"], "user_id");
  EXPECT_EQ(j[0]["required"], true);
}

}  // namespace
}  // namespace velkin::slugsmith
