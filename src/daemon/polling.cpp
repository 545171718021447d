#include "polling.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <exception>
#include <ostream>
#include <sstream>
#include <thread>
#include <utility>

#include "daemon_lock.hpp"
#include "deploy.hpp"
#include "drop_dir.hpp"
#include "journal.hpp"
#include "metrics.hpp"
#include "node_check.hpp"
#include "record.hpp"
#include "report.hpp"
#include "retention.hpp"
#include "roster.hpp"
#include "state_dir.hpp"
#include "stopping.hpp"
#include "sys.hpp"
#include "systemd.hpp"
#include "text.hpp"
#include "verdict.hpp"

namespace nodefarm {
namespace {

// A description changed this recently may still be being written (an scp,
// an editor writing in place): it waits for a later pass, without a word.
bool still_settling(const struct stat& status, const context& ctx) {
  const std::time_t age = ctx.now() - status.st_mtim.tv_sec;
  const auto settle = static_cast<std::time_t>(ctx.config.settle_time.count());
  return age < settle && age > -settle;
}

// Whether `name` still names the very file that was read and deployed; if
// not, it says so and the description stays pending, so that what the name
// holds now is deployed at the next pass rather than marked started unseen.
bool still_the_file_read(int dir_fd, const std::string& name, const struct stat& read,
                         context& ctx) {
  struct stat now {};
  if (::fstatat(dir_fd, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) {
    emit(*ctx.err, escape_for_display(name) +
                       " went away while it was deployed: " + std::strerror(errno) + "\n");
    return false;
  }
  if (same_text(identify(read), identify(now))) return true;
  emit(*ctx.err, escape_for_display(name) +
                     " changed while it was deployed; it stays pending, and what it holds now "
                     "is deployed at the next pass\n");
  return false;
}

// A refusal is said once per change of the file, not at every pass: the
// file stays as it is until its writer mends it.
void refuse(const std::string& name, const struct stat& identity,
            const std::vector<problem>& problems, context& ctx) {
  const std::string shown = escape_for_display(name);
  std::string lines, reason;
  for (const problem& p : problems) {
    lines += format_problem(name, p) + '\n';
    reason += (reason.empty() ? "" : "; ") + problem_text(p);
  }
  const verdict judged{shown, file_identity(identity),      "refused", reason, 0, 0,
                       0,     account_name(identity.st_uid)};
  if (!judged_before(ctx.verdicts, judged)) emit(*ctx.err, lines);
  ctx.pass.verdicts.push_back(judged);
}

// `judged` kept in the state directory (none: the file removed, so that
// nothing is left of a former pass or a former daemon); a failure is said
// once.
bool write_pass_verdicts(const std::vector<verdict>& judged, context& ctx) {
  if (judged.empty() ? remove_verdicts(ctx.config) : write_verdicts(ctx.config, judged)) {
    return true;
  }
  if (ctx.told.insert("verdicts").second) {
    emit(*ctx.err, "nodefarmd: cannot keep its verdicts in " + ctx.config.state_dir + ": " +
                       std::strerror(errno) + "\n");
  }
  return false;
}

bool same_verdicts(const std::vector<verdict>& a, const std::vector<verdict>& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), same_judgement);
}

// This pass's verdicts, kept for the companion: written when they change,
// at this daemon's first pass (the file may hold a former daemon's), and
// otherwise at most once a minute, for their counts.
void keep_verdicts(context& ctx) {
  const std::time_t now = ctx.now();
  std::vector<verdict> judged = carry_on(ctx.verdicts, std::move(ctx.pass.verdicts), now);
  ctx.pass.verdicts.clear();
  const bool changed = !same_verdicts(judged, ctx.verdicts);
  ctx.verdicts = std::move(judged);
  if (!changed && ctx.verdicts_written != 0 &&
      (ctx.verdicts.empty() || now - ctx.verdicts_written < 60)) {
    return;
  }
  if (write_pass_verdicts(ctx.verdicts, ctx)) ctx.verdicts_written = now;
}

// What the listing judged, kept before the pass's pushes, which may take
// minutes: a refusal is seen at once. The pass's end keeps the whole.
void keep_listing_verdicts(context& ctx) {
  if (ctx.pass.taken.empty()) return;
  const std::vector<verdict> judged = carry_on(ctx.verdicts, ctx.pass.verdicts, ctx.now());
  // A failure is said there, and the pass's end tries again.
  if (!same_verdicts(judged, ctx.verdicts)) (void)write_pass_verdicts(judged, ctx);
}

void handle_description(int dir_fd, const std::string& name, context& ctx) {
  struct stat identity {};
  std::optional<experiment> exp =
      read_file(dir_fd, name, ctx.config.description_size_limit, *ctx.err, &identity);
  // What a description still being written holds is read and set aside.
  if (!exp || still_settling(identity, ctx)) return;
  exp->exp_name = name;
  if (exp->exp_id) know_description(escape_for_display(name), *exp->exp_id);

  const std::vector<problem> problems = deployment_problems(*exp, ctx.config);
  if (!problems.empty()) {
    refuse(name, identity, problems, ctx);
    return;
  }
  std::string failed;
  const auto end = [dir_fd, name, identity, &ctx](bool launched, const std::string& why) {
    if (!launched) {
      if (!why.empty()) {
        ctx.pass.verdicts.push_back({escape_for_display(name), file_identity(identity), "failing",
                                     why, 0, 0, 0, account_name(identity.st_uid)});
      }
      return;
    }
    if (!still_the_file_read(dir_fd, name, identity, ctx)) return;
    const std::string started = name + ctx.config.started_suffix;
    if (::renameat(dir_fd, name.c_str(), dir_fd, started.c_str()) != 0) {
      emit(*ctx.err, escape_for_display(name) + ": cannot rename it to " +
                         escape_for_display(started) + ": " + std::strerror(errno) + "\n");
    }
  };
  if (const int held = process_exp(*exp, ctx, {&identity}, &failed, end); held != 0) {
    if (held == 2) return;  // refused, its verdict said
    if (failed.empty()) {
      ++ctx.pass.pending;
    } else {
      end(false, failed);
    }
  }
}

// Nothing that goes wrong with one description may end the daemon or keep
// the others from being handled.
void handle_guarded(int dir_fd, const std::string& name, context& ctx) {
  try {
    handle_description(dir_fd, name, ctx);
  } catch (const std::exception& failure) {
    emit(*ctx.err, escape_for_display(name) + ": cannot be handled: " + failure.what() + "\n");
  }
}

// Between two passes' deployments, at most once per interval: what the
// state directory no longer keeps goes, in one line. In a copy of the
// daemon, one at a time: a hundred thousand records, or a backlog of logs
// to remove, must not hold a pass back.
void prune_when_due(context& ctx) {
  const std::time_t now = ctx.now();
  if (ctx.pruned_at != 0 && now - ctx.pruned_at < ctx.config.prune_interval.count()) return;
  if (ctx.prune_job > 0 && ctx.jobs.count(ctx.prune_job) > 0) return;
  ctx.pruned_at = now;
  const settings& c = ctx.config;
  std::ostream& err = *ctx.err;
  ctx.prune_job = run_in_background(
      [&c, &err, now] {
        const pruning plan = plan_pruning(deployments_to_prune(c), now, c.log_retention.count(),
                                          c.record_retention.count(), c.logs_total_limit);
        std::ostringstream said;
        prune(c, plan, now, said);
        if (!said.str().empty()) emit(err, "nodefarmd: " + said.str());
        return 0;
      },
      "", ctx.jobs, *ctx.err);
}

// What a pass tells the service manager: ready after the first, and its
// status line after each.
void tell_service(context& ctx, const std::string& status) {
  if (std::exchange(ctx.ready, true)) {
    tell_status(status);
    return;
  }
  tell_ready(status);
  ctx.life.ready = 1;
}

// What the records say, for the figures. The first count reads every
// record, one at a time, and the heap is given back after: 100,000 records
// must not stay in the daemon's memory. Later counts read only the records
// that were not over (and those begun or held since): one that is over
// changes nothing counted. Every log is looked at again only after a
// pruning; between, the logs of the records over are as they were.
// The logs' bytes of a count: of the records over, of the others.
struct log_count {
  std::uint64_t settled = 0, unsettled = 0;
  void add(int records_dir, const std::string& name, bool over) {
    (over ? settled : unsettled) += log_bytes_on_disk(records_dir, name);
  }
};

// The first count's part for one record, in whatever read of every record
// the daemon makes first.
void count_first(context& ctx, log_count& logs, int records_dir, const deployment_record& record) {
  logs.add(records_dir, record.file, tally_record(ctx.tally, record));
}

void end_count(context& ctx, const log_count& logs, bool logs_anew, std::time_t now) {
  deployment_tally& tally = ctx.tally;
  tally.counted_all = true;
  if (logs_anew) tally.logs_counted_at = now;
  tally.settled_log_bytes = logs.settled;
  end_tally(tally, read_node_checks(ctx.config), logs.settled + logs.unsettled, now);
  ::malloc_trim(0);
}

void count_records(context& ctx, std::time_t now) {
  deployment_tally& tally = ctx.tally;
  const bool first = !tally.counted_all;
  begin_tally(tally);
  for (const deployment_record& held : ctx.held.all()) tally_begun(tally, held.file);
  const bool pruned_since = ctx.pruned_at > tally.logs_counted_at &&
                            (ctx.prune_job == 0 || ctx.jobs.count(ctx.prune_job) == 0);
  log_count logs;
  if (!first && !pruned_since) logs.settled = tally.settled_log_bytes;
  const auto add_log = [&logs](int records_dir, const std::string& name, bool over) {
    logs.add(records_dir, name, over);
  };
  if (first) {
    for_each_record(ctx.config, [&](int records_dir, const deployment_record& record) {
      count_first(ctx, logs, records_dir, record);
    });
  } else {
    if (pruned_since) {
      // Only the logs: every record was counted, and none is read.
      for_each_record(
          ctx.config, [](int, const deployment_record&) {},
          [&](int records_dir, const std::string& name) {
            if (tally.unsettled.count(name) == 0) add_log(records_dir, name, true);
            return true;
          });
    }
    const unique_fd dir = open_records_dir(ctx.config);
    const std::vector<std::string> names(tally.unsettled.begin(), tally.unsettled.end());
    for (const std::string& name : names) {
      std::optional<deployment_record> record = dir ? read_record(dir.get(), name) : std::nullopt;
      if (!record) {
        // Held in memory until the directory takes it; gone otherwise.
        if (!ctx.held.find(name)) tally.unsettled.erase(name);
        continue;
      }
      add_log(dir.get(), name, tally_record(tally, *record));
    }
  }
  end_count(ctx, logs, first || pruned_since, now);
}

// The figures of the pass that ended, kept for the operator's monitoring
// and shown by the service manager. The records are read again at most
// once a minute, and after a pass that deployed: the counters only grow.
void keep_figures(context& ctx, std::chrono::steady_clock::time_point began, bool deployed) {
  const std::time_t now = ctx.now();
  pass_figures& figures = ctx.figures;
  figures.finished = now;
  figures.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  figures.pending = ctx.pass.pending;
  figures.refused = figures.failing = 0;
  for (const verdict& judged : ctx.verdicts) {
    figures.refused += judged.kind == "refused";
    figures.failing += judged.kind == "failing";
  }
  // A playbook launched or collected changes what they say.
  if (ctx.tally.read_at == 0 || now - ctx.tally.read_at >= 60 || deployed ||
      ctx.launched.size() != ctx.launched_at_tally) {
    ctx.launched_at_tally = ctx.launched.size();
    count_records(ctx, now);
  }
  // Said once while the daemon lives: a nearly full disk would make it
  // come and go. doctor tells how old the file is.
  if (!write_metrics(ctx.config, metrics_text(ctx.tally, figures)) &&
      ctx.told.insert("metrics").second) {
    emit(*ctx.err, "nodefarmd: cannot write its metrics to " + metrics_path(ctx.config) + ": " +
                       std::strerror(errno) + "\n");
  }
  tell_service(ctx, status_text(ctx.tally, figures));
}

}  // namespace

namespace {

// A playbook whose waiting process was gone (killed outright) comes to the
// daemon, which keeps its end in its record in the waiting process's place.
void keep_adopted_end(pid_t pid, unsigned long long start, int wait_status, context& ctx) {
  bool kept = false;
  for_each_record(ctx.config, [&](int, const deployment_record& record) {
    if (kept || record.pid != pid || record.process_start != start || record.playbook ||
        record.ended) {
      return;
    }
    kept = true;
    ctx.taken_over.erase(record.file);  // said here, and not again
    // Ended only once nothing of it is left, as its waiting process would
    // have: what it left behind in its cage goes first, after a grace.
    cage left_behind = cage::at(record.cgroup.value_or(""), pid);
    std::size_t left = 0;
    if (!left_behind.members().empty() && !left_behind.wait_empty(std::chrono::seconds(2))) {
      left = left_behind.members().size();
      left_behind.kill_all(std::chrono::seconds(5));
    }
    left_behind.remove();
    const std::string unkept =
        append_playbook_end(ctx.config, record, wait_status, ctx.now(), left)
            ? std::string()
            : "; its record cannot keep that: " + std::string(std::strerror(errno));
    emit(*ctx.err,
         escape_for_display(record.description) + ": the playbook ended with " +
             describe_end(wait_status) + " (its waiting process was gone)" +
             (left > 0 ? "; ended " + std::to_string(left) + " process(es) it left" : "") + unkept +
             "\n");
  });
}

// The end of each playbook an earlier daemon launched, once its waiting
// process has written it: said as the end of this daemon's own is, so that
// the journal has every deployment's end whatever restarts came between.
void say_taken_over_ends(context& ctx) {
  if (ctx.taken_over.empty()) return;
  const unique_fd dir = open_records_dir(ctx.config);
  for (auto it = ctx.taken_over.begin(); it != ctx.taken_over.end();) {
    std::optional<deployment_record> record = ctx.held.find(*it);
    if (!record && dir) record = read_record(dir.get(), *it);
    if (record && state_of(*record) == deployment_state::running) {
      ++it;
      continue;
    }
    // A stop says its own end ("the stop WHO asked for: ...").
    if (record && record->playbook && record->playbook->ran() && !record->stopped_by) {
      const recorded_end& end = *record->playbook;
      const int wait_status = end.signal ? *end.signal : (end.exit.value_or(0) & 0xff) << 8;
      say_background_end(*ctx.err, escape_for_display(record->description), wait_status);
    }
    it = ctx.taken_over.erase(it);
  }
}

// Until the next pass, serving what is owed as it comes: a stop asked for
// between two passes waits for neither. A description that falls due
// before then has a pass of its own at its start's second: the clock is
// watched closely through the second before it.
void pause_between_passes(context& ctx) {
  const auto until = std::chrono::steady_clock::now() + ctx.config.poll_interval;
  const std::optional<std::time_t> due = ctx.pass.next_start;
  auto served = std::chrono::steady_clock::now();
  std::vector<pollfd> fds;
  while (!stop_requested()) {
    const std::time_t now = ctx.now();
    if (due && now >= *due) return;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    const long long tick = due && *due - now <= 1 ? 10 : 1000;
    fds.clear();
    ctx.control.watch(fds);
    const int ready =
        ::poll(fds.data(), fds.size(), static_cast<int>(std::min<long long>(left.count(), tick)));
    // A request at once; the rest once a second, not at each of the close
    // watch's ticks nor at each connection of a flood.
    if (std::chrono::steady_clock::now() - served >= std::chrono::seconds(1)) {
      serve_owed(ctx, nullptr);
      served = std::chrono::steady_clock::now();
    } else if (ready > 0) {
      serve_requests(ctx, nullptr);
    }
  }
}

}  // namespace

bool check_files(context& ctx) {
  const auto began = std::chrono::steady_clock::now();
  // Once per pass, and again only once it changed: not at each date.
  read_time_zone_once();
  serve_owed(ctx, nullptr);
  say_taken_over_ends(ctx);
  ctx.pass = pass_state{};
  // Once per pass, and never through a link: a drop directory swapped for
  // a link to /etc must not make root read or rename what is there.
  const unique_fd dir = open_drop_dir(ctx.config);
  bool listed = false;
  {
    // The time-check lines of the listing in a few writes, not one each.
    const holding_lines batched;
    listed = dir && for_each_regular_file(dir.get(), [&](const std::string& name) {
               if (stop_requested()) return false;
               if (is_pending_name(name, ctx.config)) handle_guarded(dir.get(), name, ctx);
               return true;
             });
  }
  if (!listed) {
    ctx.pass.taken.clear();
    emit(*ctx.err, std::string("Dossier toflash non trouvable: ") + std::strerror(errno) + "\n");
    // Ready all the same: it runs as it should, and says what it lacks.
    tell_service(ctx, "no drop directory " + ctx.config.drop_dir + ": see nodefarm doctor");
    return false;
  }
  keep_listing_verdicts(ctx);
  const bool deploying = !ctx.pass.taken.empty();
  // Only once every description was seen: the pushes of all that are due
  // share one pool.
  try {
    deploy_taken(ctx);
  } catch (const std::exception& failure) {
    ctx.pass.taken.clear();
    emit(*ctx.err,
         std::string("nodefarmd: the due deployments cannot be handled: ") + failure.what() + "\n");
  }
  if (!stop_requested()) start_checks_of_pass(ctx);
  if (!stop_requested()) {
    keep_verdicts(ctx);
    send_verdict_notices(ctx.notices, ctx.verdicts, ctx.config, ctx.now(), ctx.jobs, *ctx.err);
  }
  if (!stop_requested()) prune_when_due(ctx);
  if (!stop_requested()) refresh_known_nodes(ctx);
  ctx.life.last_pass = ctx.now();
  if (!stop_requested()) keep_figures(ctx, began, deploying);
  return true;
}

bool guarded_turn(context& ctx) {
  // Each half on its own: a pass that threw still pauses, and a pause that
  // threw still lets the next pass come.
  bool listed = true;
  try {
    listed = check_files(ctx);
  } catch (const std::exception& failure) {
    emit(*ctx.err, std::string("nodefarmd: a pass failed and the next one goes on: ") +
                       failure.what() + "\n");
  } catch (...) {
    emit(*ctx.err, "nodefarmd: a pass failed and the next one goes on\n");
  }
  if (!listed) return false;
  try {
    pause_between_passes(ctx);
  } catch (const std::exception& failure) {
    emit(*ctx.err, std::string("nodefarmd: serving between passes failed and goes on: ") +
                       failure.what() + "\n");
    // Not at once again: whatever threw is likely to throw at once again.
    std::this_thread::sleep_for(std::chrono::seconds(1));
  } catch (...) {
    emit(*ctx.err, "nodefarmd: serving between passes failed and goes on\n");
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  return true;
}

namespace {

// A testbed not set up yet must not fill the journal: each start in a row
// that ends at once waits longer before it ends (none the first time, then
// 10 s, 30 s, 70 s... up to 290 s, with the service's own 10 s between
// two), and goes on the moment the drop directory appears.
bool drop_dir_back_within(context& ctx) {
  const int before = fatal_starts(ctx.config);
  keep_fatal_starts(ctx.config, before + 1);
  const std::int64_t seconds = std::min<std::int64_t>((10LL << std::min(before, 8)) - 10, 290);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < until && !stop_requested()) {
    struct stat status {};
    if (::stat(ctx.config.drop_dir.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) return true;
    tell_alive();
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  return false;
}

}  // namespace

int poll_forever(context& ctx) {
  install_stop_handlers();
  const unique_fd lock = take_daemon_lock(ctx.config, *ctx.err);
  if (!lock) return 1;
  ctx.contain = find_containment(ctx.config.cgroup_subtree);
  ctx.notices.contain = ctx.contain;
  ctx.notices.mail_through_systemd = ctx.contain.scopes;
  // So that the operator account may mark nodes out of service before root
  // ever did. Where it can't be made, root's drain makes it, and the marks
  // are read as before: nothing of a pass depends on it.
  (void)make_drains_dir(ctx.config);
  // Said beside the fatal reports, where an operator looks at a start, but
  // to the journal at info: how commands are kept is no warning.
  line_fields how_kept;
  how_kept.priority = LOG_INFO;
  emit(*ctx.err, "nodefarmd: " + describe(ctx.contain) + "\n", how_kept);
  // A daemon killed outright left its foreground commands behind; its
  // playbooks go on, as they outlive every daemon.
  if (const std::size_t left = end_leftovers(ctx.contain, playbook_cage_prefix)) {
    emit(*ctx.err, "nodefarmd: ended " + std::to_string(left) +
                       " command(s) that a daemon killed before it could end them left behind\n");
  }
  // What a daemon killed in the middle of a write left half-made: never
  // read as a deployment, nor left for ever.
  for (const std::string& name : remove_unfinished_records(ctx.config)) {
    emit(*ctx.err, "nodefarmd: removed " + escape_for_display(name) +
                       ", a record a daemon killed while making it left unfinished\n");
  }
  if (const std::size_t drafts = remove_inventory_drafts(ctx.config)) {
    emit(*ctx.err, "nodefarmd: removed " + std::to_string(drafts) +
                       " inventory draft(s) that a daemon killed while writing them left in " +
                       ctx.config.inventory_dir + "\n");
  }
  // What an earlier daemon held in memory, held again before anything
  // looks for running playbooks: its playbook is one.
  std::vector<deployment_record> live = ctx.held.hold_earlier(ctx.config, *ctx.err);
  // One read of every record, one at a time, at the start: the running
  // playbooks, the notices that may still be owed, the figures' first
  // count. 100,000 records are read once, not once for each.
  ctx.notices.started = ctx.now();
  notice_scan scan = begin_notice_scan(ctx.config);
  log_count logs;
  begin_tally(ctx.tally);
  for (const deployment_record& held : ctx.held.all()) tally_begun(ctx.tally, held.file);
  for_each_record(ctx.config, [&](int records_dir, const deployment_record& record) {
    if (state_of(record) == deployment_state::running) live.push_back(record);
    scan_for_notices(ctx.notices, scan, record, ctx.config, ctx.notices.started);
    count_first(ctx, logs, records_dir, record);
  });
  end_count(ctx, logs, true, ctx.notices.started);
  end_notice_scan(ctx.notices, scan, *ctx.err);
  std::set<std::string> running;
  for (const deployment_record& record : live) {
    if (state_of(record) != deployment_state::running) continue;
    ctx.taken_over.insert(record.file);
    if (record.cgroup) running.insert(*record.cgroup);
  }
  if (const std::size_t left = end_ended_playbooks(ctx.contain, running)) {
    emit(*ctx.err, "nodefarmd: ended what " + std::to_string(left) +
                       " playbook(s) that have ended left behind\n");
  }
  if (::access(ctx.config.sendmail_program.c_str(), X_OK) != 0) {
    emit(*ctx.err, "nodefarmd: no " + ctx.config.sendmail_program +
                       ": nobody is told by mail when a deployment ends (the hooks in " +
                       ctx.config.notify_dir + " still run)\n");
  }
  ctx.containers_to_check = true;
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0) {
    ctx.adopted = [&ctx](pid_t pid, unsigned long long start, int status) {
      keep_adopted_end(pid, start, status, ctx);
    };
  }
  ctx.life.pid = ::getpid();
  ctx.life.watchdog_usec = watchdog_interval().count();
  ctx.life.ready = 0;
  // Taken only with the lock: a second daemon must not answer for the first.
  remove_earlier_spool(ctx.config);
  ctx.control = control_server::open(ctx.config, ctx.contain, ctx.now, *ctx.err);
  int status = 0;
  bool counted = fatal_starts(ctx.config) > 0;
  while (!stop_requested()) {
    if (guarded_turn(ctx)) {
      if (std::exchange(counted, false)) keep_fatal_starts(ctx.config, 0);
      continue;
    }
    emit(*ctx.err, "see: nodefarm doctor\n");
    if (!drop_dir_back_within(ctx)) {
      status = 1;
      break;
    }
  }
  ctx.control.close();
  end_checks(ctx);
  // What it holds in memory is lost with it: written now, where it can be.
  write_back_held(ctx);
  // The connections its checks and pushes left open stay: a running
  // playbook's sessions go through them, and each ends itself once idle.
  return status;
}

}  // namespace nodefarm
