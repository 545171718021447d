#include "contain.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>

namespace nodefarm {
namespace {

pid_t start(const char* line) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execlp("sh", "sh", "-c", line, nullptr);
    ::_exit(127);
  }
  return pid;
}

// What the scenario below found: 0 as it should be.
enum finding { as_it_should = 0, not_both = 1, took_another = 2, left_some = 3 };

// In a session of its own, standing for a daemon's: the cage's leader is a
// shell of that session with a child, and another process of the session
// is no descendant of it.
int cage_in_a_session_of_its_own() {
  ::setsid();
  const pid_t leader = start("sleep 30; true");
  const pid_t other = start("exec sleep 30");
  cage box = cage::at("", leader);
  std::set<pid_t> members;
  for (int i = 0; i < 100 && members.size() < 2; ++i) {
    members = box.members();
    if (members.size() < 2) ::usleep(10000);
  }
  int found = as_it_should;
  if (members.count(other) != 0) {
    found = took_another;
  } else if (members.size() != 2 || members.count(leader) == 0) {
    found = not_both;
  } else if (!box.kill_all(std::chrono::seconds(5))) {
    found = left_some;
  }
  ::kill(other, SIGKILL);
  ::kill(leader, SIGKILL);
  return found;
}

// Found by its sessions, a cage holds its leader's descendants and the
// sessions they lead, never a session it does not lead: a playbook that a
// daemon of an earlier version left in the daemon's own session must not
// bring every process of that session in. The scenario runs in a session
// of its own, so that the fault, were it back, ends nothing but it.
TEST(Cage, ASessionIsTheCagesOnlyWhenItsLeaderIs) {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(cage_in_a_session_of_its_own());
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_NE(WEXITSTATUS(status), took_another) << "a process of a session the cage does not lead";
  EXPECT_EQ(WEXITSTATUS(status), as_it_should);
}

// A cgroup that a command made inside its own is part of its cage: what it
// put there is signalled, waited for and ended with the rest.
TEST(Cage, HoldsWhatACommandPutInACgroupOfItsOwnCgroup) {
  const containment where = find_containment("nodefarm-test-" + std::to_string(::getpid()));
  if (!where.cgroups()) GTEST_SKIP() << "no writable cgroup v2 hierarchy here";
  cage box = cage::make(where, "inner");
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t command = box.start_inside(where, [&] {
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(ready[0]);
      // The child moves itself into a cgroup of its own beside nothing,
      // inside the command's, and sleeps there.
      const std::string inner = box.path() + "/nested";
      if (::mkdir(inner.c_str(), 0755) != 0) ::_exit(3);
      const std::string self = std::to_string(::getpid()) + "\n";
      const int procs = ::open((inner + "/cgroup.procs").c_str(), O_WRONLY | O_CLOEXEC);
      if (procs < 0 || ::write(procs, self.data(), self.size()) < 0) ::_exit(4);
      ::close(procs);
      if (::write(ready[1], "x", 1) != 1) ::_exit(5);
      ::execlp("sleep", "sleep", "303", nullptr);
      ::_exit(127);
    }
    return pid;
  });
  ::close(ready[1]);
  char got = 0;
  ASSERT_EQ(::read(ready[0], &got, 1), 1) << "the command could not make its cgroup";
  ::close(ready[0]);
  EXPECT_EQ(box.members(), std::set<pid_t>{command});
  EXPECT_FALSE(box.wait_empty(std::chrono::milliseconds(100))) << "it looked empty";
  EXPECT_EQ(box.signal_all(SIGTERM), 1u);
  EXPECT_TRUE(box.wait_empty(std::chrono::seconds(10)));
  ::waitpid(command, nullptr, 0);
  ::rmdir((box.path() + "/nested").c_str());
  box.remove();
  EXPECT_EQ(::rmdir(where.subtree.c_str()), 0) << "a cage was left";
}

}  // namespace
}  // namespace nodefarm
