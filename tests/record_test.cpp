/*
 * Checks that the record of a deployment, a text of "key: value" lines, reads back as what was
 * done, even when it is cut short or its title is hostile. The first tests hand literal texts to
 * parse_record, state_of and outcome_of; the next go through record_writer and read_records in a
 * scratch directory; the Records fixture runs whole passes with check_files and asks run_companion
 * what it shows. A pass returns while its playbook still runs, so a test that looks at how one
 * ended calls wait_for_background first. The stop tests act on real processes and expect to run as
 * root.
 */
#include "record.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <thread>

#include "companion.hpp"
#include "polling.hpp"
#include "support.hpp"

namespace nodefarm {
namespace {

using testing::exists;
using testing::read_text;
using testing::write_file;

// Only the daemon, pid 41, and the playbook, pid 42, both started at tick
// 100, are alive.
bool fake_alive(long pid, unsigned long long start) {
  // Pid and start time must both match, since a pid alone can be handed on to a later process: pid
  // 42 with start 99 counts as gone, and so does pid 43 with start 100.
  return (pid == 41 || pid == 42) && start == 100;
}

// The three texts build on one another as a record grows, by appending: the daemon's own lines,
// then the stages up to the inventory, then the playbook's process. Cases append their own ending,
// so each text must end in a newline.
const std::string begun =
    "description: exp7\nexp_id: 7\ntitle: first run\ndue: 1772359200\nbegan: 1772359205\n"
    "daemon pid: 41\ndaemon process start: 100\n";
// Strings at namespace scope are initialised in the order they are defined within a file, so begun
// must stay above deployed, and deployed above playing.
const std::string deployed = begun +
                             "compile: skipped\nnode: nodeA exit 0\nnode: nodeB exit 0\n"
                             "inventory: /etc/ansible/exp_7.hosts written\n";
// Started at 1772359206 for 3600 s, the playbook is due to end at 1772362806, the ended time that
// the well-ended cases append.
const std::string playing = deployed +
                            "playbook pid: 42\nplaybook process start: 100\n"
                            "playbook started: 1772359206\nduration: 3600\n";

// One record text with the state and the outcome it must read as.
struct state_case {
  const char* label;
  std::string text;
  deployment_state state;
  // Empty while there is nothing to judge yet: the deploying, running and unknown cases all expect
  // no outcome.
  std::optional<std::string> outcome;
};

// Shows which line decides the state. A playbook's end counts even though pid 42 still passes as
// alive; without an end, the recorded playbook's process decides, even with the daemon alive; with
// no playbook recorded either, the daemon's process does. A "stopped by" line turns an ended
// deployment into a stopped one.
TEST(Record, ReadsAsEveryState) {
  // An outcome names the failed stages in the order compile, pushes, playbook, and leaves out what
  // went well: in "failures named", nodeA exited 0 and is not mentioned. An inventory that was not
  // written ends the deployment by itself, with no playbook line and no ended time.
  const state_case cases[] = {
      {"begun", begun, deployment_state::deploying, std::nullopt},
      {"pushed, no playbook yet", deployed, deployment_state::deploying, std::nullopt},
      {"its daemon gone before the playbook",
       "description: exp7\nexp_id: 7\ndaemon pid: 41\ndaemon process start: 99\n",
       deployment_state::unknown, std::nullopt},
      {"running", playing, deployment_state::running, std::nullopt},
      {"its pid reused by another process",
       deployed + "playbook pid: 42\nplaybook process start: 99\n", deployment_state::unknown,
       std::nullopt},
      {"gone without an end (a reboot)",
       deployed + "playbook pid: 43\nplaybook process start: 100\n", deployment_state::unknown,
       std::nullopt},
      {"ended well", playing + "playbook: exit 0\nended: 1772362806\n", deployment_state::ended,
       "ok"},
      {"failures named",
       begun + "compile: exit 2\nnode: nodeA exit 0\nnode: nodeB exit 255\nnode: nodeC timed out, "
               "signal 15\ninventory: /etc/ansible/exp_7.hosts written\nplaybook pid: 42\n"
               "playbook process start: 100\nplaybook: exit 4\nended: 1\n",
       deployment_state::ended,
       "failed: compile (exit 2), push to nodeB (exit 255), push to nodeC (timed out, signal 15), "
       "playbook (exit 4)"},
      {"stopped", playing + "stopped by: root\nstopped at: 5\nplaybook: signal 15\nended: 6\n",
       deployment_state::stopped, "failed: playbook (signal 15)"},
      {"cut short by the daemon's stop before its playbook",
       deployed + "stopped by: the daemon's own stop\nended: 1772359210\n",
       deployment_state::stopped,
       "failed: cut short by the daemon's own stop before its playbook started"},
      {"a playbook that could not be started", deployed + "playbook: not started\nended: 1\n",
       deployment_state::ended, "failed: playbook (not started)"},
      {"inventory that could not be put in place",
       begun + "compile: skipped\ninventory: /etc/ansible/exp_7.hosts not written: Read-only file "
               "system\n",
       deployment_state::ended,
       "failed: inventory (/etc/ansible/exp_7.hosts not written: Read-only file system)"},
  };
  for (const state_case& c : cases) {
    const deployment_record record = parse_record(c.text);
    // The fake stands in for the real process lookup, so pids 41 and 42 mean the same on every
    // machine.
    const deployment_state state = state_of(record, fake_alive);
    // The names are compared, not the enum values, so that a mismatch prints words.
    EXPECT_EQ(state_name(state), std::string(state_name(c.state))) << c.label;
    EXPECT_EQ(outcome_of(record, state), c.outcome) << c.label;
  }
}

// Reads every prefix of a whole record, from the empty text to the full one, as a crash could
// leave it at any byte.
TEST(Record, ACutRecordReadsAsWhatWasDoneSoFar) {
  const std::string whole = playing + "playbook: exit 0\nended: 1772362806\n";
  std::vector<std::string> states;
  for (std::size_t cut = 0; cut <= whole.size(); ++cut) {
    const deployment_record record = parse_record(whole.substr(0, cut));
    const std::string state = state_name(state_of(record, fake_alive));
    // Only changes are kept, so hundreds of cuts shrink to the sequence of states passed through,
    // and a state that came back would show up as an extra entry.
    if (states.empty() || states.back() != state) states.push_back(state);
    // At cut 0, cut - 1 wraps round to the largest size_t; the inner choice then looks at index 0
    // instead of reading out of range, and cut > 0 skips the check. A cut just after a newline is
    // skipped too, as its last line is whole.
    if (cut < whole.size() && whole[cut - 1 < whole.size() ? cut - 1 : 0] != '\n' && cut > 0) {
      // A line cut in its middle is not read at all.
      EXPECT_EQ(parse_record(whole.substr(0, cut)).nodes.size(),
                parse_record(whole.substr(0, whole.rfind('\n', cut - 1) + 1)).nodes.size());
    }
  }
  // The pid and the start time come in one write; between them the record
  // can't tell its playbook, hence the unknown.
  EXPECT_EQ(states, (std::vector<std::string>{"deploying", "unknown", "running", "ended"}));
}

// Both have exp_id 7 and began at 2000, so neither number can tell their files apart; the second
// must not overwrite or share the first's record or log.
TEST(Record, TwoDeploymentsBegunInOneSecondGetARecordAndALogEach) {
  testing::scratch_dir dir;
  const settings config = settings_under(dir.path() + "/", dir.path() + "/ansible/");
  std::ostringstream err;
  record_writer first = record_writer::begin(config, "exp7", 7, "first", 1000, 2000, err);
  record_writer second = record_writer::begin(config, "again7", 7, "second", 1000, 2000, err);
  ASSERT_TRUE(write_all(first.playbook_keeping(0).log_fd, "first's output\n"));
  ASSERT_TRUE(write_all(second.playbook_keeping(0).log_fd, "second's output\n"));
  EXPECT_EQ(err.str(), "");
  std::vector<std::string> descriptions, logs;
  for (const deployment_record& record : read_records(config)) {
    descriptions.push_back(record.description);
    const std::string base = records_dir(config) + "/" + record.file;
    // Record and log share a stem: the 7 characters cut off are ".record".
    logs.push_back(read_text(base.substr(0, base.size() - 7) + ".log"));
  }
  // Both began in the same second, so the order in which they are read back is left open; sorting
  // keeps the test from depending on it.
  std::sort(descriptions.begin(), descriptions.end());
  std::sort(logs.begin(), logs.end());
  EXPECT_EQ(descriptions, (std::vector<std::string>{"again7", "exp7"}));
  EXPECT_EQ(logs, (std::vector<std::string>{"first's output\n", "second's output\n"}));
}

// Builds the outcome of a command that ran and exited by itself. A wait status holds the exit code
// in its second byte, so exited(2) carries 512, which WEXITSTATUS turns back into 2.
command_outcome exited(int code) {
  return command_outcome{true, code << 8, false};
}

// Every event through the writer, read back field by field.
TEST(Record, EachEventWrittenReadsBackAsItsFields) {
  testing::scratch_dir dir;
  const settings config = settings_under(dir.path() + "/", dir.path() + "/ansible/");
  std::ostringstream err;
  {
    // Began is 1005 here, 2005 and 3005 for the next two; these times give the order in which the
    // records are read back.
    record_writer writer = record_writer::begin(config, "exp7", 7, "first run", 1000, 1005, err);
    writer.compile(exited(2));
    writer.node("nodeA", exited(0));
    // A wait status with a bare signal number means killed by that signal, and the last true marks
    // the timeout; both must survive, as "timed out, signal 9".
    writer.node("nodeB", command_outcome{true, SIGKILL, true});
    // A default outcome is a command that never ran, which must read back as neither ok nor ran.
    writer.node("nodeC", command_outcome{});
    writer.inventory_written("/etc/ansible/exp_7.hosts");
    writer.warning("node nodeA is also in exp8");
    // The keeping carries what the playbook's waiting process reports: its pid at the start and
    // its raw wait status at the end. The test passes its own pid because the start time recorded
    // with it has to come from a live process.
    const background_keeping keeping = writer.playbook_keeping(3600);
    keeping.started(::getpid());
    keeping.ended(exited(4).wait_status);
  }
  {
    record_writer writer = record_writer::begin(config, "exp8", 8, "", 2000, 2005, err);
    // No compile was needed: the record still gets a compile entry, but one whose ran() is false.
    writer.compile(std::nullopt);
    writer.inventory_not_written("/etc/ansible/exp_8.hosts", EROFS);
  }
  {
    record_writer writer = record_writer::begin(config, "exp9", 9, "", 3000, 3005, err);
    writer.cut_short("the daemon's own stop", 3010);
  }
  EXPECT_EQ(err.str(), "");
  // Newest first: records[0] is exp9, records[1] exp8 and records[2] exp7, the reverse of the
  // order of writing.
  std::vector<deployment_record> records = read_records(config);
  ASSERT_EQ(records.size(), 3u);
  // A stop is appended to a record already on disk, after its playbook's end. The records in
  // memory are a snapshot, so they are read again before the fields are checked.
  ASSERT_TRUE(append_stop(config, records[2], "root", 1010));
  records = read_records(config);

  const deployment_record& seven = records[2];
  EXPECT_EQ(seven.description, "exp7");
  EXPECT_EQ(seven.exp_id, 7);
  EXPECT_EQ(seven.title, "first run");
  EXPECT_EQ(seven.due, 1000);
  EXPECT_EQ(seven.began, 1005);
  EXPECT_EQ(seven.daemon_pid, ::getpid());
  EXPECT_EQ(seven.daemon_start, process_start_time(::getpid()));
  ASSERT_TRUE(seven.compile);
  EXPECT_TRUE(seven.compile->ran());
  EXPECT_EQ(seven.compile->exit, 2);
  ASSERT_EQ(seven.nodes.size(), 3u);
  EXPECT_EQ(seven.nodes[0].address, "nodeA");
  EXPECT_TRUE(seven.nodes[0].push.ok());
  EXPECT_TRUE(seven.nodes[1].push.timed_out);
  EXPECT_EQ(seven.nodes[1].push.signal, SIGKILL);
  // A killed command has no exit code, so exit must be empty; a 0 here would make the push look as
  // if it had succeeded.
  EXPECT_FALSE(seven.nodes[1].push.exit);
  EXPECT_EQ(seven.nodes[1].push.text, "timed out, signal 9");
  EXPECT_FALSE(seven.nodes[2].push.ran());
  ASSERT_TRUE(seven.inventory);
  EXPECT_TRUE(seven.inventory->written);
  EXPECT_EQ(seven.inventory->path, "/etc/ansible/exp_7.hosts");
  EXPECT_EQ(seven.warnings, std::vector<std::string>{"node nodeA is also in exp8"});
  EXPECT_EQ(seven.pid, ::getpid());
  EXPECT_EQ(seven.process_start, process_start_time(::getpid()));
  EXPECT_EQ(seven.duration, 3600);
  ASSERT_TRUE(seven.playbook);
  EXPECT_EQ(seven.playbook->exit, 4);
  EXPECT_TRUE(seven.ended);
  EXPECT_EQ(seven.stopped_by, "root");
  EXPECT_EQ(seven.stopped_at, 1010);

  const deployment_record& eight = records[1];
  EXPECT_FALSE(eight.compile->ran());
  EXPECT_FALSE(eight.inventory->written);
  // The errno passed to the writer is stored as its message, so it is compared with strerror and
  // not with the number.
  EXPECT_EQ(eight.inventory->error, std::strerror(EROFS));
  EXPECT_EQ(state_of(eight), deployment_state::ended);

  const deployment_record& nine = records[0];
  EXPECT_EQ(nine.stopped_by, "the daemon's own stop");
  EXPECT_EQ(nine.ended, 3010);
  EXPECT_EQ(log_path(config, nine),
            records_dir(config) + "/" + nine.file.substr(0, nine.file.find(".record")) + ".log");
}

// A title is the experimenter's: whatever it holds, each record line stays
// one line, and the record holds no byte that would act on a terminal.
TEST(Record, HoldsNoRawControlCharacterFromATitle) {
  testing::scratch_dir dir;
  const settings config = settings_under(dir.path() + "/", dir.path() + "/ansible/");
  std::ostringstream err;
  // Holds an escape sequence that sets a terminal's title, a carriage return, a newline followed
  // by a forged "ended: 5" and a DEL byte.
  const std::string title = "run\x1b]0;owned\x07\rforged: 1\nended: 5\x7f";
  record_writer::begin(config, "exp7", 7, title, 1000, 2000, err);
  const std::vector<deployment_record> records = read_records(config);
  ASSERT_EQ(records.size(), 1u);
  const std::string text = read_text(records_dir(config) + "/" + records.front().file);
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    // The newline is the one control character allowed, as it ends each line. The cast matters
    // where char is signed: bytes from 0x80 up would be negative there and fail the comparison,
    // though UTF-8 titles may hold them.
    EXPECT_TRUE(c == '\n' || (byte >= 0x20 && byte != 0x7f)) << "byte " << int(byte) << " in\n"
                                                             << text;
  }
  EXPECT_FALSE(records.front().ended) << "a title made a line of its own";
  // The daemon named in the record is this test process, which is alive, so only a forged line
  // could make the state anything but deploying.
  EXPECT_EQ(state_of(records.front()), deployment_state::deploying);
}

// Field 22 of /proc/PID/stat, read with sscanf.
std::optional<unsigned long long> start_ticks(pid_t pid) {
  const std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
  // Field 2, the command name, stands in parentheses and may itself hold spaces or a ')', so
  // counting starts after the last one. The format then skips fields 3 to 21.
  const auto paren = stat.rfind(')');
  unsigned long long ticks = 0;
  if (paren == std::string::npos ||
      std::sscanf(
          stat.c_str() + paren + 1,
          " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %*u %*u %*d %*d %*d %*d %*d %*d %llu",
          &ticks) != 1) {
    // Text without a ')' or with too few fields gives no value, so a caller can poll until the
    // process can be read.
    return std::nullopt;
  }
  return ticks;
}

class Records : public ::testing::Test {
 protected:
  Records() {
    ctx.config = tree.config();
    // A test that needs exact times replaces this clock with a fixed one.
    ctx.now = [] { return std::time(nullptr) + 60; };
    ctx.out = &out;
    ctx.err = &err;
  }
  ~Records() override {
    for (const char* name : {"NODEFARM_TEST_SSH_HOOK", "NODEFARM_TEST_DOCKER_STATUS",
                             "NODEFARM_TEST_PLAYBOOK_SECONDS", "NODEFARM_TEST_PLAYBOOK_STATUS"}) {
      ::unsetenv(name);
    }
  }
  std::string drop(const std::string& name) const { return ctx.config.drop_dir + name; }
  // Runs one command on a copy of the context, so its output does not mix with the daemon's in out
  // and err. Each call replaces shown, whereas companion_err keeps growing: comparing it whole
  // works only while a single call has complained.
  int companion(std::vector<std::string> args) {
    std::ostringstream companion_out;
    context asking = ctx;
    asking.out = &companion_out;
    asking.err = &companion_err;
    const int status = run_companion(args, asking, false);
    shown = companion_out.str();
    return status;
  }

  // Members are destroyed in reverse order, so the tree's directories outlast the context that
  // points into them.
  testing::stand_in_tree tree;
  context ctx;
  std::ostringstream out, err, companion_err;
  std::string shown;
};

// A failed compile and a failed push do not end the deployment: the other node is still pushed to
// and the playbook still runs, and each failure is told and recorded.
TEST_F(Records, APassRecordsEachStageAndHowThePlaybookEnded) {
  write_file(drop("exp7"),
             "exp_id: 7\nname: first run\ndate: 2026-01-01T10:00\ntime: 1:00\ndir: run7\n"
             "arch: arm\nfile: f.c\nnodes: [a@nodeA, b@nodeB]\n");
  ::setenv("NODEFARM_TEST_SSH_HOOK", "case $1 in pi@nodeB) exit 255 ;; esac", 1);
  ::setenv("NODEFARM_TEST_DOCKER_STATUS", "2", 1);
  ::setenv("NODEFARM_TEST_PLAYBOOK_STATUS", "4", 1);
  // Under this umask new files would get mode 0600 and directories 0700, so the modes checked
  // below hold only if they are set regardless of it.
  const mode_t old_umask = ::umask(077);
  ASSERT_TRUE(check_files(ctx));
  ::umask(old_umask);
  // The playbook's exit status reaches the record only once its waiting process has finished.
  testing::wait_for_background(ctx.jobs, err);
  EXPECT_EQ(err.str(),
            "exp7: the compile ended with exit status 2\n"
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
  // The log holds the playbook's output alone. The time of 1:00 in the description has become a
  // duration of 3600 seconds.
  EXPECT_EQ(read_text(base.substr(0, base.size() - 7) + ".log"),
            "PLAY RECAP (stand-in for servernames=exp_7 exp_duration=3600 binary_dir=run7 "
            "exp_name=exp7)\n");
  // The description's "a@nodeA" names a user; the record keeps just the address, nodeA.
  EXPECT_EQ(read_text(base).find("a@nodeA"), std::string::npos) << "configuration lines kept";

  EXPECT_EQ(companion({"status", "--json"}), 0) << companion_err.str();
  EXPECT_NE(shown.find("\"state\":\"ended\",\"outcome\":\"failed: compile (exit 2), push to nodeB "
                       "(exit 255), playbook (exit 4)\""),
            std::string::npos)
      << shown;
  EXPECT_NE(shown.find("\"nodes\":[{\"address\":\"nodeA\",\"push\":\"ok\",\"exit\":0},"
                       "{\"address\":\"nodeB\",\"push\":\"failed\",\"exit\":255}]"),
            std::string::npos)
      << shown;
  EXPECT_NE(shown.find("\"compile\":{\"ran\":true,\"exit\":2}"), std::string::npos) << shown;
  EXPECT_EQ(companion({"status", "--log", "exp7"}), 0);
  EXPECT_TRUE(shown.starts_with("PLAY RECAP")) << shown;
}

TEST_F(Records, ASecondExpIdWaitsForTheRunningPlaybookAndSharedNodesAreNamed) {
  write_file(drop("exp7"),
             "exp_id: 7\ndate: 2026-01-01T10:00\ntime: 1:00\ndir: d\n"
             "nodes: [a@nodeA]\n");
  ::setenv("NODEFARM_TEST_PLAYBOOK_SECONDS", "30", 1);
  // Returns with the 30-second playbook still in the background. The variable is unset afterwards
  // so that the deployments to come end quickly.
  ASSERT_TRUE(check_files(ctx));
  ::unsetenv("NODEFARM_TEST_PLAYBOOK_SECONDS");
  write_file(drop("again7"), "exp_id: 7\ndate: 2026-01-01T10:00\ntime: 1:00\ndir: d\n");
  write_file(drop("exp8"),
             "exp_id: 8\ndate: 2026-01-01T10:00\ntime: 1:00\ndir: d\n"
             "nodes: [b@nodeA]\n");
  ASSERT_TRUE(check_files(ctx));
  // A description that waits keeps its name, so a later pass finds it again; one that was deployed
  // is renamed with ".started".
  EXPECT_TRUE(exists(drop("again7")));
  EXPECT_TRUE(exists(drop("exp8.started")));
  EXPECT_NE(err.str().find("again7 waits: exp_id 7 belongs to exp7, whose playbook still runs; it "
                           "is deployed once that has ended\n"),
            std::string::npos)
      << err.str();
  // Nodes are compared by address and not by user: a@nodeA and b@nodeA are the same machine. This
  // only warns, and exp8 is deployed all the same.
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
  // If SIGTERM missed the playbook's child, this would take until its 30 seconds or the 60-second
  // grace ran out.
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(30));
  EXPECT_EQ(companion({"status", "exp7"}), 0);
  EXPECT_NE(shown.find("state: stopped (failed: playbook (signal 15))\n"), std::string::npos)
      << shown;
  EXPECT_NE(shown.find("stopped: by root"), std::string::npos) << shown;
  // Stopping twice is refused, as the playbook no longer runs.
  EXPECT_EQ(companion({"stop", "exp7"}), 1);
  // With exp7's playbook ended, exp_id 7 is free again and this pass deploys the description that
  // waited.
  ASSERT_TRUE(check_files(ctx));
  testing::wait_for_background(ctx.jobs, err);
  EXPECT_TRUE(exists(drop("again7.started")));
}

TEST_F(Records, StopSignalsOnlyTheRecordedPlaybookAndLongRunsShowAsOverdue) {
  // Three records whose pid is a live process that shrugs off SIGTERM: two
  // with its right start time, begun long ago and two minutes ago for one
  // minute; one whose start time is another's.
  const pid_t sleeper = ::fork();
  // An ignored signal stays ignored across exec, so sleep itself shrugs off SIGTERM. If exec
  // fails, _exit leaves without running the test program's own cleanup in the child.
  if (sleeper == 0) {
    ::setpgid(0, 0);  // a group of its own, as a playbook's
    ::signal(SIGTERM, SIG_IGN);
    ::execlp("sleep", "sleep", "30", nullptr);
    ::_exit(127);
  }
  // Its start time read here, apart from the reader under test: a reader
  // that gave the same wrong figure for every process would pass otherwise.
  std::optional<unsigned long long> start;
  // Waits at most about a second, 100 tries of 10 ms.
  for (int i = 0; i < 100 && !start; ++i) {
    start = start_ticks(sleeper);
    if (!start) ::usleep(10000);
  }
  ASSERT_TRUE(start);
  testing::make_dirs(records_dir(ctx.config));
  const auto record = [&](const std::string& name, unsigned long long process_start,
                          std::time_t started) {
    // There is no "playbook:" line, so the state rests on whether the recorded process is alive.
    write_file(records_dir(ctx.config) + "/20260101T000000Z-" + name + ".record",
               "description: " + name +
                   "\nexp_id: 1\ndue: 1000\nbegan: 1000\n"
                   "inventory: x written\nplaybook pid: " +
                   std::to_string(sleeper) +
                   "\nplaybook process start: " + std::to_string(process_start) +
                   "\nplaybook started: " + std::to_string(started) + "\nduration: 60\n");
  };
  record("long", *start, 1000);
  // 180 seconds into a run of 60 is 120 seconds over, which still shows as plain running; only
  // "long", begun at 1000, is overdue.
  record("late", *start, ctx.now() - 180);
  // The pid is right but the start time is one tick off, as if the pid had been reused.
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
  // The child gives up root for itself alone and passes the companion's status on as its exit
  // code. 99 stands for a setuid that failed, so that it can't be taken for the refusal, which is
  // 1.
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
  // SIGTERM was ignored, so the stop had to follow it with SIGKILL once the grace of 300 ms was
  // over.
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
}

TEST_F(Records, ADescriptionDeployedTwiceShowsItsLatestDeploymentFirst) {
  testing::make_dirs(records_dir(ctx.config));
  // The newest stamp is neither first nor last, so showing the files in the order they were made,
  // or in reverse, would fail.
  for (const char* stamp : {"20260101T100000Z", "20260102T100000Z", "20251231T100000Z"}) {
    const std::string base = records_dir(ctx.config) + "/" + stamp + "-exp_7";
    write_file(base + ".record", std::string("description: exp7\nexp_id: 7\ntitle: ") + stamp +
                                     "\ninventory: x written\nplaybook: exit 0\nended: 1\n");
    write_file(base + ".log", std::string("output of ") + stamp + "\n");
  }
  EXPECT_EQ(companion({"status", "--log", "exp7"}), 0);
  EXPECT_EQ(shown, "output of 20260102T100000Z\n");
  EXPECT_EQ(companion({"status", "--json"}), 0);
  const auto first = shown.find("20260102T100000Z"), second = shown.find("20260101T100000Z"),
             third = shown.find("20251231T100000Z");
  EXPECT_TRUE(first < second && second < third) << shown;
}

TEST_F(Records, StatusListsNewestFirstWithTheNodesWhosePushWentWell) {
  const std::time_t now = start_time("2026-06-01T10:00");
  // A fixed clock, so that "now", dated exactly 10:00, is due and "later", an hour on, is pending.
  ctx.now = [now] { return now; };
  write_file(drop("later"),
             "exp_id: 3\ndate: 2026-06-01T11:00\ntime: 1:00\ndir: d\n"
             "nodes: [a@n1]\n");
  write_file(drop("now"), "exp_id: 4\ndate: 2026-06-01T10:00\ntime: 1:00\ndir: d\n");
  testing::make_dirs(records_dir(ctx.config));
  const auto record = [&](const std::string& name, std::time_t began) {
    // Both records are due at now - 7200, 08:00, but began at different times: START shows the due
    // time, while the order of the rows follows when they began.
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
  // Descriptions not yet deployed come first. Their nodes count as 0 pushed, and 2/3 leaves out
  // n2, whose failed push makes the outcome failed although the playbook exited 0.
  EXPECT_EQ(shown,
            "NAME\tEXP\tSTATE\tSTART\tNODES OK\tOUTCOME\n"
            "later\t3\tpending\t2026-06-01 11:00\t0/1\t-\n"
            "now\t4\tdue\t2026-06-01 10:00\t0/0\t-\n"
            "newer\t1\tended\t2026-06-01 08:00\t2/3\tfailed: push to n2 (exit 255)\n"
            "old\t1\tended\t2026-06-01 08:00\t2/3\tfailed: push to n2 (exit 255)\n");
}

TEST_F(Records, AnEndedDeploymentShowsHowLongItRanAndAnUnknownLogIsNotKnown) {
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
  // Ended minus started is 100. Counting from "began" would give 101, and counting up to the
  // current time 5000.
  EXPECT_NE(shown.find("\nran: 100 s of its 3600 s\n"), std::string::npos) << shown;
  EXPECT_EQ(companion({"status", "--log", "exp9"}), 1);
  EXPECT_EQ(companion_err.str(), "nodefarm: no deployment of \"exp9\" is recorded\n");
}

TEST_F(Records, AStateDirectoryThatCannotBeWrittenNeverStopsADeployment) {
  // A plain file in the directory's place makes the creation fail even for root, whom permission
  // bits would not hold back.
  testing::write_file(tree.path("NODEFARM/state"), "a file where the directory should be");
  write_file(drop("exp7"), "exp_id: 7\ndate: 2026-01-01T10:00\ntime: 1:00\ndir: d\n");
  ASSERT_TRUE(check_files(ctx));
  testing::wait_for_background(ctx.jobs, err);
  EXPECT_TRUE(exists(drop("exp7.started")));
  // The failure is told once, and the playbook's end is still reported although there is no record
  // to write it to.
  EXPECT_EQ(err.str(), "exp7: cannot make " + ctx.config.state_dir +
                           "records: Not a directory (the deployment goes on without its record)\n"
                           "exp7: the background command ended with exit status 0\n");
}

}  // namespace
}  // namespace nodefarm
