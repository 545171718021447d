// The companion's output forms: tables for a terminal or for a pipe, JSON
// strings, times as people read them.
#pragma once

#include <ctime>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "schedule.hpp"

namespace nodefarm {

// `text` as a JSON string, control characters written as \u00XX and bytes
// that are not UTF-8 as U+FFFD.
std::string json_string(std::string_view text);

// `text` in double quotes, escaped for display, so that a blank at either
// end or a control character shows.
std::string quoted(std::string_view text);

// Rows as aligned columns for a terminal, tab-separated otherwise.
void print_table(std::ostream& out, const std::vector<std::vector<std::string>>& rows,
                 bool terminal);

}  // namespace nodefarm
