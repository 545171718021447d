// Nodes asked for by count from a group of the Ansible inventory ("nodes:
// [LINE@4 of rpis]") and a start asked for as soon as they are free
// ("date: asap"), made into one fixed booking: the nodes named, each with
// the item's line, and the start written as a date. `submit` writes what
// it chose into the file it submits, so that check, the chart and the
// daemon all see that booking; `check` shows what it would choose. The
// start is `when`'s (`earliest_start`), and a node out of service or one
// that did not answer its latest check is never chosen.
#pragma once

#include "companion_side.hpp"

#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "booking.hpp"
#include "experiment.hpp"
#include "node_check.hpp"

namespace nodefarm {

struct choice {
  bool asked = false;             // the description asks for a choice at all
  std::string text;               // as it is to be submitted: the input itself when not asked
  std::vector<std::string> said;  // what was chosen, a line each
  std::string problem;            // why nothing could be chosen; "" when chosen
};

// A group's hosts in the testbed's inventory, nullopt (why in `problem`)
// when it has no such group or can't be read.
using group_hosts = std::function<std::optional<std::vector<std::string>>(const std::string& group,
                                                                          std::string& problem)>;

choice choose_nodes_and_start(const std::string& text, const experiment& exp,
                              const booking_index& index, const group_hosts& groups,
                              const std::vector<node_check>& checks, std::time_t now);

// The groups as the real ansible-inventory reads the testbed's inventory,
// asked once, at the first group looked up.
group_hosts inventory_groups(const settings& config);

}  // namespace nodefarm
