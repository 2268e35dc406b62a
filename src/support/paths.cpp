#include "support/paths.hpp"

#include <dirent.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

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

namespace velkin {

namespace {

std::vector<std::string_view> split_components(std::string_view p) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view c = p.substr(i, j - i);
    if (!c.empty() && c != ".") out.push_back(c);
    i = j + 1;
  }
  return out;
}

// The root part of a POSIX path: "", "/" or "//" (exactly two leading slashes
// are kept apart from one; three or more collapse to one).
std::string_view root_of(std::string_view p) {
  if (p.size() >= 2 && p[0] == '/' && p[1] == '/' && (p.size() == 2 || p[2] != '/')) return "//";
  if (!p.empty() && p[0] == '/') return "/";
  return "";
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

// Compares paths component by component: the separator sorts below every
// other byte, and byte order of UTF-8 is code-point order.
bool path_less(const std::string& a, const std::string& b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    auto key = [](char c) { return c == '/' ? -1 : static_cast<int>(static_cast<unsigned char>(c)); };
    return key(x) < key(y);
  });
}

struct Entry {
  std::string name;
  bool is_dir = false;       // a real directory, not a link to one
  bool is_regular = false;   // following links
};

// Entries of a directory; a directory that cannot be listed gives none.
std::vector<Entry> list_dir(const std::string& dir) {
  std::vector<Entry> out;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return out;
  while (struct dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    std::string full = (dir == "/" ? "" : dir) + "/" + name;
    Entry en{name};
    struct stat st;
    if (::lstat(full.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) {
        en.is_dir = true;
      } else if (S_ISREG(st.st_mode)) {
        en.is_regular = true;
      } else if (S_ISLNK(st.st_mode) && ::stat(full.c_str(), &st) == 0) {
        en.is_regular = S_ISREG(st.st_mode);
      }
    }
    out.push_back(std::move(en));
  }
  ::closedir(d);
  return out;
}

void glob_walk(const std::string& dir, const std::string& rel, const std::u32string& pat,
               std::vector<std::string>& out) {
  for (const Entry& e : list_dir(dir)) {
    std::string child_rel = rel.empty() ? e.name : rel + "/" + e.name;
    if (e.is_regular && fnmatch_cps(decode_name(e.name), pat)) out.push_back(child_rel);
    // Linked directories are not descended into, so link cycles cannot loop.
    if (e.is_dir) glob_walk((dir == "/" ? "" : dir) + "/" + e.name, child_rel, pat, out);
  }
}

std::string join_posix(std::string_view a, std::string_view b) {
  if (a.empty()) return std::string(b);
  if (a.back() == '/') return std::string(a) + std::string(b);
  return std::string(a) + "/" + std::string(b);
}

}  // namespace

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

std::string path_join(std::string_view a, std::string_view b) {
  if (path_is_absolute(b)) return path_normalize(b);
  if (a.empty()) return path_normalize(b);
  return path_normalize(join_posix(path_normalize(a), b));
}

bool path_is_absolute(std::string_view p) { return !p.empty() && p[0] == '/'; }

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
  std::string_view root = root_of(n);
  if (n == "." || n.size() == root.size()) return n;
  auto slash = n.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash < root.size()) return std::string(root);
  return n.substr(0, slash);
}

std::string path_resolve(std::string_view p) {
  std::string rest(p);
  std::string path = path_is_absolute(rest) ? std::string() : current_dir();
  // Follows os.path.realpath: resolve each existing link, keep missing parts
  // as written, collapse ".." against what has been resolved so far.
  std::map<std::string, std::optional<std::string>> seen;
  bool looped = false;
  std::function<bool(std::string&, std::string_view)> walk = [&](std::string& base, std::string_view r) {
    if (!r.empty() && r[0] == '/') base = "/";
    for (std::string_view name : split_components(r)) {
      if (name == "..") {
        auto slash = base.find_last_of('/');
        base = slash == 0 || slash == std::string::npos ? "/" : base.substr(0, slash);
        continue;
      }
      std::string next = join_posix(base, name);
      struct stat st;
      if (::lstat(next.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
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
      char buf[PATH_MAX];
      ssize_t n = ::readlink(next.c_str(), buf, sizeof buf);
      if (n < 0) {
        base = std::move(next);
        continue;
      }
      if (!walk(base, std::string_view(buf, static_cast<size_t>(n)))) return false;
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
  glob_walk(base, "", decode_name(name_pattern), rel);
  std::sort(rel.begin(), rel.end(), path_less);
  std::vector<std::string> out;
  out.reserve(rel.size());
  for (const std::string& r : rel) out.push_back(path_join(base, r));
  return out;
}

std::vector<std::string> glob_files(std::string_view dir, std::string_view name_pattern) {
  std::string base = path_normalize(dir);
  std::u32string pat = decode_name(name_pattern);
  std::vector<std::string> names;
  for (const Entry& e : list_dir(base)) {
    if (e.is_regular && fnmatch_cps(decode_name(e.name), pat)) names.push_back(e.name);
  }
  std::sort(names.begin(), names.end());
  std::vector<std::string> out;
  out.reserve(names.size());
  for (const std::string& n : names) out.push_back(path_join(base, n));
  return out;
}

std::optional<std::string> find_project_root(std::string_view start) {
  std::string dir = path_resolve(start.empty() ? std::string_view(".") : start);
  for (;;) {
    std::string marker = join_posix(dir, "velkin.yaml");
    struct stat st;
    if (::stat(marker.c_str(), &st) == 0) {
      if (S_ISREG(st.st_mode)) return dir;
    } else if (errno != ENOENT && errno != ENOTDIR && errno != ELOOP && errno != EBADF) {
      throw FileError("cannot examine '" + marker + "': " + errno_text(errno));
    }
    if (dir == "/") return std::nullopt;
    dir = path_parent(dir);
  }
}

std::string current_dir() {
  std::vector<char> buf(PATH_MAX);
  for (;;) {
    if (::getcwd(buf.data(), buf.size()) != nullptr) return buf.data();
    if (errno != ERANGE) throw FileError("cannot determine the working directory: " + errno_text(errno));
    buf.resize(buf.size() * 2);
  }
}

std::string home_dir() {
  std::string home;
  if (const char* h = std::getenv("HOME")) {
    home = h;
  } else if (struct passwd* pw = ::getpwuid(::getuid())) {
    home = pw->pw_dir;
  }
  while (!home.empty() && home.back() == '/') home.pop_back();
  return home.empty() ? "/" : home;
}


std::string path_relative_to(std::string_view path, std::string_view root) {
  auto parts = [](std::string_view p) {
    const std::string norm = path_normalize(p);
    std::vector<std::string> out;
    size_t i = 0;
    if (!norm.empty() && norm[0] == '/') {
      out.emplace_back("/");
      i = 1;
    }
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
