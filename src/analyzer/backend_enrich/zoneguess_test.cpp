#include "analyzer/backend_enrich/zoneguess.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace velkin::zoneguess {
namespace {

struct PrefixCase {
  std::vector<std::string> packages;
  std::string expected;
};

TEST(LongestCommonPackagePrefix, Table) {
  const std::vector<PrefixCase> cases = {
      {{"p.q.system.web", "p.q.infra.web"}, "p.q."},
      {{"p.q.system.web", "", "p.q.infra"}, "p.q."},
      {{}, ""},
      {{"p.q.user"}, ""},
      {{"p.q.user", "", ""}, ""},
      {{"a.b", "c.d"}, ""},
      // One package is the whole shared prefix: nothing would be left to slice.
      {{"p.q", "p.q.user"}, ""},
      // Two endpoints of one controller and no other controller.
      {{"p.q.user", "p.q.user"}, ""},
      {{"p.q.user", "p.q.user", "p.q.role"}, "p.q."},
      // Case matters.
      {{"P.q.user", "p.q.role"}, ""},
      // Only as far as the shortest entry reaches.
      {{"p.q.r.s", "p.q.r.t", "p.q.x"}, "p.q."},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& p : c.packages) shown += "[" + p + "]";
    EXPECT_EQ(longest_common_package_prefix(c.packages), c.expected) << shown;
  }
}

struct ModuleCase {
  std::optional<std::string> package;
  std::string prefix;
  std::optional<std::string> expected;
};

TEST(InferModuleFromPackage, Table) {
  const std::vector<ModuleCase> cases = {
      {"p.q.system.web", "p.q.", "system"},
      {"p.q.user", "", "p"},
      {"x.y.user", "p.q.", "x"},
      {std::nullopt, "p.q.", std::nullopt},
      {"", "p.q.", std::nullopt},
      {"p.q.Sys_Admin.web", "p.q.", "sys_admin"},
      {"p.q.sys-admin", "p.q.", "sys-admin"},
      {"p.q.Sys$$Admin", "p.q.", "sys_admin"},
      {"p.q.__a__b__", "p.q.", "a_b"},
      {"p.q.___", "p.q.", std::nullopt},
      {"p.q.$$$.web", "p.q.", std::nullopt},
      {"p.q.用户.web", "p.q.", std::nullopt},
      {"p.q.用户管理Admin", "p.q.", "admin"},
      {"p.q.", "p.q.", std::nullopt},
      {"p.q....", "p.q.", std::nullopt},
      // Without its trailing dot the prefix is not a prefix of the package.
      {"p.q", "p.q.", "p"},
      {"p.q..order", "p.q.", "order"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(infer_module_from_package(c.package, c.prefix), c.expected)
        << (c.package ? *c.package : "<null>") << " / " << c.prefix;
  }
}

}  // namespace
}  // namespace velkin::zoneguess
