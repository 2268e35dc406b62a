#pragma once
// What the archiving reads of the analysis directory, for archive.cpp and the
// tests. Callers use archive.hpp.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "analyzer/archive/archive.hpp"

namespace velkin::archive {

// Regular files (links by their target) directly in the directory whose last
// suffix is exactly ".json", as paths joined onto `velkin_dir`, sorted. Empty
// when the directory does not exist; a path that is no directory raises.
std::vector<std::string> top_level_json_files(std::string_view velkin_dir);

// The number of files archive_old_jsons would move now.
size_t count_top_level_jsons(std::string_view velkin_dir);

}  // namespace velkin::archive
