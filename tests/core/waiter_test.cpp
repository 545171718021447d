#include "waiter.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>
#include <memory>
#include <sstream>
#include <thread>

#include "polling.hpp"
#include "support.hpp"

namespace nodefarm {
namespace {

using testing::captured_fd;
using testing::children_of;
using testing::children_of_this_process;
using testing::read_text;
using testing::scratch_dir;

TEST(ExecProgBackground, ReturnsAtOnceLeavingOnlyTheCommandRunning) {
  background_jobs jobs;
  std::ostringstream err;
  EXPECT_EQ(exec_prog_background(command{"sleep", {"30"}}, "exp7", jobs, err), 1);
  ASSERT_EQ(jobs.size(), 1u);
  const pid_t pid = jobs.begin()->first;
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, WNOHANG), 0) << "the launch waited for its command";
  // One process waits for the command, and nothing else of the daemon's
  // runs in it: its only child is the command, in a group of its own.
  EXPECT_EQ(children_of_this_process(), std::vector<pid_t>{pid});
  std::vector<pid_t> commands;
  for (int i = 0; i < 100 && commands.empty(); ++i) {
    commands = children_of(pid);
    if (commands.empty()) ::usleep(10000);
  }
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_EQ(read_text("/proc/" + std::to_string(commands[0]) + "/comm"), "sleep\n");
  EXPECT_EQ(::getpgid(commands[0]), commands[0]);

  ::kill(commands[0], SIGTERM);
  testing::wait_for_background(jobs, err);
  EXPECT_EQ(err.str(), "exp7: the background command ended with signal 15 (Terminated)\n");
}

// A waiting process killed before it said whether its command started is
// told apart from one that said so: nobody else will write its start.
TEST(ExecProgBackground, AWaitingProcessKilledBeforeItSaidIsToldApart) {
  background_keeping keeping;
  keeping.started = [](std::optional<pid_t>, const std::string&) { ::raise(SIGKILL); };
  std::ostringstream err;
  background_start killed = begin_background(command{"true", {}}, "exp7", err, keeping);
  background_jobs jobs;
  EXPECT_EQ(finish_background(killed, jobs, err), 1);
  EXPECT_TRUE(killed.ended_untold);
  EXPECT_TRUE(jobs.empty());
  // One that says is not told apart.
  background_start told = begin_background(command{"true", {}}, "exp8", err, {});
  EXPECT_EQ(finish_background(told, jobs, err), 1);
  EXPECT_FALSE(told.ended_untold);
  testing::wait_for_background(jobs, err);
}

TEST(ExecProgBackground, ReportsItsEndOnceAndWritesNothingTwice) {
  captured_fd out(1);
  std::printf("written before the launch, not flushed\n");
  background_jobs jobs;
  std::ostringstream err;
  exec_prog_background(command{"sh", {"-c", "exit 3"}}, "exp7", jobs, err);
  testing::wait_for_background(jobs, err);
  reap_background(jobs, err);
  EXPECT_EQ(err.str(), "exp7: the background command ended with exit status 3\n");
  EXPECT_EQ(out.text(), "written before the launch, not flushed\n");

  // One that can't be started is said to have not started, in the waiting
  // process too, where its record is kept.
  scratch_dir dir;
  const int kept = ::open((dir / "kept").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  ASSERT_GE(kept, 0);
  background_keeping keeping;
  keeping.keep_fds = {kept};
  keeping.started = [kept](std::optional<pid_t> pid, const std::string&) {
    write_all(kept, pid ? "started\n" : "not started\n");
  };
  std::ostringstream missing;
  EXPECT_EQ(
      exec_prog_background(command{"nodefarm-no-such-program", {}}, "exp8", jobs, missing, keeping),
      1);
  ::close(kept);
  EXPECT_TRUE(jobs.empty());
  EXPECT_EQ(missing.str(), "Cannot start nodefarm-no-such-program: No such file or directory\n");
  EXPECT_EQ(read_text(dir / "kept"), "not started\n");
}

// Whoever reads the record between the command's end and the writing of
// it must see it running, never gone with no end: the end is written
// while the command is still there to be found, as a zombie.
TEST(ExecProgBackground, WritesTheEndBeforeTheCommandIsCollected) {
  scratch_dir dir;
  const int kept = ::open((dir / "kept").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  ASSERT_GE(kept, 0);
  const auto command_pid = std::make_shared<pid_t>(0);
  background_keeping keeping;
  keeping.keep_fds = {kept};
  keeping.started = [command_pid](std::optional<pid_t> pid, const std::string&) {
    *command_pid = pid.value_or(0);
  };
  keeping.ended = [command_pid, kept](int status, std::uint64_t, std::size_t) {
    const bool there = *command_pid > 0 && ::kill(*command_pid, 0) == 0;
    write_all(kept, "exit " + std::to_string(WEXITSTATUS(status)) +
                        (there ? ", still there\n" : ", already gone\n"));
  };
  background_jobs jobs;
  std::ostringstream err;
  exec_prog_background(command{"sh", {"-c", "exit 5"}}, "exp7", jobs, err, keeping);
  ::close(kept);
  testing::wait_for_background(jobs, err);
  EXPECT_EQ(read_text(dir / "kept"), "exit 5, still there\n");
  EXPECT_EQ(err.str(), "exp7: the background command ended with exit status 5\n");
}

// A playbook's standard input is its own /dev/null: the daemon's is shared
// with its other commands, and ssh makes it non-blocking while it runs,
// which Ansible refuses.
TEST(ExecProgBackground, TheCommandReadsAStandardInputOfItsOwn) {
  scratch_dir dir;
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ASSERT_TRUE(write_all(fds[1], "the daemon's input\n"));
  ASSERT_EQ(::fcntl(fds[0], F_SETFL, O_NONBLOCK), 0);
  const int saved_in = ::dup(0);
  ::dup2(fds[0], 0);
  ::close(fds[0]);
  background_jobs jobs;
  std::ostringstream err;
  const std::string seen = dir / "seen";
  exec_prog_background(
      command{"sh",
              {"-c", "readlink /proc/self/fd/0 >" + seen + "; grep ^flags /proc/self/fdinfo/0 >>" +
                         seen + "; cat >>" + seen}},
      "exp7", jobs, err);
  testing::wait_for_background(jobs, err);
  ::dup2(saved_in, 0);
  ::close(saved_in);
  ::close(fds[1]);
  const std::string text = read_text(dir / "seen");
  EXPECT_TRUE(text.starts_with("/dev/null\n")) << text;
  // No O_NONBLOCK (04000) in its flags, and nothing of the daemon's input.
  const std::string flags = text.substr(text.find("flags:") + 6);
  EXPECT_EQ(std::stoul(flags, nullptr, 8) & O_NONBLOCK, 0u) << text;
  EXPECT_EQ(text.find("the daemon's input"), std::string::npos) << text;
}

// A batch of commands is forked whole before any of them takes the CPU:
// none starts until the starter closes the gate's writing end.
TEST(ExecProgBackground, ABatchStartsOnlyOnceItsGateIsOpened) {
  scratch_dir dir;
  unique_fd gate, opener;
  ASSERT_TRUE(open_pipe(gate, opener));
  background_keeping keeping;
  keeping.gate_fd = gate.get();
  background_jobs jobs;
  std::ostringstream err;
  const command cmd{"sh", {"-c", "echo ran >>" + (dir / "ran")}};
  std::vector<background_start> batch;
  for (const char* label : {"exp7", "exp8"}) {
    batch.push_back(begin_background(cmd, label, err, keeping));
  }
  ::usleep(300 * 1000);
  EXPECT_FALSE(testing::exists(dir / "ran")) << "a command started before its gate opened";
  opener = unique_fd();
  for (background_start& started : batch) finish_background(started, jobs, err);
  testing::wait_for_background(jobs, err);
  EXPECT_EQ(read_text(dir / "ran"), "ran\nran\n");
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
    siginfo_t info{};
    ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);  // ended, not reaped
  }
  ctx.pruned_at = ctx.now();  // no copy of its own for the retention rule this pass
  ASSERT_TRUE(check_files(ctx));
  EXPECT_TRUE(ctx.jobs.empty());
  errno = 0;
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD) << "a child is left";
  std::size_t lines = 0;
  for (char c : err.str()) lines += c == '\n';
  EXPECT_EQ(lines, static_cast<std::size_t>(launches));
}

// Whether a live (not zombie) process is in the group: where pid 1 reaps
// nothing, killed orphans stay as zombies.

}  // namespace
}  // namespace nodefarm
