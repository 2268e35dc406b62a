#include "support/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <system_error>

#include "support/text.hpp"

namespace velkin {

namespace {

[[noreturn]] void fail(std::string_view what, std::string_view path, int err) {
  throw FileError(std::string(what) + " '" + std::string(path) + "': " + errno_text(err));
}

FileError too_large(const std::string& path) {
  return FileError("cannot read '" + path + "': larger than " + std::to_string(MAX_INPUT_FILE_BYTES >> 20) +
                   " MiB, too large for an input file");
}

// Closes the descriptor on every path out of a function.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  int release() {
    int f = fd;
    fd = -1;
    return f;
  }
};

std::string dir_of(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string base_of(const std::string& path) {
  auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

void write_all(int fd, std::string_view content, const std::string& tmp_path) {
  const char* p = content.data();
  size_t left = content.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("cannot write", tmp_path, errno);
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

// The file a write should replace: writing through a symbolic link changes the
// file it points to, as open(path, "w") would, instead of replacing the link.
std::string write_target(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    char buf[PATH_MAX];
    if (::realpath(path.c_str(), buf) != nullptr) return buf;
  }
  return path;
}

}  // namespace

std::string read_file_bytes(std::string_view path) {
  std::string p(path);
  // O_NONBLOCK: opening a FIFO for reading must not wait for a writer; the
  // node is refused below anyway, and reads of a regular file never block.
  Fd fd{::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
  if (fd.fd < 0) fail("cannot read", p, errno);
  struct stat st;
  if (::fstat(fd.fd, &st) != 0) fail("cannot read", p, errno);
  if (S_ISDIR(st.st_mode)) fail("cannot read", p, EISDIR);
  // A device, pipe or socket could block forever or never end (/dev/zero).
  if (!S_ISREG(st.st_mode)) throw FileError("cannot read '" + p + "': not a regular file");
  if (static_cast<unsigned long long>(st.st_size) > MAX_INPUT_FILE_BYTES) throw too_large(p);
  std::string out;
  if (st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("cannot read", p, errno);
    }
    out.append(buf, static_cast<size_t>(n));
    // A file that grows while read (or reports size 0, as /proc files do)
    // is still bounded.
    if (out.size() > MAX_INPUT_FILE_BYTES) throw too_large(p);
  }
  return out;
}

std::string read_text_file(std::string_view path) {
  std::string bytes = read_file_bytes(path);
  if (!is_valid_utf8(bytes)) {
    throw FileError("cannot read '" + std::string(path) + "': it is not valid UTF-8");
  }
  return bytes;
}

bool file_exists(std::string_view path) {
  struct stat st;
  return ::stat(std::string(path).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool dir_exists(std::string_view path) {
  struct stat st;
  return ::stat(std::string(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void make_dirs(std::string_view path) {
  std::string p(path);
  if (p.empty()) return;
  struct stat st;
  if (::stat(p.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return;
    fail("cannot create directory", p, EEXIST);
  }
  // Create each missing ancestor from the top down.
  for (size_t i = 1; i <= p.size(); ++i) {
    if (i != p.size() && p[i] != '/') continue;
    std::string prefix = p.substr(0, i);
    if (prefix.empty() || prefix.back() == '/') continue;
    if (::mkdir(prefix.c_str(), 0777) == 0) continue;
    int err = errno;
    if (err == EEXIST && ::stat(prefix.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    fail("cannot create directory", p, err);
  }
}

namespace {

// Swaps two names atomically where the file system can. ext4 starts writing
// a file back at once when a rename replaces another file (its guard for
// programs that skip fsync), which under load costs more than the whole
// write; an exchange and an unlink of the old content do not trigger it.
bool exchange_files(const std::string& a, const std::string& b) {
#ifdef RENAME_EXCHANGE
  return ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0;
#else
  (void)a;
  (void)b;
  return false;
#endif
}

}  // namespace

AtomicFileWriter::AtomicFileWriter(std::string_view path, int mode, bool force_mode, bool durable)
    : target_(write_target(std::string(path))), durable_(durable) {
  const std::string dir = dir_of(target_);
  make_dirs(dir);

  // A replaced file keeps its permission bits, as an in-place rewrite would.
  struct stat old;
  replacing_ = ::stat(target_.c_str(), &old) == 0;
  if (replacing_ && S_ISDIR(old.st_mode)) fail("cannot write", target_, EISDIR);
  if (replacing_ && !S_ISREG(old.st_mode)) {
    // A device, pipe or socket (/dev/null, /dev/stdout) is written into, as
    // open(path, "w") would; renaming over it would replace the node itself.
    fd_ = ::open(target_.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd_ < 0) fail("cannot write", target_, errno);
    return;
  }
  if (force_mode)
    final_mode_ = mode;
  else if (replacing_)
    final_mode_ = static_cast<int>(old.st_mode & 07777);

  // O_EXCL with a random name instead of mkstemp: open() applies the umask
  // to `mode` itself, exactly as for a plain newly created file.
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  for (int attempt = 0; attempt < 100; ++attempt) {
    char suffix[17];
    std::snprintf(suffix, sizeof suffix, "%016llx", static_cast<unsigned long long>(rng()));
    tmp_ = (dir == "/" ? std::string() : dir) + "/." + base_of(target_) + "." + suffix + ".tmp";
    fd_ = ::open(tmp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(mode));
    if (fd_ >= 0 || errno != EEXIST) break;
  }
  if (fd_ < 0) {
    tmp_.clear();
    fail("cannot write", target_, errno);
  }
}

AtomicFileWriter::~AtomicFileWriter() {
  if (fd_ >= 0) ::close(fd_);
  if (!tmp_.empty()) ::unlink(tmp_.c_str());
}

void AtomicFileWriter::write(std::string_view bytes) {
  if (fd_ < 0) throw FileError("cannot write '" + target_ + "': already closed");
  write_all(fd_, bytes, tmp_.empty() ? target_ : tmp_);
}

void AtomicFileWriter::commit() {
  if (fd_ < 0) throw FileError("cannot write '" + target_ + "': already closed");
  Fd fd{fd_};
  fd_ = -1;
  if (tmp_.empty()) {
    if (::close(fd.release()) != 0) fail("cannot write", target_, errno);
    return;
  }
  if (final_mode_ >= 0 && ::fchmod(fd.fd, static_cast<mode_t>(final_mode_)) != 0) fail("cannot write", target_, errno);
  if (durable_ && ::fsync(fd.fd) != 0) fail("cannot write", target_, errno);
  if (::close(fd.release()) != 0) fail("cannot write", target_, errno);
  if (!durable_ && replacing_ && exchange_files(tmp_, target_)) {
    // The temporary name now holds the old content.
    ::unlink(tmp_.c_str());
  } else if (::rename(tmp_.c_str(), target_.c_str()) != 0) {
    fail("cannot write", target_, errno);
  }
  tmp_.clear();
  if (!durable_) return;
  // Make the rename itself durable; a failure here loses nothing already written.
  Fd dfd{::open(dir_of(target_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (dfd.fd >= 0) ::fsync(dfd.fd);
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

std::string to_platform_newlines(std::string_view text) {
#ifdef _WIN32
  return replace_all(text, "\n", "\r\n");
#else
  return std::string(text);
#endif
}

}  // namespace velkin
