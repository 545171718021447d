// The deployment actions for one due experiment: the compile container, the
// node configuration pushes, the inventory and the playbook launch. They are
// worked out first, as a plan, so that what the daemon runs is exactly what
// can be shown before it runs.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "experiment.hpp"
#include "record.hpp"
#include "runner.hpp"
#include "settings.hpp"
#include "sys.hpp"
#include "waiter.hpp"

namespace nodefarm {

// 1 when the experiment's built program (out.bin) is missing, else 0. It is
// only looked at, never opened: opening a FIFO there would release whoever
// waits on it.
int binary_not_present(const experiment& exp, const settings& config);

struct node_push {
  std::string address;
  std::string file_content;  // what the node's config_experimentation.txt will hold
  command cmd;
  // What removes the node's ~/exp_N: before the push again, when the push
  // found one an earlier deployment of the exp_id left (its mkdir failed).
  command clean;
};

struct deployment_plan {
  std::string description;         // the description's file name
  std::optional<command> compile;  // only for arch "arm" without out.bin
  std::string compile_container;   // the name it runs under
  std::int64_t seconds = 0;        // the duration handed to the playbook
  std::vector<node_push> pushes;   // in table order
  std::string inventory_path;
  std::string inventory_text;
  // The operator's shell line that starts the playbook (kept in the record
  // for its stop step), and the command that runs it as the operator.
  std::string playbook_line;
  command playbook;
  // The exp_id, and whether what the pushes put on the nodes is removed
  // once the playbook is over (the description's `keep` says not).
  std::optional<std::int64_t> exp_id;
  bool clean_after = true;
};

// The plan for a deployable experiment; it looks for out.bin (only for
// arch "arm") at the moment it is made.
deployment_plan plan_deployment(const experiment& exp, const settings& config);

// `ssh pi@NODE 'rm -rf ~/exp_N'` as the operator: what a deployment of the
// exp_id put on the node, removed.
[[nodiscard]] command clean_command(std::int64_t exp_id, const std::string& address,
                                    const settings& config);

// The node's configuration lines joined by newlines, without a final one.
std::string node_text(const node_entry& node);

// What the kernel would refuse to start: one argument longer than
// MAX_ARG_STRLEN, or all of them together beyond what leaves room for the
// environment.
std::vector<problem> command_problems(const deployment_plan& plan);

// The one rule of what can be deployed, for the daemon and for `nodefarm
// check` alike: the description's own checks, then its commands' sizes.
std::vector<problem> deployment_problems(const experiment& exp, const settings& config);

// The stages, each run in the foreground but the playbook. A failure is one
// line on `err` naming the description (and the node); the deployment goes
// on all the same.
// Each outcome also goes into `record`, and the compile's output and each
// failed push's into its log.
void compile_step(const deployment_plan& plan, const settings& config, std::ostream& out,
                  std::ostream& err, record_writer& record, const containment& contain = {});
// Side by side, at most `push_fanout` at once; their output comes out on
// `out` and `err` in whole lines.
void push_node_configs(const deployment_plan& plan, const settings& config, std::ostream& out,
                       std::ostream& err, record_writer& record, const containment& contain = {});

// The same two stages added to a pool that the deployments of a pass
// share: the compile takes none of the pool's slots, each push one. `then`
// runs once the stage has ended and its outcomes are in `record`; the
// nodes in `first` are pushed before the others. The plan, the streams, the
// record and the containment must outlive the pool's run.
void add_compile(foreground_pool& pool, const deployment_plan& plan, const settings& config,
                 std::ostream& out, std::ostream& err, record_writer& record,
                 const containment& contain, std::function<void()> then);
void add_pushes(foreground_pool& pool, const deployment_plan& plan, const settings& config,
                std::ostream& out, std::ostream& err, record_writer& record,
                const containment& contain, const std::set<std::string>& first,
                std::function<void()> then);

// The inventory, written whole into a temporary file of the inventory
// directory before anything runs, and renamed over the old one only at its
// stage: a failure leaves the old inventory as it was, and is known before
// any compile or push.
class inventory_draft {
 public:
  inventory_draft(unique_fd dir, std::string temporary, std::string name);
  inventory_draft(inventory_draft&&) noexcept = default;
  inventory_draft& operator=(inventory_draft&&) noexcept = default;
  ~inventory_draft();
  // Renames the draft into place; false (with errno) when that fails.
  bool commit();

 private:
  unique_fd dir_;
  std::string temporary_;
  std::string name_;
};

// Removes the compile containers that a daemon killed outright left
// behind (one that still compiles, too), so that this one's compile of the
// same exp_id finds its name free; quiet where the engine can't be asked.
void remove_leftover_containers(const settings& config, const containment& contain,
                                std::ostream& err);

// The drafts a daemon killed while it wrote an inventory left in the
// inventory directory (".exp_N.hosts.WORD"), removed; how many. For a
// start, which no other daemon writes inventories beside.
std::size_t remove_inventory_drafts(const settings& config);

// On any failure (open, short write, sync) reports "Cannot write the
// inventory PATH: REASON" on `err` and gives nullopt.
std::optional<inventory_draft> prepare_inventory(const deployment_plan& plan, std::ostream& err);
bool commit_inventory(inventory_draft& draft, const deployment_plan& plan, std::ostream& err,
                      record_writer& record);
// Both at once.
bool write_inventory(const deployment_plan& plan, std::ostream& err);

// A node's console (`line`, the inventory's nodefarm_console) run by the
// operator account for as long as the playbook runs, its output (the
// first log_head_limit bytes) in the node's results, console.txt.
[[nodiscard]] command console_command(std::int64_t exp_id, const std::string& node,
                                      const std::string& line, const settings& config);

// The process that waits for the playbook keeps its start and its end in
// `record`, and its output in the record's log; its word that the
// playbook started is for finish_background. With `gate_fd`, the playbook
// waits for the gate (background_keeping::gate_fd). Each pushed node's
// console runs beside it.
[[nodiscard]] background_start begin_playbook(const deployment_plan& plan, const settings& config,
                                              std::ostream& err, record_writer& record,
                                              const containment& contain, const wall_clock& now,
                                              int gate_fd = -1);

}  // namespace nodefarm
