#pragma once
// File reading and atomic writing. Errors raise FileError naming the path.
#include <string>
#include <string_view>

#include "support/error.hpp"
#include "support/os.hpp"

namespace velkin {

struct FileError : Error {
  using Error::Error;
};

// The whole file. Only a regular file (after following links) is read: a
// FIFO, device or socket raises FileError naming the path without blocking, and
// so does a file above 256 MiB, which is refused instead of read.
std::string read_file_bytes(std::string_view path);  // throws FileError
// Read UTF-8 text; invalid UTF-8 raises FileError ("... is not valid UTF-8").
std::string read_text_file(std::string_view path);
// The errno value of opening the path for reading (0 when it opens), which
// says why a read would fail without reading anything.
int read_open_error(std::string_view path);
bool file_exists(std::string_view path);  // regular file
bool dir_exists(std::string_view path);

// Create the directory and its parents (like mkdir -p); throws FileError.
void make_dirs(std::string_view path);

// The longest file name, in bytes, for a name made from recorded data in
// `dir`: the file system's own limit, never above 255, so that one recording
// gives the same names on every usual file system. 255 when `dir` is missing.
size_t name_bytes_limit(std::string_view dir);
// `stem` + `suffix` as it is when that fits in `max_bytes`. Else the stem is
// cut at a UTF-8 character boundary and ended with "-" and 12 hex digits of
// a hash of `identity` (normally the whole stem), then `suffix`: stable across
// runs and systems, still recognisable by its start, and two names alike up to
// the cut stay apart. Never longer than `max_bytes` while the suffix and the
// hash fit in it.
std::string fit_file_name(std::string_view stem, std::string_view suffix, size_t max_bytes, std::string_view identity);
// Write the whole file atomically: temporary file in the same directory, then
// rename, so a crash never leaves half a file. Creates parent directories.
// Temporaries of the same file left by a writer killed before it could clean
// up are removed first; a live writer's, in any process, stay.
// Only a regular file is replaced: a FIFO, device or socket at the path (or
// where its link leads) raises FileError naming it, without blocking.
// `mode` applies to a newly created file (POSIX permission bits); a replaced
// file keeps its own, unless `force_mode` sets exactly `mode` on it as well
// (a file of secrets must not stay readable because an older one was).
void write_file_atomic(std::string_view path, std::string_view content, int mode = 0644, bool force_mode = false);
// The same temporary file and rename, without flushing file and directory to
// disk: for files rebuilt from other data (caches, derived copies), where a
// flush per file would cost more than the file is worth. A crash may leave
// the old content, the new, or on some file systems an empty file; a reader
// must take an unusable file as absent.
void write_regenerable_file(std::string_view path, std::string_view content, int mode = 0644);

// 16 lower-case hex digits from a per-thread generator: the part of a
// temporary name beside a file that keeps it apart from any other.
std::string random_name_tag();

// Raises FileError unless a write to `path` stays in the project: the nearest
// folder from the working directory upward holding velkin.yaml, or the working
// directory when there is none; for a path outside it, the folder the path
// lies in. A symbolic link on the way (the file itself or a folder above it)
// may lead anywhere inside; one that leads out is named with where it points,
// and nothing is written. The atomic writers check every path they are given;
// a command that resolves a path before writing checks the path as asked.
void check_write_stays_in_project(std::string_view path);

// Marks the recording store at `path` as no output of this process: a later
// write to the same file however it is named (another path, a link, a hard
// link), or to its "-wal" or "-shm" file, raises FileError naming both before
// anything is written. A path that names no file guards nothing.
void guard_store_against_writes(std::string_view path);

// The writer behind both, for a file written in pieces: they go to a
// temporary file beside the target, which commit() puts in place. Destroyed
// without commit(), it removes the temporary file and leaves the target as it
// was. `durable` = false is write_regenerable_file's form.
class AtomicFileWriter {
 public:
  explicit AtomicFileWriter(std::string_view path, int mode = 0644, bool force_mode = false, bool durable = true);
  ~AtomicFileWriter();
  AtomicFileWriter(const AtomicFileWriter&) = delete;
  AtomicFileWriter& operator=(const AtomicFileWriter&) = delete;
  void write(std::string_view bytes);
  // `text` with the platform's line ends: as it is where lines end in "\n".
  void write_text(std::string_view text);
  void commit();

 private:
  std::string target_;
  std::string tmp_;
  os::File file_;
  int final_mode_ = -1;  // the replaced file's permission bits, or the forced mode
  bool replacing_ = false;
  bool durable_ = true;
  int slot_ = -1;  // where a signal handler finds the temporary file
};

// Makes SIGINT, SIGTERM and SIGHUP remove the temporary files of the atomic
// writes under way before the process ends as the signal would end it. For a
// program's entry point: velkin's main calls it; the Python extension, whose
// interpreter owns SIGINT, never does.
void remove_temporaries_on_interrupt();

// An exclusive advisory lock on the file at `path`, held while the object
// lives: whoever takes the same lock, in another process or thread, waits its
// turn. The file is created empty when missing and left in place (removing it
// would let a waiter lock a file nobody else sees). Where the file system keeps
// no locks, none is held and the caller goes on as it would alone. Throws
// FileError naming the path when it cannot be opened or is not a regular file.
class FileLock {
 public:
  explicit FileLock(std::string_view path);

 private:
  os::File file_;
};

// Platform text mode: "\n" becomes the platform line end ("\r\n" on Windows).
std::string to_platform_newlines(std::string_view text);

}  // namespace velkin
