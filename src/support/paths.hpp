#pragma once
// Paths as text, with pathlib's rules. All paths are UTF-8 std::string and use
// "/" between components; on Windows "\\" is read as one too, and a drive
// ("C:/"), a share ("//server/share/") and a device path ("//?/C:/",
// "//?/UNC/server/share/") are roots. A drive-relative path ("C:x") is refused
// wherever a path is joined or resolved: velkin::Error naming it.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velkin {

namespace fs = std::filesystem;

// str(Path(p)): drops "." components and duplicate separators, keeps "..",
// no trailing separator; "" gives ".".
std::string path_normalize(std::string_view p);
// The path as the platform writes it where it is shown or handed back
// (str(Path(p))): on Windows normalised, with a backslash between components
// (C:\a\b, a bare share as \\host\share\ with its closing backslash);
// elsewhere the text unchanged.
std::string native_path_text(std::string_view p);
// str(Path(a) / b): b absolute replaces a.
std::string path_join(std::string_view a, std::string_view b);
// Path.resolve() (non-strict): absolute, symlinks resolved as far as the path
// exists, ".." collapsed; "" means ".". A link loop raises velkin::Error.
std::string path_resolve(std::string_view p);
std::string path_name(std::string_view p);    // Path.name
std::string path_stem(std::string_view p);    // Path.stem
std::string path_suffix(std::string_view p);  // Path.suffix
std::string path_parent(std::string_view p);  // str(Path.parent)
bool path_is_absolute(std::string_view p);
// How many bytes of `p` as written its root takes: 0 for a relative path,
// its leading separators for "/x", and on Windows a whole drive, share or
// device root with its separator ("//?/C:/" is 7). Nothing in it is a folder
// to create.
size_t path_root_length(std::string_view p);
// str(PurePath(path).relative_to(root)), judged from the texts alone: "." when
// equal; raises velkin::Error when path does not lie below root.
std::string path_relative_to(std::string_view path, std::string_view root);

// The host's file-name rules: on Windows names match and sort without regard
// to letter case (compared in lower case), elsewhere as written.
std::string host_case_key(std::string_view name);
// Names in ascending order under those rules.
bool host_name_less(std::string_view a, std::string_view b);

// Sorted recursive glob of regular files whose name matches `name_pattern`
// (fnmatch: *, ?, [..]; under the host's name rules) under root, ordered
// component by component ("a/x" before "a-b/x"), each component under those
// rules. Returns paths joined onto root. Hidden entries are
// included; links to files count, linked directories are not descended into
// (as Path.rglob); unreadable directories are passed over; a root that is no
// directory gives nothing.
std::vector<std::string> glob_files_recursive(std::string_view root, std::string_view name_pattern);
bool fnmatch(std::string_view name, std::string_view pattern);

// Nearest directory from `start` (default: working directory), made absolute
// with links resolved, upward that holds a regular file "velkin.yaml" (a link
// to one counts); nullopt when none. A marker that cannot be examined for
// another reason than absence (say, no permission) raises FileError.
std::optional<std::string> find_project_root(std::string_view start = "");

// A std::filesystem path for a path text and back ("/" between components):
// the library's narrow conversions use the ANSI code page on Windows, so
// every crossing goes through these.
fs::path to_fs_path(std::string_view utf8);
std::string path_text(const fs::path& p);

std::string current_dir();
std::string home_dir();
// This machine's network name; "" when the system gives none.
std::string host_name();
// This program's own file, links resolved; "" when the system does not tell.
std::string executable_path();

}  // namespace velkin
