// The companion's tables, aligned for a terminal, tab-separated for a pipe.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace nodefarm {

// Rows as aligned columns for a terminal, tab-separated otherwise.
void print_table(std::ostream& out, const std::vector<std::vector<std::string>>& rows,
                 bool terminal);

}  // namespace nodefarm
