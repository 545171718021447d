#include "companion_output.hpp"

#include <algorithm>
#include <ostream>

#include "experiment.hpp"

namespace nodefarm {

std::string json_string(std::string_view text) {
  static const char hex[] = "0123456789abcdef";
  std::string json = "\"";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      json += '\\';
      json += c;
    } else if (c == '\n') {
      json += "\\n";
    } else if (c == '\t') {
      json += "\\t";
    } else if (c == '\r') {
      json += "\\r";
    } else if (byte < 0x20 || byte == 0x7f) {
      json += "\\u00";
      json += hex[byte >> 4];
      json += hex[byte & 0xf];
    } else {
      json += c;
    }
  }
  return json + "\"";
}

std::string quoted(std::string_view text) {
  return "\"" + escape_for_display(text) + "\"";
}

void print_table(std::ostream& out, const std::vector<std::vector<std::string>>& rows,
                 bool terminal) {
  std::vector<std::size_t> widths;
  for (const auto& row : rows) {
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
    out << line.substr(0, line.find_last_not_of(' ') + 1) << '\n';
  }
}

}  // namespace nodefarm
