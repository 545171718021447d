// Deployments after their start: `nodefarm wait` (until one ends),
// `results` (what the playbook brought back from each node) and `prune`
// (the state directory's old logs and records, as the daemon prunes them).
#pragma once

#include "companion_side.hpp"

#include <optional>
#include <string>

#include "companion_options.hpp"
#include "record.hpp"
#include "runtime.hpp"

namespace nodefarm {

int wait_command(const invocation& call, runtime& ctx, bool terminal);
int results_command(const invocation& call, runtime& ctx);
// What results NAME says (--json: one object per node), of the deployment
// already found for NAME (deployment_named).
int show_results(const std::string& name, const std::optional<deployment_record>& record, bool json,
                 runtime& ctx);
int prune_command(const invocation& call, runtime& ctx);

}  // namespace nodefarm
