// The deployment entry: the start gate, the duration rule and the order in
// which a due experiment's actions run.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "experiment.hpp"
#include "node_check.hpp"
#include "notify.hpp"
#include "record.hpp"
#include "runner.hpp"
#include "settings.hpp"
#include "verdict.hpp"

namespace nodefarm {

struct taken_deployment;

// What every pass runs with. Defaults are the daemon's own: the built-in
// settings, the system clock, its standard streams.
struct context {
  settings config = builtin_settings;
  std::function<std::time_t()> now = [] { return std::time(nullptr); };
  std::ostream* out = &std::cout;
  std::ostream* err = &std::cerr;
  background_jobs jobs;
  // Where the commands are kept; the daemon finds its own at start, and a
  // context made otherwise keeps them by their sessions.
  containment contain;
  // Whether compile containers that a daemon killed outright left behind
  // are still to be looked for: once, before this daemon's first compile.
  bool containers_to_check = false;
  // Whether the daemon adopts the orphans of its descendants (a child
  // subreaper), and so collects a playbook whose waiting process was gone.
  bool adopts = false;
  // The records as this pass read them, once a description was due; none
  // read yet at the start of each pass.
  std::optional<std::vector<deployment_record>> pass_records;
  // The deployments this daemon launched, by the process that waits for
  // each playbook, until that process is collected: the exp_id rule counts
  // them even when their record could not be written.
  std::map<pid_t, deployment_record> launched;
  // What was said once and is not said again while the daemon lives.
  std::set<std::string> told;
  // What the daemon made of the descriptions it did not deploy: as kept at
  // the last pass, as this pass finds it, and when the state directory got
  // it last (0: not yet by this daemon).
  std::vector<verdict> verdicts;
  std::vector<verdict> pass_verdicts;
  std::time_t verdicts_written = 0;
  // The notices owed to the owners of deployments, and who delivers them.
  notice_state notices;
  // When this daemon last pruned the state directory (0: not yet).
  std::time_t pruned_at = 0;
  // The deployments taken in this pass, until their stages run.
  std::vector<std::shared_ptr<taken_deployment>> taken;
  // The checks before a start: what this pass found, the descriptions
  // already checked (by file, with their start) and the nodes this pass
  // is to check.
  std::optional<check_index> pass_checks;
  std::map<std::string, std::time_t> checks_asked;
  std::vector<std::string> checks_wanted;
};

// Writes the time-check line; when due, also the announcement. 1 when the
// start time lies in the future, 0 when it has come. A due experiment that
// `held` holds back (it said why) gets no announcement and 1 too.
int check_date(const experiment& exp, std::time_t now, std::ostream& out,
               const std::function<bool()>& held = {});

// The fixed 24-character text form of a time (as ctime gives it), with its
// newline.
std::string time_text(std::time_t when);

// "2026-03-01 10:00" in local time.
std::string local_time(std::time_t when);

// The minute of `when` as a description's date: "2026-03-01T10:00".
std::string description_date(std::time_t when);

// "due now", or how long until `start`: "in 2 h 13 min", "in 40 s".
std::string due_in(std::time_t start, std::time_t now);

// The start time that `date` is read as, in local clock time.
std::time_t start_time(const std::string& date);

// Whether `date` reads as YYYY-MM-DDTHH:MM at all; one that doesn't is read
// as a time long past, and started at once.
bool date_reads(const std::string& date);

// When the daemon will start `exp` if nothing holds it: its start time, or
// `now` once that has passed (an unreadable date reads as long past).
std::time_t planned_start(const experiment& exp, std::time_t now);

// The file a description came from, as the pass saw it; kept in the record.
// Only what fstat said: its identity and its owner's name are made only for
// a description that is due or soon due, since a pass of 10,000 pending
// files needs neither.
struct file_seen {
  const struct stat* status = nullptr;  // null: not known
};

// How a taken deployment's stages went: `launched` once its playbook was
// handed to a new process; otherwise the description stays pending, and
// `failed` says why when it could not be deployed (empty after a stop).
using deployment_end = std::function<void(bool launched, const std::string& failed)>;

// For a deployable experiment: 1 when it is not due or held, or when its
// inventory could not be written (why in `failed`, when given), so that it
// stays pending and is tried again; 0 once it is taken for deployment: its
// record begun, its stages run by `deploy_taken` at the end of the pass
// (the pushes of every due description in one pool), which tells `end`.
int process_exp(const experiment& exp, context& ctx, const file_seen& file, std::string* failed,
                deployment_end end);

// The stages of every deployment taken in this pass, in one wait: the
// pushes of all of them share `push_fanout` slots, each description keeps
// its own order (its compile before its pushes, its inventory and its
// playbook after them), and one whose compile runs holds no other's pushes
// back. Nodes found unreachable before the start are pushed first.
void deploy_taken(context& ctx);

// The nodes of the descriptions that this pass found within the lead
// before their start, checked once each, in the background.
void start_checks_of_pass(context& ctx);

}  // namespace nodefarm
