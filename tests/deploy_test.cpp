#include "deploy.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <tuple>

#include "polling.hpp"
#include "schedule.hpp"
#include "support.hpp"
#include "sys.hpp"
#include "text.hpp"

namespace nodefarm {

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// command and outside the unnamed one. Each argument gets its own brackets, which shows where one
// ends and makes an empty one visible: ssh with the single argument pi@h1 prints as ssh [pi@h1].
void PrintTo(const command& cmd, std::ostream* os) {
  *os << cmd.program;
  for (const std::string& arg : cmd.args) *os << " [" << escape_for_display(arg) << "]";
}

namespace {

using testing::exists;
using testing::read_text;
using testing::stand_in_tree;
using testing::write_file;

record_writer no_record;  // deployments outside a pass keep no record

// The && keeps cat from running when mkdir fails, so a node that already has the directory keeps
// its old file. The tilde is left for the node's own shell to expand.
const std::string remote_for_exp_7 = "mkdir ~/exp_7 && cat > ~/exp_7/config_experimentation.txt";

// Pushes run side by side, so their runs are recorded in any order.
std::vector<command> sorted(std::vector<command> commands) {
  std::sort(commands.begin(), commands.end(), [](const command& a, const command& b) {
    // Compares the program first and the arguments only on a tie. Duplicates are kept, so two
    // sorted lists are equal only if each command ran equally often in both.
    return std::tie(a.program, a.args) < std::tie(b.program, b.args);
  });
  return commands;
}

std::vector<std::string> programs_of(const std::vector<command>& commands) {
  std::vector<std::string> programs;
  for (const command& cmd : commands) programs.push_back(cmd.program);
  return programs;
}

// The name and the nodes are set after parsing, so a test can hand over node lines with quotes or
// newlines without having to spell them in the description's syntax. The time of 1:00 is what
// becomes exp_duration=3600 in the playbook tests.
experiment experiment_7(std::vector<node_entry> nodes = {}) {
  experiment exp = parse_description(
      "exp_id: 7\nname: first run\ndate: 2026-01-01T10:00\ntime: 1:00\ndir: run7\n"
      "file: probe.c\narch: x86\n");
  exp.exp_name = "exp7";
  exp.nodes = std::move(nodes);
  return exp;
}

// Counts the files opened in `dir` from construction on.
class open_watch {
 public:
  // Without IN_NONBLOCK the loop in opens() would hang on its last read; with it, read returns -1
  // once the queue is empty and the loop ends.
  explicit open_watch(const std::string& dir) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    ::inotify_add_watch(fd_.get(), dir.c_str(), IN_OPEN);
  }
  // Reading takes the events out of the queue, so a second call would count only what was opened
  // since the first.
  int opens() const {
    int count = 0;
    // The buffer is read in place as inotify_event records, so it needs their alignment, which a
    // plain char array does not promise.
    alignas(inotify_event) char buffer[4096];
    ssize_t got;
    while ((got = ::read(fd_.get(), buffer, sizeof buffer)) > 0) {
      for (char* p = buffer; p < buffer + got;) {
        const auto* event = reinterpret_cast<const inotify_event*>(p);
        // The mask can carry further bits beside IN_OPEN, such as IN_ISDIR, so the bit is tested
        // rather than the whole value compared.
        count += (event->mask & IN_OPEN) != 0;
        // Records differ in length: len bytes of file name, padding included, follow the fixed
        // part. Stepping by the struct size alone would land inside a name.
        p += sizeof(inotify_event) + event->len;
      }
    }
    return count;
  }

 private:
  unique_fd fd_;
};

TEST(CompileStep, RunsTheContainerOnlyForArmWithoutItsProgram) {
  // out.bin is only ever looked at: opening a FIFO there would release a
  // writer waiting on it.
  struct compile_case {
    const char* arch;
    bool built;
    bool compiles;
  };
  // Only the exact text "arm" with no out.bin leads to a compile. "ARM" and "arm\r" show that
  // neither case nor a stray carriage return is forgiven, and the last row that a missing program
  // alone is not enough.
  const compile_case cases[] = {
      {"arm", false, true}, {"arm", true, false},   {"arm64", true, false},
      {"ARM", true, false}, {"arm\r", true, false}, {"arm64", false, false},
  };
  for (const compile_case& c : cases) {
    stand_in_tree tree;
    const std::string run7 = tree.config().sources_dir + "run7";
    testing::make_dirs(run7);
    if (c.built) write_file(run7 + "/out.bin", "built");
    experiment exp = experiment_7();
    exp.arch = c.arch;
    std::ostringstream err;
    // The watch starts after out.bin is written, since the open made by write_file would otherwise
    // be counted too.
    const open_watch watch(run7);
    compile_step(plan_deployment(exp, tree.config()), tree.config(), err, no_record);

    std::vector<command> expected;
    if (c.compiles) {
      expected.push_back(command{"docker",
                                 {"run", "--rm", "-v", tree.config().sources_dir + ":/exp", "-e",
                                  "SRC_NAME=probe.c", "-e", "SRC_DIR=run7", "arm_compiler"}});
    }
    // For the cases that must not compile, expected is still empty, so this also checks that no
    // command ran at all.
    EXPECT_EQ(tree.records(), expected) << escape_for_display(c.arch) << " built=" << c.built;
    EXPECT_EQ(watch.opens(), 0) << escape_for_display(c.arch);
    EXPECT_EQ(err.str(), "");
  }
}

TEST(NodePush, EachNodeGetsExactlyItsOwnLines) {
  stand_in_tree tree;
  std::ostringstream err;
  push_node_configs(
      plan_deployment(experiment_7({{"h1", {"a", "b"}}, {"h2", {"c"}}}), tree.config()),
      tree.config(), err, err, no_record);
  EXPECT_EQ(read_text(tree.node_home("h1") + "/exp_7/config_experimentation.txt"), "a\nb\n");
  EXPECT_EQ(read_text(tree.node_home("h2") + "/exp_7/config_experimentation.txt"), "c\n");
  // Each push leaves two records: the runuser call with the whole shell line, and the ssh call
  // which that line makes, its quotes gone by then. In "a\nb" the newline is a real one joining
  // the node's two lines, while "\\n" reaches printf as a backslash and an n, for printf to turn
  // into the final newline.
  const std::vector<command> expected = {
      {"runuser",
       {"-l", "benchop", "-c", "printf '%s\\n' 'a\nb' | ssh 'pi@h1' '" + remote_for_exp_7 + "'"}},
      {"ssh", {"pi@h1", remote_for_exp_7}},
      {"runuser",
       {"-l", "benchop", "-c", "printf '%s\\n' 'c' | ssh 'pi@h2' '" + remote_for_exp_7 + "'"}},
      {"ssh", {"pi@h2", remote_for_exp_7}},
  };
  EXPECT_EQ(sorted(tree.records()), sorted(expected));
  EXPECT_EQ(err.str(), "");

  stand_in_tree empty;  // no nodes, no push
  push_node_configs(plan_deployment(experiment_7(), empty.config()), empty.config(), err, err,
                    no_record);
  EXPECT_TRUE(empty.records().empty());
}

TEST(NodePush, ALineArrivesByteForByte) {
  stand_in_tree tree;
  // Holds a single quote, which would end the shell's quoting early, text that an unquoted shell
  // would expand or run, and backslashes and percent signs, which printf would interpret if the
  // line were its format instead of an argument to %s.
  const std::string line = "it's \"q\" $HOME `id` \\n\\ ; rm -rf x; %s %%";
  std::ostringstream err;
  push_node_configs(plan_deployment(experiment_7({{"h1", {line}}}), tree.config()), tree.config(),
                    err, err, no_record);
  EXPECT_EQ(read_text(tree.node_home("h1") + "/exp_7/config_experimentation.txt"), line + "\n");
}

TEST(NodePush, ANodeThatHasTheDirectoryKeepsItsFile) {
  stand_in_tree tree;
  const std::string kept = tree.node_home("h1") + "/exp_7/config_experimentation.txt";
  testing::make_dirs(tree.node_home("h1") + "/exp_7");
  write_file(kept, "earlier\n");
  std::ostringstream err;
  push_node_configs(plan_deployment(experiment_7({{"h1", {"new"}}}), tree.config()), tree.config(),
                    err, err, no_record);
  EXPECT_EQ(read_text(kept), "earlier\n");
}

TEST(Inventory, ListsTheNodesAsOneGroupAndIsRewrittenFromScratch) {
  stand_in_tree tree;
  const std::string path = tree.config().inventory_dir + "exp_7.hosts";
  // The old content is far longer than the new, so a write that failed to cut the file short would
  // leave a visible tail of x. The second write below repeats this with a text shorter than the
  // first.
  write_file(path, std::string(500, 'x'));
  std::ostringstream err;
  ASSERT_TRUE(write_inventory(
      plan_deployment(experiment_7({{"nodeA", {"a"}}, {"nodeB", {"b"}}}), tree.config()), err));
  EXPECT_EQ(read_text(path), "[exp_7]\nnodeA ansible_user=pi\nnodeB ansible_user=pi\n");
  ASSERT_TRUE(write_inventory(plan_deployment(experiment_7(), tree.config()), err));
  EXPECT_EQ(read_text(path), "[exp_7]\n");
  EXPECT_EQ(err.str(), "");
  EXPECT_EQ(plan_deployment(experiment_7(), builtin_settings).inventory_path,
            "/etc/ansible/exp_7.hosts");
}

TEST(Inventory, AMissingDirectoryIsReported) {
  stand_in_tree tree;
  std::filesystem::remove_all(tree.config().inventory_dir);
  std::ostringstream err;
  EXPECT_FALSE(write_inventory(plan_deployment(experiment_7(), tree.config()), err));
  EXPECT_EQ(err.str(), "exp7: cannot write the inventory " + tree.config().inventory_dir +
                           "exp_7.hosts: No such file or directory\n");
}

// Compares the planned command only; nothing is run. The value after -e is one quoted shell word
// that holds all four assignments, parted by blanks.
TEST(Playbook, GetsTheGroupDurationDirectoryAndName) {
  EXPECT_EQ(plan_deployment(experiment_7(), builtin_settings).playbook,
            (command{"runuser",
                     {"-l", "benchop", "-c",
                      "ansible-playbook '/home/benchop/NODEFARM/ansible.yml' -i "
                      "'/etc/ansible/exp_7.hosts' -e 'servernames=exp_7 exp_duration=3600 "
                      "binary_dir=run7 exp_name=exp7'"}}));
}

class Deployment : public ::testing::Test {
 protected:
  // ctx keeps pointers to out and err, which are declared after it. That works because the
  // constructor's body runs only once all members exist.
  Deployment() {
    ctx.config = tree.config();
    ctx.now = [] { return std::time_t{1893456000}; };  // 2030, after every test date
    ctx.out = &out;
    ctx.err = &err;
    testing::make_dirs(ctx.config.sources_dir + "run7");
  }

  stand_in_tree tree;
  context ctx;
  std::ostringstream out, err;
};

TEST_F(Deployment, RunsEveryStageInOrderAndMarksTheDescriptionStarted) {
  write_file(ctx.config.drop_dir + "exp7",
             "exp_id: 7\nname: first run\ndate: 2026-01-01T10:00\ntime: 1:00\ndir: run7\n"
             "file: probe.c\narch: arm\nnodes: [a@nodeA, b@nodeB]\n");
  ASSERT_TRUE(check_files(ctx));
  testing::wait_for_background(ctx.jobs, err);

  std::vector<std::string> programs = programs_of(tree.records());
  // One docker, a runuser and an ssh for each of the two nodes, then runuser and the
  // ansible-playbook it starts: 1 + 2 * 2 + 2 = 7.
  ASSERT_EQ(programs.size(), 7u);
  // Sorts positions 1 to 4 only. The compile before them and the playbook after them keep their
  // places, so the order of the stages is still checked.
  std::sort(programs.begin() + 1, programs.begin() + 5);  // the pushes, side by side
  EXPECT_EQ(programs, (std::vector<std::string>{"docker", "runuser", "runuser", "ssh", "ssh",
                                                "runuser", "ansible-playbook"}));
  const std::string inventory = ctx.config.inventory_dir + "exp_7.hosts";
  // This is the inventory as it stood when the playbook was launched, so it also proves that the
  // file was written before that stage.
  EXPECT_EQ(tree.inventories_at_launch(),
            std::vector<std::string>{"[exp_7]\nnodeA ansible_user=pi\nnodeB ansible_user=pi\n"});
  EXPECT_EQ(tree.records().back(),
            (command{"ansible-playbook",
                     {ctx.config.playbook_path, "-i", inventory, "-e",
                      "servernames=exp_7 exp_duration=3600 binary_dir=run7 exp_name=exp7"}}));
  EXPECT_TRUE(exists(ctx.config.drop_dir + "exp7.started"));
  EXPECT_FALSE(exists(ctx.config.drop_dir + "exp7"));
  EXPECT_TRUE(out.str().ends_with("Starting deployment of \"[7] first run\" ...\n")) << out.str();
  EXPECT_EQ(err.str(), "exp7: the background command ended with exit status 0\n");
}

// The inventory has to be written before the compile and the pushes for this to hold: its failure
// ends the attempt while nothing has run yet, and the next pass can start afresh.
TEST_F(Deployment, AnInventoryThatCannotBeWrittenLeavesTheDescriptionPendingAndRunsNothing) {
  write_file(ctx.config.drop_dir + "exp7",
             "exp_id: 7\ndate: 2026-01-01T10:00\ntime: 1:00\ndir: run7\narch: arm\nfile: f.c\n"
             "nodes: [a@nodeA]\n");
  std::filesystem::remove_all(ctx.config.inventory_dir);
  ASSERT_TRUE(check_files(ctx));
  testing::wait_for_background(ctx.jobs, err);
  EXPECT_EQ(tree.records(), std::vector<command>{}) << "compiled or pushed for nothing";
  EXPECT_TRUE(exists(ctx.config.drop_dir + "exp7"));
  EXPECT_FALSE(exists(ctx.config.drop_dir + "exp7.started"));
  EXPECT_EQ(err.str(), "exp7: cannot write the inventory " + ctx.config.inventory_dir +
                           "exp_7.hosts: No such file or directory\n");

  testing::make_dirs(ctx.config.inventory_dir);  // the operator mends it
  ASSERT_TRUE(check_files(ctx));
  testing::wait_for_background(ctx.jobs, err);
  EXPECT_TRUE(exists(ctx.config.drop_dir + "exp7.started"));
  EXPECT_EQ(tree.records().back().program, "ansible-playbook");
}

// The date lies a year after the fixture's clock. Even the inventory must not appear, since
// writing it is already part of the deployment.
TEST_F(Deployment, NothingRunsBeforeTheStartTime) {
  write_file(ctx.config.drop_dir + "exp7",
             "exp_id: 7\ndate: 2031-01-01T10:00\ntime: 1:00\ndir: run7\narch: arm\n"
             "file: probe.c\nnodes: [a@nodeA]\n");
  ASSERT_TRUE(check_files(ctx));
  EXPECT_TRUE(tree.records().empty());
  EXPECT_TRUE(exists(ctx.config.drop_dir + "exp7"));
  EXPECT_FALSE(exists(ctx.config.inventory_dir + "exp_7.hosts"));
}

}  // namespace
}  // namespace nodefarm

namespace nodefarm {
namespace {

using testing::exists;
using testing::read_text;
using testing::write_file;

// Already due by the fixture's clock, and without arch or file lines; a test that wants the
// compile step appends them.
const std::string due_7 =
    "exp_id: 7\ndate: 2026-01-01T10:00\ntime: 1:00\ndir: run7\nnodes: [a@nodeA, b@nodeB]\n";

class Hardened : public ::testing::Test {
 protected:
  Hardened() {
    ctx.config = tree.config();
    ctx.now = [] { return std::time_t{1893456000}; };
    ctx.out = &out;
    ctx.err = &err;
    testing::make_dirs(ctx.config.sources_dir + "run7");
  }
  // The environment belongs to the process and not to the fixture, so a hook left set would act on
  // whichever test runs next.
  ~Hardened() override {
    ::unsetenv("NODEFARM_TEST_DOCKER_HOOK");
    ::unsetenv("NODEFARM_TEST_DOCKER_STATUS");
    ::unsetenv("NODEFARM_TEST_SSH_HOOK");
  }
  std::string drop(const std::string& name) const { return ctx.config.drop_dir + name; }
  std::string inventory() const { return ctx.config.inventory_dir + "exp_7.hosts"; }
  // A failed ASSERT_TRUE returns from this helper only; the calling test goes on with its own
  // checks.
  void pass() {
    ASSERT_TRUE(check_files(ctx));
    testing::wait_for_background(ctx.jobs, err);
  }

  stand_in_tree tree;
  context ctx;
  std::ostringstream out, err;
};

TEST_F(Hardened, FailedCompilesAndPushesAreReportedAndTheDeploymentGoesOn) {
  write_file(drop("exp7"), due_7 + "arch: arm\nfile: f.c\n");
  testing::make_dirs(tree.node_home("nodeB") + "/exp_7");  // mkdir fails there
  ::setenv("NODEFARM_TEST_DOCKER_STATUS", "2", 1);
  pass();
  // What mkdir says, in whatever language, comes through as one whole line.
  std::istringstream lines(err.str());
  // Gathers every line that is not from mkdir, so that the daemon's own messages can be compared
  // exactly and in order, wherever the mkdir line falls between them.
  std::string ours;
  int from_mkdir = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("mkdir: ")) {
      from_mkdir += line.ends_with("File exists");
    } else {
      ours += line + "\n";
    }
  }
  EXPECT_EQ(from_mkdir, 1) << err.str();
  EXPECT_EQ(ours,
            "exp7: the compile ended with exit status 2\n"
            "exp7: the push to nodeB ended with exit status 1\n"
            "exp7: the background command ended with exit status 0\n");
  EXPECT_TRUE(exists(drop("exp7.started")));
}

TEST_F(Hardened, ForegroundCommandsAreStoppedAtTheirTimeLimits) {
  write_file(drop("exp7"), due_7 + "arch: arm\nfile: f.c\n");
  ::setenv("NODEFARM_TEST_DOCKER_HOOK", "exec sleep 300", 1);
  ctx.config.compile_time_limit = std::chrono::seconds(1);
  ctx.config.push_time_limit = std::chrono::seconds(1);
  ctx.config.kill_grace = std::chrono::milliseconds(200);
  // nodeA's push hangs; nodeB's goes through beside it.
  ::setenv("NODEFARM_TEST_SSH_HOOK", "case $1 in pi@nodeA) exec sleep 300 ;; esac", 1);
  // The hanging commands would sleep for 300 s, so ending within 60 s shows that the limits cut
  // them off. The bound is far above the two limits of 1 s to leave room for a slow machine.
  const auto began = std::chrono::steady_clock::now();
  pass();
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(60));
  EXPECT_NE(err.str().find("exp7: the compile was stopped at its time limit of 1 s (signal 15 "
                           "(Terminated))\n"),
            std::string::npos)
      << err.str();
  EXPECT_NE(err.str().find("exp7: the push to nodeA was stopped at its time limit of 1 s "
                           "(signal 15 (Terminated))\n"),
            std::string::npos)
      << err.str();
  EXPECT_EQ(read_text(tree.node_home("nodeB") + "/exp_7/config_experimentation.txt"), "b\n");
  EXPECT_TRUE(exists(drop("exp7.started")));
}

TEST_F(Hardened, TheInventoryIsWrittenWholeNeverThroughALinkAndReadableByTheOperator) {
  write_file(tree.path("secret"), "root only\n");
  ASSERT_EQ(::symlink(tree.path("secret").c_str(), inventory().c_str()), 0);
  write_file(drop("exp7"), due_7);
  // Under this umask a new file would lose its group and other permissions, so the 0644 expected
  // below has to be set explicitly and not just asked for on creation. The old umask is put back
  // before any check can leave the test.
  const mode_t old_umask = ::umask(077);
  pass();
  ::umask(old_umask);
  EXPECT_EQ(read_text(tree.path("secret")), "root only\n");
  struct stat status {};
  // lstat looks at the name itself. stat would follow a link left in place and report the regular
  // file behind it.
  ASSERT_EQ(::lstat(inventory().c_str(), &status), 0);
  EXPECT_TRUE(S_ISREG(status.st_mode));
  EXPECT_EQ(status.st_mode & 07777, 0644u);
  EXPECT_EQ(read_text(inventory()), "[exp_7]\nnodeA ansible_user=pi\nnodeB ansible_user=pi\n");
  // The inventory must be the directory's only entry.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(ctx.config.inventory_dir),
                          std::filesystem::directory_iterator()),
            1)
      << "a temporary file was left";
}

TEST_F(Hardened, AnInventoryThatCannotBeWrittenWholeKeepsTheOldOneAndRunsNothing) {
  write_file(inventory(), "[exp_7]\nold ansible_user=pi\n");
  write_file(drop("exp7"), due_7 + "arch: arm\nfile: f.c\n");
  // A full disk, for this process only: writes past 16 bytes fail.
  ::signal(SIGXFSZ, SIG_IGN);
  rlimit old_limit{};
  ::getrlimit(RLIMIT_FSIZE, &old_limit);
  // Only the soft limit is lowered. The hard limit stays as it was, so the process may raise the
  // soft one again afterwards.
  rlimit small = old_limit;
  // The new inventory takes 8 + 22 + 22 = 52 bytes, so writing it fails partway. SIGXFSZ is
  // ignored because its default action would end the test process; ignored, the write fails with
  // EFBIG, the "File too large" below.
  small.rlim_cur = 16;
  ::setrlimit(RLIMIT_FSIZE, &small);
  // The result is kept and asserted only after the limit and the signal are restored, since a
  // failing ASSERT here would return with both still changed for later tests.
  const bool listed = check_files(ctx);
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  ::signal(SIGXFSZ, SIG_DFL);
  ASSERT_TRUE(listed);
  EXPECT_EQ(err.str(), "exp7: cannot write the inventory " + inventory() + ": File too large\n");
  EXPECT_EQ(tree.records(), std::vector<command>{});
  EXPECT_EQ(read_text(inventory()), "[exp_7]\nold ansible_user=pi\n");
  EXPECT_TRUE(exists(drop("exp7")));
}

TEST_F(Hardened, ThePushesOfOneDeploymentRunSideBySide) {
  // Each push waits, up to 5 s, until all four are under way: pushes made
  // one after the other never get there.
  testing::scratch_dir under_way;
  // Both paths are spliced into the hook's shell text, so they are quoted for the shell first.
  const std::string dir = shell_quote(under_way.path() + "/"),
                    seen = shell_quote(tree.path("seen"));
  write_file(drop("exp7"),
             "exp_id: 7\ndate: 2026-01-01T10:00\ntime: 1:00\ndir: run7\n"
             "nodes: [a@n1, b@n2, c@n3, d@n4]\n");
  ::setenv("NODEFARM_TEST_SSH_HOOK",
           ("touch " + dir + "$1; for i in $(seq 50); do [ $(ls " + dir +
            " | wc -l) -ge 4 ] && break; sleep 0.1; done; ls " + dir + " | wc -l >>" + seen)
               .c_str(),
           1);
  pass();
  // Each push leaves a file named after its target and then appends the number of files it sees.
  // Pushes made one after the other would give up after 50 waits of 0.1 s each and write 1, 2, 3
  // and 4 instead.
  EXPECT_EQ(read_text(tree.path("seen")), "4\n4\n4\n4\n");
}

TEST_F(Hardened, ADescriptionReplacedDuringItsDeploymentStaysPendingForItsNewText) {
  // The new text is as long as the old one, so only the file's identity
  // or its modification time can tell them apart.
  const std::string old_text = due_7 + "arch: arm\nfile: f.c\n";
  std::string new_text = old_text;
  // Both names are 7 characters long, which keeps the length of the text unchanged.
  new_text.replace(new_text.find("a@nodeA"), 7, "c@nodeC");
  const std::string next = shell_quote(tree.path("new")), path = shell_quote(drop("exp7"));
  const std::pair<const char*, std::string> ways[] = {
      {"renamed over it", "mv " + next + " " + path},
      {"rewritten in place", "sleep 0.05; cat " + next + " >" + path},
  };
  for (const auto& [way, hook] : ways) {
    SCOPED_TRACE(way);
    // A directory left by the previous round would make mkdir fail, and nodeC would then keep its
    // old file and pass the last check without a new push.
    for (const char* node : {"nodeA", "nodeB", "nodeC"}) {
      std::filesystem::remove_all(tree.node_home(node) + "/exp_7");
    }
    std::filesystem::remove(drop("exp7.started"));
    err.str("");
    write_file(drop("exp7"), old_text);
    write_file(tree.path("new"), new_text);
    ::setenv("NODEFARM_TEST_DOCKER_HOOK", hook.c_str(), 1);
    pass();
    EXPECT_TRUE(exists(drop("exp7")));
    EXPECT_FALSE(exists(drop("exp7.started")));
    EXPECT_NE(err.str().find("exp7 changed while it was deployed; it stays pending, and what it "
                             "holds now is deployed at the next pass\n"),
              std::string::npos)
        << err.str();
    ::unsetenv("NODEFARM_TEST_DOCKER_HOOK");
    // With the hook gone the file holds still, so this pass deploys the new text. nodeB already
    // has its directory and its push fails, which does not keep the description from being marked
    // started.
    pass();
    EXPECT_TRUE(exists(drop("exp7.started")));
    EXPECT_EQ(read_text(tree.node_home("nodeC") + "/exp_7/config_experimentation.txt"), "c\n");
  }
}

TEST_F(Hardened, ADescriptionStillBeingWrittenWaitsSilently) {
  write_file(drop("exp7"), due_7);
  struct stat status {};
  ASSERT_EQ(::stat(drop("exp7").c_str(), &status), 0);
  const std::time_t written = status.st_mtim.tv_sec;
  // The clock follows the file's real modification time here, not the fixed one, so the date in
  // due_7 must already be past in real time. At an age of 1 s the file is left alone without a
  // message; at 2 s, below, it is deployed.
  ctx.now = [written] { return written + 1; };
  pass();
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(err.str(), "");
  ctx.now = [written] { return written + 2; };
  pass();
  EXPECT_TRUE(exists(drop("exp7.started")));

  // One from the future (a clock set wrong) never waits for ever.
  write_file(drop("exp8"), "exp_id: 8\ndate: 2026-01-01T10:00\ntime: 1:00\ndir: run7\n");
  // The file now seems to be 3600 s younger than new. An age below zero must not count as still
  // being written.
  ctx.now = [written] { return written - 3600; };
  pass();
  EXPECT_TRUE(exists(drop("exp8.started")));
}

TEST_F(Hardened, AFailureWithOneDescriptionNeverStopsThePass) {
  write_file(drop("a"), due_7);
  write_file(drop("b"), due_7);
  int calls = 0;
  // The first description handled meets the exception, and later calls give the fixed time. Which
  // file comes first depends on the directory's order, so the checks below accept either name.
  ctx.now = [&calls]() -> std::time_t {
    if (calls++ == 0) throw std::runtime_error("clock failure");
    return 1893456000;
  };
  pass();
  EXPECT_NE(err.str().find(": cannot be handled: clock failure\n"), std::string::npos) << err.str();
  // The two results are added as 0 or 1: the description that failed stays unmarked, and the other
  // must still be deployed.
  EXPECT_EQ(exists(drop("a.started")) + exists(drop("b.started")), 1);
}

TEST_F(Hardened, APassNeverWaitsForARunningPlaybook) {
  exec_prog_background(command{"sleep", {"2"}}, "exp9", ctx.jobs, err);
  // ctx.jobs is keyed by process id, and this is its only entry so far.
  const pid_t playbook = ctx.jobs.begin()->first;
  ASSERT_TRUE(check_files(ctx));
  // A pass that waited for the 2 s sleep, or reaped it, would have removed the entry.
  EXPECT_EQ(ctx.jobs.count(playbook), 1u) << "reaped or waited for";
  // Collects the sleep, so that no child process outlives the test.
  testing::wait_for_background(ctx.jobs, err);
}

}  // namespace
}  // namespace nodefarm
