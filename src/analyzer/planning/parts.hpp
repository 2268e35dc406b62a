#pragma once
// Shared pieces of the planning module's translation units; not for other modules.
#include <algorithm>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "support/value.hpp"

namespace velkin::planning_detail {

// Raises Error unless `v` is a mapping; `what` names it in the message.
const Json& require_mapping(const Json& v, std::string_view what);
// `owner.get(key) or []`: the member when set (it must then be a list), else
// an empty list.
const Json& list_member(const Json& owner, std::string_view key);
// `owner.get(key) or {}`: the member when set (it must then be a mapping),
// else an empty mapping.
const Json& mapping_member(const Json& owner, std::string_view key);

// Text key that identifies a value by kind and canonical JSON.
std::string identity_key(const Json& v);

// Groups by a module value in first-seen order, then orders the groups by the
// module's text form in code-point order (stable, so values of one text form
// but different kinds keep their first-seen order).
template <class T>
class ModuleGroups {
 public:
  struct Group {
    Json module;
    std::vector<T> members;
  };
  std::vector<T>& at(const Json& module) {
    auto [it, fresh] = index_.try_emplace(identity_key(module), groups_.size());
    if (fresh) groups_.push_back(Group{module, {}});
    return groups_[it->second].members;
  }
  std::vector<Group> sorted() &&;

 private:
  std::unordered_map<std::string, size_t> index_;
  std::vector<Group> groups_;
};

// `api.get("module") or "default"`.
Json module_key(const Json& module);
std::string module_sort_text(const Json& module);

template <class T>
std::vector<typename ModuleGroups<T>::Group> ModuleGroups<T>::sorted() && {
  std::vector<std::string> texts;
  std::vector<size_t> order(groups_.size());
  texts.reserve(groups_.size());
  for (size_t i = 0; i < groups_.size(); ++i) {
    texts.push_back(module_sort_text(groups_[i].module));
    order[i] = i;
  }
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return texts[a] < texts[b]; });
  std::vector<Group> out;
  out.reserve(order.size());
  for (size_t i : order) out.push_back(std::move(groups_[i]));
  return out;
}

// The strategy built from an already built requirement matrix.
Json build_test_strategy_from_matrix(const Json& matrix, const std::string& strategy_name);

}  // namespace velkin::planning_detail
