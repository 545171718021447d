// Warnings for experimenters: what a description says that the daemon will
// surely read otherwise than its writer meant. The daemon reads every
// description as it always has; the companion's check fails on a mistake
// (a start at a time surely not meant, a line ignored, a node list that lost
// a character, no nodes, a source the compile needs missing), and submit
// refuses one unless forced.
#pragma once

#include "companion_side.hpp"

#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "experiment.hpp"

namespace nodefarm {

// What check says of a description, beside its problems: a warning, a
// mistake or a booking conflict, each shown as one line
// ("warning: line N (KEY): MESSAGE", "conflict: MESSAGE") and given to
// scripts with its parts.
struct finding {
  std::string kind;  // "warning", "mistake" or "conflict"
  std::optional<std::size_t> line;
  std::string key;                      // "" for none
  std::string node;                     // the node concerned, "" for none
  std::string with;                     // the other description, "" for none
  std::optional<std::time_t> from, to;  // when the other holds the node
  std::string message;

  std::string text() const;
};

// The findings of the raw text and the record the one reader made of it;
// `now` for a date past.
std::vector<finding> description_findings(std::string_view text, const experiment& exp,
                                          std::time_t now, const settings& config);

// The same, as lines.
std::vector<std::string> description_warnings(std::string_view text, const experiment& exp,
                                              std::time_t now, const settings& config);

}  // namespace nodefarm
