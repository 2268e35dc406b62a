#pragma once
// `velkin skills install`: copies the agent skills shipped with the tool into
// the skills directory of each agent home (".claude", ".wisp"), or of a
// chosen directory; optionally lists only, or prunes retired velkin-* skills.
#include <array>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace velkin::kitdrop {

inline constexpr std::array<const char*, 2> AGENT_HOME_DIRS = {".claude", ".wisp"};
extern const std::set<std::string> EXCLUDED_SKILLS;
inline constexpr std::string_view SKILL_PREFIX = "velkin-";

struct SkillsOptions {
  bool global = false;  // accepted, never read: the home directory is the default
  bool project = false;
  bool force = false;
  bool prune = false;
  bool list = false;
  std::optional<std::string> dir;
};

struct Skill {
  std::string name;
  std::string path;
};

// Target directories, never empty; computes paths only.
std::vector<std::string> target_dirs(const SkillsOptions& opts);
// The bundled skills directory, else the checkout's "skills"; nullopt when neither is a directory.
std::optional<std::string> source_root();
// Direct sub-directories holding a regular "SKILL.md", minus the excluded
// names, sorted by name (code points).
std::vector<Skill> discover(const std::string& src_root);
// Recursive copy of names and bytes; directories are created even when empty.
void copy_skill(const std::string& src, const std::string& dst_dir);
// Installs (and prunes) into one target and prints that target's report.
void install_into(const std::string& target, const std::vector<Skill>& skills, const SkillsOptions& opts,
                  std::ostream& out);

}  // namespace velkin::kitdrop
