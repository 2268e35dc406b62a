#include "support/files.hpp"
#include "support/files_parts.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <random>
#include <system_error>
#include <vector>

#include "support/os.hpp"
#include "support/paths.hpp"
#include "support/text.hpp"

namespace velkin {

namespace {

// A path in a message, quoted and in the platform's own form.
std::string in_quotes(std::string_view path) { return "'" + native_path_text(path) + "'"; }

[[noreturn]] void fail(std::string_view what, std::string_view path, int err) {
  throw FileError(std::string(what) + " " + in_quotes(path) + ": " + errno_text(err));
}

FileError too_large(const std::string& path) {
  return FileError("cannot read " + in_quotes(path) + ": larger than " + std::to_string(MAX_INPUT_FILE_BYTES >> 20) +
                   " MiB, too large for an input file");
}

std::string dir_of(const std::string& path) {
  auto slash = path.find_last_of(os::PATH_SEPARATORS);
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string base_of(const std::string& path) {
  auto slash = path.find_last_of(os::PATH_SEPARATORS);
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The file a write should replace: writing through a symbolic link changes the
// file it points to, as open(path, "w") would, instead of replacing the link.
std::string write_target(const std::string& path) {
  if (os::status(path, false).kind == os::Kind::symlink) {
    std::string real = os::real_path(path);
    if (!real.empty()) return real;
  }
  return path;
}

}  // namespace

std::string read_file_bytes(std::string_view path) {
  std::string p(path);
  const os::Status st = os::status(p, true);
  if (st.err != 0) fail("cannot read", p, st.err);
  if (st.kind == os::Kind::directory) fail("cannot read", p, EISDIR);
  // A device, pipe or socket could block forever or never end (/dev/zero).
  if (st.kind != os::Kind::regular) throw FileError("cannot read " + in_quotes(p) + ": not a regular file");
  if (st.size > MAX_INPUT_FILE_BYTES) throw too_large(p);
  if (before_read_open) before_read_open(p);
  int err = 0;
  os::File f = os::File::open_read(p, err);
  if (err != 0) fail("cannot read", p, err);
  // The path may name another file by now: what counts is the one opened.
  const os::Status opened = f.status();
  if (opened.err != 0) fail("cannot read", p, opened.err);
  if (opened.kind == os::Kind::directory) fail("cannot read", p, EISDIR);
  if (opened.kind != os::Kind::regular) throw FileError("cannot read " + in_quotes(p) + ": not a regular file");
  if (opened.size > MAX_INPUT_FILE_BYTES) throw too_large(p);
  std::string out;
  if (opened.size > 0) out.reserve(static_cast<size_t>(opened.size));
  char buf[65536];
  for (;;) {
    size_t got = 0;
    if (int e = f.read(buf, sizeof buf, got); e != 0) fail("cannot read", p, e);
    if (got == 0) break;
    out.append(buf, got);
    // A file that grows while read (or reports size 0, as /proc files do)
    // is still bounded.
    if (out.size() > MAX_INPUT_FILE_BYTES) throw too_large(p);
  }
  return out;
}

std::string read_text_file(std::string_view path) {
  std::string bytes = read_file_bytes(path);
  if (!is_valid_utf8(bytes)) {
    throw FileError("cannot read " + in_quotes(path) + ": it is not valid UTF-8");
  }
  return bytes;
}

int read_open_error(std::string_view path) {
  int err = 0;
  os::File f = os::File::open_read(std::string(path), err);
  return err;
}

bool file_exists(std::string_view path) { return os::status(std::string(path), true).kind == os::Kind::regular; }

bool dir_exists(std::string_view path) { return os::status(std::string(path), true).kind == os::Kind::directory; }

namespace {

bool is_separator(char c) { return os::PATH_SEPARATORS.find(c) != std::string_view::npos; }

// The longest start of `text` of at most `max_bytes` that ends on a character boundary.
std::string utf8_prefix(std::string_view text, size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  size_t cut = max_bytes;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return std::string(text.substr(0, cut));
}

}  // namespace

void make_dirs(std::string_view path) {
  std::string p(path);
  if (p.empty()) return;
  os::Status st = os::status(p, true);
  if (st.err == 0) {
    if (st.kind == os::Kind::directory) return;
    fail("cannot create directory", p, EEXIST);
  }
  // Create each missing ancestor from the top down. A root (a drive "C:", a
  // share "//host/share", "//?/C:") is there or not; it is never made.
  for (size_t i = path_root_length(p) + 1; i <= p.size(); ++i) {
    if (i != p.size() && !is_separator(p[i])) continue;
    std::string prefix = p.substr(0, i);
    if (prefix.empty() || is_separator(prefix.back())) continue;
    int err = os::make_dir(prefix);
    if (err == 0) continue;
    if (err == EEXIST && os::status(prefix, true).kind == os::Kind::directory) continue;
    fail("cannot create directory", p, err);
  }
}

size_t name_bytes_limit(std::string_view dir) {
  const size_t limit = os::max_name_bytes(std::string(dir));
  return limit > 0 && limit < 255 ? limit : 255;
}

std::string fit_file_name(std::string_view stem, std::string_view suffix, size_t max_bytes, std::string_view identity) {
  if (stem.size() + suffix.size() <= max_bytes) return std::string(stem) + std::string(suffix);
  uint64_t hash = 0xcbf29ce484222325ULL;  // FNV-1a: the same on every system and run
  for (unsigned char c : identity) hash = (hash ^ c) * 0x100000001b3ULL;
  char tail[16];
  std::snprintf(tail, sizeof tail, "-%012llx", static_cast<unsigned long long>(hash & 0xffffffffffffULL));
  const size_t fixed = suffix.size() + std::strlen(tail);
  return utf8_prefix(stem, max_bytes > fixed ? max_bytes - fixed : 0) + tail + std::string(suffix);
}

namespace {

// Which file on which volume, the part of a change stamp that names a file.
struct FileIdentity {
  int64_t file_id = 0, volume = 0;
  bool operator==(const FileIdentity&) const = default;
};

std::optional<FileIdentity> identity_of(const std::string& path) {
  const std::optional<os::ChangeStamp> st = os::change_stamp(path);
  if (!st) return std::nullopt;
  return FileIdentity{st->file_id, st->volume};
}

struct GuardedStore {
  std::string path;
  FileIdentity file, dir;
  std::string name;  // in the host's case rules
};

std::mutex& guarded_mutex() {
  static std::mutex m;
  return m;
}
std::vector<GuardedStore>& guarded_stores() {
  static std::vector<GuardedStore> stores;
  return stores;
}

// An output that is the store or one of its companions would destroy the
// recordings the command just read.
void refuse_store_overwrite(const std::string& asked, const std::string& target) {
  const std::lock_guard<std::mutex> hold(guarded_mutex());
  if (guarded_stores().empty()) return;
  const std::optional<FileIdentity> file = identity_of(target);
  const std::optional<FileIdentity> dir = identity_of(dir_of(target));
  const std::string name = host_case_key(base_of(target));
  for (const GuardedStore& g : guarded_stores()) {
    // A store removed since leaves its numbers to other files.
    if (identity_of(g.path) != g.file || identity_of(dir_of(g.path)) != g.dir) continue;
    if (file == g.file)
      throw FileError("cannot write " + in_quotes(asked) + ": it is the recording store " + in_quotes(g.path));
    for (const char* suffix : {"-wal", "-shm"}) {
      const std::string companion = g.path + suffix;
      const bool same_name = dir && *dir == g.dir && name == g.name + suffix;
      if (same_name || (file && file == identity_of(companion)))
        throw FileError("cannot write " + in_quotes(asked) + ": it is " + in_quotes(companion) +
                        ", a file of the recording store " + in_quotes(g.path));
    }
  }
}

// The absolute path with "." and ".." taken as written, links not looked at:
// where the user meant the file to go.
std::string lexical_absolute(std::string_view path) {
  const std::string abs = path_normalize(path_join(current_dir(), path));
  const size_t root_len = path_root_length(abs);
  std::string out = abs.substr(0, root_len);
  std::vector<std::string> parts;
  size_t i = root_len;
  while (i <= abs.size()) {
    size_t end = abs.find_first_of(os::PATH_SEPARATORS, i);
    if (end == std::string::npos) end = abs.size();
    const std::string part = abs.substr(i, end - i);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    i = end + 1;
  }
  for (size_t k = 0; k < parts.size(); ++k) out += (k == 0 ? "" : "/") + parts[k];
  return out;
}

bool lies_in(const std::string& path, const std::string& dir) {
  const std::string p = host_case_key(path), d = host_case_key(dir);
  if (p == d) return true;
  if (p.size() <= d.size() || p.compare(0, d.size(), d) != 0) return false;
  return is_separator(d.back()) || is_separator(p[d.size()]);
}

}  // namespace

void check_write_stays_in_project(std::string_view path) {
  const std::string asked = lexical_absolute(path);
  const std::optional<std::string> project = find_project_root();
  std::string boundary = project ? *project : current_dir();
  bool in_project = project.has_value();
  if (!lies_in(asked, boundary)) {
    boundary = dir_of(asked);
    in_project = false;
  }
  const std::string real_boundary = path_resolve(boundary);
  const std::string real = path_resolve(asked);
  if (lies_in(real, real_boundary)) return;
  // A device or pipe is refused by the writer as no regular file, naming it.
  if (const os::Kind k = os::status(real, true).kind;
      k != os::Kind::none && k != os::Kind::regular && k != os::Kind::directory)
    return;
  // Name the first link below the boundary that leads out.
  std::string link = asked, target;
  for (size_t i = boundary.size() + 1; i <= asked.size(); ++i) {
    if (i != asked.size() && !is_separator(asked[i])) continue;
    const std::string prefix = asked.substr(0, i);
    const std::optional<std::string> to = os::read_link(prefix);
    if (to && !lies_in(path_resolve(prefix), real_boundary)) {
      link = prefix;
      target = *to;
      break;
    }
  }
  throw FileError("cannot write " + in_quotes(std::string(path)) + ": " + in_quotes(link) + " is a link to " +
                  in_quotes(target) + ", outside the " + (in_project ? "project " : "folder ") + in_quotes(boundary));
}

void guard_store_against_writes(std::string_view path) {
  const std::string p(path);
  const std::optional<FileIdentity> file = identity_of(p);
  const std::optional<FileIdentity> dir = identity_of(dir_of(p));
  if (!file || !dir) return;
  const std::lock_guard<std::mutex> hold(guarded_mutex());
  for (const GuardedStore& g : guarded_stores())
    if (g.file == *file) return;
  guarded_stores().push_back({p, *file, *dir, host_case_key(base_of(p))});
}

namespace {

// The temporary files open in this process, for a signal handler to remove:
// fixed slots of fixed size, since the handler may neither allocate nor lock.
// A slot's generation changes whenever its path does, so the handler removes
// a path only when it read it whole while it was in use.
constexpr size_t TEMP_SLOTS = 64;
constexpr size_t TEMP_PATH_BYTES = 4096;
enum SlotState : int { FREE, FILLING, IN_USE, EMPTYING };
struct TempSlot {
  std::atomic<int> state{FREE};
  std::atomic<unsigned> generation{0};
  char path[TEMP_PATH_BYTES];
};
TempSlot g_temp_slots[TEMP_SLOTS];

// The slot now naming `path`, or -1 when none is free or the path too long:
// that file is then left to the next write's clean-up of stale temporaries.
int register_temporary(const std::string& path) {
  if (path.size() >= TEMP_PATH_BYTES) return -1;
  for (size_t i = 0; i < TEMP_SLOTS; ++i) {
    int expected = FREE;
    TempSlot& s = g_temp_slots[i];
    if (!s.state.compare_exchange_strong(expected, FILLING)) continue;
    std::memcpy(s.path, path.c_str(), path.size() + 1);
    s.generation.fetch_add(1);
    s.state.store(IN_USE);
    return static_cast<int>(i);
  }
  return -1;
}

void release_temporary(int slot) {
  if (slot < 0) return;
  TempSlot& s = g_temp_slots[slot];
  s.state.store(EMPTYING);
  s.generation.fetch_add(1);
  s.state.store(FREE);
}

// Runs in a signal handler: atomics, a copy on the stack and unlink only.
void remove_open_temporaries() {
  char path[TEMP_PATH_BYTES];
  for (TempSlot& s : g_temp_slots) {
    const unsigned generation = s.generation.load();
    if (s.state.load() != IN_USE) continue;
    for (size_t i = 0; i < TEMP_PATH_BYTES; ++i) {
      path[i] = s.path[i];
      if (path[i] == '\0') break;
    }
    path[TEMP_PATH_BYTES - 1] = '\0';
    if (s.state.load() == IN_USE && s.generation.load() == generation) os::remove_file_in_handler(path);
  }
}

bool is_hex_digits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Temporaries of `base` in `dir` that a writer killed without a chance to
// clean up left behind (".<base>.<16 hex>.tmp"); a live writer's file, in this
// process or another, is held and stays.
void remove_stale_temporaries(const std::string& dir, const std::string& base) {
  std::vector<os::DirEntry> entries;
  if (os::list_dir(dir, entries) != 0) return;
  const std::string prefix = "." + base + ".";
  constexpr size_t HEX = 16;
  for (const os::DirEntry& e : entries) {
    const std::string_view n = e.name;
    if (e.kind != os::Kind::regular || n.size() != prefix.size() + HEX + 4 || n.rfind(prefix, 0) != 0 ||
        n.substr(prefix.size() + HEX) != ".tmp" || !is_hex_digits(n.substr(prefix.size(), HEX)))
      continue;
    os::remove_if_unused((dir == "/" ? std::string() : dir) + "/" + e.name);
  }
}

}  // namespace

std::string random_name_tag() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  char tag[17];
  std::snprintf(tag, sizeof tag, "%016llx", static_cast<unsigned long long>(rng()));
  return tag;
}

void remove_temporaries_on_interrupt() { os::run_on_interrupt(remove_open_temporaries); }

AtomicFileWriter::AtomicFileWriter(std::string_view path, int mode, bool force_mode, bool durable)
    : target_(write_target(std::string(path))), durable_(durable) {
  refuse_store_overwrite(std::string(path), target_);
  const std::string dir = dir_of(target_);

  // A replaced file keeps its permission bits, as an in-place rewrite would.
  const os::Status old = os::status(target_, true);
  replacing_ = old.err == 0;
  if (replacing_ && old.kind == os::Kind::directory) fail("cannot write", target_, EISDIR);
  // Opening a FIFO waits for a reader, for ever if none comes, and renaming
  // over a device or pipe would replace the node itself: only files are written.
  if (replacing_ && old.kind != os::Kind::regular)
    throw FileError("cannot write " + in_quotes(target_) + ": not a regular file");
  // Before any folder is made: a linked folder may lead out too.
  check_write_stays_in_project(path);
  make_dirs(dir);
  if (force_mode)
    final_mode_ = mode;
  else if (replacing_)
    final_mode_ = static_cast<int>(old.perms);
  // The temporary file holds the new content from its first byte: it starts
  // with the mode the file will have, so a secret is never readable wider.
  unsigned create_mode = static_cast<unsigned>(final_mode_ >= 0 ? final_mode_ : mode);
  // Windows reports no owner-only bits; its access list tells instead.
  if (os::WINDOWS && replacing_ && !force_mode && os::owner_only(target_)) create_mode &= ~077u;

  // An exclusive create with a random name instead of mkstemp, so that `mode`
  // applies as it would to a plain newly created file. The random part makes
  // it unique, so a name too long to take the extra characters is cut.
  constexpr size_t TMP_EXTRA = std::string_view("..0123456789abcdef.tmp").size();
  std::string base = base_of(target_);
  if (const size_t limit = name_bytes_limit(dir); base.size() + TMP_EXTRA > limit)
    base = utf8_prefix(base, limit > TMP_EXTRA ? limit - TMP_EXTRA : 0);
  remove_stale_temporaries(dir, base);
  int err = 0;
  for (int attempt = 0; attempt < 100; ++attempt) {
    tmp_ = (dir == "/" ? std::string() : dir) + "/." + base + "." + random_name_tag() + ".tmp";
    file_ = os::File::create_temporary(tmp_, create_mode, err);
    if (err != EEXIST) break;
  }
  if (err != 0) {
    tmp_.clear();
    fail("cannot write", target_, err);
  }
  slot_ = register_temporary(tmp_);
}

AtomicFileWriter::~AtomicFileWriter() {
  file_.close();
  if (!tmp_.empty()) os::remove_file(tmp_);
  release_temporary(slot_);
}

void AtomicFileWriter::write(std::string_view bytes) {
  if (!file_.is_open()) throw FileError("cannot write " + in_quotes(target_) + ": already closed");
  // The temporary name means nothing to the user: name the file asked for.
  if (int err = file_.write_all(bytes); err != 0) fail("cannot write", target_, err);
}

void AtomicFileWriter::write_text(std::string_view text) {
  if (os::TEXT_LINE_END == "\n") return write(text);
  write(to_platform_newlines(text));
}

void AtomicFileWriter::commit() {
  if (!file_.is_open()) throw FileError("cannot write " + in_quotes(target_) + ": already closed");
  os::File f = std::move(file_);
  int err = 0;
  if (final_mode_ >= 0 && (err = f.set_perms(static_cast<unsigned>(final_mode_))) != 0)
    fail("cannot write", target_, err);
  if (durable_ && (err = f.sync()) != 0) fail("cannot write", target_, err);
  // Where it can, the file stays open, and so held against the clean-up of
  // stale temporaries, until it has its name.
  if (!os::RENAMES_OPEN_FILES && (err = f.close()) != 0) fail("cannot write", target_, err);
  if (!durable_ && replacing_ && os::exchange_files(tmp_, target_)) {
    // The temporary name now holds the old content.
    os::remove_file(tmp_);
  } else if ((err = os::replace_file(tmp_, target_, final_mode_ >= 0 && (final_mode_ & 077) == 0)) != 0) {
    fail("cannot write", target_, err);
  }
  tmp_.clear();
  release_temporary(slot_);
  slot_ = -1;
  if (os::RENAMES_OPEN_FILES && (err = f.close()) != 0) fail("cannot write", target_, err);
  // Make the rename itself durable; a failure here loses nothing already written.
  if (durable_) os::sync_dir(dir_of(target_));
}

void write_file_atomic(std::string_view path, std::string_view content, int mode, bool force_mode) {
  AtomicFileWriter out(path, mode, force_mode);
  out.write(content);
  out.commit();
}

void write_regenerable_file(std::string_view path, std::string_view content, int mode) {
  AtomicFileWriter out(path, mode, false, false);
  out.write(content);
  out.commit();
}

FileLock::FileLock(std::string_view path) {
  const std::string p(path);
  const os::Status st = os::status(p, true);
  if (st.err == 0 && st.kind != os::Kind::regular)
    throw FileError("cannot lock " + in_quotes(p) + ": not a regular file");
  int err = 0;
  file_ = os::File::open_for_lock(p, err);
  if (err != 0) fail("cannot lock", p, err);
  err = file_.lock_exclusive();
  if (err != 0 && err != ENOLCK) fail("cannot lock", p, err);
}

std::string to_platform_newlines(std::string_view text) {
  if (os::TEXT_LINE_END == "\n") return std::string(text);
  return replace_all(text, "\n", os::TEXT_LINE_END);
}

}  // namespace velkin
