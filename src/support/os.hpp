#pragma once
// The operating system, reached through one narrow interface. Everything above
// this header (files, paths, processes, the console) has one code path; the
// platform difference lives in os_posix.cpp and os_win32.cpp only. All texts
// are UTF-8; the Windows side converts to UTF-16 at the system call. Errors
// are errno values (0 = success), so messages read the same on every system.
#include <chrono>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/process.hpp"

namespace velkin::os {

#ifdef _WIN32
inline constexpr bool WINDOWS = true;
#else
inline constexpr bool WINDOWS = false;
#endif
// File names compare without regard to letter case (the host's path rules).
inline constexpr bool NAMES_IGNORE_CASE = WINDOWS;
// What "\n" becomes in a file written in text mode.
inline constexpr std::string_view TEXT_LINE_END = WINDOWS ? "\r\n" : "\n";
inline constexpr char PATH_LIST_SEPARATOR = WINDOWS ? ';' : ':';
// Characters that separate path components; our own paths use "/" alone.
inline constexpr std::string_view PATH_SEPARATORS = WINDOWS ? "/\\" : "/";

enum class Kind { none, regular, directory, symlink, other };

struct Status {
  int err = 0;  // 0, or why the path could not be examined (ENOENT, ...)
  Kind kind = Kind::none;
  unsigned perms = 0;  // POSIX permission bits; Windows reports 0666 or 0444
  unsigned long long size = 0;
};
Status status(const std::string& path, bool follow_links);

// What tells one state of a file from another without reading it: its size,
// when its content and its metadata last changed, and which file it is on
// which volume. Follows links; nullopt when the file cannot be examined.
struct ChangeStamp {
  int64_t size = 0;
  int64_t modified_sec = 0, modified_nsec = 0;
  int64_t changed_sec = 0, changed_nsec = 0;
  int64_t file_id = 0, volume = 0;
};
std::optional<ChangeStamp> change_stamp(const std::string& path);
// Whether only its owner may use the file: no group or other permission bits
// (POSIX); an access list that inherits nothing and allows the current user
// alone (Windows). False when the file cannot be examined.
bool owner_only(const std::string& path);

struct DirEntry {
  std::string name;
  Kind kind = Kind::none;         // the entry itself (a link is Kind::symlink)
  Kind target_kind = Kind::none;  // what a link points at; == kind otherwise
};
// Entries except "." and ".."; returns an errno value, the list in no order.
int list_dir(const std::string& dir, std::vector<DirEntry>& out);

int make_dir(const std::string& path);
int remove_file(const std::string& path);
// Puts `from` in place of `to` in one step, replacing a file that is there.
// `owner_only`: the file at `to` ends with the owner-only access list on
// Windows, where a replaced file would hand its own list on; POSIX needs
// nothing more, the mode travels with the file.
int replace_file(const std::string& from, const std::string& to, bool owner_only = false);
// Swaps two names in one step where the file system can (false: not done).
// ext4 starts writing a file back at once when a rename replaces another
// file, which under load costs more than the whole write; an exchange and an
// unlink of the old content do not trigger it.
bool exchange_files(const std::string& a, const std::string& b);
// Removes a temporary file left by a writer that is gone (killed before it
// could clean up): 0 when removed; EBUSY, and nothing removed, while a live
// File::create_temporary handle holds it, in this process or another.
int remove_if_unused(const std::string& path);
// Removes the file at `path` with nothing but the system call: safe inside a
// signal handler (no allocation, no lock).
void remove_file_in_handler(const char* path);
// Makes SIGINT, SIGTERM and SIGHUP (Windows: the console's Ctrl-C, break and
// close events) run `cleanup`, which must be safe inside a signal handler,
// and then end the process as the signal would have. A signal that is
// ignored stays ignored. For a program's entry point alone: a library loaded
// into another program (the Python extension) leaves signals to its host.
void run_on_interrupt(void (*cleanup)());
// Whether a file can be renamed while it is open here (not on Windows).
inline constexpr bool RENAMES_OPEN_FILES = !WINDOWS;
// The target text of a symbolic link; nullopt for anything else.
std::optional<std::string> read_link(const std::string& path);
// The absolute path with every link resolved; "" when that fails.
std::string real_path(const std::string& path);
// Flushes a directory's entries to disk where the system allows it.
void sync_dir(const std::string& dir);
// The longest name component, in bytes, that the file system holding `dir`
// takes; 0 when the system does not say.
size_t max_name_bytes(const std::string& dir);

// An open file. Owner-only creation (`mode` without group/other bits) gets a
// DACL granting only the current user on Windows.
class File {
 public:
  File() = default;
  File(File&& o) noexcept : h_(o.h_) { o.h_ = INVALID; }
  File& operator=(File&& o) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File() { close(); }

  static File open_read(const std::string& path, int& err);
  // Creates a new file; EEXIST when the name is taken.
  static File create_new(const std::string& path, unsigned mode, int& err);
  // create_new for a temporary file that remove_if_unused leaves alone while
  // this handle is open; EEXIST also when it lost the name to such a removal
  // the moment it was made (the caller tries another name).
  static File create_temporary(const std::string& path, unsigned mode, int& err);
  // Opens a file to lock, creating it empty (0644 less the umask) when
  // missing; never truncates, never waits for a FIFO's other end.
  static File open_for_lock(const std::string& path, int& err);

  bool is_open() const { return h_ != INVALID; }
  // What the open file is (links followed as the open did): a pipe or device
  // is Kind::other, whatever the path showed before the open.
  Status status() const;
  int read(char* buf, size_t size, size_t& got);  // got == 0 at the end
  int write_all(std::string_view bytes);
  int sync();
  int set_perms(unsigned mode);
  // Waits for an exclusive advisory lock on the whole file, held until the
  // handle closes or the process ends. Every handle competes, two of one
  // process too. ENOLCK where the file system keeps no locks.
  int lock_exclusive();
  int close();  // the error of the final flush, if any

 private:
  static constexpr intptr_t INVALID = -1;
  explicit File(intptr_t h) : h_(h) {}
  intptr_t h_ = INVALID;
};

std::string current_dir(int& err);  // separators are "/"
// The machine's local time for `secs` (localtime_r).
std::tm local_time(std::time_t secs);
// An environment variable's value; nullopt when it is not set.
std::optional<std::string> environment_value(const std::string& name);
// The user's home as Path.home() finds it; "" when nothing names one.
std::string home_dir();
std::string host_name();
// This program's own file; "" when the system does not tell.
std::string executable_path();

// The program's arguments after its name, as UTF-8.
std::vector<std::string> command_line_arguments(int argc, char** argv);
bool stdin_is_terminal();
// Console output code page UTF-8 where the console has one; no-op on POSIX.
void configure_utf8_console();

// The candidates `name` stands for on PATH: itself on POSIX; on Windows itself
// when it already ends in one of PATHEXT's extensions, else name + each one.
std::vector<std::string> executable_candidates(const std::string& name);
bool is_executable_file(const std::string& path);
// A name that is a path of its own rather than a name to look up on PATH.
bool names_a_path(std::string_view name);

// Starts `program` (a resolved file) with `argv` and waits as `opt` says; no
// shell in between. Throws velkin::Error naming argv[0] when it cannot start.
ProcessResult run_child(const std::string& program, const std::vector<std::string>& argv, const ProcessOptions& opt);
// Hands a file or address to the desktop's opener (xdg-open, open, the
// Windows shell) without waiting; no opener is not an error.
void open_with_desktop(const std::string& target);

// A child with its standard streams on the null device, leading a process
// group (POSIX) or alone in a job (Windows), so that it and whatever it
// starts stop together. Never waited for by the constructor.
class ChildGroup {
 public:
  // `program` is looked up on PATH when it is no path; throws velkin::Error
  // naming it when it cannot start.
  explicit ChildGroup(const std::vector<std::string>& argv);
  ~ChildGroup() { stop(5.0); }
  ChildGroup(const ChildGroup&) = delete;
  ChildGroup& operator=(const ChildGroup&) = delete;
  bool leader_exited();
  // Terminates the group, waits up to `grace` seconds, then kills it; also
  // when the leader already exited, since a wrapper may leave its program.
  void stop(double grace);

 private:
  intptr_t leader_ = -1;
  [[maybe_unused]] intptr_t group_ = -1;  // the job on Windows
  bool stopped_ = false;
};

// While alive, interrupts (Ctrl-C, termination requests) are held back and
// noted; at the end the previous handling returns and a noted one is
// delivered again. Ignored signals stay ignored.
class InterruptGuard {
 public:
  InterruptGuard();
  ~InterruptGuard();
  InterruptGuard(const InterruptGuard&) = delete;
  InterruptGuard& operator=(const InterruptGuard&) = delete;
  static bool interrupted();
};

// A free TCP port on 127.0.0.1 (the system picks it); throws velkin::Error.
int free_loopback_port();
// "Darwin", "Linux", "Windows", ...
std::string system_name();
// Lets `handler` run in the child after every fork (never on Windows).
void on_fork_in_child(void (*handler)());

}  // namespace velkin::os
