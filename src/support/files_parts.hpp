#pragma once
// The input size limit of files.cpp, which the files tests reach past, and
// the moment a test may change the file under read_file_bytes. Callers use
// files.hpp.
#include <string>

#include "support/files.hpp"

namespace velkin {

// Inputs larger than this are refused instead of read.
inline constexpr unsigned long long MAX_INPUT_FILE_BYTES = 256ull << 20;

// Tests only: called by read_file_bytes after it looked at the path and
// before it opens it, where another process may put a pipe in the file's
// place. Null (nothing called) unless a test sets it.
inline void (*before_read_open)(const std::string& path) = nullptr;

}  // namespace velkin
