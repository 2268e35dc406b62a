#pragma once
// Building blocks of the links view, for the fuzz harness. Callers use
// bondscope.hpp.
#include <cstdint>

#include "analyzer/bondscope/bondscope.hpp"
#include "recorder/db.hpp"
#include "support/value.hpp"

namespace velkin::bondscope {

// collect_links on a store already open, read as by the path form.
Json collect_links(db::Connection& conn, int64_t call_id);

}  // namespace velkin::bondscope
