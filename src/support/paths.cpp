#include "support/paths.hpp"
#include "support/paths_parts.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <system_error>

#include "support/error.hpp"
#include "support/files.hpp"
#include "support/os.hpp"
#include "support/text.hpp"

namespace velkin {

namespace {

bool is_sep(char c) { return os::PATH_SEPARATORS.find(c) != std::string_view::npos; }

bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// A root as held ("/" between its parts) and how long it is as written.
struct Root {
  std::string text;
  size_t length = 0;
};

// The Windows roots that carry names: a drive "C:/", a share
// "//server/share/", a device path "//?/C:/" or "//?/UNC/server/share/" (and
// "//./" alike), each with its closing separator. None (length 0) for any
// other start, an unfinished share ("//server") included.
Root windows_named_root(std::string_view p) {
  if (p.size() >= 3 && is_letter(p[0]) && p[1] == ':' && is_sep(p[2])) return {std::string(1, p[0]) + ":/", 3};
  if (p.size() < 3 || !is_sep(p[0]) || !is_sep(p[1]) || is_sep(p[2])) return {};
  auto name_at = [&](size_t i) {
    size_t j = i;
    while (j < p.size() && !is_sep(p[j])) ++j;
    return p.substr(i, j - i);
  };
  Root r{"//", 2};
  size_t names = 2;  // server and share
  if (const std::string_view first = name_at(2); first == "?" || first == ".") {
    r.text += first;
    r.text += '/';
    r.length += 2;
    const std::string_view volume = name_at(std::min(r.length, p.size()));
    names = volume.size() == 3 && py_upper(volume) == "UNC" ? 3 : 1;
  }
  for (size_t k = 0; k < names; ++k) {
    const std::string_view name = name_at(std::min(r.length, p.size()));
    if (name.empty()) return {};
    r.text += name;
    r.text += '/';
    r.length += name.size();
    if (r.length < p.size()) ++r.length;  // its separator
  }
  return r;
}

// The names after the root ("C:" or a share's host is the root's, never a name).
std::vector<std::string_view> split_components(std::string_view p) {
  std::vector<std::string_view> out;
  size_t i = os::WINDOWS ? windows_named_root(p).length : 0;
  while (i < p.size()) {
    size_t j = p.find_first_of(os::PATH_SEPARATORS, i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view c = p.substr(i, j - i);
    if (!c.empty() && c != ".") out.push_back(c);
    i = j + 1;
  }
  return out;
}

// The root part of a path as written with "/": "", "/" or "//" (exactly two
// leading slashes are kept apart from one; three or more collapse to one);
// on Windows also a root that carries names (windows_named_root).
std::string root_of(std::string_view p) {
  if (os::WINDOWS) {
    if (Root r = windows_named_root(p); r.length > 0) return std::move(r.text);
  }
  if (p.size() >= 2 && is_sep(p[0]) && is_sep(p[1]) && (p.size() == 2 || !is_sep(p[2]))) return "//";
  if (!p.empty() && is_sep(p[0])) return "/";
  return "";
}

// "C:x" or "C:" on Windows: relative to that drive's own working folder,
// which a program cannot see; joined to another folder, the colon would name
// an alternate data stream there.
bool is_drive_relative(std::string_view p) {
  return os::WINDOWS && p.size() >= 2 && is_letter(p[0]) && p[1] == ':' && (p.size() == 2 || !is_sep(p[2]));
}

void refuse_drive_relative(std::string_view p) {
  if (!is_drive_relative(p)) return;
  throw Error("cannot use the path '" + std::string(p) + "': it is relative to the working folder of drive " +
              std::string(p.substr(0, 2)) + "; write '" + std::string(p.substr(0, 2)) + "\\" +
              std::string(p.substr(2)) + "' or a path without the drive");
}

// File names are bytes; undecodable bytes become U+DC80..U+DCFF like the
// file-system decoding Python applies, so matching never fails on them.
std::u32string decode_name(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    int len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    bool ok = len > 0 && i + len <= s.size();
    for (int k = 1; ok && k < len; ++k) {
      unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) ok = false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if (ok) {
      static constexpr char32_t MIN_FOR_LEN[] = {0, 0, 0x80, 0x800, 0x10000};
      ok = cp >= MIN_FOR_LEN[len] && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
    }
    if (!ok) {
      out.push_back(0xDC00 + c);
      ++i;
      continue;
    }
    out.push_back(cp);
    i += static_cast<size_t>(len);
  }
  return out;
}

bool fnmatch_cps(const std::u32string& s, const std::u32string& pat) {
  // Iterative wildcard matching with one backtrack point for '*': linear in
  // practice, never exponential.
  size_t si = 0, pi = 0;
  size_t star_p = std::u32string::npos, star_s = 0;
  // A bracket set "[...]" at pat[p]: false when it has no closing ']' (then
  // '[' is literal). Otherwise sets `matched` and moves p past the set.
  // Ranges parse left to right; a range whose ends are reversed matches nothing.
  auto match_set = [&](size_t& p, char32_t c, bool& matched) -> bool {
    size_t j = p + 1;
    if (j < pat.size() && pat[j] == U'!') ++j;
    if (j < pat.size() && pat[j] == U']') ++j;
    while (j < pat.size() && pat[j] != U']') ++j;
    if (j >= pat.size()) return false;
    size_t k = p + 1;
    bool negate = pat[k] == U'!';
    if (negate) ++k;
    bool hit = false;
    while (k < j) {
      if (k + 2 < j && pat[k + 1] == U'-') {
        if (pat[k] <= c && c <= pat[k + 2]) hit = true;
        k += 3;
      } else {
        if (pat[k] == c) hit = true;
        ++k;
      }
    }
    matched = hit != negate;
    p = j + 1;
    return true;
  };
  while (si < s.size()) {
    if (pi < pat.size()) {
      char32_t pc = pat[pi];
      if (pc == U'*') {
        while (pi < pat.size() && pat[pi] == U'*') ++pi;
        star_p = pi;
        star_s = si;
        continue;
      }
      if (pc == U'?') {
        ++pi;
        ++si;
        continue;
      }
      if (pc == U'[') {
        size_t p = pi;
        bool matched = false;
        if (match_set(p, s[si], matched)) {
          if (matched) {
            pi = p;
            ++si;
            continue;
          }
        } else if (s[si] == U'[') {
          ++pi;
          ++si;
          continue;
        }
      } else if (pc == s[si]) {
        ++pi;
        ++si;
        continue;
      }
    }
    if (star_p == std::u32string::npos) return false;
    pi = star_p;
    si = ++star_s;
  }
  while (pi < pat.size() && pat[pi] == U'*') ++pi;
  return pi == pat.size();
}

struct Entry {
  std::string name;
  bool is_dir = false;      // a real directory, not a link to one
  bool is_regular = false;  // following links
};

// Entries of a directory; a directory that cannot be listed gives none.
std::vector<Entry> list_dir(const std::string& dir) {
  std::vector<os::DirEntry> found;
  os::list_dir(dir, found);
  std::vector<Entry> out;
  out.reserve(found.size());
  for (os::DirEntry& e : found) {
    out.push_back(Entry{std::move(e.name), e.kind == os::Kind::directory, e.target_kind == os::Kind::regular});
  }
  return out;
}

void glob_walk(const std::string& dir, const std::string& rel, const std::u32string& pat,
               std::vector<std::string>& out) {
  for (const Entry& e : list_dir(dir)) {
    std::string child_rel = rel.empty() ? e.name : rel + "/" + e.name;
    if (e.is_regular && fnmatch_cps(decode_name(host_case_key(e.name)), pat)) out.push_back(child_rel);
    // Linked directories are not descended into, so link cycles cannot loop.
    if (e.is_dir) glob_walk((dir == "/" ? "" : dir) + "/" + e.name, child_rel, pat, out);
  }
}

std::string join_posix(std::string_view a, std::string_view b) {
  if (a.empty()) return std::string(b);
  if (is_sep(a.back())) return std::string(a) + std::string(b);
  return std::string(a) + "/" + std::string(b);
}

}  // namespace

std::string host_case_key(std::string_view name) { return os::NAMES_IGNORE_CASE ? py_lower(name) : std::string(name); }

namespace {

// Paths in ascending order component by component ("a/x" before "a-b/x"),
// each component compared under the host's name rules: a separator sorts
// below every other byte, and byte order of UTF-8 is code-point order.
bool host_path_less(std::string_view a, std::string_view b) {
  auto less = [](std::string_view x, std::string_view y) {
    return std::lexicographical_compare(x.begin(), x.end(), y.begin(), y.end(), [](char c, char d) {
      auto key = [](char ch) { return is_sep(ch) ? -1 : static_cast<int>(static_cast<unsigned char>(ch)); };
      return key(c) < key(d);
    });
  };
  if (!os::NAMES_IGNORE_CASE) return less(a, b);
  return less(host_case_key(a), host_case_key(b));
}

}  // namespace

bool host_name_less(std::string_view a, std::string_view b) {
  if (!os::NAMES_IGNORE_CASE) return a < b;
  return host_case_key(a) < host_case_key(b);
}

std::string path_normalize(std::string_view p) {
  std::string out(root_of(p));
  bool first = true;
  for (std::string_view c : split_components(p)) {
    if (!first) out += '/';
    out += c;
    first = false;
  }
  return out.empty() ? "." : out;
}

std::string native_path_text(std::string_view p) {
  if (!os::WINDOWS) return std::string(p);
  // A share's root keeps its closing separator, as a drive's does.
  std::string out = path_normalize(p);
  std::replace(out.begin(), out.end(), '/', '\\');
  return out;
}

std::string path_join(std::string_view a, std::string_view b) {
  refuse_drive_relative(b);
  if (path_is_absolute(b)) return path_normalize(b);
  if (a.empty()) return path_normalize(b);
  if (!root_of(b).empty()) {
    // Rooted without a drive (Windows only, "/x"): it keeps a's drive or share.
    const std::string a_root = root_of(path_normalize(a));
    return (a_root.size() > 2 ? a_root.substr(0, a_root.size() - 1) : std::string()) + path_normalize(b);
  }
  return path_normalize(join_posix(path_normalize(a), b));
}

size_t path_root_length(std::string_view p) {
  if (os::WINDOWS) {
    if (const size_t n = windows_named_root(p).length; n > 0) return n;
  }
  size_t n = 0;
  while (n < p.size() && is_sep(p[n])) ++n;
  return n;
}

bool path_is_absolute(std::string_view p) {
  // A Windows path also needs its drive ("C:/x"); "/x" there is relative to
  // the current drive, which a shared folder ("//host/share") is not.
  if (os::WINDOWS) return root_of(p).size() > 1;
  return !p.empty() && p[0] == '/';
}

std::string path_name(std::string_view p) {
  std::string n = path_normalize(p);
  if (n == "." || n.size() == root_of(n).size()) return "";
  auto slash = n.find_last_of('/');
  return slash == std::string::npos ? n : n.substr(slash + 1);
}

std::string path_suffix(std::string_view p) {
  std::string name = path_name(p);
  auto i = name.rfind('.');
  if (i != std::string::npos && i > 0 && i < name.size() - 1) return name.substr(i);
  return "";
}

std::string path_stem(std::string_view p) {
  std::string name = path_name(p);
  auto i = name.rfind('.');
  if (i != std::string::npos && i > 0 && i < name.size() - 1) return name.substr(0, i);
  return name;
}

std::string path_parent(std::string_view p) {
  std::string n = path_normalize(p);
  std::string root = root_of(n);
  if (n == "." || n.size() == root.size()) return n;
  auto slash = n.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash < root.size()) return std::string(root);
  return n.substr(0, slash);
}

std::string path_resolve(std::string_view p) {
  refuse_drive_relative(p);
  std::string rest(p);
  std::string path = root_of(rest).empty() ? current_dir() : std::string();
  // Follows os.path.realpath: resolve each existing link, keep missing parts
  // as written, collapse ".." against what has been resolved so far.
  std::map<std::string, std::optional<std::string>> seen;
  bool looped = false;
  std::function<bool(std::string&, std::string_view)> walk = [&](std::string& base, std::string_view r) {
    const std::string r_root = root_of(r);
    if (r_root == "//" && !os::WINDOWS) {
      base = "/";  // as realpath: only a Windows share keeps its two slashes
    } else if (!r_root.empty() && (r_root.size() > 1 || root_of(base).size() <= 1)) {
      base = r_root;
    } else if (!r_root.empty()) {
      base = root_of(base);  // "/x" on Windows: the root of the current drive
    }
    for (std::string_view name : split_components(r)) {
      if (name == "..") {
        const size_t root_len = root_of(base).size();
        auto slash = base.find_last_of('/');
        base = slash == std::string::npos || slash < root_len ? base.substr(0, root_len) : base.substr(0, slash);
        if (base.empty()) base = "/";
        continue;
      }
      std::string next = join_posix(base, name);
      if (os::status(next, false).kind != os::Kind::symlink) {
        base = std::move(next);
        continue;
      }
      auto it = seen.find(next);
      if (it != seen.end()) {
        if (it->second) {
          base = *it->second;
          continue;
        }
        looped = true;
        return false;
      }
      seen[next] = std::nullopt;
      std::optional<std::string> target = os::read_link(next);
      if (!target) {
        base = std::move(next);
        continue;
      }
      if (!walk(base, *target)) return false;
      seen[next] = base;
    }
    return true;
  };
  if (path.empty()) path = "/";
  walk(path, rest);
  if (looped) throw Error("Symlink loop from '" + std::string(p) + "'");
  return path;
}

bool fnmatch(std::string_view name, std::string_view pattern) {
  return fnmatch_cps(decode_name(name), decode_name(pattern));
}

std::vector<std::string> glob_files_recursive(std::string_view root, std::string_view name_pattern) {
  std::string base = path_normalize(root);
  std::vector<std::string> rel;
  if (!dir_exists(base)) return rel;
  glob_walk(base, "", decode_name(host_case_key(name_pattern)), rel);
  std::sort(rel.begin(), rel.end(), [](const std::string& a, const std::string& b) { return host_path_less(a, b); });
  std::vector<std::string> out;
  out.reserve(rel.size());
  for (const std::string& r : rel) out.push_back(path_join(base, r));
  return out;
}

std::vector<std::string> glob_files(std::string_view dir, std::string_view name_pattern) {
  std::string base = path_normalize(dir);
  std::u32string pat = decode_name(host_case_key(name_pattern));
  std::vector<std::string> names;
  for (const Entry& e : list_dir(base)) {
    if (e.is_regular && fnmatch_cps(decode_name(host_case_key(e.name)), pat)) names.push_back(e.name);
  }
  std::sort(names.begin(), names.end(),
            [](const std::string& a, const std::string& b) { return host_name_less(a, b); });
  std::vector<std::string> out;
  out.reserve(names.size());
  for (const std::string& n : names) out.push_back(path_join(base, n));
  return out;
}

std::optional<std::string> find_project_root(std::string_view start) {
  std::string dir = path_resolve(start.empty() ? std::string_view(".") : start);
  for (;;) {
    std::string marker = join_posix(dir, "velkin.yaml");
    const os::Status st = os::status(marker, true);
    if (st.err == 0) {
      if (st.kind == os::Kind::regular) return dir;
    } else if (st.err != ENOENT && st.err != ENOTDIR && st.err != ELOOP && st.err != EBADF) {
      throw FileError("cannot examine '" + native_path_text(marker) + "': " + errno_text(st.err));
    }
    if (dir.size() <= root_of(dir).size()) return std::nullopt;
    dir = path_parent(dir);
  }
}

fs::path to_fs_path(std::string_view utf8) {
  return fs::path(std::u8string(reinterpret_cast<const char8_t*>(utf8.data()), utf8.size()));
}

std::string path_text(const fs::path& p) {
  const std::u8string text = p.generic_u8string();
  return std::string(text.begin(), text.end());
}

std::string current_dir() {
  int err = 0;
  std::string dir = os::current_dir(err);
  if (err != 0) throw FileError("cannot determine the working directory: " + errno_text(err));
  return dir;
}

std::string home_dir() {
  std::string home = os::home_dir();
  if (os::WINDOWS) std::replace(home.begin(), home.end(), '\\', '/');
  while (home.size() > root_of(home).size() && is_sep(home.back())) home.pop_back();
  return home.empty() ? "/" : home;
}

std::string host_name() { return os::host_name(); }

std::string executable_path() {
  std::string exe = os::executable_path();
  if (os::WINDOWS) std::replace(exe.begin(), exe.end(), '\\', '/');
  return exe;
}

std::string path_relative_to(std::string_view path, std::string_view root) {
  auto parts = [](std::string_view p) {
    const std::string norm = path_normalize(p);
    std::vector<std::string> out;
    const std::string root = root_of(norm);
    size_t i = root.size();
    if (!root.empty()) out.push_back(root);
    while (i < norm.size()) {
      size_t slash = norm.find('/', i);
      if (slash == std::string::npos) slash = norm.size();
      if (slash > i && norm.compare(i, slash - i, ".") != 0) out.emplace_back(norm.substr(i, slash - i));
      i = slash + 1;
    }
    return out;
  };
  const std::vector<std::string> p = parts(path), r = parts(root);
  bool below = p.size() >= r.size();
  for (size_t k = 0; below && k < r.size(); ++k) below = p[k] == r[k];
  if (!below) {
    throw Error("'" + std::string(path) + "' is not in the subpath of '" + std::string(root) +
                "' OR one path is relative and the other is absolute.");
  }
  std::string out;
  for (size_t k = r.size(); k < p.size(); ++k) {
    if (!out.empty()) out.push_back('/');
    out.append(p[k]);
  }
  return out.empty() ? "." : out;
}

}  // namespace velkin
