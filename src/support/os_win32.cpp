// Windows side of support/os.hpp: wide-character system calls throughout, so
// any UTF-8 path or argument reaches the system unchanged.
#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
// winsock2.h before windows.h, and windows.h before the headers that need
// its types: blank lines keep the order through formatting.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <windows.h>

#include <aclapi.h>
#include <sddl.h>
#include <shellapi.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <filesystem>
#include <map>
#include <system_error>
#include <thread>

#include "support/error.hpp"
#include "support/os.hpp"
#include "support/os_parts.hpp"

namespace velkin::os {

namespace {

using SteadyClock = std::chrono::steady_clock;

std::wstring wide(std::string_view s) {
  if (s.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

std::string narrow(std::wstring_view s) {
  if (s.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n, nullptr, nullptr);
  return out;
}

std::string forward_slashes(std::string s) {
  std::replace(s.begin(), s.end(), '\\', '/');
  return s;
}

// The errno value closest to a Windows error, so messages read as on POSIX.
int errno_of(DWORD e) {
  switch (e) {
    case ERROR_SUCCESS:
      return 0;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_WRITE_PROTECT:
    case ERROR_PRIVILEGE_NOT_HELD:
      return EACCES;
    case ERROR_ALREADY_EXISTS:
    case ERROR_FILE_EXISTS:
      return EEXIST;
    case ERROR_DIRECTORY:
      return ENOTDIR;
    case ERROR_DIR_NOT_EMPTY:
      return ENOTEMPTY;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_NOT_SAME_DEVICE:
      return EXDEV;
    case ERROR_BAD_EXE_FORMAT:
    case ERROR_EXE_MACHINE_TYPE_MISMATCH:
      return ENOEXEC;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return ENOMEM;
    case ERROR_FILENAME_EXCED_RANGE:
      return ENAMETOOLONG;
    case ERROR_CANT_RESOLVE_FILENAME:
      return ELOOP;
    default:
      return EIO;
  }
}

int last_errno() { return errno_of(GetLastError()); }

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

Kind kind_of_attributes(DWORD attrs) {
  if (attrs & FILE_ATTRIBUTE_REPARSE_POINT) return Kind::symlink;
  if (attrs & FILE_ATTRIBUTE_DIRECTORY) return Kind::directory;
  if (attrs & FILE_ATTRIBUTE_DEVICE) return Kind::other;
  return Kind::regular;
}

unsigned perms_of_attributes(DWORD attrs) {
  unsigned perms = (attrs & FILE_ATTRIBUTE_READONLY) ? 0444 : 0666;
  if (attrs & FILE_ATTRIBUTE_DIRECTORY) perms |= 0111;
  return perms;
}

// The TOKEN_USER of this process (its SID inside); empty when not to be had.
std::vector<unsigned char> current_token_user() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buf(size);
  if (size == 0 || !GetTokenInformation(token, TokenUser, buf.data(), size, &size)) buf.clear();
  CloseHandle(token);
  return buf;
}

// The security descriptor that grants the current user alone full access and
// inherits nothing: what POSIX expresses as mode 0600.
class OwnerOnly {
 public:
  OwnerOnly() {
    std::vector<unsigned char> user = current_token_user();
    LPWSTR sid_text = nullptr;
    if (!user.empty() && ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid, &sid_text)) {
      const std::wstring sddl = L"D:P(A;;FA;;;" + std::wstring(sid_text) + L")";
      LocalFree(sid_text);
      ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd_, nullptr);
    }
  }
  ~OwnerOnly() {
    if (sd_ != nullptr) LocalFree(sd_);
  }
  OwnerOnly(const OwnerOnly&) = delete;
  OwnerOnly& operator=(const OwnerOnly&) = delete;
  // nullptr when the descriptor could not be built: the file then gets the
  // folder's inherited permissions, as any other file.
  SECURITY_ATTRIBUTES* attributes() {
    if (sd_ == nullptr) return nullptr;
    sa_ = {sizeof sa_, sd_, FALSE};
    return &sa_;
  }

 private:
  PSECURITY_DESCRIPTOR sd_ = nullptr;
  SECURITY_ATTRIBUTES sa_{};
};

constexpr DWORD SHARE_ALL = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

}  // namespace

Status status(const std::string& path, bool follow_links) {
  Status s;
  const std::wstring w = wide(path);
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExW(w.c_str(), GetFileExInfoStandard, &data)) {
    s.err = last_errno();
    return s;
  }
  DWORD attrs = data.dwFileAttributes;
  if ((attrs & FILE_ATTRIBUTE_REPARSE_POINT) && follow_links) {
    // What the link points at: open through it and ask the file itself.
    HANDLE h = CreateFileW(w.c_str(), FILE_READ_ATTRIBUTES, SHARE_ALL, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      s.err = last_errno();
      return s;
    }
    BY_HANDLE_FILE_INFORMATION info;
    const bool ok = GetFileInformationByHandle(h, &info);
    CloseHandle(h);
    if (!ok) {
      s.err = EIO;
      return s;
    }
    attrs = info.dwFileAttributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_REPARSE_POINT);
  }
  s.kind = kind_of_attributes(attrs);
  s.perms = perms_of_attributes(attrs);
  s.size = (static_cast<unsigned long long>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  return s;
}

std::optional<ChangeStamp> change_stamp(const std::string& path) {
  HANDLE h = CreateFileW(wide(path).c_str(), FILE_READ_ATTRIBUTES, SHARE_ALL, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::nullopt;
  BY_HANDLE_FILE_INFORMATION info;
  FILE_BASIC_INFO basic;
  const bool ok =
      GetFileInformationByHandle(h, &info) && GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic);
  CloseHandle(h);
  if (!ok) return std::nullopt;
  // FILETIME counts 100 ns steps since 1601; only differences matter here.
  auto split = [](int64_t ticks, int64_t& sec, int64_t& nsec) {
    sec = ticks / 10000000;
    nsec = ticks % 10000000 * 100;
  };
  ChangeStamp c;
  c.size = static_cast<int64_t>((static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow);
  split(basic.LastWriteTime.QuadPart, c.modified_sec, c.modified_nsec);
  split(basic.ChangeTime.QuadPart, c.changed_sec, c.changed_nsec);
  c.file_id = static_cast<int64_t>((static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow);
  c.volume = info.dwVolumeSerialNumber;
  return c;
}

namespace {

// A protected access list whose every allowing entry names `me`.
bool grants_only(PSECURITY_DESCRIPTOR sd, PSID me) {
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  // No access list at all grants everyone everything.
  if (!GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted) || !present || dacl == nullptr) return false;
  if (!GetSecurityDescriptorControl(sd, &control, &revision) || !(control & SE_DACL_PROTECTED)) return false;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(dacl, i, &ace)) return false;
    const BYTE type = static_cast<ACE_HEADER*>(ace)->AceType;
    if (type == ACCESS_ALLOWED_ACE_TYPE) {
      if (!EqualSid(&static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart, me)) return false;
    } else if (type != ACCESS_DENIED_ACE_TYPE) {
      return false;  // object or callback entries: never what we write
    }
  }
  return true;
}

PSID sid_of(std::vector<unsigned char>& token_user) {
  return token_user.empty() ? nullptr : reinterpret_cast<TOKEN_USER*>(token_user.data())->User.Sid;
}

}  // namespace

bool owner_only(const std::string& path) {
  std::vector<unsigned char> user = current_token_user();
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (user.empty() || GetNamedSecurityInfoW(wide(path).c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                            nullptr, nullptr, nullptr, &sd) != ERROR_SUCCESS)
    return false;
  const bool only = grants_only(sd, sid_of(user));
  LocalFree(sd);
  return only;
}

bool creates_owner_only() {
  std::vector<unsigned char> user = current_token_user();
  OwnerOnly descriptor;
  const SECURITY_ATTRIBUTES* sa = descriptor.attributes();
  return !user.empty() && sa != nullptr && grants_only(sa->lpSecurityDescriptor, sid_of(user));
}

bool keeps_access_lists(const std::string& dir) {
  // A probe with a protected list of another kind than ours (everyone), so
  // that a fault in ours cannot make the answer no.
  PSECURITY_DESCRIPTOR probe_sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;;FA;;;WD)", SDDL_REVISION_1, &probe_sd, nullptr))
    return false;
  SECURITY_ATTRIBUTES sa{sizeof sa, probe_sd, FALSE};
  const std::wstring probe = wide(dir + "/.velkin-acl-probe");
  HANDLE h = CreateFileW(probe.c_str(), GENERIC_WRITE, 0, &sa, CREATE_ALWAYS, FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  LocalFree(probe_sd);
  if (h == INVALID_HANDLE_VALUE) return false;
  PSECURITY_DESCRIPTOR sd = nullptr;
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  const bool kept = GetSecurityInfo(h, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, nullptr, nullptr,
                                    &sd) == ERROR_SUCCESS &&
                    GetSecurityDescriptorControl(sd, &control, &revision) && (control & SE_DACL_PROTECTED);
  if (sd != nullptr) LocalFree(sd);
  CloseHandle(h);
  return kept;
}

int list_dir(const std::string& dir, std::vector<DirEntry>& out) {
  const std::string base = dir.empty() || dir.back() == '/' || dir.back() == '\\' ? dir : dir + "/";
  WIN32_FIND_DATAW data;
  HANDLE h = FindFirstFileExW(wide(base + "*").c_str(), FindExInfoBasic, &data, FindExSearchNameMatch, nullptr, 0);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD e = GetLastError();
    return e == ERROR_FILE_NOT_FOUND ? 0 : errno_of(e);  // an empty drive root
  }
  do {
    std::string name = narrow(data.cFileName);
    if (name == "." || name == "..") continue;
    DirEntry en{name};
    en.kind = en.target_kind = kind_of_attributes(data.dwFileAttributes);
    if (en.kind == Kind::symlink) en.target_kind = status(base + name, true).kind;
    out.push_back(std::move(en));
  } while (FindNextFileW(h, &data));
  FindClose(h);
  return 0;
}

namespace {

// A colon in the last name addresses an alternate data stream of the file
// before it ("dir/a:b", "C:x" joined to a folder): no file of ours is made there.
bool names_a_stream(const std::string& path) {
  const size_t last_separator = path.find_last_of("/\\");
  return path.find(':', last_separator == std::string::npos ? 0 : last_separator + 1) != std::string::npos;
}

// The steps of this thread's last replace_file. Plain values only: a
// thread_local with a destructor crashes at thread exit in this toolchain's
// runtime.
enum class ReplaceStep { owner_only_list, replace_file, move_file };
thread_local ReplaceStep replace_steps[4];
thread_local size_t replace_step_count = 0;

void note_replace_step(ReplaceStep step) {
  if (replace_step_count < std::size(replace_steps)) replace_steps[replace_step_count++] = step;
}

// Gives the file the owner-only access list, protected from inheritance.
int restrict_to_owner(const std::wstring& path) {
  note_replace_step(ReplaceStep::owner_only_list);
  OwnerOnly descriptor;
  SECURITY_ATTRIBUTES* sa = descriptor.attributes();
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  if (sa == nullptr || !GetSecurityDescriptorDacl(sa->lpSecurityDescriptor, &present, &dacl, &defaulted) || !present)
    return EACCES;
  std::wstring name = path;
  const DWORD rc = SetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT,
                                         DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                                         nullptr, dacl, nullptr);
  return errno_of(rc);
}

}  // namespace

std::vector<std::string> last_replace_steps() {
  std::vector<std::string> out;
  for (size_t i = 0; i < replace_step_count; ++i) {
    out.push_back(replace_steps[i] == ReplaceStep::owner_only_list ? "owner-only list"
                  : replace_steps[i] == ReplaceStep::replace_file  ? "ReplaceFileW"
                                                                   : "MoveFileExW");
  }
  return out;
}

int make_dir(const std::string& path) {
  if (names_a_stream(path)) return EINVAL;
  return CreateDirectoryW(wide(path).c_str(), nullptr) ? 0 : last_errno();
}

int remove_file(const std::string& path) { return DeleteFileW(wide(path).c_str()) ? 0 : last_errno(); }

int replace_file(const std::string& from, const std::string& to, bool owner_only) {
  replace_step_count = 0;
  const std::wstring wf = wide(from), wt = wide(to);
  // ReplaceFileW keeps the replaced file's access list and attributes, as the
  // POSIX side copies the old mode; a new name is a plain move. An owner-only
  // file gets its list on the old file first, so that the new content is never
  // open to others, and on the result, whatever the old file allowed.
  if (GetFileAttributesW(wt.c_str()) != INVALID_FILE_ATTRIBUTES) {
    if (owner_only) restrict_to_owner(wt);  // a failure here leaves the check after the replace
    note_replace_step(ReplaceStep::replace_file);
    if (ReplaceFileW(wt.c_str(), wf.c_str(), nullptr, REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr, nullptr))
      return owner_only ? restrict_to_owner(wt) : 0;
  }
  note_replace_step(ReplaceStep::move_file);
  if (!MoveFileExW(wf.c_str(), wt.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return last_errno();
  return owner_only ? restrict_to_owner(wt) : 0;
}

bool exchange_files(const std::string&, const std::string&) { return false; }

int remove_if_unused(const std::string& path) {
  // Opening without sharing fails while a writer has the file open; a file
  // opened so goes when its handle closes.
  HANDLE h = CreateFileW(wide(path).c_str(), DELETE, 0, nullptr, OPEN_EXISTING,
                         FILE_FLAG_DELETE_ON_CLOSE | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return GetLastError() == ERROR_SHARING_VIOLATION ? EBUSY : last_errno();
  CloseHandle(h);
  return 0;
}

void remove_file_in_handler(const char* path) {
  wchar_t buf[32768];
  if (MultiByteToWideChar(CP_UTF8, 0, path, -1, buf, 32768) > 0) DeleteFileW(buf);
}

std::optional<std::string> read_link(const std::string& path) {
  std::error_code ec;
  const std::filesystem::path p(wide(path));
  if (!std::filesystem::is_symlink(std::filesystem::symlink_status(p, ec))) return std::nullopt;
  const std::filesystem::path target = std::filesystem::read_symlink(p, ec);
  if (ec) return std::nullopt;
  return forward_slashes(narrow(target.native()));
}

std::string real_path(const std::string& path) {
  std::error_code ec;
  const std::filesystem::path p = std::filesystem::canonical(std::filesystem::path(wide(path)), ec);
  return ec ? std::string() : forward_slashes(narrow(p.native()));
}

void sync_dir(const std::string&) {}  // a replace with MOVEFILE_WRITE_THROUGH is already durable

// 255 UTF-16 units on NTFS and FAT alike; 255 bytes of UTF-8 never exceed it.
size_t max_name_bytes(const std::string&) { return 255; }

// ---- File ------------------------------------------------------------------------

namespace {

HANDLE as_handle(intptr_t h) { return reinterpret_cast<HANDLE>(h); }

intptr_t open_handle(const std::string& path, DWORD access, DWORD disposition, SECURITY_ATTRIBUTES* sa, int& err) {
  HANDLE h = CreateFileW(wide(path).c_str(), access, SHARE_ALL, sa, disposition,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  err = h == INVALID_HANDLE_VALUE ? last_errno() : 0;
  return h == INVALID_HANDLE_VALUE ? -1 : reinterpret_cast<intptr_t>(h);
}

}  // namespace

File& File::operator=(File&& o) noexcept {
  if (this != &o) {
    close();
    h_ = o.h_;
    o.h_ = INVALID;
  }
  return *this;
}

File File::open_read(const std::string& path, int& err) {
  return File(open_handle(path, GENERIC_READ, OPEN_EXISTING, nullptr, err));
}

File File::create_new(const std::string& path, unsigned mode, int& err) {
  if (names_a_stream(path)) {
    err = EINVAL;
    return File();
  }
  OwnerOnly owner_only;
  SECURITY_ATTRIBUTES* sa = (mode & 077) == 0 ? owner_only.attributes() : nullptr;
  return File(open_handle(path, GENERIC_WRITE, CREATE_NEW, sa, err));
}

// An open handle already keeps remove_if_unused away.
File File::create_temporary(const std::string& path, unsigned mode, int& err) { return create_new(path, mode, err); }

File File::open_for_lock(const std::string& path, int& err) {
  return File(open_handle(path, GENERIC_READ | GENERIC_WRITE, OPEN_ALWAYS, nullptr, err));
}

int File::read(char* buf, size_t size, size_t& got) {
  DWORD n = 0;
  const DWORD want = static_cast<DWORD>(std::min<size_t>(size, 1u << 30));
  if (!ReadFile(as_handle(h_), buf, want, &n, nullptr)) {
    const DWORD e = GetLastError();
    got = 0;
    return e == ERROR_BROKEN_PIPE || e == ERROR_HANDLE_EOF ? 0 : errno_of(e);
  }
  got = n;
  return 0;
}

int File::write_all(std::string_view bytes) {
  const char* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    DWORD n = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(left, 1u << 30));
    if (!WriteFile(as_handle(h_), p, chunk, &n, nullptr)) return last_errno();
    p += n;
    left -= n;
  }
  return 0;
}

Status File::status() const {
  Status s;
  const HANDLE h = as_handle(h_);
  const DWORD type = GetFileType(h);
  if (type != FILE_TYPE_DISK) {
    if (type == FILE_TYPE_UNKNOWN && GetLastError() != NO_ERROR)
      s.err = last_errno();
    else
      s.kind = Kind::other;  // a pipe, console or other device
    return s;
  }
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(h, &info)) {
    s.err = last_errno();
    return s;
  }
  s.kind = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ? Kind::directory : Kind::regular;
  s.perms = perms_of_attributes(info.dwFileAttributes);
  s.size = (static_cast<unsigned long long>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  return s;
}

int File::sync() {
  if (FlushFileBuffers(as_handle(h_))) return 0;
  // Consoles and the null device have nothing to flush.
  return GetFileType(as_handle(h_)) == FILE_TYPE_DISK ? last_errno() : 0;
}

// The replaced file's permissions travel with ReplaceFileW instead.
int File::set_perms(unsigned) { return 0; }

int File::lock_exclusive() {
  // A blocking lock on a synchronous handle: LockFileEx returns once it holds.
  OVERLAPPED at_start{};
  if (LockFileEx(as_handle(h_), LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &at_start)) return 0;
  const DWORD e = GetLastError();
  return e == ERROR_NOT_SUPPORTED || e == ERROR_INVALID_FUNCTION ? ENOLCK : errno_of(e);
}

int File::close() {
  if (h_ == INVALID) return 0;
  const bool ok = CloseHandle(as_handle(h_));
  h_ = INVALID;
  return ok ? 0 : last_errno();
}

// ---- the process's surroundings ------------------------------------------------------

std::string current_dir(int& err) {
  DWORD n = GetCurrentDirectoryW(0, nullptr);
  std::wstring buf(n, L'\0');
  n = GetCurrentDirectoryW(n, buf.data());
  if (n == 0) {
    err = last_errno();
    return "";
  }
  err = 0;
  buf.resize(n);
  return forward_slashes(narrow(buf));
}

std::tm local_time(std::time_t secs) {
  std::tm tm{};
  localtime_s(&tm, &secs);
  return tm;
}

std::optional<std::string> environment_value(const std::string& name) {
  const std::wstring w = wide(name);
  DWORD n = GetEnvironmentVariableW(w.c_str(), nullptr, 0);
  if (n == 0) return GetLastError() == ERROR_ENVVAR_NOT_FOUND ? std::nullopt : std::optional<std::string>("");
  std::wstring buf(n, L'\0');
  n = GetEnvironmentVariableW(w.c_str(), buf.data(), n);
  buf.resize(n);
  return narrow(buf);
}

void set_environment_value(const std::string& name, const std::optional<std::string>& value) {
  // Through the C runtime, which keeps its own copy for getenv (as libraries
  // such as curl read it) and passes the change on to the process; an empty
  // value removes the variable there.
  _wputenv_s(wide(name).c_str(), value ? wide(*value).c_str() : L"");
}

std::string home_dir() {
  // Path.home() on Windows: USERPROFILE, else HOMEDRIVE and HOMEPATH.
  if (auto profile = environment_value("USERPROFILE")) return *profile;
  auto path = environment_value("HOMEPATH");
  if (!path) return "";
  return environment_value("HOMEDRIVE").value_or("") + *path;
}

std::string host_name() {
  wchar_t buf[256];
  DWORD n = 256;
  if (!GetComputerNameExW(ComputerNameDnsHostname, buf, &n)) return "";
  return narrow(std::wstring_view(buf, n));
}

std::string executable_path() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return "";
    if (n < buf.size()) {
      buf.resize(n);
      return narrow(buf);
    }
    buf.resize(buf.size() * 2);
  }
}

std::vector<std::string> command_line_arguments(int, char**) {
  int n = 0;
  LPWSTR* wargv = CommandLineToArgvW(GetCommandLineW(), &n);
  std::vector<std::string> out;
  for (int i = 1; wargv != nullptr && i < n; ++i) out.push_back(narrow(wargv[i]));
  if (wargv != nullptr) LocalFree(wargv);
  return out;
}

bool stdin_is_terminal() {
  DWORD mode = 0;
  return GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &mode) != 0;
}

void configure_utf8_console() {
  // The C runtime hands our UTF-8 bytes to the console unchanged; the console
  // shows them as UTF-8 only with this output code page.
  SetConsoleOutputCP(CP_UTF8);
  SetConsoleCP(CP_UTF8);
}

// ---- processes ---------------------------------------------------------------------

namespace {

std::string ascii_lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

std::vector<std::string> path_extensions() {
  std::string pathext = environment_value("PATHEXT").value_or("");
  if (pathext.empty()) pathext = ".COM;.EXE;.BAT;.CMD";
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= pathext.size()) {
    size_t end = pathext.find(';', start);
    if (end == std::string::npos) end = pathext.size();
    if (end > start) out.push_back(pathext.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

}  // namespace

std::vector<std::string> executable_candidates(const std::string& name) {
  const std::vector<std::string> exts = path_extensions();
  const std::string lower = ascii_lower(name);
  for (const std::string& ext : exts) {
    const std::string e = ascii_lower(ext);
    if (lower.size() >= e.size() && lower.compare(lower.size() - e.size(), e.size(), e) == 0) return {name};
  }
  std::vector<std::string> out;
  for (const std::string& ext : exts) out.push_back(name + ext);
  return out;
}

bool is_executable_file(const std::string& path) {
  const DWORD attrs = GetFileAttributesW(wide(path).c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && !(attrs & FILE_ATTRIBUTE_DIRECTORY);
}

bool names_a_path(std::string_view name) { return name.find_first_of("/\\:") != std::string_view::npos; }

namespace {

struct Handle {
  HANDLE h = nullptr;
  Handle() = default;
  explicit Handle(HANDLE v) : h(v == INVALID_HANDLE_VALUE ? nullptr : v) {}
  Handle(Handle&& o) noexcept : h(o.h) { o.h = nullptr; }
  Handle& operator=(Handle&& o) noexcept {
    if (this != &o) {
      reset();
      h = o.h;
      o.h = nullptr;
    }
    return *this;
  }
  ~Handle() { reset(); }
  void reset() {
    if (h != nullptr) CloseHandle(h);
    h = nullptr;
  }
};

// An inheritable copy of one of our standard handles; empty when there is none.
Handle inheritable_std_handle(DWORD which) {
  HANDLE h = GetStdHandle(which);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return Handle();
  HANDLE copy = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &copy, 0, TRUE, DUPLICATE_SAME_ACCESS))
    return Handle();
  return Handle(copy);
}

Handle null_device(DWORD access) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  return Handle(CreateFileW(L"NUL", access, SHARE_ALL, &sa, OPEN_EXISTING, 0, nullptr));
}

// Our environment with `extra` laid over it; names compare without regard to
// case, as Windows looks them up.
std::wstring environment_block(const std::map<std::string, std::string>& extra) {
  auto upper = [](std::wstring s) {
    CharUpperBuffW(s.data(), static_cast<DWORD>(s.size()));
    return s;
  };
  std::map<std::wstring, std::wstring> overrides;
  for (const auto& [k, v] : extra) overrides[upper(wide(k))] = wide(k) + L"=" + wide(v);
  std::wstring block;
  wchar_t* env = GetEnvironmentStringsW();
  for (const wchar_t* e = env; e != nullptr && *e != L'\0'; e += wcslen(e) + 1) {
    std::wstring entry(e);
    // Entries such as "=C:=C:\dir" begin with '=': their name runs to the next one.
    const size_t eq = entry.find(L'=', 1);
    if (overrides.count(upper(entry.substr(0, eq))) == 0) block += entry + L'\0';
  }
  if (env != nullptr) FreeEnvironmentStringsW(env);
  for (const auto& [name, entry] : overrides) block += entry + L'\0';
  block += L'\0';
  return block;
}

void read_all(HANDLE pipe, std::string& sink) {
  char buf[65536];
  DWORD n = 0;
  while (ReadFile(pipe, buf, sizeof buf, &n, nullptr) && n > 0) sink.append(buf, n);
}

// The child and all it starts, in a job that kills its members when the last
// handle to it closes: nothing outlives the call that started them.
Handle kill_on_close_job() {
  Handle job(CreateJobObjectW(nullptr, nullptr));
  if (job.h == nullptr) return job;
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!SetInformationJobObject(job.h, JobObjectExtendedLimitInformation, &limits, sizeof limits)) job.reset();
  return job;
}

struct Started {
  Handle process;
  Handle job;
};

bool is_batch_file(const std::string& program) {
  const std::string lower = ascii_lower(program);
  return lower.size() > 4 && (lower.ends_with(".bat") || lower.ends_with(".cmd"));
}

// A batch file runs in cmd, which reads its command line by its own rules:
// inside double quotes its operators (& | < > ^) are plain text, but it
// expands %NAME% everywhere, ends the command at a line break, and a quote
// inside an argument would end the quoting early. So every argument is
// quoted, and one that holds what no quoting protects is refused rather than
// passed on changed. /d skips AutoRun, /v:OFF delayed expansion (the "!").
std::string batch_command_line(const std::string& program, const std::vector<std::string>& argv) {
  std::string line = "cmd.exe /d /e:ON /v:OFF /s /c \"";
  for (size_t i = 0; i < argv.size(); ++i) {
    std::string arg = i == 0 ? program : argv[i];
    if (i == 0) std::replace(arg.begin(), arg.end(), '/', '\\');
    if (arg.find_first_of("%\"\r\n", 0) != std::string::npos || arg.find('\0') != std::string::npos)
      throw Error("cannot pass the argument '" + argv[i] + "' to the batch file '" + program +
                  "' unchanged: cmd would read it");
    if (i > 0) line += ' ';
    // Backslashes before the closing quote would escape it for the program
    // that the batch file hands the argument on to.
    size_t trailing = 0;
    while (trailing < arg.size() && arg[arg.size() - 1 - trailing] == '\\') ++trailing;
    line += '"' + arg + std::string(i == 0 ? 0 : trailing, '\\') + '"';
  }
  return line + '"';
}

std::wstring system_cmd_exe() {
  wchar_t dir[MAX_PATH];
  const UINT n = GetSystemDirectoryW(dir, MAX_PATH);
  return (n > 0 && n < MAX_PATH ? std::wstring(dir, n) : std::wstring(L"C:\\Windows\\System32")) + L"\\cmd.exe";
}

// CreateProcessW with exactly the given handles inherited, suspended until it
// sits in its job. A batch file is run through cmd (batch_command_line).
Started start_process(const std::string& program, const std::vector<std::string>& argv,
                      const std::map<std::string, std::string>& extra_env, const std::string& cwd, HANDLE in,
                      HANDLE out, HANDLE err) {
  const bool batch = is_batch_file(program);
  std::wstring command_line = wide(batch ? batch_command_line(program, argv) : windows_command_line(argv));
  std::wstring env = environment_block(extra_env);
  std::vector<HANDLE> inherited;
  for (HANDLE h : {in, out, err})
    if (h != nullptr && std::find(inherited.begin(), inherited.end(), h) == inherited.end()) inherited.push_back(h);

  SIZE_T attr_size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &attr_size);
  std::vector<unsigned char> attr_buf(attr_size);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_buf.data());
  const bool have_list =
      InitializeProcThreadAttributeList(attrs, 1, 0, &attr_size) &&
      (inherited.empty() || UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited.data(),
                                                      inherited.size() * sizeof(HANDLE), nullptr, nullptr));
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = in;
  si.StartupInfo.hStdOutput = out;
  si.StartupInfo.hStdError = err;
  si.lpAttributeList = have_list ? attrs : nullptr;

  PROCESS_INFORMATION pi{};
  const std::wstring wprogram = batch ? system_cmd_exe() : wide(program), wcwd = wide(cwd);
  const DWORD flags = CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT | (have_list ? EXTENDED_STARTUPINFO_PRESENT : 0);
  const BOOL ok = CreateProcessW(wprogram.c_str(), command_line.data(), nullptr, nullptr, TRUE, flags, env.data(),
                                 cwd.empty() ? nullptr : wcwd.c_str(), &si.StartupInfo, &pi);
  const DWORD create_error = GetLastError();
  if (have_list) DeleteProcThreadAttributeList(attrs);
  if (!ok) throw Error("cannot start '" + argv[0] + "': " + errno_text(errno_of(create_error)));

  Started s{Handle(pi.hProcess), kill_on_close_job()};
  // Without a job (a parent job that forbids nesting) the child still runs.
  if (s.job.h != nullptr && !AssignProcessToJobObject(s.job.h, pi.hProcess)) s.job.reset();
  ResumeThread(pi.hThread);
  CloseHandle(pi.hThread);
  return s;
}

void stop_started(Started& s) {
  if (s.job.h != nullptr) {
    TerminateJobObject(s.job.h, 1);
  } else {
    TerminateProcess(s.process.h, 1);
  }
}

}  // namespace

// How long the output of an ended child is still read while a process it
// started keeps its pipes open.
constexpr DWORD EXIT_GRACE_MS = 500;

ProcessResult run_child(const std::string& program, const std::vector<std::string>& argv, const ProcessOptions& opt) {
  ProcessResult r;
  Handle in = opt.stdin_null ? null_device(GENERIC_READ) : inheritable_std_handle(STD_INPUT_HANDLE);
  Handle out_read, out_write, err_read, err_write;
  if (opt.capture) {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE r1 = nullptr, w1 = nullptr, r2 = nullptr, w2 = nullptr;
    if (!CreatePipe(&r1, &w1, &sa, 0) || !CreatePipe(&r2, &w2, &sa, 0))
      throw Error("cannot start '" + argv[0] + "': " + errno_text(last_errno()));
    out_read = Handle(r1), out_write = Handle(w1), err_read = Handle(r2), err_write = Handle(w2);
    SetHandleInformation(out_read.h, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(err_read.h, HANDLE_FLAG_INHERIT, 0);
  } else {
    out_write = inheritable_std_handle(STD_OUTPUT_HANDLE);
    err_write = inheritable_std_handle(STD_ERROR_HANDLE);
  }

  std::optional<SteadyClock::time_point> deadline;
  if (opt.timeout_seconds) {
    deadline = SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(
                                        std::chrono::duration<double>(std::max(0.0, *opt.timeout_seconds)));
  }

  Started child = start_process(program, argv, opt.extra_env, opt.cwd, in.h, out_write.h, err_write.h);
  r.started = true;
  // Only the child holds the write ends now, so the reads end when it does.
  out_write.reset();
  err_write.reset();
  in.reset();

  // Each output has its reader, so a child that fills one pipe never blocks.
  std::thread out_reader, err_reader;
  Handle out_done(CreateEventW(nullptr, TRUE, FALSE, nullptr)), err_done(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  std::vector<HANDLE> awaited{child.process.h};
  if (opt.capture) {
    out_reader = std::thread([&] {
      read_all(out_read.h, r.out);
      SetEvent(out_done.h);
    });
    err_reader = std::thread([&] {
      read_all(err_read.h, r.err);
      SetEvent(err_done.h);
    });
    awaited.push_back(out_done.h);
    awaited.push_back(err_done.h);
  }
  DWORD wait_ms = INFINITE;
  if (deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - SteadyClock::now()).count();
    wait_ms = static_cast<DWORD>(std::clamp<long long>(left, 0, 0x7FFFFFFF));
  }
  if (WaitForSingleObject(child.process.h, wait_ms) == WAIT_TIMEOUT) {
    stop_started(child);
    r.timed_out = true;
    WaitForSingleObject(child.process.h, INFINITE);
  } else if (awaited.size() > 1 && WaitForMultipleObjects(static_cast<DWORD>(awaited.size() - 1), awaited.data() + 1,
                                                          TRUE, EXIT_GRACE_MS) == WAIT_TIMEOUT) {
    // A process the child started holds its output; what the child wrote
    // itself is in the pipes already. Ending the job closes them.
    stop_started(child);
  }
  if (out_reader.joinable()) out_reader.join();
  if (err_reader.joinable()) err_reader.join();
  DWORD code = 0;
  if (!r.timed_out && GetExitCodeProcess(child.process.h, &code)) r.exit_code = static_cast<int>(code);
  return r;  // closing the job ends whatever the child left running
}

void open_with_desktop(const std::string& target) {
  ShellExecuteW(nullptr, L"open", wide(target).c_str(), nullptr, nullptr, SW_SHOWNORMAL);
}

ChildGroup::ChildGroup(const std::vector<std::string>& argv) {
  std::string program = argv[0];
  if (!names_a_path(program)) {
    program = find_executable(argv[0]);
    if (program.empty()) throw Error("cannot start '" + argv[0] + "': " + errno_text(ENOENT));
  }
  Handle in = null_device(GENERIC_READ), out = null_device(GENERIC_WRITE), err = null_device(GENERIC_WRITE);
  Started s = start_process(program, argv, {}, "", in.h, out.h, err.h);
  leader_ = reinterpret_cast<intptr_t>(s.process.h);
  group_ = reinterpret_cast<intptr_t>(s.job.h);
  s.process.h = nullptr;
  s.job.h = nullptr;
}

bool ChildGroup::leader_exited() { return WaitForSingleObject(reinterpret_cast<HANDLE>(leader_), 0) == WAIT_OBJECT_0; }

void ChildGroup::stop(double grace) {
  if (stopped_) return;
  stopped_ = true;
  // Console programs have no gentle request to end that reaches them alone, so
  // the job is ended at once; `grace` bounds the wait for it to be gone.
  const HANDLE leader = reinterpret_cast<HANDLE>(leader_), job = reinterpret_cast<HANDLE>(group_);
  if (job != nullptr) {
    TerminateJobObject(job, 1);
  } else {
    TerminateProcess(leader, 1);
  }
  WaitForSingleObject(leader, static_cast<DWORD>(std::max(0.0, grace) * 1000));
  CloseHandle(leader);
  if (job != nullptr) CloseHandle(job);
}

namespace {

std::atomic<int> g_interrupted{0};
BOOL WINAPI note_interrupt(DWORD) {
  g_interrupted = 1;
  return TRUE;
}

}  // namespace

InterruptGuard::InterruptGuard() {
  g_interrupted = 0;
  SetConsoleCtrlHandler(note_interrupt, TRUE);
}

InterruptGuard::~InterruptGuard() {
  SetConsoleCtrlHandler(note_interrupt, FALSE);
  if (g_interrupted.exchange(0) != 0) std::raise(SIGINT);
}

bool InterruptGuard::interrupted() { return g_interrupted != 0; }

int free_loopback_port() {
  WSADATA wsa;
  if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) throw Error("cannot open a socket: the network stack is not available");
  SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) {
    WSACleanup();
    throw Error("cannot open a socket: " + errno_text(errno_of(static_cast<DWORD>(WSAGetLastError()))));
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  int len = sizeof addr;
  const bool ok = ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                  ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
  closesocket(s);
  WSACleanup();
  if (!ok) throw Error("cannot probe a free port on 127.0.0.1");
  return ntohs(addr.sin_port);
}

std::string system_name() { return "Windows"; }

namespace {

void (*volatile g_cleanup)() = nullptr;

// Runs on a thread of its own; FALSE hands the event on to the default
// handler, which ends the process.
BOOL WINAPI cleanup_on_event(DWORD type) {
  if ((type == CTRL_C_EVENT || type == CTRL_BREAK_EVENT || type == CTRL_CLOSE_EVENT) && g_cleanup != nullptr)
    g_cleanup();
  return FALSE;
}

}  // namespace

void run_on_interrupt(void (*cleanup)()) {
  g_cleanup = cleanup;
  SetConsoleCtrlHandler(cleanup_on_event, TRUE);
}

void on_fork_in_child(void (*)()) {}  // Windows has no fork

}  // namespace velkin::os
#endif  // _WIN32
