// `nodefarm status` and `nodefarm stop`: what happened to every experiment,
// from the drop directory and the daemon's records, and stopping a running
// one.
#pragma once

#include "companion_side.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "drop_dir.hpp"
#include "record.hpp"
#include "runtime.hpp"
#include "verdict.hpp"

namespace nodefarm {

// The state as status reads it for the NAMEs of a request, read once:
// several of status's answers (--json, the words, --log) and the
// deployment of a NAME are then given from the one reading. The web view's
// page of one deployment shows all of them.
struct status_reading;
[[nodiscard]] std::shared_ptr<const status_reading> read_status(
    const settings& config, const std::vector<std::string>& names, std::time_t now);

struct status_request {
  std::vector<std::string> names;  // none: every experiment
  bool json = false;
  bool log = false;  // the kept playbook output of the one NAME
  bool raw = false;  // that output as it is, even on a terminal
  // Only the experiments of one owner, and only those whose start is at or
  // after a date (YYYY-MM-DDTHH:MM): a year of a busy testbed in a page.
  std::string owner{};
  std::string since{};
  // The state already read for these names; none: read afresh.
  std::shared_ptr<const status_reading> reading{};
};

// The daemon's verdict on this very pending file, if it has one: a file
// rewritten since is judged afresh.
const verdict* verdict_on(const std::vector<verdict>& verdicts, const listed_description& listed);

// "refused: REASON" or "failing: REASON (since 2026-12-23 10:00)".
std::string verdict_state(const verdict& judged);

// 0 shown, 1 nothing known of a NAME asked for, 2 a read error. Reads only,
// and needs no more than read access to the drop and state directories.
int show_status(const status_request& request, runtime& ctx, bool terminal);

// The deployment that `status NAME`, `stop NAME`, `retry NAME` and `wait
// NAME` are about: NAME's running one, else its latest; a pending
// description of the same name never hides it.
std::optional<deployment_record> deployment_named(const settings& config, const std::string& name);
// The same, from a reading of the state that has NAME among its names.
std::optional<deployment_record> deployment_named(const status_reading& reading,
                                                  const std::string& name);

// `nodefarm wait NAME`: until NAME's latest deployment (a pending NAME's
// coming one) ends, polling the records every `poll`; with a progress line
// on a terminal. 0 ended ok, 1 failed, stopped, unknown or gone without a
// deployment, 2 nothing known of NAME, 3 `timeout` passed first.
int wait_for(const std::string& name, std::optional<std::chrono::milliseconds> timeout,
             std::chrono::milliseconds poll, runtime& ctx, bool terminal);

// Stops NAME's running deployment (stop_deployment: everything its
// playbook started, then its stop step, then "stopped" in its record): at
// once as root, otherwise asked of the daemon through its spool, which does
// it for the owner and the operator account only. 0 stopped, 1 refused,
// not running or no answer within stop_answer_limit.
int stop_experiment(const std::string& name, runtime& ctx);

}  // namespace nodefarm
