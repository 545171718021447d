/*
 * Measures each column's widest cell over all rows first, then writes each row padded to those
 * widths or joined by tabs.
 */
#include "companion_output.hpp"

#include <algorithm>
#include <ostream>

namespace nodefarm {

void print_table(std::ostream& out, const std::vector<std::vector<std::string>>& rows,
                 bool terminal) {
  std::vector<std::size_t> widths;
  for (const auto& row : rows) {
    // Rows may differ in length; a new column starts at width 0.
    widths.resize(std::max(widths.size(), row.size()));
    for (std::size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], row[i].size());
  }
  for (const auto& row : rows) {
    std::string line;
    for (std::size_t i = 0; i < row.size(); ++i) {
      if (i > 0) line += terminal ? "  " : "\t";
      line += row[i];
      if (terminal && i + 1 < row.size()) line += std::string(widths[i] - row[i].size(), ' ');
    }
    // With nothing but spaces, npos + 1 wraps to 0 and the line comes out empty.
    out << line.substr(0, line.find_last_not_of(' ') + 1) << '\n';
  }
}

}  // namespace nodefarm
