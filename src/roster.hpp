// The testbed's nodes as its operator keeps them: those Ansible's default
// inventory lists (the operator's own file, only ever read), and those out
// of service, marked by root or the operator account in the state
// directory. Both are advice for experimenters: the daemon deploys what it
// is given.
#pragma once

#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "settings.hpp"

namespace nodefarm {

// Every host of every group of an inventory in Ansible's INI form, in the
// file's order, each once: a host line's first word without its :PORT, its
// [01:03] and [a:c] ranges spread out; no group's variables or children.
// `problem` says why a text that is no INI inventory (YAML) was not read.
std::vector<std::string> inventory_hosts(std::string_view text, std::string& problem);

// The known nodes from the settings' inventory; nullopt when there is no
// such file (every node is then as good as another), or it could not be
// read (with why in `problem`).
std::optional<std::vector<std::string>> read_known_nodes(const settings& config,
                                                         std::string& problem);

// The known node `node` was likely meant as: one edit away, or the same
// but for case.
std::optional<std::string> nearest_node(const std::string& node,
                                        const std::vector<std::string>& known);

// A node out of service from `since` until `until` (for good without).
struct drain_mark {
  std::string node;
  std::time_t since = 0;
  std::optional<std::time_t> until;
  std::string by;
  std::string reason;

  bool operator==(const drain_mark&) const = default;
};

// The marks' file, one line per node: NODE, SINCE, UNTIL or "-", BY and
// REASON, tab-separated. A line of another form is skipped.
std::vector<drain_mark> parse_drains(std::string_view text);
std::string drains_text(const std::vector<drain_mark>& marks);

// Why `node` or `reason` can't be kept in a mark; nullopt when they can.
std::optional<std::string> unfit_mark(const std::string& node, const std::string& reason);

// The marks as kept (none when there are none), bounded.
std::vector<drain_mark> read_drains(const settings& config);

// The directory of the marks, owned by the operator account so that it may
// mark nodes as root does: made or mended by root. false with errno.
[[nodiscard]] bool make_drains_dir(const settings& config);

// Changes the marks, one change at a time, and writes them whole; false
// with why in `error`.
[[nodiscard]] bool update_drains(const settings& config,
                                 const std::function<void(std::vector<drain_mark>&)>& change,
                                 std::string& error);

// The mark of `node` that holds some of [from, to), if any.
const drain_mark* drained_during(const std::vector<drain_mark>& marks, const std::string& node,
                                 std::time_t from, std::time_t to);

}  // namespace nodefarm
