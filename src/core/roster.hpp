// The testbed's nodes as its operator keeps them: those Ansible's default
// inventory lists, as the real ansible-inventory lists them (the daemon
// keeps its answer in the state directory, for the inventory file as it
// was when asked), and those out
// of service, marked by root or the operator account in the state
// directory. Both are advice for experimenters: the daemon deploys what it
// is given.
#pragma once

#include <ctime>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "contain.hpp"
#include "settings.hpp"

namespace nodefarm {

// The hosts of `ansible-inventory --list`'s JSON, in Ansible's order
// (from "all" down through each group's hosts and children, then those only
// `_meta` names), each once; nullopt (why in `problem`) when it is none.
std::optional<std::vector<std::string>> inventory_list_hosts(std::string_view json,
                                                             std::string& problem);

// The hosts of group `group` in that JSON, its children's among them, in
// Ansible's order, each once; nullopt when the inventory has no such group.
std::optional<std::vector<std::string>> inventory_group_hosts(std::string_view json,
                                                              const std::string& group);

// Each host's variable `name` in that JSON, where it is a string or a
// whole number (group variables are flattened into each host's there), by
// host.
std::map<std::string, std::string> inventory_host_vars(std::string_view json,
                                                       std::string_view name);

// Ansible's own reason, from what ansible-inventory wrote on standard
// error, why it could not read the inventory; "" when it read it.
std::string inventory_complaint(std::string_view warnings);

// What Ansible made of the settings' inventory: its hosts, or why it gave
// none (`problem`, the way it is said after the file's name).
struct inventory_answer {
  std::optional<std::vector<std::string>> hosts;
  std::string problem;
  std::string json{};  // what ansible-inventory --list gave, for its groups
  // Each host's console command (nodefarm_console), kept with the hosts.
  std::map<std::string, std::string> consoles{};
};

// Asked of the real `ansible-inventory --list` now, within
// `known_nodes_time_limit`: as the operator account when root asks (the
// daemon, a companion run as root), else as the caller; in `contain` when
// given.
inventory_answer ask_ansible_inventory(const settings& config, const containment* contain);

// What the daemon keeps of an answer (kept_file::known_nodes), for the
// inventory file `identity` (file_identity), and the answer it keeps for
// that very file, if it is that one's.
std::string known_nodes_text(const std::string& identity, const inventory_answer& answer);
std::optional<inventory_answer> kept_answer(std::string_view text, const std::string& identity);

// The console commands the daemon keeps for the inventory as it is now;
// none when it keeps none for it (Ansible is not asked).
std::map<std::string, std::string> read_known_consoles(const settings& config);

// Whether what is kept is not for the inventory as it is now.
bool known_nodes_stale(const settings& config);
// The daemon's side: Ansible asked, its answer kept; false with errno when
// it can't be kept.
[[nodiscard]] bool keep_known_nodes(const settings& config, const containment* contain);

// The known nodes: what the daemon keeps for the inventory as it is, else
// Ansible's answer asked now; nullopt when there is no inventory file
// (every node is then as good as another) or Ansible gives no hosts (with
// why in `problem`).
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
