// Warnings for experimenters: what a description says that the daemon will
// surely read otherwise than its writer meant. The daemon reads every
// description as it always has; the companion's check fails on a mistake
// (a start at a time surely not meant, a line ignored, a node list that lost
// a character, no nodes, a source the compile needs missing), and submit
// refuses one unless forced.
#pragma once

#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "experiment.hpp"

namespace nodefarm {

inline constexpr std::string_view mistake_prefix = "mistake: ";

// One line each, "warning: line N (KEY): ..." or "mistake: line N (KEY):
// ...", from the raw text and the record the one reader made of it; `now`
// for a date past.
std::vector<std::string> description_warnings(std::string_view text, const experiment& exp,
                                              std::time_t now, const settings& config);

}  // namespace nodefarm
