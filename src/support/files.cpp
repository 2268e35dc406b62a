#include "support/files.hpp"
#include "support/files_parts.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <system_error>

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

AtomicFileWriter::AtomicFileWriter(std::string_view path, int mode, bool force_mode, bool durable)
    : target_(write_target(std::string(path))), durable_(durable) {
  const std::string dir = dir_of(target_);
  make_dirs(dir);

  // A replaced file keeps its permission bits, as an in-place rewrite would.
  const os::Status old = os::status(target_, true);
  replacing_ = old.err == 0;
  if (replacing_ && old.kind == os::Kind::directory) fail("cannot write", target_, EISDIR);
  // Opening a FIFO waits for a reader, for ever if none comes, and renaming
  // over a device or pipe would replace the node itself: only files are written.
  if (replacing_ && old.kind != os::Kind::regular)
    throw FileError("cannot write " + in_quotes(target_) + ": not a regular file");
  if (force_mode)
    final_mode_ = mode;
  else if (replacing_)
    final_mode_ = static_cast<int>(old.perms);

  // An exclusive create with a random name instead of mkstemp, so that `mode`
  // applies as it would to a plain newly created file. The random part makes
  // it unique, so a name too long to take the extra characters is cut.
  constexpr size_t TMP_EXTRA = std::string_view("..0123456789abcdef.tmp").size();
  std::string base = base_of(target_);
  if (const size_t limit = name_bytes_limit(dir); base.size() + TMP_EXTRA > limit)
    base = utf8_prefix(base, limit > TMP_EXTRA ? limit - TMP_EXTRA : 0);
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  int err = 0;
  for (int attempt = 0; attempt < 100; ++attempt) {
    char suffix[17];
    std::snprintf(suffix, sizeof suffix, "%016llx", static_cast<unsigned long long>(rng()));
    tmp_ = (dir == "/" ? std::string() : dir) + "/." + base + "." + suffix + ".tmp";
    file_ = os::File::create_new(tmp_, static_cast<unsigned>(mode), err);
    if (err != EEXIST) break;
  }
  if (err != 0) {
    tmp_.clear();
    fail("cannot write", target_, err);
  }
}

AtomicFileWriter::~AtomicFileWriter() {
  file_.close();
  if (!tmp_.empty()) os::remove_file(tmp_);
}

void AtomicFileWriter::write(std::string_view bytes) {
  if (!file_.is_open()) throw FileError("cannot write " + in_quotes(target_) + ": already closed");
  if (int err = file_.write_all(bytes); err != 0) fail("cannot write", tmp_, err);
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
  if ((err = f.close()) != 0) fail("cannot write", target_, err);
  if (!durable_ && replacing_ && os::exchange_files(tmp_, target_)) {
    // The temporary name now holds the old content.
    os::remove_file(tmp_);
  } else if ((err = os::replace_file(tmp_, target_, final_mode_ >= 0 && (final_mode_ & 077) == 0)) != 0) {
    fail("cannot write", target_, err);
  }
  tmp_.clear();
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
