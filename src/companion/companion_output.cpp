/*
 * Prints rows of cells, either padded into columns or joined by tabs; the form that takes ready
 * rows wraps the one that makes them on demand.
 */
#include "companion_output.hpp"

#include <algorithm>
#include <ostream>

namespace nodefarm {

void print_table(std::ostream& out, std::size_t count,
                 const std::function<std::vector<std::string>(std::size_t)>& row, bool terminal) {
  std::vector<std::size_t> widths;
  // This pass needs only the widths, so `row` must give the same cells for an index both times: a
  // longer one later would make the padding's subtraction wrap around.
  for (std::size_t r = 0; terminal && r < count; ++r) {
    const std::vector<std::string> cells = row(r);
    widths.resize(std::max(widths.size(), cells.size()));
    for (std::size_t i = 0; i < cells.size(); ++i) {
      widths[i] = std::max(widths[i], cells[i].size());
    }
  }
  for (std::size_t r = 0; r < count; ++r) {
    const std::vector<std::string> cells = row(r);
    std::string line;
    for (std::size_t i = 0; i < cells.size(); ++i) {
      if (i > 0) line += terminal ? "  " : "\t";
      line += cells[i];
      if (terminal && i + 1 < cells.size()) line += std::string(widths[i] - cells[i].size(), ' ');
    }
    // Trailing blanks come from empty last cells; on an all-blank line npos + 1 is 0 and an empty
    // line is printed.
    out << line.substr(0, line.find_last_not_of(' ') + 1) << '\n';
  }
}

void print_table(std::ostream& out, const std::vector<std::vector<std::string>>& rows,
                 bool terminal) {
  print_table(
      out, rows.size(), [&rows](std::size_t r) { return rows[r]; }, terminal);
}

}  // namespace nodefarm
