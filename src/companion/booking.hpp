// Booking conflicts, for `nodefarm check` and `nodefarm submit`: a node that
// another experiment has at the same time, and an exp_id that another one
// uses (the two would share ~/exp_N on the nodes and the inventory).
#pragma once

#include "companion_side.hpp"

#include <ctime>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "experiment.hpp"
#include "limits.hpp"
#include "lint.hpp"
#include "record.hpp"
#include "roster.hpp"
#include "settings.hpp"

namespace nodefarm {

// What another experiment holds: its nodes from `from` to `to`.
struct booking {
  std::string description;
  std::int64_t exp_id = 0;
  std::vector<std::string> nodes;
  std::time_t from = 0;
  std::time_t to = 0;
  bool started = false;  // deployed already (a record or a .started file)
  bool running = false;  // its playbook runs
  bool overdue = false;  // it runs past its duration, held until it ends
  std::string owner;     // the description file's owner, or the record's
};

// Every pending description, every running deployment, and the started
// descriptions (as bookings that hold no nodes any more once their time has
// passed): read once, for as many descriptions as are checked against them.
// `ended` (when given) gets what each deployment over held, as the limits
// count it, as far back as they look; `also` (when given) sees each record
// as it is read, for what else is read off the records at the same time.
using record_visit = std::function<void(const deployment_record&)>;
std::vector<booking> current_bookings(const settings& config, std::time_t now,
                                      std::vector<owned_time>* ended = nullptr,
                                      const record_visit& also = {});

// The bookings, with what finds them by exp_id and by node (as folded by
// case and blanks), so that checking many descriptions against them costs
// each one only its own exp_id and nodes.
// One node's bookings: by their start, so that those that overlap a time
// are found without looking at the others, and by how each spells the node.
struct node_bookings {
  std::vector<std::pair<std::time_t, std::size_t>> by_start;  // (from, booking), sorted
  std::time_t longest = 0;                                    // the longest booking's length
  std::map<std::string, std::vector<std::size_t>> by_spelling;
};
struct booking_index {
  std::vector<booking> bookings;
  std::unordered_map<std::int64_t, std::vector<std::size_t>> by_exp_id;
  std::unordered_map<std::string, node_bookings> by_node;  // by folded name
  std::vector<std::vector<std::string>> folded_nodes;      // each booking's, folded once
  // The nodes out of service, and the testbed's nodes when its inventory
  // lists them (with why it could not be read, when it could not).
  std::vector<drain_mark> drains;
  std::optional<std::vector<std::string>> known;
  std::unordered_set<std::string> known_set;
  std::string known_problem;
  // What the deployments over held, by owner, as far back as limits look.
  std::vector<owned_time> ended;
};
booking_index index_bookings(std::vector<booking> bookings);

// What check, submit, nodes and when read, once: the bookings, the marks of
// the nodes out of service and the known nodes.
booking_index read_testbed(const settings& config, std::time_t now, const record_visit& also = {});
// Only the known nodes, for what needs no bookings.
booking_index known_testbed(const settings& config);

// "node1, node2, node3, node4 and 6 more": what the testbed lists.
std::string known_nodes_named(const std::vector<std::string>& known);
// "node "n9" is not one of the testbed's nodes (FILE lists n1, n2, n3, n4
// and 4 more); did you mean "n8"?" when the testbed's nodes are known and
// `node` is none of them.
std::optional<std::string> unknown_node(const std::string& node, const booking_index& index,
                                        const settings& config);

struct conflicts {
  std::vector<finding> conflicts;  // kind "conflict"; a node out of service among them
  std::vector<finding> warnings;   // kind "warning": nodes that differ by case or blanks
  std::vector<finding> mistakes;   // kind "mistake": a node the testbed does not list
};

// `exp` booked from when the daemon will really start it (planned_start),
// against every booking but its own pending file's: a running deployment of
// the same name counts, as the daemon holds the new one back for it.
conflicts booking_conflicts(const experiment& exp, const booking_index& others,
                            const settings& config, std::time_t now);

// What `exp`, booked from its planned start and submitted by `account`,
// asks of the limits beside what that account holds: its running and
// pending bookings (its own pending file's aside) and its deployments over.
limit_ask limit_ask_of(const experiment& exp, const std::string& account,
                       const booking_index& index, std::time_t now);

}  // namespace nodefarm
