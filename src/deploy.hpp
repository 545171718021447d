// The deployment actions for one due experiment: the compile container, the
// node configuration pushes, the inventory and the playbook launch. They are
// worked out first, as a plan, so that what the daemon runs is exactly what
// can be shown before it runs.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "experiment.hpp"
#include "runner.hpp"
#include "settings.hpp"

namespace nodefarm {

// 1 when the experiment's built program (out.bin) can't be opened, else 0.
int binary_not_present(const experiment& exp, const settings& config);

struct node_push {
  std::string address;
  std::string file_content;  // what the node's config_experimentation.txt will hold
  command cmd;
};

struct deployment_plan {
  std::optional<command> compile;  // only for arch "arm" without out.bin
  std::int64_t seconds = 0;        // the duration handed to the playbook
  std::vector<node_push> pushes;   // in table order
  std::string inventory_path;
  std::string inventory_text;
  command playbook;
};

// The plan for a deployable experiment; it looks for out.bin (only for
// arch "arm") at the moment it is made.
deployment_plan plan_deployment(const experiment& exp, const settings& config);

// The node's configuration lines joined by newlines, without a final one.
std::string node_text(const node_entry& node);

// The stages, each run in the foreground but the playbook.
void compile_step(const deployment_plan& plan, std::ostream& err);
void push_node_configs(const deployment_plan& plan, std::ostream& err);
// On any failure (open, short write, close) reports the path and the reason
// on `err` and returns false.
bool write_inventory(const deployment_plan& plan, std::ostream& err);
void launch_playbook(const deployment_plan& plan, const std::string& description_name,
                     background_jobs& jobs, std::ostream& err);

}  // namespace nodefarm
