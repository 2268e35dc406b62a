// The credential rule against the table of cases the generated project's
// runtime answers too (tests/python/test_credential_rule.py): the two
// implementations of one rule give the same answers.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/credentials.hpp"
#include "support/value.hpp"

namespace velkin {
namespace {

// Reads the shared table of credential cases once, on first use, and keeps it for both tests. Each
// row holds the input first and the expected answer last, and the tests feed the input to the rule
// and compare. A file that cannot be opened leaves empty text, which the parser rejects, so the
// tests cannot pass without their table.
const Json& cases() {
  static const Json table = [] {
    std::ifstream in(std::string(VELKIN_SOURCE_DIR) + "/tests/shared/credential_cases.json", std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return Json::parse(text.str());
  }();
  return table;
}

TEST(CredentialRuleTable, NamesCountAsTheTableSays) {
  // An empty list would let the loop pass without checking anything, hence a guard before each
  // loop.
  ASSERT_FALSE(cases()["header_names"].empty());
  for (const Json& c : cases()["header_names"])
    EXPECT_EQ(is_credential_header(c[0].get<std::string>()), c[1].get<bool>()) << c[0];
  ASSERT_FALSE(cases()["member_names"].empty());
  for (const Json& c : cases()["member_names"])
    EXPECT_EQ(is_credential_member(c[0].get<std::string>()), c[1].get<bool>()) << c[0];
}

TEST(CredentialRuleTable, ShownValuesAreMaskedAsTheTableSays) {
  ASSERT_FALSE(cases()["json_values"].empty());
  // Compared as JSON values, so the masked result must keep its structure and types.
  for (const Json& c : cases()["json_values"]) EXPECT_EQ(masked_members(c[0]), c[1]) << c[0];
  ASSERT_FALSE(cases()["form_texts"].empty());
  for (const Json& c : cases()["form_texts"])
    EXPECT_EQ(masked_form_text(c[0].get<std::string>()), c[1].get<std::string>()) << c[0];
  // These rows have three parts: header name, header value and the list of secrets expected from
  // it, in order.
  ASSERT_FALSE(cases()["header_secrets"].empty());
  for (const Json& c : cases()["header_secrets"])
    EXPECT_EQ(header_secrets(c[0].get<std::string>(), c[1].get<std::string>()), c[2].get<std::vector<std::string>>())
        << c[0] << " " << c[1];
}

}  // namespace
}  // namespace velkin
