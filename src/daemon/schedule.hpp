// The deployment entry: what the daemon holds between passes and in one
// pass, the start gate, the exp_id hold and `process_exp`, the one door into
// a deployment; the stages of a pass's due deployments, run in one pool;
// the checks before a start asked for.
#pragma once

#include "daemon_side.hpp"

#include <sys/stat.h>
#include <sys/types.h>

#include <array>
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

#include "clock.hpp"
#include "control_server.hpp"
#include "experiment.hpp"
#include "held_record.hpp"
#include "limits.hpp"
#include "metrics.hpp"
#include "node_check.hpp"
#include "notify.hpp"
#include "record.hpp"
#include "runner.hpp"
#include "runtime.hpp"
#include "settings.hpp"
#include "verdict.hpp"

namespace nodefarm {

struct taken_deployment;

// What a pass reads of the records once a description is due, one record
// at a time: the running ones whole, and of the others only what a due
// description is checked against.
struct pass_records {
  std::vector<deployment_record> running;  // newest first
  // The file each playbook started was deployed from (its identity), with
  // its record's name and count.
  struct deployed_file {
    std::string identity;
    std::string record;
    std::int64_t sequence = 0;
  };
  std::vector<deployed_file> deployed;
  std::int64_t highest_sequence = 0;
  // What each owner's deployments held, as far back as the limits look.
  std::vector<owned_time> held;
};

// What one pass holds, from the listing to the end of its deployments;
// made anew at the start of each pass.
struct pass_state {
  // What this pass read of the records, once a description was due.
  std::optional<pass_records> records;
  // What the pass made of the descriptions it did not deploy.
  std::vector<verdict> verdicts;
  // The operator's limits, read once a description was due.
  std::optional<limits_read> limits;
  // The deployments taken in this pass, until their stages run.
  std::vector<std::shared_ptr<taken_deployment>> taken;
  // The checks before a start as this pass read them, the nodes it is to
  // check, and how many of them each owner's descriptions asked for.
  std::optional<check_index> checks;
  std::vector<std::string> checks_wanted;
  std::map<uid_t, std::size_t> checks_by_owner;
  // Deployable descriptions it left pending (not due yet, or held), and
  // the earliest start among those not due yet: its second is a pass's.
  std::size_t pending = 0;
  std::optional<std::time_t> next_start;
  // Its clock's last reading as the time-check line writes it, and dates
  // it read with their start as that line writes it (a slot for each of a
  // few): the zone's rules are the dearest part of a pending description,
  // and a pass of many reads the same second, and often the same dates,
  // again and again.
  std::time_t now_shown_for = -1;
  std::string now_shown;
  struct start_read {
    std::string date;
    std::time_t instant = 0;
    std::string shown;
    bool filled = false;
  };
  std::array<start_read, 64> starts;
};

// What the daemon holds from pass to pass, beside what it is given.
struct context : runtime {
  background_jobs jobs;
  // Where the commands are kept; the daemon finds its own at start, and a
  // context made otherwise keeps them by their sessions.
  containment contain;
  // Whether compile containers that a daemon killed outright left behind
  // are still to be looked for: once, before this daemon's first compile.
  bool containers_to_check = false;
  // What the daemon does with the end of an orphan of its descendants,
  // where it adopts them (a child subreaper): a playbook whose waiting
  // process was gone. None: it adopts none.
  adopted_end adopted;
  // The deployments this daemon launched, by the process that waits for
  // each playbook, until that process is collected: the exp_id rule counts
  // them even when their record could not be written.
  std::map<pid_t, deployment_record> launched;
  // The records the records directory would not take, until it does.
  held_records held;
  // What was said once and is not said again while the daemon lives.
  std::set<std::string> told;
  // The records of the playbooks that ran when this daemon started, which
  // an earlier daemon launched: their ends are said by this one, as its
  // own are when it collects their waiting processes.
  std::set<std::string> taken_over;
  // What the daemon made of the descriptions it did not deploy, as kept at
  // the last pass, and when the state directory got it last (0: not yet by
  // this daemon).
  std::vector<verdict> verdicts;
  std::time_t verdicts_written = 0;
  // The notices owed to the owners of deployments, and who delivers them.
  notice_state notices;
  // When this daemon last pruned the state directory (0: not yet).
  std::time_t pruned_at = 0;
  // The descriptions already checked before their start (by file, with
  // their start), the nodes waiting to be checked, and the one copy that
  // checks them (0: none runs).
  std::map<std::string, std::time_t> checks_asked;
  std::vector<std::string> checks_queued;
  pid_t check_job = 0;
  // The inventory file as Ansible was last asked of it (file_identity; ""
  // not yet), and the copy that asks (0: none runs).
  std::string known_nodes_asked;
  pid_t known_nodes_job = 0;
  // The copy that carries the retention rule out (0: none runs).
  pid_t prune_job = 0;
  pass_state pass;
  // The control socket, and what it says of the daemon.
  control_server control;
  daemon_life life;
  // What the last pass saw and what the records say, for the metrics and
  // the service manager; whether it was told the daemon is ready.
  pass_figures figures;
  deployment_tally tally;
  std::size_t launched_at_tally = 0;
  bool ready = false;
};

// Writes the time-check line; when due, also the announcement. 1 when the
// start time lies in the future, 0 when it has come. A due experiment that
// `held` holds back (it said why) gets no announcement and 1 too.
int check_date(const experiment& exp, std::time_t now, std::ostream& out,
               const std::function<bool()>& held = {});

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
// inventory could not be written or the operator's limits could not be
// read (why in `failed`, when given), so that it stays pending and is
// tried again; 2 when, due, it breaks the operator's limits: refused, with
// a verdict, and nothing run; 0 once it is taken for deployment: its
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

// What the daemon owes whatever a pass is doing, served at least once a
// second: the control socket's requests, the background processes that
// ended and the orphans it adopted (never what `pool`, when one runs,
// waits for), the notices owed.
void serve_owed(context& ctx, foreground_pool* pool);
// Only the control socket's requests, which may come at any moment.
void serve_requests(context& ctx, foreground_pool* pool);

// The records held in memory written into the records directory, when the
// daemon ends: what it still refuses is lost with the daemon.
void write_back_held(context& ctx);

// The nodes of the descriptions that this pass found within the lead
// before their start, checked once each, in the background: by one copy at
// a time, which later passes add to, so that no account's descriptions can
// make the daemon start more than `push_fanout` checks at once.
void start_checks_of_pass(context& ctx);

// Ansible asked again for the testbed's nodes, in the background, once
// the inventory file is not the one it was last asked of.
void refresh_known_nodes(context& ctx);

// The checks still running ended, when the daemon stops.
void end_checks(context& ctx);

}  // namespace nodefarm
