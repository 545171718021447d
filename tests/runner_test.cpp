/*
 * Starts real programs through exec_prog and exec_prog_background and checks what reaches them,
 * what the caller gets back and which processes remain. A foreground launch is judged as soon as
 * it returns, so it must have waited for its command. A background launch records its pid in a
 * background_jobs map, which wait_for_background, reap_background or check_files later empties
 * while writing one line for each ended job. The tests share the process's descriptors and
 * children, so they restore and collect these before ending.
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
#include <sstream>

#include "polling.hpp"
#include "support.hpp"

namespace nodefarm {
namespace {

using testing::captured_fd;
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
    // The fixed '%s' format makes printf copy its argument with no escapes read and no newline
    // added, so the file equals the value exactly if the quoting held. Unquoted, `*` would become
    // file names and `a;b` two commands.
    const std::string line = "printf '%s' " + shell_quote(value) + " >" + shell_quote(out);
    ASSERT_EQ(exec_prog(command{"sh", {"-c", line}}, err), 0);
    EXPECT_EQ(read_text(out), value) << line;
    EXPECT_EQ(err.str(), "");
  }
}

TEST(OperatorCommand, RunsTheLineInALoginShellOfTheOperator) {
  EXPECT_EQ(operator_command("echo hi", builtin_settings),
            (command{"runuser", {"-l", "benchop", "-c", "echo hi"}}));
}

TEST(ExecProg, AnswersZeroOnceStartedAndOneWithAReportWhenNot) {
  std::ostringstream err;
  // The answer tells whether the program started, not how it ended: exit status 3 still gives 0
  // and no report.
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

std::vector<pid_t> children_of_this_process() {
  std::vector<pid_t> children;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = read_text(entry.path() / "stat");
    // pid (comm) state ppid ...: comm may hold blanks, so read after its ')'.
    int ppid = 0;
    char state = 0;
    // For "42 (a b) S 7 ..." the scan begins at " S 7" and yields the parent 7. The state is not
    // tested, so an ended but unreaped child counts too.
    if (std::sscanf(stat.c_str() + stat.rfind(')') + 1, " %c %d", &state, &ppid) == 2 &&
        ppid == ::getpid()) {
      children.push_back(std::stoi(name));
    }
  }
  return children;
}

TEST(ExecProgBackground, ReturnsAtOnceLeavingOnlyTheCommandRunning) {
  background_jobs jobs;
  std::ostringstream err;
  EXPECT_EQ(exec_prog_background(command{"sleep", {"30"}}, "exp7", jobs, err), 1);
  ASSERT_EQ(jobs.size(), 1u);
  const pid_t pid = jobs.begin()->first;
  int status = 0;
  // With WNOHANG, 0 means that pid is our child and still running; an ended child would give its
  // pid, a stranger -1.
  EXPECT_EQ(::waitpid(pid, &status, WNOHANG), 0) << "the launch waited for its command";
  // The new process is the command itself, not a second copy of the daemon.
  EXPECT_EQ(children_of_this_process(), std::vector<pid_t>{pid});
  EXPECT_EQ(read_text("/proc/" + std::to_string(pid) + "/comm"), "sleep\n");

  ::kill(pid, SIGTERM);
  testing::wait_for_background(jobs, err);
  EXPECT_EQ(err.str(), "Background command for exp7 ended with signal 15 (Terminated)\n");
}

TEST(ExecProgBackground, ReportsItsEndOnceAndWritesNothingTwice) {
  captured_fd out(1);
  // The text sits in the stdio buffer during the launch. A forked child that flushed its inherited
  // copy would make it appear twice in `out`.
  std::printf("written before the launch, not flushed\n");
  background_jobs jobs;
  std::ostringstream err;
  exec_prog_background(command{"sh", {"-c", "exit 3"}}, "exp7", jobs, err);
  testing::wait_for_background(jobs, err);
  reap_background(jobs, err);
  EXPECT_EQ(err.str(), "Background command for exp7 ended with exit status 3\n");
  EXPECT_EQ(out.text(), "written before the launch, not flushed\n");

  std::ostringstream missing;
  // The answer is 1 here as for a successful launch, so the failure shows in the report and in the
  // absence of a job.
  EXPECT_EQ(exec_prog_background(command{"nodefarm-no-such-program", {}}, "exp8", jobs, missing),
            1);
  EXPECT_TRUE(jobs.empty());
  EXPECT_EQ(missing.str(), "Cannot start nodefarm-no-such-program: No such file or directory\n");
}

TEST(ExecProgBackground, APassLeavesNoZombieBehind) {
  scratch_dir dir;
  context ctx;
  ctx.config = settings_under(dir.path() + "/", dir.path() + "/ansible/");
  testing::make_dirs(ctx.config.drop_dir);
  std::ostringstream out, err;
  ctx.out = &out;
  ctx.err = &err;
  constexpr int launches = 40;
  for (int i = 0; i < launches; ++i) {
    exec_prog_background(command{"true", {}}, "exp" + std::to_string(i), ctx.jobs, err);
  }
  for (const auto& [pid, label] : ctx.jobs) {
    // WNOWAIT blocks until the child has ended yet leaves it a zombie, so the single pass below
    // meets all 40 at once; a child still running then would stay in the map.
    siginfo_t info{};
    ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);  // ended, not reaped
  }
  ASSERT_TRUE(check_files(ctx));
  EXPECT_TRUE(ctx.jobs.empty());
  errno = 0;
  // -1 with ECHILD means no children at all: a running one would give 0, a zombie its pid.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD) << "a child is left";
  std::size_t lines = 0;
  for (char c : err.str()) lines += c == '\n';
  EXPECT_EQ(lines, static_cast<std::size_t>(launches));
}

}  // namespace
}  // namespace nodefarm
