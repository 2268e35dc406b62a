#pragma once
// File reading and atomic writing. Errors raise FileError naming the path.
#include <string>
#include <string_view>

#include "support/error.hpp"

namespace velkin {

struct FileError : Error {
  using Error::Error;
};

std::string read_file_bytes(std::string_view path);   // throws FileError
// Read UTF-8 text; invalid UTF-8 raises FileError ("... is not valid UTF-8").
std::string read_text_file(std::string_view path);
// The errno value of opening the path for reading (0 when it opens), which
// says why a read would fail without reading anything.
int read_open_error(std::string_view path);
bool file_exists(std::string_view path);   // regular file
bool dir_exists(std::string_view path);

// Create the directory and its parents (like mkdir -p); throws FileError.
void make_dirs(std::string_view path);
// Write the whole file atomically: temporary file in the same directory, then
// rename, so a crash never leaves half a file. Creates parent directories.
// `mode` applies to a newly created file (POSIX permission bits).
void write_file_atomic(std::string_view path, std::string_view content, int mode = 0644);

// open(path, "wb").write(content): creates or truncates the file and writes
// into it, so links, devices and the file's permissions stay as they are.
void write_file_in_place(std::string_view path, std::string_view content);

// Platform text mode: "\n" becomes the platform line end ("\r\n" on Windows).
std::string to_platform_newlines(std::string_view text);

}  // namespace velkin
