// The deployment actions for one due experiment: the compile container, the
// node configuration pushes, the inventory and the playbook launch. Each
// command is built by a function of its own so that what is run can be shown
// before it is run.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>

#include "experiment.hpp"
#include "runner.hpp"
#include "settings.hpp"

namespace nodefarm {

// 1 when the experiment's built program (out.bin) can't be opened, else 0.
int binary_not_present(const experiment& exp, const settings& config);

// True when the compile step would run: arch is exactly "arm" and out.bin is
// missing. The program is only looked for when arch is "arm".
bool needs_compile(const experiment& exp, const settings& config);

command compile_command(const experiment& exp, const settings& config);

// The node's configuration lines joined by newlines, without a final one.
std::string node_text(const node_entry& node);

command push_command(const experiment& exp, const node_entry& node, const settings& config);

std::string inventory_path(const experiment& exp, const settings& config);
std::string inventory_text(const experiment& exp, const settings& config);

command playbook_command(const experiment& exp, std::int64_t seconds, const settings& config);

// Runs the compile container in the foreground when `needs_compile`.
void compile_step(const experiment& exp, const settings& config, std::ostream& err);

// One push per node, in table order, each in the foreground.
void push_node_configs(const experiment& exp, const settings& config, std::ostream& err);

// Writes the inventory file. On any failure (open, short write, close)
// reports the path and the reason on `err` and returns false.
bool write_inventory(const experiment& exp, const settings& config, std::ostream& err);

void launch_playbook(const experiment& exp, std::int64_t seconds, const settings& config,
                     background_jobs& jobs, std::ostream& err);

}  // namespace nodefarm
