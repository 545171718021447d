// Warnings for experimenters: what a description says that the daemon will
// surely read otherwise than its writer meant. They block nothing; the
// daemon reads every description as it always has.
#pragma once

#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "experiment.hpp"

namespace nodefarm {

// One line each, "warning: line N (KEY): ...", from the raw text and the
// record the one reader made of it; `now` for a date long past.
std::vector<std::string> description_warnings(std::string_view text, const experiment& exp,
                                              std::time_t now, const settings& config);

}  // namespace nodefarm
