#pragma once
// File reading and atomic writing. Errors raise FileError naming the path.
#include <string>
#include <string_view>

#include "support/error.hpp"

namespace velkin {

struct FileError : Error {
  using Error::Error;
};

// Inputs larger than this are refused instead of read.
inline constexpr unsigned long long MAX_INPUT_FILE_BYTES = 256ull << 20;

// The whole file. Only a regular file (after following links) is read: a
// FIFO, device or socket raises FileError naming the path without blocking, and
// so does a file above MAX_INPUT_FILE_BYTES.
std::string read_file_bytes(std::string_view path);   // throws FileError
// Read UTF-8 text; invalid UTF-8 raises FileError ("... is not valid UTF-8").
std::string read_text_file(std::string_view path);
bool file_exists(std::string_view path);   // regular file
bool dir_exists(std::string_view path);

// Create the directory and its parents (like mkdir -p); throws FileError.
void make_dirs(std::string_view path);
// Write the whole file atomically: temporary file in the same directory, then
// rename, so a crash never leaves half a file. Creates parent directories.
// `mode` applies to a newly created file (POSIX permission bits).
void write_file_atomic(std::string_view path, std::string_view content, int mode = 0644);

// Platform text mode: "\n" becomes the platform line end ("\r\n" on Windows).
std::string to_platform_newlines(std::string_view text);

}  // namespace velkin
