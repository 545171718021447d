// The descriptions in the drop directory as the companion reads them, for
// the commands that look at all of them.
#pragma once

#include <string>
#include <vector>

#include "experiment.hpp"
#include "settings.hpp"

namespace nodefarm {

struct listed_description {
  std::string name;  // without the started suffix for a started one
  bool started = false;
  std::string text;
  experiment exp;  // exp_name set
};

// The pending descriptions, and the started ones too when asked; what
// can't be read is left out.
std::vector<listed_description> read_drop_directory(const settings& config, bool with_started);

}  // namespace nodefarm
