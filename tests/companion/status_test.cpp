// Deployments as their records and the companion's status and stop show
// them, after real passes through the recording stand-ins.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <sstream>

#include "companion.hpp"
#include "contain.hpp"
#include "polling.hpp"
#include "record.hpp"
#include "schedule.hpp"
#include "stopping.hpp"
#include "support.hpp"
#include "sys.hpp"
#include "verdict.hpp"

namespace nodefarm {
namespace {

using testing::exists;
using testing::read_text;
using testing::write_file;

// Field 22 of /proc/PID/stat, read with sscanf.
std::optional<unsigned long long> start_ticks(pid_t pid) {
  const std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
  const auto paren = stat.rfind(')');
  unsigned long long ticks = 0;
  if (paren == std::string::npos ||
      std::sscanf(
          stat.c_str() + paren + 1,
          " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %*u %*u %*d %*d %*d %*d %*d %*d %llu",
          &ticks) != 1) {
    return std::nullopt;
  }
  return ticks;
}

// The pass through the recording stand-ins, and what the companion then
// says of it.
class Status : public testing::pass_test {
 protected:
  Status() {
    ctx.now = [] { return std::time(nullptr) + 60; };
  }
  int companion(std::vector<std::string> args) {
    std::ostringstream companion_out;
    runtime asking = ctx;
    asking.out = &companion_out;
    asking.err = &companion_err;
    const int status = run_companion(args, asking, false);
    shown = companion_out.str();
    return status;
  }

  std::ostringstream companion_err;
  std::string shown;
};

TEST_F(Status, APassRecordsEachStageAndHowThePlaybookEnded) {
  write_file(drop("exp7"),
             "exp_id: 7\nname: first run\ndate: 2026-01-01T10:00\ntime: 1:00\ndir: run7\n"
             "arch: arm\nfile: f.c\nnodes: [a@nodeA, b@nodeB]\n");
  stand_in(
      "NODEFARM_TEST_SSH_HOOK",
      "case $1 in pi@nodeB) echo 'ssh: connect to host nodeB port 22: Connection refused' >&2; "
      "exit 255 ;; esac");
  stand_in("NODEFARM_TEST_DOCKER_STATUS", "2");
  stand_in("NODEFARM_TEST_DOCKER_HOOK", "echo \"f.c:1:11: error: expected ';'\" >&2");
  stand_in("NODEFARM_TEST_PLAYBOOK_STATUS", "4");
  stand_in("NODEFARM_TEST_UNREACHABLE_HOSTS", "nodeB");
  const mode_t old_umask = ::umask(077);
  ASSERT_TRUE(check_files(ctx));
  ::umask(old_umask);
  testing::wait_for_background(ctx.jobs, err);
  EXPECT_EQ(err.str(),
            "f.c:1:11: error: expected ';'\n"
            "exp7: the compile ended with exit status 2\n"
            "ssh: connect to host nodeB port 22: Connection refused\n"
            "exp7: the push to nodeB ended with exit status 255\n"
            "exp7: the background command ended with exit status 4\n");

  const std::vector<deployment_record> records = read_records(ctx.config);
  ASSERT_EQ(records.size(), 1u);
  const deployment_record& record = records.front();
  EXPECT_EQ(record.description, "exp7");
  EXPECT_EQ(record.title, "first run");
  ASSERT_EQ(record.nodes.size(), 2u);
  EXPECT_EQ(record.nodes[0].push.text, "exit 0");
  EXPECT_EQ(record.nodes[1].push.text, "exit 255");
  EXPECT_EQ(outcome_of(record, state_of(record)),
            "failed: compile (exit 2), push to nodeB (exit 255), playbook (exit 4)");
  struct stat status {};
  ASSERT_EQ(::stat(records_dir(ctx.config).c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0755u) << "experimenters can't read their records";
  const std::string base = records_dir(ctx.config) + "/" + record.file;
  ASSERT_EQ(::stat(base.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0644u);
  // The compile's output and the failed push's, then the playbook's.
  EXPECT_TRUE(read_text(base.substr(0, base.size() - 7) + ".log")
                  .starts_with("--- nodefarm: the compile's output (exit 2) ---\n"
                               "f.c:1:11: error: expected ';'\n"
                               "--- nodefarm: the push to nodeB (exit 255) ---\n"
                               "ssh: connect to host nodeB port 22: Connection refused\n"
                               "PLAY [stand-in for servernames=exp_7 exp_duration=3600 "
                               "binary_dir=run7 exp_name=exp7]\n"))
      << read_text(base.substr(0, base.size() - 7) + ".log");
  EXPECT_EQ(read_text(base).find("a@nodeA"), std::string::npos) << "configuration lines kept";

  EXPECT_EQ(companion({"status", "--json"}), 0) << companion_err.str();
  // The record names the description's owner, as the daemon found it.
  EXPECT_NE(shown.find("\"state\":\"ended\",\"owner\":\"" + account_name(::geteuid()) +
                       "\",\"outcome\":\"failed: compile (exit 2), push to nodeB (exit 255), "
                       "playbook (exit 4)\""),
            std::string::npos)
      << shown;
  EXPECT_NE(shown.find("\"nodes\":[{\"address\":\"nodeA\",\"push\":\"ok\",\"exit\":0,"
                       "\"playbook\":\"ok\"},{\"address\":\"nodeB\",\"push\":\"failed\","
                       "\"exit\":255,\"playbook\":\"unreachable\"}],\"cleaned\":{\"nodeA\":"
                       "\"exit 0\"},"),
            std::string::npos)
      << shown;
  EXPECT_NE(shown.find("\"compile\":{\"ran\":true,\"exit\":2}"), std::string::npos) << shown;
  EXPECT_EQ(companion({"status", "--log", "exp7"}), 0);
  EXPECT_TRUE(shown.starts_with("--- nodefarm: the compile's output (exit 2) ---\n")) << shown;
  EXPECT_EQ(companion({"status", "exp7"}), 1);
  // What the push put on the node that took it is removed once the
  // playbook is over.
  EXPECT_NE(shown.find("node nodeA: pushed ok (exit 0), playbook ok, ~/exp_7 removed\n"
                       "node nodeB: pushed failed (exit 255), playbook unreachable\n"),
            std::string::npos)
      << shown;
}

// A playbook that prints without end: its log keeps its first and its
// last part, the middle given back to the file system, one line where it
// was cut; the daemon's output gets as much; its summary is still read.
TEST_F(Status, AnEndlessOutputKeepsItsFirstAndLastPartInTheLogAndTheDaemonsOutput) {
  ctx.config.log_head_limit = 64 * 1024;
  ctx.config.log_tail_limit = 256 * 1024;
  write_file(drop("exp7"),
             "exp_id: 7\ndate: 2026-01-01T10:00\ntime: 1:00\ndir: run7\nnodes: [a@nodeA]\n");
  // About 6.3 MB of numbered lines.
  stand_in("NODEFARM_TEST_PLAYBOOK_HOOK", "seq 1 900000");
  std::string copied;
  {
    testing::captured_fd out(1);
    ASSERT_TRUE(check_files(ctx));
    testing::wait_for_background(ctx.jobs, err);
    copied = out.text();
  }
  const std::vector<deployment_record> records = read_records(ctx.config);
  ASSERT_EQ(records.size(), 1u);
  const deployment_record& record = records.front();
  const std::string path = log_path(ctx.config, record);
  struct stat status {};
  ASSERT_EQ(::stat(path.c_str(), &status), 0);
  EXPECT_LT(status.st_blocks * 512, 400 * 1024) << "the cut part still holds its blocks";
  EXPECT_LT(status.st_size, 400 * 1024) << "the hole is left in the ended log";
  EXPECT_EQ(read_text(path).find('\0'), std::string::npos) << "the raw log reads NUL bytes";
  ASSERT_TRUE(record.log_cut);
  EXPECT_GT(*record.log_cut, 5000000u);
  EXPECT_EQ(record.nodes.front().played, "ok") << "the summary at the end was lost";

  EXPECT_EQ(companion({"status", "--log", "exp7"}), 0);
  const std::string cut_line = "\n--- nodefarm: " + std::to_string(*record.log_cut) +
                               " bytes of the playbook's output were cut here ---\n";
  const auto at = shown.find(cut_line);
  ASSERT_NE(at, std::string::npos) << shown.substr(0, 200);
  EXPECT_EQ(at, 64u * 1024) << "the head is kept whole, and the line cut there ends";
  EXPECT_TRUE(shown.starts_with("PLAY [stand-in for")) << shown.substr(0, 80);
  EXPECT_NE(shown.find("\n899999\n900000\n\nPLAY RECAP"), std::string::npos);
  EXPECT_LT(shown.size(), (64 + 256 + 8) * 1024u);
  EXPECT_NE(read_text(record_path(ctx.config, record)).find("log cut: "), std::string::npos);
  EXPECT_EQ(companion({"status", "exp7"}), 0);
  EXPECT_NE(shown.find("\nlog cut: " + std::to_string(*record.log_cut) + " bytes"),
            std::string::npos);

  // The daemon's own output: the same first part, one line, the last part.
  EXPECT_TRUE(copied.starts_with("PLAY [stand-in for")) << copied.substr(0, 80);
  EXPECT_LT(copied.size(), (64 + 256 + 8) * 1024u);
  EXPECT_NE(copied.find(" bytes of the playbook's output not copied here (nodefarm status --log "
                        "keeps its first and last part) ---\n"),
            std::string::npos);
  EXPECT_NE(copied.find("\n900000\n\nPLAY RECAP"), std::string::npos);
}

TEST_F(Status, ASecondExpIdWaitsForTheRunningPlaybookAndSharedNodesAreNamed) {
  write_file(drop("exp7"),
             "exp_id: 7\ndate: 2026-01-01T10:00\ntime: 1:00\ndir: d\n"
             "nodes: [a@nodeA]\n");
  stand_in("NODEFARM_TEST_PLAYBOOK_SECONDS", "30");
  ASSERT_TRUE(check_files(ctx));
  no_stand_in("NODEFARM_TEST_PLAYBOOK_SECONDS");
  write_file(drop("again7"), "exp_id: 7\ndate: 2026-01-01T10:00\ntime: 1:00\ndir: d\n");
  write_file(drop("exp8"),
             "exp_id: 8\ndate: 2026-01-01T10:00\ntime: 1:00\ndir: d\n"
             "nodes: [b@nodeA]\n");
  ASSERT_TRUE(check_files(ctx));
  EXPECT_TRUE(exists(drop("again7")));
  EXPECT_TRUE(exists(drop("exp8.started")));
  EXPECT_NE(err.str().find("again7 waits: exp_id 7 belongs to exp7, whose playbook still runs; it "
                           "is deployed once that has ended\n"),
            std::string::npos)
      << err.str();
  EXPECT_NE(err.str().find("exp8: node nodeA is also in exp7 (exp_id 7), whose playbook still "
                           "runs\n"),
            std::string::npos)
      << err.str();
  EXPECT_EQ(companion({"status"}), 0);
  EXPECT_NE(shown.find("exp7\t7\trunning\t"), std::string::npos) << shown;
  EXPECT_NE(shown.find("again7\t7\tdue\t"), std::string::npos) << shown;

  // Stopped: its whole group, its record says so, and the one waiting goes.
  EXPECT_EQ(companion({"stop", "again7"}), 1);
  EXPECT_EQ(companion_err.str(),
            "nodefarm: \"again7\" has not started; use nodefarm cancel "
            "again7\n");
  // SIGTERM reaches the whole group, so the playbook's own child ends
  // with it: the stop never needs its grace, however slow the machine.
  ctx.config.kill_grace = std::chrono::seconds(60);
  const auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(companion({"stop", "exp7"}), 0) << companion_err.str();
  testing::wait_for_background(ctx.jobs, err);
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(30));
  EXPECT_EQ(companion({"status", "exp7"}), 1) << "its exit says it did not end ok";
  EXPECT_NE(shown.find("state: stopped (by root)\n"), std::string::npos) << shown;
  EXPECT_NE(shown.find("stopped: by root"), std::string::npos) << shown;
  EXPECT_EQ(companion({"stop", "exp7"}), 1);
  ASSERT_TRUE(check_files(ctx));
  testing::wait_for_background(ctx.jobs, err);
  EXPECT_TRUE(exists(drop("again7.started")));
}

TEST_F(Status, StopSignalsOnlyTheRecordedPlaybookAndLongRunsShowAsOverdue) {
  // Three records whose pid is a live process that shrugs off SIGTERM: two
  // with its right start time, begun long ago and two minutes ago for one
  // minute; one whose start time is another's.
  const pid_t sleeper = ::fork();
  if (sleeper == 0) {
    ::setpgid(0, 0);  // a group of its own, as a playbook's
    ::signal(SIGTERM, SIG_IGN);
    ::execlp("sleep", "sleep", "30", nullptr);
    ::_exit(127);
  }
  // Its start time read here, apart from the reader under test: a reader
  // that gave the same wrong figure for every process would pass otherwise.
  std::optional<unsigned long long> start;
  for (int i = 0; i < 100 && !start; ++i) {
    start = start_ticks(sleeper);
    if (!start) ::usleep(10000);
  }
  ASSERT_TRUE(start);
  testing::make_dirs(records_dir(ctx.config));
  const auto record = [&](const std::string& name, unsigned long long process_start,
                          std::time_t started) {
    write_file(records_dir(ctx.config) + "/20260101T000000Z-" + name + ".record",
               "description: " + name +
                   "\nexp_id: 1\ndue: 1000\nbegan: 1000\n"
                   "inventory: x written\nplaybook pid: " +
                   std::to_string(sleeper) +
                   "\nplaybook process start: " + std::to_string(process_start) +
                   "\nplaybook started: " + std::to_string(started) + "\nduration: 60\n");
  };
  record("long", *start, 1000);
  record("late", *start, ctx.now() - 180);
  record("reused", *start + 1, 1000);
  EXPECT_EQ(companion({"status"}), 0);
  EXPECT_NE(shown.find("long\t1\trunning (overdue)\t"), std::string::npos) << shown;
  EXPECT_NE(shown.find("late\t1\trunning\t"), std::string::npos) << shown;
  EXPECT_NE(shown.find("reused\t1\tunknown\t"), std::string::npos) << shown;
  EXPECT_EQ(companion({"stop", "reused"}), 1);
  EXPECT_EQ(companion_err.str(), "nodefarm: \"reused\" is not running (state unknown)\n");
  EXPECT_EQ(start_ticks(sleeper), start) << "signalled a process that is not its playbook";

  // Only root stops; root's stop ends what SIGTERM did not.
  ctx.config.kill_grace = std::chrono::milliseconds(300);
  const pid_t other_user = ::fork();
  if (other_user == 0) {
    // Able to read the records, as experimenters are.
    ::chmod(tree.path("").c_str(), 0755);
    ::_exit(::setuid(65534) == 0 ? companion({"stop", "long"}) : 99);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(other_user, &status, 0), other_user);
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_EQ(start_ticks(sleeper), start) << "a user other than root stopped a playbook";
  EXPECT_EQ(companion({"stop", "long"}), 0) << companion_err.str();
  ASSERT_EQ(::waitpid(sleeper, &status, 0), sleeper);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
}

// Each playbook the waiting processes of `ctx` still wait for, ended with
// everything it started.
void end_playbooks(context& ctx, std::ostream& err) {
  for (const auto& [waiter, label] : ctx.jobs) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      const std::string pid = entry.path().filename();
      if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
      const std::string stat = read_text("/proc/" + pid + "/stat");
      const auto paren = stat.rfind(')');
      int parent = 0;
      if (paren != std::string::npos &&
          std::sscanf(stat.c_str() + paren + 1, " %*c %d", &parent) == 1 && parent == waiter) {
        cage::at("", static_cast<pid_t>(std::stoi(pid))).kill_all(std::chrono::seconds(5));
      }
    }
  }
  testing::wait_for_background(ctx.jobs, err);
}

// "One exp_id, one running playbook" holds, whatever else happens beside
// the running exp7; and `status exp7` and `stop exp7` find the playbook that
// runs.
// What a row may touch of the fixture.
struct hold_fixture {
  context& ctx;
  std::function<std::string(const std::string&)> drop;
  std::function<void(const std::string&, const std::string&)> stand_in;
  std::function<bool()> pass;
};

struct hold_case {
  const char* label;
  // Before the first pass, which deploys exp7 with a playbook that runs on.
  std::function<void(hold_fixture&)> before;
  // Between the two passes.
  std::function<void(hold_fixture&)> between;
  bool recorded = true;  // whether the running playbook has a record
};

void PrintTo(const hold_case& row, std::ostream* out) {
  *out << row.label;
}

class OneExpIdRule : public Status, public ::testing::WithParamInterface<hold_case> {};

TEST_P(OneExpIdRule, HoldsWhen) {
  const hold_case& row = GetParam();
  const std::string exp7 =
      "exp_id: 7\ndate: 2026-01-01T10:00\ntime: 1:00\ndir: d\nnodes: [a@nodeA]\n";
  write_file(drop("exp7"), exp7);
  hold_fixture view{
      ctx, [this](const std::string& name) { return drop(name); },
      [this](const std::string& name, const std::string& value) { stand_in(name, value); },
      [this] { return pass(); }};
  if (row.before) row.before(view);
  stand_in("NODEFARM_TEST_PLAYBOOK_SECONDS", "60");
  ASSERT_TRUE(check_files(ctx));
  no_stand_in("NODEFARM_TEST_SSH_HOOK");
  if (row.between) row.between(view);
  ASSERT_TRUE(check_files(ctx));
  ASSERT_TRUE(check_files(ctx));
  EXPECT_EQ(ctx.jobs.size() - ctx.jobs.count(ctx.prune_job), 1u)
      << "two playbooks of exp_id 7 run\n"
      << err.str();
  if (row.recorded) {
    EXPECT_EQ(companion({"status", "exp7"}), 0);
    EXPECT_NE(shown.find("state: running\n"), std::string::npos) << shown;
    EXPECT_EQ(companion({"stop", "exp7"}), 0) << companion_err.str();
    EXPECT_NE(shown.find("\nstopped exp7 (playbook pid "), std::string::npos) << shown;
    // Now that none runs, the latest deployment is the one just stopped:
    // shown alone, or first of exp7's deployments.
    EXPECT_EQ(companion({"status", "exp7"}), 1) << "stopped: not ok";
    EXPECT_NE(shown.find("stopped"), std::string::npos) << shown;
    EXPECT_LT(shown.find("stopped"), shown.find("ended")) << shown;
  }
  end_playbooks(ctx, err);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, OneExpIdRule,
    ::testing::Values(
        hold_case{"another user's description of the same name, due later",
                  {},
                  [](hold_fixture& t) {
                    write_file(t.drop("exp7"),
                               "exp_id: 7\nname: mine too\ndate: 2026-01-01T10:00\ntime: 1:00\n"
                               "dir: d\n");
                  }},
        hold_case{"the same file changed while it was deployed",
                  [](hold_fixture& t) {
                    t.stand_in("NODEFARM_TEST_SSH_HOOK",
                               "echo 'name: changed' >>" + t.drop("exp7"));
                  },
                  {}},
        hold_case{"its rename to .started failed",
                  [](hold_fixture& t) { testing::make_dirs(t.drop("exp7.started/full")); },
                  {}},
        hold_case{"no record could be written",
                  [](hold_fixture& t) {
                    write_file(t.ctx.config.state_dir.substr(0, t.ctx.config.state_dir.size() - 1),
                               "a file\n");
                  },
                  [](hold_fixture& t) {
                    write_file(t.drop("other7"),
                               "exp_id: 7\ndate: 2026-01-01T10:00\ntime: 1:00\ndir: d\n");
                  },
                  false},
        hold_case{
            "the clock was stepped back an hour after an earlier deployment",
            [](hold_fixture& t) {
              // An earlier exp7 that ran and ended, an hour "later".
              write_file(t.drop("exp7"), "exp_id: 7\ndate: 2026-01-01T10:00\ntime: 0:00\ndir: d\n");
              t.ctx.now = [] { return std::time(nullptr) + 3600; };
              EXPECT_TRUE(t.pass());
              t.ctx.now = [] { return std::time(nullptr) + 60; };
              write_file(t.drop("exp7"),
                         "exp_id: 7\nname: now\ndate: 2026-01-01T10:00\ntime: 1:00\ndir: d\n");
            },
            [](hold_fixture& t) {
              write_file(t.drop("other7"),
                         "exp_id: 7\ndate: 2026-01-01T10:00\ntime: 1:00\ndir: d\n");
            }}),
    [](const ::testing::TestParamInfo<hold_case>& info) {
      std::string name;
      for (const char c : std::string(info.param.label)) name += std::isalnum(c) ? c : '_';
      return name;
    });

TEST_F(Status, ADescriptionDeployedTwiceShowsItsLatestDeploymentFirst) {
  testing::make_dirs(records_dir(ctx.config));
  for (const char* stamp : {"20260101T100000Z", "20260102T100000Z", "20251231T100000Z"}) {
    const std::string base = records_dir(ctx.config) + "/" + stamp + "-exp_7";
    write_file(base + ".record", std::string("description: exp7\nexp_id: 7\ntitle: ") + stamp +
                                     "\ninventory: x written\nplaybook: exit 0\nended: 1\n");
    write_file(base + ".log", std::string("output of ") + stamp + "\n");
  }
  EXPECT_EQ(companion({"status", "--log", "exp7"}), 0);
  EXPECT_EQ(shown, "output of 20260102T100000Z\n");
  write_file(drop("exp8"), "exp_id: 8\nname: soon\ndate: 2999-01-01T10:00\ntime: 1:00\ndir: d\n");
  EXPECT_EQ(companion({"status", "--json"}), 0);
  const auto first = shown.find("20260102T100000Z"), second = shown.find("20260101T100000Z"),
             third = shown.find("20251231T100000Z");
  EXPECT_TRUE(first < second && second < third) << shown;
  // Each row's title, a description's as a record's.
  EXPECT_NE(shown.find("\"name\":\"20260102T100000Z\""), std::string::npos) << shown;
  EXPECT_NE(shown.find("\"description\":\"exp8\",\"exp_id\":8,\"name\":\"soon\""),
            std::string::npos)
      << shown;
}

TEST_F(Status, StatusListsNewestFirstWithTheNodesWhosePushWentWell) {
  const std::time_t now = start_time("2026-06-01T10:00");
  ctx.now = [now] { return now; };
  write_file(drop("later"),
             "exp_id: 3\ndate: 2026-06-01T11:00\ntime: 1:00\ndir: d\n"
             "nodes: [a@n1]\n");
  write_file(drop("now"), "exp_id: 4\ndate: 2026-06-01T10:00\ntime: 1:00\ndir: d\n");
  testing::make_dirs(records_dir(ctx.config));
  const auto record = [&](const std::string& name, std::time_t began) {
    write_file(records_dir(ctx.config) + "/" + std::to_string(began) + "-" + name + ".record",
               "description: " + name + "\nexp_id: 1\ndue: " + std::to_string(now - 7200) +
                   "\nbegan: " + std::to_string(began) +
                   "\nnode: n1 exit 0\nnode: n2 exit 255\nnode: n3 exit 0\n"
                   "inventory: x written\nplaybook: exit 0\nended: 1\n");
  };
  record("old", now - 7000);
  record("newer", now - 3000);
  // Its started description is shown as its deployment, not again as due.
  write_file(drop("newer.started"), "exp_id: 1\ndate: 2026-06-01T08:00\ntime: 1:00\ndir: d\n");
  EXPECT_EQ(companion({"status"}), 0) << companion_err.str();
  // The pending ones' owner is their file's; these records name none.
  const std::string me = account_name(::geteuid());
  EXPECT_EQ(shown,
            "NAME\tEXP\tSTATE\tSTART\tNODES OK\tOUTCOME\tOWNER\n"
            "later\t3\tpending\t2026-06-01 11:00\t0/1\t-\t" +
                me +
                "\n"
                "now\t4\tdue\t2026-06-01 10:00\t0/0\t-\t" +
                me +
                "\n"
                "newer\t1\tended\t2026-06-01 08:00\t2/3\tfailed: push to n2 (exit 255)\t-\n"
                "old\t1\tended\t2026-06-01 08:00\t2/3\tfailed: push to n2 (exit 255)\t-\n");
}

TEST_F(Status, AnEndedDeploymentShowsHowLongItRanAndAnUnknownLogIsNotKnown) {
  const std::time_t started = 1772359206;
  ctx.now = [started] { return started + 5000; };
  testing::make_dirs(records_dir(ctx.config));
  write_file(records_dir(ctx.config) + "/20260301T100000Z-exp_7.record",
             "description: exp7\nexp_id: 7\ndue: 1772359200\nbegan: 1772359205\n"
             "inventory: x written\nplaybook pid: 42\nplaybook process start: 100\n"
             "playbook started: " +
                 std::to_string(started) + "\nduration: 3600\nplaybook: exit 0\nended: " +
                 std::to_string(started + 100) + "\n");
  EXPECT_EQ(companion({"status", "exp7"}), 0) << companion_err.str();
  EXPECT_NE(shown.find("\nran: 100 s of its 3600 s\n"), std::string::npos) << shown;
  EXPECT_EQ(companion({"status", "--log", "exp9"}), 1);
  EXPECT_EQ(companion_err.str(), "nodefarm: no deployment of \"exp9\" is recorded\n");
}

// A record the state directory refuses goes on in the daemon's memory,
// whole (the waiting process's lines too), is found there by a stop or a
// notice, and is written where it belongs once the directory takes it.
TEST_F(Status, ARecordTheStateDirectoryRefusesIsHeldUntilItTakesIt) {
  testing::write_file(tree.path("NODEFARM/state"), "a file where the directory should be");
  write_file(drop("exp7"), "exp_id: 7\ndate: 2026-01-01T10:00\ntime: 1:00\ndir: d\n");
  ASSERT_TRUE(check_files(ctx));
  testing::wait_for_background(ctx.jobs, err);
  EXPECT_TRUE(exists(drop("exp7.started")));
  EXPECT_EQ(err.str(), "exp7: cannot make " + ctx.config.state_dir +
                           "records: Not a directory (kept in the daemon's memory until the "
                           "records directory takes it)\n"
                           "nodefarmd: cannot write its metrics to " +
                           ctx.config.state_dir +
                           "nodefarmd.prom: Not a directory\n"
                           "exp7: the background command ended with exit status 0\n");
  const std::vector<deployment_record> held = ctx.held.all();
  ASSERT_EQ(held.size(), 1U);
  EXPECT_EQ(held[0].description, "exp7");
  EXPECT_TRUE(held[0].pid.has_value()) << "the waiting process's lines are not held";
  EXPECT_EQ(state_of(held[0]), deployment_state::ended);
  ASSERT_TRUE(ctx.held.find(held[0].file));
  EXPECT_TRUE(append_notified(ctx.config, held[0], "end", "mail"));
  EXPECT_EQ(ctx.held.find(held[0].file)->notified, std::vector<std::string>{"end mail"});

  // Refused still: it stays held.
  serve_owed(ctx, nullptr);
  EXPECT_EQ(ctx.held.all().size(), 1U);
  ASSERT_EQ(::unlink(tree.path("NODEFARM/state").c_str()), 0);
  ASSERT_TRUE(make_state_dir(ctx.config));
  ASSERT_TRUE(make_subdir(ctx.config, state_subdir::records, 0755));
  err.str("");
  serve_owed(ctx, nullptr);
  EXPECT_TRUE(ctx.held.empty());
  const std::vector<deployment_record> records = read_records(ctx.config);
  ASSERT_EQ(records.size(), 1U);
  EXPECT_EQ(records[0].file, held[0].file);
  EXPECT_FALSE(records[0].held);
  EXPECT_EQ(state_of(records[0]), deployment_state::ended);
  EXPECT_EQ(records[0].notified, std::vector<std::string>{"end mail"});
  EXPECT_EQ(err.str(), "exp7: its record, held in memory, is written at last as " +
                           records_file_path(ctx.config, held[0].file) + "\n");
}

// What the daemon made of the descriptions it did not deploy reaches the
// experimenters: a refused one is said once, not at every pass, a failing
// one keeps its first pass, and both show in status and queue, to any user.
TEST_F(Status, RefusedAndFailingDescriptionsShowAsSuchToAnyUser) {
  write_file(drop("nodir"), "exp_id: 3\ndate: 2026-01-01T10:00\ntime: 1:00\n");
  write_file(drop("noinv"), "exp_id: 4\ndate: 2026-01-01T10:00\ntime: 1:00\ndir: d\n");
  ASSERT_EQ(::rmdir(ctx.config.inventory_dir.c_str()), 0);
  const std::time_t first = ctx.now();
  for (int pass = 0; pass < 3; ++pass) ASSERT_TRUE(check_files(ctx));
  const std::string refusal = "nodir: dir: is missing\n";
  const std::string failure = "noinv: cannot write the inventory " + ctx.config.inventory_dir +
                              "exp_4.hosts: No such file or directory\n";
  const auto times = [&](const std::string& line) {
    std::size_t n = 0;
    for (auto at = err.str().find(line); at != std::string::npos; at = err.str().find(line, at + 1))
      ++n;
    return n;
  };
  EXPECT_EQ(times(refusal), 1u) << err.str();
  EXPECT_EQ(times(failure), 3u) << err.str();

  // Read as nobody, who can read the drop and state directories only.
  for (const std::string& dir :
       {tree.path(""), tree.path("NODEFARM"), ctx.config.drop_dir, ctx.config.state_dir}) {
    ::chmod(dir.c_str(), 0755);
  }
  const auto as_nobody = [&](std::vector<std::string> args) {
    int pipe_fds[2];
    EXPECT_EQ(::pipe(pipe_fds), 0);
    const pid_t child = ::fork();
    if (child == 0) {
      ::close(pipe_fds[0]);
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
      companion(args);
      if (::write(pipe_fds[1], shown.data(), shown.size()) < 0) ::_exit(3);
      ::_exit(0);
    }
    ::close(pipe_fds[1]);
    std::string said;
    char buffer[4096];
    for (ssize_t got; (got = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;)
      said.append(buffer, got);
    ::close(pipe_fds[0]);
    ::waitpid(child, nullptr, 0);
    return said;
  };
  const std::string since = local_time(first);
  const std::string table = as_nobody({"status"});
  EXPECT_NE(table.find("\nnodir\t3\trefused: dir: is missing\t2026-01-01 10:00\t0/0\t-\t"),
            std::string::npos)
      << table;
  EXPECT_NE(
      table.find("\nnoinv\t4\tfailing: cannot write the inventory " + ctx.config.inventory_dir +
                 "exp_4.hosts: No such file or directory (since " + since + ")\t"),
      std::string::npos)
      << table;
  const std::string json = as_nobody({"status", "--json", "noinv"});
  EXPECT_NE(json.find("\"verdict\":{\"kind\":\"failing\",\"reason\":\"cannot write the inventory "),
            std::string::npos)
      << json;
  EXPECT_NE(json.find("\"since\":" + std::to_string(first) + ","), std::string::npos) << json;
  EXPECT_NE(as_nobody({"queue"}).find("\trefused: dir: is missing\n"), std::string::npos);

  // Mended, it is judged afresh: no verdict is left on it.
  testing::make_dirs(ctx.config.inventory_dir);
  ASSERT_TRUE(check_files(ctx));
  testing::wait_for_background(ctx.jobs, err);
  EXPECT_EQ(read_verdicts(ctx.config).size(), 1u);
}

// What the daemon made of a description is dated from the first pass that
// made it, whatever the passes after it: the "keeps failing" notice, an
// hour on, needs that date.
TEST_F(Status, AVerdictKeepsItsFirstPassAsItsSince) {
  std::time_t clock = 1893456000;
  ctx.now = [&clock] { return clock; };
  write_file(drop("nodir"), "exp_id: 3\ndate: 2026-01-01T10:00\ntime: 1:00\n");
  write_file(drop("noinv"), "exp_id: 4\ndate: 2026-01-01T10:00\ntime: 1:00\ndir: d\n");
  ASSERT_EQ(::rmdir(ctx.config.inventory_dir.c_str()), 0);
  const std::time_t first = clock;
  for (int pass = 0; pass < 3; ++pass, clock += 70) ASSERT_TRUE(check_files(ctx));
  const std::vector<verdict> kept = read_verdicts(ctx.config);
  ASSERT_EQ(kept.size(), 2u);
  for (const verdict& v : kept) {
    EXPECT_EQ(v.since, first) << v.description << " " << v.kind;
    EXPECT_EQ(v.passes, 3) << v.description;
    EXPECT_EQ(v.last, first + 140) << v.description;
  }
}

// A stop's SIGTERM goes to everything the playbook started, not to the
// playbook alone: a child that would tidy up on SIGTERM gets to, rather
// than SIGKILL after the grace.
TEST_F(Status, AStopTermsEveryProcessOfThePlaybook) {
  const std::string tidied = tree.path("tidied");
  const pid_t playbook = ::fork();
  if (playbook == 0) {
    ::setsid();  // its session is its cage where there is no cgroup
    ::execlp(
        "sh", "sh", "-c",
        ("(trap 'echo tidied >" + tidied + "; exit 0' TERM; while :; do sleep 0.05; done) & wait")
            .c_str(),
        nullptr);
    ::_exit(127);
  }
  std::optional<unsigned long long> start;
  for (int i = 0; i < 100 && !start; ++i) {
    start = start_ticks(playbook);
    if (!start) ::usleep(10000);
  }
  ASSERT_TRUE(start);
  // Its child is up (a child of the shell) before the stop.
  for (int i = 0; i < 200 && testing::children_of(playbook).empty(); ++i) ::usleep(10000);
  ASSERT_FALSE(testing::children_of(playbook).empty());
  ::usleep(100000);  // the child's trap is set once its loop runs
  testing::make_dirs(records_dir(ctx.config));
  write_file(records_dir(ctx.config) + "/20260101T000000Z-exp_7.record",
             "description: exp7\nexp_id: 7\ndue: 1000\nbegan: 1000\ninventory: x written\n"
             "playbook pid: " +
                 std::to_string(playbook) + "\nplaybook process start: " + std::to_string(*start) +
                 "\nplaybook started: 1000\nduration: 60\n");
  ctx.config.kill_grace = std::chrono::seconds(3);
  ctx.now = [] { return std::time_t{1772359999}; };
  deployment_record record = read_records(ctx.config).front();
  std::ostringstream said;
  const stop_result result =
      stop_deployment(record, "alice", ctx.config, ctx.contain, ctx.now, said, said);
  EXPECT_TRUE(result.stopped) << result.said;
  ::waitpid(playbook, nullptr, 0);
  EXPECT_EQ(testing::exists(tidied) ? read_text(tidied) : "", "tidied\n")
      << "the child got no SIGTERM";
  // The stop said it was under way before it signalled: the playbook's end,
  // which its waiting process records meanwhile, is then not told as a
  // failure, and its owner is told of the stop once it is done.
  const std::string kept = read_text(record_path(ctx.config, record));
  // Both at the clock the stop was given.
  const std::size_t under_way = kept.find("\nstopping since: 1772359999\n");
  const std::size_t done = kept.find("\nstopped by: alice\nstopped at: 1772359999\n");
  EXPECT_NE(under_way, std::string::npos) << kept;
  EXPECT_NE(done, std::string::npos) << kept;
  EXPECT_LT(under_way, done) << kept;
}

}  // namespace
}  // namespace nodefarm
