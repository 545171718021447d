/*
 * Runs real shell commands through the program runner and checks what is left behind: outcomes,
 * output, and processes that should be gone. exec_prog starts one command on the process's own
 * standard streams; run_foreground takes a list, keeps to a fanout, collects output by line and
 * ends a command's processes at its time limit or on a stop. Tests that kill have the shell write
 * process ids to a scratch file and then look them up in /proc. Stop requests, TZ and descriptor 0
 * belong to the whole process, so tests that change them put them back.
 */
#include "runner.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <thread>

#include "contain.hpp"
#include "polling.hpp"
#include "report.hpp"
#include "support.hpp"
#include "sys.hpp"

namespace nodefarm {
namespace {

using testing::captured_fd;
using testing::children_of_this_process;
using testing::read_text;
using testing::scratch_dir;

TEST(ShellQuote, EveryValueReachesTheProgramAsExactlyThatText) {
  scratch_dir dir;
  const std::string out = dir / "out";
  const std::string values[] = {"",      "'",        "\"",      "$HOME", "`id`",
                                "a;b",   "back\\sl", "new\nln", "-n",    "it's 'x' \"y\"",
                                "$(id)", "a b\tc",   "*",       "~"};
  for (const std::string& value : values) {
    std::ostringstream err;
    // printf '%s' prints its argument as it is, with no newline added and no option such as -n
    // taken, so the file holds just the text the shell passed on. The read below relies on
    // exec_prog returning after the shell has ended.
    const std::string line = "printf '%s' " + shell_quote(value) + " >" + shell_quote(out);
    ASSERT_EQ(exec_prog(command{"sh", {"-c", line}}, err), 0);
    EXPECT_EQ(read_text(out), value) << line;
    EXPECT_EQ(err.str(), "");
  }
}

TEST(ExecProg, AnswersZeroOnceStartedAndOneWithAReportWhenNot) {
  std::ostringstream err;
  // Zero says only that the program started: its exit status 3 is not passed on.
  EXPECT_EQ(exec_prog(command{"sh", {"-c", "exit 3"}}, err), 0);
  EXPECT_EQ(err.str(), "");
  EXPECT_EQ(exec_prog(command{"nodefarm-no-such-program", {"x"}}, err), 1);
  EXPECT_EQ(err.str(), "Cannot start nodefarm-no-such-program: No such file or directory\n");
}

TEST(ExecProg, TheCommandUsesTheDaemonsStandardStreams) {
  scratch_dir dir;
  testing::write_file(dir / "in", "from stdin\n");
  const int saved_in = ::dup(0);
  const int in = ::open((dir / "in").c_str(), O_RDONLY);
  ::dup2(in, 0);
  ::close(in);
  captured_fd out(1);
  captured_fd err(2);
  std::ostringstream reports;
  exec_prog(command{"sh", {"-c", "cat; echo to-out; echo to-err >&2"}}, reports);
  ::dup2(saved_in, 0);
  ::close(saved_in);
  EXPECT_EQ(out.text(), "from stdin\nto-out\n");
  EXPECT_EQ(err.text(), "to-err\n");
}

// Looks through /proc for a live member of the group. A zombie does not count, since a killed
// orphan keeps its entry until its new parent reaps it, and kill with signal 0 would still find
// it.
bool process_group_exists(pid_t group) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = read_text(entry.path() / "stat");
    if (stat.empty()) continue;
    char state = 0;
    int ppid = 0, pgrp = 0;
    // The program's name stands in parentheses and may itself hold spaces or a ')', so the fields
    // are counted from the last one: in "42 (a) b) S 1 40" that leaves state S, parent 1 and group
    // 40.
    if (std::sscanf(stat.c_str() + stat.rfind(')') + 1, " %c %d %d", &state, &ppid, &pgrp) == 3 &&
        pgrp == group && state != 'Z') {
      return true;
    }
  }
  return false;
}

TEST(RunForeground, EndsTheWholeGroupOfACommandPastItsTimeLimit) {
  scratch_dir dir;
  const std::string pid_file = dir / "pid";
  // A shell that ignores SIGTERM and has a child of its own: only the
  // SIGKILL after the grace, sent to the group, ends both.
  const command stubborn{
      "sh", {"-c", "trap '' TERM; sleep 300 & echo $$ >" + shell_quote(pid_file) + "; wait"}};
  foreground_options options;
  // SIGTERM is due after 300 ms and SIGKILL 300 ms later, far from the 300 seconds the sleep would
  // take.
  options.time_limit = std::chrono::milliseconds(300);
  options.kill_grace = std::chrono::milliseconds(300);
  std::ostringstream err;
  const auto began = std::chrono::steady_clock::now();
  const std::vector<command_outcome> outcomes = run_foreground({stubborn}, options, err);
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_TRUE(outcomes[0].started);
  EXPECT_TRUE(outcomes[0].timed_out);
  EXPECT_EQ(describe_end(outcomes[0].wait_status), "signal 9 (Killed)");
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(30));
  // The shell's own pid serves as the group's number, as the command leads a group of its own. The
  // wait allows up to 1000 times 10 ms, or 10 seconds, for the sleep to vanish.
  const pid_t group = std::stoi(read_text(pid_file));
  for (int i = 0; i < 1000 && process_group_exists(group); ++i) ::usleep(10000);
  EXPECT_FALSE(process_group_exists(group)) << "the command's child outlived it";
  EXPECT_EQ(err.str(), "");
}

TEST(RunForeground, AChildThatIgnoresSigtermGoesWithItsCommandAtTheTimeLimit) {
  scratch_dir dir;
  const std::string pid_file = dir / "pid";
  // The shell dies of the SIGTERM at once; the child it leaves ignores it.
  const command leaves_one{"sh",
                           {"-c", "sh -c \"trap '' TERM; exec sleep 300\" & echo $! >" +
                                      shell_quote(pid_file) + "; wait"}};
  foreground_options options;
  options.time_limit = std::chrono::milliseconds(300);
  // The long grace is the point: with the command itself dead of SIGTERM, the run must clear up
  // the child at once, and sitting out 60 seconds would break the 30-second bound below.
  options.kill_grace = std::chrono::seconds(60);
  std::ostringstream err;
  const auto began = std::chrono::steady_clock::now();
  const std::vector<command_outcome> outcomes = run_foreground({leaves_one}, options, err);
  EXPECT_TRUE(outcomes[0].timed_out);
  EXPECT_EQ(describe_end(outcomes[0].wait_status), "signal 15 (Terminated)");
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(30))
      << "waited for the grace";
  const pid_t child = std::stoi(read_text(pid_file));
  const auto gone = [child] {
    const std::string stat = read_text("/proc/" + std::to_string(child) + "/stat");
    return stat.empty() || stat.find(") Z ") != std::string::npos;
  };
  for (int i = 0; i < 1000 && !gone(); ++i) ::usleep(10000);
  EXPECT_TRUE(gone()) << "the child outlived its command";
  if (!gone()) ::kill(child, SIGKILL);
}

// A command that puts a child in a session of its own, out of its group's
// reach (as runuser does with its shell), and a grandchild that ignores
// SIGTERM: both go at its time limit, in a cgroup of its own and, where
// there is none, by its sessions.
TEST(RunForeground, EndsWhatACommandStartedInASessionOfItsOwn) {
  const std::string name = "nodefarm-test-" + std::to_string(::getpid());
  const containment cgroups = find_containment(name);
  // An empty containment has no cgroups, which forces the way by sessions even on a machine that
  // has them.
  const std::pair<const char*, containment> ways[] = {{"cgroups", cgroups}, {"sessions", {}}};
  for (const auto& [way, where] : ways) {
    SCOPED_TRACE(way);
    if (std::string(way) == "cgroups" && !where.cgroups()) {
      std::cout << "no writable cgroup v2 hierarchy here: only sessions are tried\n";
      continue;
    }
    scratch_dir dir;
    const std::string pids = shell_quote(dir / "pids");
    // Two pids are noted: the shell in the new session, which ignores SIGTERM, and its sleep,
    // which inherits that. Both have left the outer shell's group, so a signal to that group alone
    // would miss them.
    const command escapes{"sh",
                          {"-c", "setsid sh -c 'trap \"\" TERM; sleep 303 & echo $! >>" + pids +
                                     "; wait' & echo $! >>" + pids + "; wait"}};
    foreground_options options;
    options.time_limit = std::chrono::milliseconds(500);
    options.kill_grace = std::chrono::milliseconds(300);
    options.contain = &where;
    std::ostringstream err;
    const std::vector<command_outcome> outcomes = run_foreground({escapes}, options, err);
    EXPECT_TRUE(outcomes[0].timed_out);
    std::istringstream started(read_text(dir / "pids"));
    int count = 0;
    for (pid_t pid = 0; started >> pid; ++count) {
      const auto gone = [pid] {
        const std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
        return stat.empty() || stat.find(") Z ") != std::string::npos;
      };
      for (int i = 0; i < 300 && !gone(); ++i) ::usleep(10000);
      EXPECT_TRUE(gone()) << "pid " << pid << " outlived its command";
      if (!gone()) ::kill(pid, SIGKILL);
    }
    // Without this count an empty pid file would let the loop above pass with nothing checked.
    EXPECT_EQ(count, 2);
  }
  if (cgroups.cgroups()) {
    // A cgroup directory can be removed only once it has no live processes and no child cgroups,
    // so this also proves that the run cleaned up inside it.
    EXPECT_EQ(::rmdir(cgroups.subtree.c_str()), 0) << "a cage was left";
  }
}

// A slot freed by a quick command is taken at once, not when a whole batch
// has ended: the first command waits until every other one has started.
TEST(RunForeground, AFreedSlotIsUsedAtOnce) {
  scratch_dir dir;
  const std::string started = shell_quote(dir.path()) + "/started-";
  // The first command holds one of two slots and looks up to 100 times, 0.1 seconds apart, for six
  // files: its own and five others. Run in pairs, only two would appear in that time and it would
  // exit 1.
  const std::string waits = "touch " + started + "first; for i in $(seq 100); do [ $(ls " +
                            shell_quote(dir.path()) +
                            " | grep -c started-) -ge 6 ] && exit 0; sleep 0.1; done; exit 1";
  std::vector<command> cmds{command{"sh", {"-c", waits}}};
  for (int i = 0; i < 5; ++i) {
    cmds.push_back(command{"sh", {"-c", "touch " + started + std::to_string(i)}});
  }
  foreground_options options;
  options.fanout = 2;
  std::ostringstream err;
  const std::vector<command_outcome> outcomes = run_foreground(cmds, options, err);
  EXPECT_TRUE(ended_well(outcomes[0])) << "the others waited for the first to end";
}

TEST(RunForeground, RunsSideBySideWithinTheFanoutAndKeepsEachLineWhole) {
  scratch_dir dir;
  // Each command notes how many run at the moment it starts, then writes
  // long lines in small pieces, which would interleave on a shared stream.
  const std::string script =
      "n=$(ls " + shell_quote(dir.path()) + " | grep -c '^run-'); echo $n >>" +
      shell_quote(dir / "seen") + "; touch " + shell_quote(dir.path()) +
      "/run-$1; for i in 1 2 3; do printf '%s' \"$1-\"; " +
      "printf '%s' \"$1-\"; sleep 0.05; printf '%s\\n' \"$1\"; done; echo \"$1 done\" >&2; rm " +
      shell_quote(dir.path()) + "/run-$1";
  std::vector<command> cmds;
  for (int i = 0; i < 8; ++i)
    cmds.push_back(command{"sh", {"-c", script, "sh", "c" + std::to_string(i)}});
  // A command that cannot start must neither stop the others nor shift their outcomes: its own
  // stays at index 8.
  cmds.push_back(command{"nodefarm-no-such-program", {}});
  std::ostringstream out, err;
  foreground_options options;
  options.fanout = 3;
  options.out = &out;
  options.err = &err;
  const std::vector<command_outcome> outcomes = run_foreground(cmds, options, err);
  ASSERT_EQ(outcomes.size(), 9u);
  for (int i = 0; i < 8; ++i) EXPECT_TRUE(ended_well(outcomes[i])) << i;
  EXPECT_FALSE(outcomes[8].started);
  std::istringstream lines(out.str());
  std::size_t line_count = 0;
  for (std::string line; std::getline(lines, line); ++line_count) {
    // A whole line is the name three times, as in c3-c3-c3; what follows the last dash gives the
    // name, and pieces of another command would break the match.
    const std::string name = line.substr(line.rfind('-') + 1);
    EXPECT_EQ(line, name + "-" + name + "-" + name) << "a line was shared";
  }
  EXPECT_EQ(line_count, 24u);
  std::istringstream seen(read_text(dir / "seen"));
  int most = 0;
  // Each command counts the run- files before it adds its own, so a fanout of 3 shows as 2 at
  // most.
  for (int n = 0; seen >> n;) most = std::max(most, n);
  EXPECT_LE(most, 2) << "more than the fanout ran at once";  // the others, not itself
  EXPECT_NE(err.str().find("Cannot start nodefarm-no-such-program: No such file or directory\n"),
            std::string::npos);
  EXPECT_NE(err.str().find("c7 done\n"), std::string::npos);
}

TEST(RunForeground, ALastLineWithoutItsNewlineStillComesThrough) {
  std::ostringstream out, err;
  foreground_options options;
  options.out = &out;
  options.err = &err;
  // The newline missing at the end of each stream is supplied, so "last words" comes out as a full
  // line.
  run_foreground({command{"sh", {"-c", "echo first; printf 'last words'; printf oops >&2"}}},
                 options, err);
  EXPECT_EQ(out.str(), "first\nlast words\n");
  EXPECT_EQ(err.str(), "oops\n");
}

TEST(RunForeground, NeverReapsABackgroundCommand) {
  background_jobs jobs;
  std::ostringstream err;
  exec_prog_background(command{"true", {}}, "exp7", jobs, err);
  // The background command normally ends while this sleep runs. Waiting here for just any child
  // would collect its status, and reap_background would have nothing left to report.
  run_foreground({command{"sleep", {"0.2"}}}, foreground_options{}, err);
  reap_background(jobs, err);
  EXPECT_EQ(err.str(), "exp7: the background command ended with exit status 0\n");
}

TEST(RunForeground, AStopEndsWhatRunsAndStartsNothingMore) {
  std::ostringstream err;
  // The stop comes once the first command runs, however slow the machine.
  const std::size_t before = children_of_this_process().size();
  std::thread stopper([before] {
    while (children_of_this_process().size() <= before) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    request_stop();
  });
  // The second command must still be waiting when the stop comes, which rests on the default
  // options running one at a time.
  const std::vector<command_outcome> outcomes = run_foreground(
      {command{"sleep", {"300"}}, command{"sleep", {"300"}}}, foreground_options{}, err);
  stopper.join();
  // The request is process-wide and would stop the runs of later tests; joining first makes sure
  // it cannot be set again after the reset.
  reset_stop_request();
  EXPECT_TRUE(outcomes[0].started);
  EXPECT_EQ(describe_end(outcomes[0].wait_status), "signal 15 (Terminated)");
  EXPECT_FALSE(outcomes[1].started);
}

// A stream whose first write fails, as a full pipe or a restarted journal
// would make it.
class fails_once : public std::stringbuf {
 protected:
  // Taking fewer characters than asked makes the ostream set its badbit, after which it drops all
  // output until the state is cleared. So emit has to clear it for the second line to get through.
  std::streamsize xsputn(const char* text, std::streamsize size) override {
    if (!failed_) {
      failed_ = true;
      return 0;
    }
    return std::stringbuf::xsputn(text, size);
  }

 private:
  bool failed_ = false;
};

TEST(Emit, OneFailedWriteLosesOnlyThatLine) {
  fails_once buffer;
  std::ostream stream(&buffer);
  emit(stream, "lost\n");
  emit(stream, "kept\n");
  emit(stream, "and this\n");
  EXPECT_EQ(buffer.str(), "kept\nand this\n");
}

// The zone is read once per pass, not at each date; the programs started
// get the environment they had, a TZ given to the daemon included.
TEST(TimeZone, ReadOnceAndNotHandedOnToCommands) {
  const char* given = std::getenv("TZ");
  // Copied, because the changes to TZ below may invalidate the pointer getenv gave.
  const std::optional<std::string> saved = given ? std::optional<std::string>(given) : std::nullopt;
  const auto tz_seen_by_a_command = [] {
    foreground_options options;
    std::ostringstream said, err;
    options.out = &said;
    options.err = &said;
    run_foreground({command{"sh", {"-c", "echo \"${TZ-unset}\""}}}, options, err);
    return said.str();
  };
  ::unsetenv("TZ");
  read_time_zone_once();
  EXPECT_STREQ(std::getenv("TZ"), ":/etc/localtime");
  EXPECT_EQ(tz_seen_by_a_command(), "unset\n");
  read_time_zone_once();  // unchanged: nothing to do
  EXPECT_STREQ(std::getenv("TZ"), ":/etc/localtime");
  ::setenv("TZ", "Asia/Tokyo", 1);
  // A TZ set since the last pass must win over the value put there before, and commands then see
  // it.
  read_time_zone_once();
  EXPECT_STREQ(std::getenv("TZ"), "Asia/Tokyo");
  EXPECT_EQ(tz_seen_by_a_command(), "Asia/Tokyo\n");
  if (saved) {
    ::setenv("TZ", saved->c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

}  // namespace
}  // namespace nodefarm
