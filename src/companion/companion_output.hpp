// The companion's tables, aligned for a terminal, tab-separated for a pipe.
#pragma once

#include "companion_side.hpp"

#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

namespace nodefarm {

// Rows as aligned columns for a terminal, tab-separated otherwise.
void print_table(std::ostream& out, const std::vector<std::vector<std::string>>& rows,
                 bool terminal);
// The same with row I made by `row(I)` as it is printed (twice for a
// terminal, whose widths come first): a table of 20,000 rows is never held.
void print_table(std::ostream& out, std::size_t count,
                 const std::function<std::vector<std::string>(std::size_t)>& row, bool terminal);

}  // namespace nodefarm
