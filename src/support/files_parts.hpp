#pragma once
// The input size limit of files.cpp, which the files tests reach past.
// Callers use files.hpp.
#include "support/files.hpp"

namespace velkin {

// Inputs larger than this are refused instead of read.
inline constexpr unsigned long long MAX_INPUT_FILE_BYTES = 256ull << 20;

}  // namespace velkin
