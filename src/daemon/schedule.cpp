#include "schedule.hpp"

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <ostream>
#include <sstream>
#include <thread>
#include <utility>

#include "deploy.hpp"
#include "node_check.hpp"
#include "power.hpp"
#include "record.hpp"
#include "report.hpp"
#include "roster.hpp"
#include "spawn.hpp"
#include "state_dir.hpp"
#include "sys.hpp"
#include "systemd.hpp"
#include "text.hpp"
#include "waiter.hpp"

namespace nodefarm {
namespace {

// What one pass's checks before a start may hold: nodes per owner, nodes
// per copy that checks them, nodes waiting for one.
constexpr std::size_t node_checks_per_owner = 64;
constexpr std::size_t node_checks_per_job = 256;
constexpr std::size_t node_checks_queued_limit = 1024;

}  // namespace

// A description taken for deployment in this pass, until its stages ran.
struct taken_deployment {
  experiment exp;
  deployment_plan plan;
  std::optional<inventory_draft> inventory;
  record_writer record;
  deployment_end end;
  std::set<std::string> unreachable;  // when checked before the start
  std::string stopped_by;             // who stopped it before its playbook, if anyone
  bool over = false;                  // its stages have ended, one way or another
  std::string owner;                  // the description file's, "" not known
  booked_time booked;                 // what it holds, as the limits count it
};

namespace {

// The start gate with the start already read and both times as the line
// shows them.
int check_date_at(const experiment& exp, std::time_t start, std::string_view start_shown,
                  std::time_t now, std::string_view now_shown, std::ostream& out,
                  const std::function<bool()>& held) {
  std::string line;
  line.reserve(72);
  line += "NOW : ";
  line += now_shown;
  line += " / EXP : ";
  line += start_shown;
  line += '\n';
  const std::string shown = escape_for_display(exp.exp_name);
  emit_held(out, line, {LOG_DEBUG, shown, exp.exp_id, "", {}});
  if (start > now) return 1;
  if (held && held()) return 1;
  // The title is the experimenter's: a newline in it must not start a line
  // of the daemon's own.
  emit(out,
       "Starting deployment of \"[" + std::to_string(exp.exp_id.value_or(0)) + "] " +
           escape_controls(exp.name.value_or("")) + "\" ...\n",
       {LOG_NOTICE, shown, exp.exp_id, "", deployment_started_id});
  return 0;
}

const pass_state::start_read& start_of(pass_state& pass, const std::string& date) {
  pass_state::start_read& slot = pass.starts[std::hash<std::string>{}(date) % pass.starts.size()];
  if (slot.filled && slot.date == date) return slot;
  slot.date = date;
  slot.instant = start_time(date);
  slot.shown.clear();
  append_time_text(slot.shown, slot.instant);
  slot.filled = true;
  return slot;
}

const std::string& now_of(pass_state& pass, std::time_t now) {
  if (pass.now_shown_for != now) {
    pass.now_shown.clear();
    append_time_text(pass.now_shown, now);
    pass.now_shown_for = now;
  }
  return pass.now_shown;
}

}  // namespace

int check_date(const experiment& exp, std::time_t now, std::ostream& out,
               const std::function<bool()>& held) {
  const std::time_t start = start_time(exp.date.value_or(""));
  return check_date_at(exp, start, time_text(start), now, time_text(now), out, held);
}

namespace {

// Two deployments with one exp_id share the inventory and ~/exp_N on the
// nodes: a due description waits until every playbook of its exp_id has
// ended, whatever its name (another user's description of the same name, or
// this very file rewritten while it was deployed: its new text runs after
// the old one).
bool held_by_same_exp_id(const experiment& exp, const std::vector<deployment_record>& live,
                         std::ostream& err) {
  for (const deployment_record& other : live) {
    if (other.exp_id != exp.exp_id) continue;
    emit(err, escape_for_display(exp.exp_name) + " waits: exp_id " + std::to_string(*exp.exp_id) +
                  " belongs to " + escape_for_display(other.description) +
                  ", whose playbook still runs; it is deployed once that has ended\n");
    return true;
  }
  return false;
}

// The very file a record shows deployed, still pending because its rename
// failed or a daemon stopped between its launch and its rename, is never
// deployed again. Once per daemon it is said and the rename tried again
// (`rename_now`): a start finishes what the last daemon began.
enum class deployed_before { no, rename_now, said };
deployed_before deployed_already(const experiment& exp, const std::string& identity,
                                 const pass_records& records, context& ctx) {
  if (identity.empty()) return deployed_before::no;
  // Said of the newest, should the file have been deployed more than once.
  const pass_records::deployed_file* newest = nullptr;
  for (const pass_records::deployed_file& deployed : records.deployed) {
    if (deployed.identity != identity) continue;
    if (!newest ||
        newer_first({deployed.sequence, deployed.record}, {newest->sequence, newest->record})) {
      newest = &deployed;
    }
  }
  if (!newest) return deployed_before::no;
  if (!ctx.told.insert(exp.exp_name + '\0' + identity).second) return deployed_before::said;
  emit(*ctx.err, escape_for_display(exp.exp_name) +
                     ": this very file was deployed already (record " + newest->record +
                     ") but kept its name; it is not deployed again, and is renamed " +
                     escape_for_display(exp.exp_name + ctx.config.started_suffix) + " now\n");
  return deployed_before::rename_now;
}

// What the lines said of `exp` say, without its name and on one line.
std::string said_of(const experiment& exp, std::string lines) {
  const std::string prefix = escape_for_display(exp.exp_name) + ": ";
  while (!lines.empty() && lines.back() == '\n') lines.pop_back();
  if (lines.starts_with(prefix)) lines.erase(0, prefix.size());
  std::replace(lines.begin(), lines.end(), '\n', ' ');
  return lines;
}

// The records, read once per pass and only once a description is due.
const pass_records& records_of_pass(context& ctx) {
  if (ctx.pass.records) return *ctx.pass.records;
  pass_records& read = ctx.pass.records.emplace();
  const std::time_t now = ctx.now();
  for_each_record(ctx.config, [&read, now](int, const deployment_record& record) {
    const std::int64_t sequence = record.sequence.value_or(0);
    read.highest_sequence = std::max(read.highest_sequence, sequence);
    if (record.description_file && record.pid) {
      read.deployed.push_back({*record.description_file, record.file, sequence});
    }
    const deployment_state state = state_of(record);
    if (state == deployment_state::running) read.running.push_back(record);
    if (std::optional<owned_time> used = owned_time_of(record, now)) {
      read.held.push_back(std::move(*used));
    }
  });
  order_newest_first(read.running);
  return read;
}

// What the daemon knows of a deployment it has just launched.
deployment_record launched_record(const experiment& exp, const record_writer& record) {
  deployment_record launched;
  launched.file = record.name().empty() ? "" : record_file_name(record.name());
  launched.description = exp.exp_name;
  launched.exp_id = exp.exp_id;
  for (const node_entry& node : exp.nodes)
    launched.nodes.push_back({node.address, {}, std::nullopt, std::nullopt});
  return launched;
}

// The playbooks that still run: those the records show, those this daemon
// started whose waiting process it has not collected yet (their record may
// be missing, or empty on a full disk), and those taken in this pass.
std::vector<deployment_record> live_deployments(context& ctx) {
  std::vector<deployment_record> live = records_of_pass(ctx).running;
  for (const auto& entry : ctx.launched) {
    const deployment_record& launched = entry.second;
    const bool recorded = std::any_of(live.begin(), live.end(), [&](const deployment_record& r) {
      return !launched.file.empty() && r.file == launched.file;
    });
    if (!recorded) live.push_back(launched);
  }
  for (const std::shared_ptr<taken_deployment>& taken : ctx.pass.taken) {
    live.push_back(launched_record(taken->exp, taken->record));
  }
  return live;
}

// Goes on as before, but says so: the node is another running experiment's.
void note_nodes_in_use(const experiment& exp, const std::vector<deployment_record>& running,
                       std::ostream& err, record_writer& record) {
  for (const deployment_record& other : running) {
    if (other.exp_id == exp.exp_id) continue;
    for (const node_entry& node : exp.nodes) {
      for (const node_record& used : other.nodes) {
        if (used.address != node.address) continue;
        const std::string warning =
            "node " + node.address + " is also in " + escape_for_display(other.description) +
            " (exp_id " + std::to_string(other.exp_id.value_or(0)) + "), whose playbook still runs";
        emit(err, escape_for_display(exp.exp_name) + ": " + warning + "\n");
        record.warning(warning);
      }
    }
  }
}

// Goes on as before too: the description was accepted before its node was
// marked out of service.
void note_nodes_drained(const experiment& exp, const settings& config, std::time_t now,
                        std::ostream& err, record_writer& record) {
  const std::vector<drain_mark> marks = read_drains(config);
  if (marks.empty()) return;
  for (const node_entry& node : exp.nodes) {
    if (const drain_mark* mark = drained_during(marks, node.address, now, now + 1)) {
      const std::string warning = "node " + node.address + " is out of service (" +
                                  escape_for_display(mark->reason) + ", marked by " +
                                  escape_for_display(mark->by) + "); deployed all the same";
      emit(err, escape_for_display(exp.exp_name) + ": " + warning + "\n");
      record.warning(warning);
    }
  }
}

}  // namespace

namespace {

// A record that went on in memory is the daemon's to hold from then on,
// whatever becomes of the deployment.
void hold_in_memory(const taken_deployment& taken, context& ctx) {
  if (taken.record.memory_fd() < 0) return;
  ctx.held.hold(record_file_name(taken.record.name()), taken.record.memory_fd(), *ctx.err);
}

// Its stages are over, one way or another: its owner hears how.
void finish(taken_deployment& taken, context& ctx, bool launched, const std::string& failed) {
  taken.over = true;
  hold_in_memory(taken, ctx);
  taken.end(launched, failed);
}

// The last stages, once the pushes have ended: the inventory into place and
// the playbook handed to a process of its own, whose word that it started
// `end_launch` awaits. Nothing when the inventory can't be put in place.
std::optional<background_start> begin_launch(taken_deployment& taken, context& ctx, int gate_fd) {
  std::ostringstream why;
  const bool committed = commit_inventory(*taken.inventory, taken.plan, why, taken.record);
  emit(*ctx.err, why.str());
  if (!committed) {
    finish(taken, ctx, false, said_of(taken.exp, why.str()));
    return std::nullopt;
  }
  return begin_playbook(taken.plan, ctx.config, *ctx.err, taken.record, ctx.contain, ctx.now,
                        gate_fd);
}

void end_launch(taken_deployment& taken, background_start& started, context& ctx) {
  const pid_t waiter = started.waiter;
  (void)finish_background(started, ctx.jobs, *ctx.err);
  if (waiter > 0 && ctx.jobs.count(waiter) > 0) {
    ctx.launched[waiter] = launched_record(taken.exp, taken.record);
  }
  // Nothing ran, and its waiting process can no longer say so: the record
  // does, and the deployment is over (its owner hears how).
  if (started.ended_untold) taken.record.playbook_not_started(ctx.now());
  finish(taken, ctx, true, "");
}

// A stop cuts the deployment short; its record says so, and the
// description stays pending for the daemon's next start.
bool cut_short_by_stop(taken_deployment& taken, context& ctx) {
  if (!taken.stopped_by.empty()) {
    // Its owner's stop: it was deployed and is over, as a stopped playbook
    // is; the asker hears so now that nothing of it runs.
    taken.record.cut_short(taken.stopped_by, ctx.now());
    ctx.control.answer_held(record_file_name(taken.record.name()),
                            {true, "stopped " + escape_for_display(taken.exp.exp_name) +
                                       " (before its playbook started)"});
    finish(taken, ctx, true, "");
    return true;
  }
  if (!stop_requested()) return false;
  taken.record.cut_short(daemon_own_stop, ctx.now());
  finish(taken, ctx, false, "");
  return true;
}

// The checks before the start, read once per pass, once a description is
// due.
const check_index& checks_of_pass(context& ctx) {
  if (!ctx.pass.checks) ctx.pass.checks = index_checks(read_node_checks(ctx.config));
  return *ctx.pass.checks;
}

// Once per description and start, at the first pass within the lead
// before it; the checks of the whole pass start together at its end.
void ask_for_checks(const experiment& exp, const file_seen& file, std::time_t start,
                    std::time_t now, context& ctx) {
  if (start <= now || start - now > ctx.config.node_check_lead.count() || !file.status) return;
  if (!ctx.checks_asked.emplace(file_identity(*file.status), start).second) return;
  // Bounded per owner and pass: one account's descriptions can't take the
  // checks of everyone else's.
  std::size_t& asked = ctx.pass.checks_by_owner[file.status->st_uid];
  for (const node_entry& node : exp.nodes) {
    if (asked == node_checks_per_owner) break;
    ++asked;
    ctx.pass.checks_wanted.push_back(node.address);
  }
}

// Goes on as before, but says so; its pushes go first.
void note_nodes_unreachable(taken_deployment& taken, std::time_t start, context& ctx) {
  const std::vector<node_entry>& nodes = taken.exp.nodes;
  const check_index& checks = checks_of_pass(ctx);
  for (const std::string& line : unreachable_lines(nodes, checks, start, ctx.config)) {
    emit(*ctx.err, escape_for_display(taken.exp.exp_name) + ": " + line + "; pushed first\n");
    taken.record.warning(line);
  }
  for (const std::string& line : revived_lines(nodes, checks, start, ctx.config)) {
    emit(*ctx.err, escape_for_display(taken.exp.exp_name) + ": " + line + "\n");
    taken.record.warning(line);
  }
  taken.unreachable = unreachable_nodes(nodes, checks, start, ctx.config);
}

}  // namespace

void start_checks_of_pass(context& ctx) {
  const std::time_t now = ctx.now();
  std::erase_if(ctx.checks_asked, [now](const auto& asked) { return asked.second < now - 3600; });
  std::vector<std::string>& queued = ctx.checks_queued;
  for (std::string& node : ctx.pass.checks_wanted) {
    if (queued.size() == node_checks_queued_limit) {
      if (ctx.told.insert("checks queued").second) {
        emit(*ctx.err, "nodefarmd: more than " + std::to_string(node_checks_queued_limit) +
                           " nodes wait to be checked before their start: the others are "
                           "not checked (said once)\n");
      }
      break;
    }
    if (std::find(queued.begin(), queued.end(), node) == queued.end()) {
      queued.push_back(std::move(node));
    }
  }
  ctx.pass.checks_wanted.clear();
  if (queued.empty() || (ctx.check_job > 0 && ctx.jobs.count(ctx.check_job) > 0)) return;
  const auto batch_end =
      queued.begin() + static_cast<std::ptrdiff_t>(std::min(queued.size(), node_checks_per_job));
  std::vector<std::string> nodes(queued.begin(), batch_end);
  queued.erase(queued.begin(), batch_end);
  // A node down is power-cycled once, where it can be, and asked again.
  const check_revive revive = [&config = ctx.config, &contain = ctx.contain, clock = ctx.now,
                               &err = *ctx.err](const std::vector<node_check>& found) {
    return revive_unreachable(found, config, contain, clock, err);
  };
  ctx.check_job =
      start_node_checks(nodes, ctx.config, ctx.contain, now, ctx.jobs, *ctx.err, revive);
}

void refresh_known_nodes(context& ctx) {
  if (ctx.known_nodes_job > 0 && ctx.jobs.count(ctx.known_nodes_job) > 0) return;
  ctx.known_nodes_job = 0;
  struct stat status {};
  const std::string identity =
      ::stat(ctx.config.known_nodes_file.c_str(), &status) == 0 ? file_identity(status) : "none";
  if (identity == ctx.known_nodes_asked) return;
  ctx.known_nodes_asked = identity;
  if (identity == "none") {
    // No inventory, nothing to ask: what was kept of one is no more. Kept
    // still (a read-only state directory), it is for no file and read as
    // none.
    (void)remove_kept(ctx.config, kept_file::known_nodes);
    return;
  }
  const settings& config = ctx.config;
  const containment& contain = ctx.contain;
  ctx.known_nodes_job = run_in_background(
      [&config, &contain] {
        if (keep_known_nodes(config, &contain)) return 0;
        emit(std::cerr, "nodefarmd: cannot keep the testbed's nodes in " +
                            kept_path(config, kept_file::known_nodes) + ": " +
                            std::strerror(errno) + "\n");
        return 1;
      },
      "", ctx.jobs, *ctx.err);
}

void end_checks(context& ctx) {
  if (ctx.check_job <= 0 || ctx.jobs.count(ctx.check_job) == 0) return;
  // The copy's own stop ends its checks, as the daemon's ends its pushes.
  ::kill(ctx.check_job, SIGTERM);
  const auto until =
      std::chrono::steady_clock::now() + ctx.config.kill_grace + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < until) {
    if (::waitpid(ctx.check_job, nullptr, WNOHANG) != 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ctx.jobs.erase(ctx.check_job);
  ctx.check_job = 0;
}

namespace {

// A due description against its owner's limits: 0 within them, or when no
// rule binds it (root's: a root's submit is what forces past them); 1 when
// they could not be read, never taken for none (why in `failed`); 2 when
// it breaks one, said once per change of the file and kept as a verdict.
int judge_limits(const experiment& exp, const file_seen& file, const std::string& identity,
                 std::time_t now, context& ctx, std::string* failed) {
  if (!file.status || file.status->st_uid == 0) return 0;
  if (!ctx.pass.limits) ctx.pass.limits = read_limits(ctx.config);
  const limits_read& policy = *ctx.pass.limits;
  if (!policy.usable()) {
    const std::string why = policy.problem(ctx.config);
    if (ctx.told.insert("limits: " + why).second) {
      emit(*ctx.err, "nodefarmd: " + why + "; what is due waits until it can be read\n");
    }
    if (failed) *failed = why;
    return 1;
  }
  if (policy.policy.empty()) return 0;
  const std::string owner = account_name(file.status->st_uid);
  const std::optional<limit_rules> rules = rules_for(policy.policy, owner, groups_of(owner));
  if (!rules) return 0;
  limit_ask ask;
  ask.account = owner;
  ask.booking = booking_of(exp, now);
  ask.ahead_and_pending = false;
  for (const owned_time& used : records_of_pass(ctx).held) {
    if (used.owner == owner) ask.others.push_back(used.held);
  }
  for (const std::shared_ptr<taken_deployment>& taken : ctx.pass.taken) {
    if (taken->owner == owner) ask.others.push_back(taken->booked);
  }
  const std::vector<std::string> breaches = limit_breaches(*rules, ask, now);
  if (breaches.empty()) return 0;
  std::string reason;
  for (const std::string& breach : breaches) reason += (reason.empty() ? "" : "; ") + breach;
  const verdict judged{
      escape_for_display(exp.exp_name), identity, "refused", reason, 0, 0, 0, owner};
  if (!judged_before(ctx.verdicts, judged)) {
    emit(*ctx.err,
         escape_for_display(exp.exp_name) + ": refused by the operator's limits: " + reason + "\n");
  }
  ctx.pass.verdicts.push_back(judged);
  return 2;
}

}  // namespace

int process_exp(const experiment& exp, context& ctx, const file_seen& file, std::string* failed,
                deployment_end end) {
  const std::string identity_unknown;
  std::optional<std::string> made;
  const auto identity = [&]() -> const std::string& {
    if (!file.status) return identity_unknown;
    if (!made) made = file_identity(*file.status);
    return *made;
  };
  const std::time_t now = ctx.now();
  std::vector<deployment_record> live;
  deployed_before before = deployed_before::no;
  // Judged before it is announced: one its owner's limits refuse never
  // reads as starting.
  int judged = 0;
  const auto held = [&] {
    before = deployed_already(exp, identity(), records_of_pass(ctx), ctx);
    if (before != deployed_before::no) return true;
    live = live_deployments(ctx);
    if (held_by_same_exp_id(exp, live, *ctx.err)) return true;
    judged = judge_limits(exp, file, identity(), now, ctx, failed);
    return judged != 0;
  };
  const pass_state::start_read& read = start_of(ctx.pass, exp.date.value_or(""));
  const std::time_t start = read.instant;
  if (check_date_at(exp, start, read.shown, now, now_of(ctx.pass, now), *ctx.out, held) == 1) {
    if (before == deployed_before::rename_now) {
      if (end) end(true, "");
      return 0;
    }
    if (judged != 0) return judged;
    ask_for_checks(exp, file, start, now, ctx);
    if (start > now) ctx.pass.next_start = std::min(start, ctx.pass.next_start.value_or(start));
    return 1;
  }
  auto taken = std::make_shared<taken_deployment>();
  taken->exp = exp;
  taken->owner = file.status ? account_name(file.status->st_uid) : std::string();
  taken->booked = booking_of(exp, now);
  taken->plan = plan_deployment(exp, ctx.config);
  // Written before anything runs: an inventory that can't be written would
  // otherwise repeat the compile and the pushes at every pass.
  std::ostringstream why;
  taken->inventory = prepare_inventory(taken->plan, why);
  emit(*ctx.err, why.str());
  if (!taken->inventory) {
    if (failed) *failed = said_of(exp, why.str());
    return 1;
  }
  taken->record =
      record_writer::begin(ctx.config,
                           {exp.exp_name, *exp.exp_id, exp.name.value_or(""), start, identity(),
                            records_of_pass(ctx).highest_sequence,
                            file.status ? account_name(file.status->st_uid) : std::string(),
                            exp.retries.value_or(""), notice_setting(exp)},
                           now, *ctx.err);
  // Read at the next count of the figures, which reads no other record
  // again once it has read them all.
  if (!taken->record.name().empty()) tally_begun(ctx.tally, record_file_name(taken->record.name()));
  note_nodes_in_use(exp, live, *ctx.err, taken->record);
  note_nodes_drained(exp, ctx.config, now, *ctx.err, taken->record);
  note_nodes_unreachable(*taken, start, ctx);
  taken->end = std::move(end);
  ctx.pass.taken.push_back(std::move(taken));
  return 0;
}

void serve_requests(context& ctx, foreground_pool* pool) {
  deploying_stop stop_taken;
  if (pool) {
    // A deployment of this pass still in its compile or its pushes: its
    // commands end, and it is cut short before its playbook.
    stop_taken = [&ctx, pool](const deployment_record& record, const std::string& who) {
      for (const std::shared_ptr<taken_deployment>& taken : ctx.pass.taken) {
        if (taken->over || taken->record.name().empty() ||
            record_file_name(taken->record.name()) != record.file || !taken->stopped_by.empty()) {
          continue;
        }
        taken->stopped_by = who;
        pool->end_group(taken->plan.description);
        return true;
      }
      return false;
    };
  }
  for (const std::shared_ptr<taken_deployment>& taken : ctx.pass.taken) hold_in_memory(*taken, ctx);
  ctx.control.serve(ctx.life, ctx.held, ctx.jobs, *ctx.err, stop_taken);
}

void serve_owed(context& ctx, foreground_pool* pool) {
  // Served at least once a second whatever a pass does: a pass hung
  // anywhere else is what the watchdog is for.
  tell_alive();
  serve_requests(ctx, pool);
  // Watched before their waiting process is collected: a playbook that
  // ended meanwhile still owes its end.
  for (const auto& [waiter, launched] : ctx.launched) {
    if (!launched.file.empty()) ctx.notices.watch.insert(launched.file);
  }
  if (pool) {
    reap_background(ctx.jobs, *ctx.err, ctx.adopted, [pool](pid_t pid) { return pool->runs(pid); });
  } else {
    reap_background(ctx.jobs, *ctx.err, ctx.adopted);
  }
  std::erase_if(ctx.launched,
                [&ctx](const auto& entry) { return ctx.jobs.count(entry.first) == 0; });
  send_notices(ctx.notices, ctx.config, ctx.held, ctx.jobs, ctx.now, *ctx.err);
  if (!ctx.held.empty()) {
    const std::time_t now = ctx.now();
    ctx.held.write_back(ctx.config, *ctx.err, [&ctx, now](const deployment_record& record) {
      return !nothing_owed(ctx.notices, record, ctx.config, ctx.jobs, now);
    });
  }
}

void write_back_held(context& ctx) {
  // One whose playbook runs on is its waiting process's to write, with the
  // playbook's end, once this daemon is gone; written now, it would end
  // without it.
  ctx.held.write_back(ctx.config, *ctx.err, [&ctx](const deployment_record& record) {
    if (state_of(record) != deployment_state::running && !end_to_come(record)) return false;
    emit(*ctx.err, escape_for_display(record.description) +
                       ": its record, held in memory, is written by its playbook's waiting "
                       "process at the playbook's end\n");
    return true;
  });
}

void deploy_taken(context& ctx) {
  if (ctx.pass.taken.empty()) return;
  // Kept in the pass until the pool is over, so that a stop can find them.
  const std::vector<std::shared_ptr<taken_deployment>> all = ctx.pass.taken;
  const bool compiles = std::any_of(
      all.begin(), all.end(), [](const auto& taken) { return taken->plan.compile.has_value(); });
  if (compiles && ctx.containers_to_check) {
    remove_leftover_containers(ctx.config, ctx.contain, *ctx.err);
    ctx.containers_to_check = false;
  }
  // A playbook (a Python of its own, a fair share of a core to start) must
  // not slow the pushes of the deployments behind it: those whose pushes
  // have ended wait until the pool's end, or at most a second, and are
  // then started all together before any start is awaited. Nor the
  // launches of its batch: each waiting process holds its playbook until
  // the whole batch is forked.
  std::vector<taken_deployment*> ready;
  std::optional<std::chrono::steady_clock::time_point> first_ready;
  const auto launch_ready = [&ready, &first_ready, &ctx] {
    unique_fd gate, opener;
    if (ready.size() > 1 && !open_pipe(gate, opener)) gate = unique_fd();
    std::vector<std::pair<taken_deployment*, background_start>> begun;
    for (taken_deployment* taken : std::exchange(ready, {})) {
      if (cut_short_by_stop(*taken, ctx)) continue;
      if (std::optional<background_start> started = begin_launch(*taken, ctx, gate.get())) {
        begun.emplace_back(taken, std::move(*started));
      }
    }
    opener = unique_fd();
    first_ready.reset();
    for (auto& [taken, started] : begun) end_launch(*taken, started, ctx);
  };
  foreground_pool pool(ctx.config.push_fanout);
  for (const std::shared_ptr<taken_deployment>& shared : all) {
    taken_deployment& taken = *shared;
    const auto after_pushes = [&taken, &ctx, &ready, &first_ready] {
      if (cut_short_by_stop(taken, ctx)) return;
      ready.push_back(&taken);
      if (!first_ready) first_ready = std::chrono::steady_clock::now();
    };
    add_compile(pool, taken.plan, ctx.config, *ctx.out, *ctx.err, taken.record, ctx.contain,
                [&taken, &ctx, &pool, after_pushes] {
                  if (cut_short_by_stop(taken, ctx)) return;
                  add_pushes(pool, taken.plan, ctx.config, *ctx.out, *ctx.err, taken.record,
                             ctx.contain, taken.unreachable, after_pushes);
                });
  }
  // However long the pushes take, a stop asked for, a playbook that ended
  // and a notice owed are served meanwhile.
  ctx.life.held_since = ctx.now();
  // The control socket at each wake, so that a stop is served at once;
  // the rest once a second, as before: a flood of connections wakes the
  // pool at each of them.
  auto served = std::chrono::steady_clock::now() - std::chrono::seconds(1);
  pool.on_wake([&ctx, &pool, &ready, &first_ready, &launch_ready, &served] {
    if (std::chrono::steady_clock::now() - served >= std::chrono::seconds(1)) {
      serve_owed(ctx, &pool);
      served = std::chrono::steady_clock::now();
    } else {
      serve_requests(ctx, &pool);
    }
    // One whose pushes are over and that a stop named is cut short now:
    // its asker does not wait for the launch of the others.
    std::erase_if(ready, [&ctx](taken_deployment* taken) {
      return !taken->stopped_by.empty() && cut_short_by_stop(*taken, ctx);
    });
    if (ready.empty()) first_ready.reset();
    if (first_ready && std::chrono::steady_clock::now() - *first_ready >= std::chrono::seconds(1)) {
      launch_ready();
    }
  });
  pool.wake_for([&ctx](std::vector<pollfd>& fds) { ctx.control.watch(fds); });
  pool.run(*ctx.err);
  launch_ready();
  ctx.life.held_since = 0;
  ctx.pass.taken.clear();
}

}  // namespace nodefarm
