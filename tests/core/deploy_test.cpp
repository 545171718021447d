#include "deploy.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <tuple>

#include <nlohmann/json.hpp>

#include "polling.hpp"
#include "schedule.hpp"
#include "support.hpp"
#include "sys.hpp"
#include "text.hpp"

namespace nodefarm {

// GoogleTest finds this by argument-dependent lookup, so it stands in the named namespace and not
// in the unnamed one below. Brackets and escapes make the bounds of each argument and any newline
// in it visible in a failure.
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

// mkdir has no -p, so it fails on a directory that is already there, and the && then keeps cat
// from writing into it. The ~ is left for the node's shell to expand.
const std::string remote_for_exp_7 = "mkdir ~/exp_7 && cat > ~/exp_7/config_experimentation.txt";

// Pushes run side by side, so their runs are recorded in any order.
std::vector<command> sorted(std::vector<command> commands) {
  // Ordering by program and then arguments keeps duplicates, so a push made twice still differs
  // from the expected list.
  std::sort(commands.begin(), commands.end(), [](const command& a, const command& b) {
    return std::tie(a.program, a.args) < std::tie(b.program, b.args);
  });
  return commands;
}

experiment experiment_7(std::vector<node_entry> nodes = {}) {
  experiment exp = parse_description(
      "exp_id: 7\nname: first run\ndate: 2026-01-01T10:00\ntime: 1:00\ndir: run7\n"
      "file: probe.c\narch: x86\n");
  // The playbook and the error messages carry this name, not the "first run" of the description.
  exp.exp_name = "exp7";
  exp.nodes = std::move(nodes);
  return exp;
}

// Counts the files opened in `dir` from construction on.
class open_watch {
 public:
  // Non-blocking, so that opens() stops at an empty queue instead of waiting for the next event.
  explicit open_watch(const std::string& dir) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    ::inotify_add_watch(fd_.get(), dir.c_str(), IN_OPEN);
  }
  // Reading takes the events off the queue, so a second call counts only what was opened since the
  // first.
  int opens() const {
    int count = 0;
    // The kernel writes whole inotify_event records here, and the cast below needs their
    // alignment.
    alignas(inotify_event) char buffer[4096];
    ssize_t got;
    while ((got = ::read(fd_.get(), buffer, sizeof buffer)) > 0) {
      for (char* p = buffer; p < buffer + got;) {
        const auto* event = reinterpret_cast<const inotify_event*>(p);
        count += (event->mask & IN_OPEN) != 0;
        // Records vary in length: the fixed header is followed by len bytes of padded file name,
        // so a step of sizeof alone would land inside a name.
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
  // Only the exact text "arm" without out.bin starts the container; arm64 without it does not.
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
    // Watches only from here on, because creating out.bin above is itself an open and would be
    // counted.
    const open_watch watch(run7);
    compile_step(plan_deployment(exp, tree.config()), tree.config(), err, err, no_record);

    // Left empty, it demands that no command at all was started.
    std::vector<command> expected;
    if (c.compiles) {
      expected.push_back(command{
          "docker",
          {"run", "--rm", "-v", tree.config().sources_dir + ":/exp", "-e", "SRC_NAME=probe.c", "-e",
           "SRC_DIR=run7", "--name", "nodefarm-exp_7", "arm_compiler"}});
    }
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
  // Each push leaves two records: the runuser call with its whole shell line, and the ssh which
  // that line starts. The lines of h1 travel as one quoted argument with a newline inside, and
  // printf adds the last newline, giving "a\nb\n" in the file.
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
  // Holds what a shell or printf would change if it were not quoted or were used as the format:
  // both quotes, a variable, backticks, backslashes, a semicolon and percent signs.
  const std::string line = "it's \"q\" $HOME `id` \\n\\ ; rm -rf x; %s %%";
  std::ostringstream err;
  push_node_configs(plan_deployment(experiment_7({{"h1", {line}}}), tree.config()), tree.config(),
                    err, err, no_record);
  EXPECT_EQ(read_text(tree.node_home("h1") + "/exp_7/config_experimentation.txt"), line + "\n");
}

// The directory an earlier deployment of the exp_id left on a node (none
// of it runs: the exp_id is held until its playbook is over) is removed,
// and the push made again: the node gets this deployment's file, and
// nothing else of the earlier one stays.
TEST(NodePush, ANodeThatHasTheDirectoryOfAnEarlierDeploymentGetsTheNewFile) {
  stand_in_tree tree;
  const std::string dir = tree.node_home("h1") + "/exp_7";
  testing::make_dirs(dir);
  write_file(dir + "/config_experimentation.txt", "earlier\n");
  // A file the push never writes: it disappears only if the whole directory is removed, not if the
  // configuration is merely overwritten.
  write_file(dir + "/results.txt", "of the earlier one\n");
  std::ostringstream err;
  push_node_configs(plan_deployment(experiment_7({{"h1", {"new"}}}), tree.config()), tree.config(),
                    err, err, no_record);
  EXPECT_EQ(read_text(dir + "/config_experimentation.txt"), "new\n") << err.str();
  EXPECT_FALSE(exists(dir + "/results.txt"));
  EXPECT_EQ(err.str().find("ended with"), std::string::npos) << err.str();
}

TEST(Inventory, ListsTheNodesAsOneGroupAndIsRewrittenFromScratch) {
  stand_in_tree tree;
  const std::string path = tree.config().inventory_dir + "exp_7.hosts";
  // Longer than either inventory written below, so a file that was not truncated would keep a tail
  // of x.
  write_file(path, std::string(500, 'x'));
  std::ostringstream err;
  ASSERT_TRUE(write_inventory(
      plan_deployment(experiment_7({{"nodeA", {"a"}}, {"nodeB", {"b"}}}), tree.config()), err));
  EXPECT_EQ(read_text(path), "[exp_7]\nnodeA ansible_user=pi\nnodeB ansible_user=pi\n");
  ASSERT_TRUE(write_inventory(plan_deployment(experiment_7(), tree.config()), err));
  EXPECT_EQ(read_text(path), "[exp_7]\n");
  EXPECT_EQ(err.str(), "");
  // Only the path is planned with the built-in settings; nothing is written to /etc.
  EXPECT_EQ(plan_deployment(experiment_7(), builtin_settings).inventory_path,
            "/etc/ansible/exp_7.hosts");
}

TEST(Inventory, AMissingDirectoryIsReported) {
  stand_in_tree tree;
  // Without its directory the file cannot be created, and the step must return false and name the
  // path and the system's reason.
  std::filesystem::remove_all(tree.config().inventory_dir);
  std::ostringstream err;
  EXPECT_FALSE(write_inventory(plan_deployment(experiment_7(), tree.config()), err));
  EXPECT_EQ(err.str(), "exp7: cannot write the inventory " + tree.config().inventory_dir +
                           "exp_7.hosts: No such file or directory\n");
}

TEST(Playbook, GetsTheGroupDurationDirectoryAndName) {
  // The duration is the description's 1:00 in seconds. All four variables go in one quoted -e
  // argument, and the plan is only compared, not run.
  EXPECT_EQ(plan_deployment(experiment_7(), builtin_settings).playbook,
            (command{"runuser",
                     {"-l", "benchop", "-c",
                      "ansible-playbook '/home/benchop/NODEFARM/ansible.yml' -i "
                      "'/etc/ansible/exp_7.hosts' -e 'servernames=exp_7 exp_duration=3600 "
                      "binary_dir=run7 exp_name=exp7'"}}));
}

}  // namespace
}  // namespace nodefarm

namespace nodefarm {
namespace {

// The inventory a deployment writes, read back by the real ansible-inventory:
// every node a description may name is there as that one host with its
// ansible_user, and what the description rules refuse is what Ansible
// would not read so.
TEST(Inventory, AnsibleReadsBackExactlyTheNodesEachWithItsUser) {
  if (std::system("command -v ansible-inventory >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "no ansible-inventory";
  }
  testing::scratch_dir dir;
  const settings config = settings_under(dir.path() + "/", dir.path() + "/");
  // Ordinary names and addresses stand beside doubtful ones: addresses whose end could pass for a
  // port, Ansible's own groups all and ungrouped, and exp_7, which is also the group of this
  // experiment.
  const std::vector<std::string> names = {
      "node-1.lab_2", "1.2.3.4", "fe80::1",   "::1",  "::ffff:1.2.3.4", "2001:db8::3:22",
      "_x",           "a..b",    "localhost", "ALL",  "exp_5",          "2001:db8::",
      "1::",          "all",     "ungrouped", "exp_7"};
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    experiment exp = parse_description(
        "exp_id: 7\ndate: 2026-03-01T10:00\ntime: 1:00\ndir: d\nnodes: [a@" + name + "]\n");
    exp.exp_name = "exp7";
    // Only noted here. The inventory is written for refused names too, so that Ansible gives its
    // own verdict on them.
    const bool refused = !deployment_problems(exp, config).empty();
    const std::string path = dir.path() + "/inventory";
    testing::write_file(path, plan_deployment(exp, config).inventory_text);
    // Warnings go to a file of their own, which keeps the JSON on the pipe parseable and lets the
    // text be searched afterwards.
    const std::string said = dir.path() + "/said";
    std::string listed;
    if (FILE* pipe =
            // An input of its own: Ansible refuses a standard input that a
            // test beside it (an ssh) made non-blocking.
        ::popen(("ansible-inventory -i " + shell_quote(path) + " --list </dev/null 2>" +
                 shell_quote(said))
                    .c_str(),
                "r")) {
      char buffer[4096];
      for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
        listed.append(buffer, got);
      ::pclose(pipe);
    }
    // A host named as a group is read, but as the group too.
    const bool ambiguous =
        read_text(said).find("Found both group and host with same name") != std::string::npos;
    // With exceptions turned off, bad output gives a discarded value, and the next line can fail
    // with what Ansible said.
    const nlohmann::json list = nlohmann::json::parse(listed, nullptr, false);
    ASSERT_FALSE(list.is_discarded()) << listed << read_text(said);
    // The group must hold this one host under exactly this name, with the node account as its
    // user. An address split into host and port would come back under another name and not count.
    const bool read_back =
        !ambiguous && list.contains("exp_7") &&
        list["exp_7"].value("hosts", nlohmann::json::array()) == nlohmann::json::array({name}) &&
        list["_meta"]["hostvars"].value(name, nlohmann::json::object()).value("ansible_user", "") ==
            config.node_account;
    // Fails both ways: on a rule that is too lax and on one that refuses a name Ansible reads
    // well. For exp_7 the host shares the group's name, so it counts as not read back and must be
    // refused.
    EXPECT_EQ(read_back, !refused) << (refused ? "refused, yet Ansible reads it back"
                                               : "accepted, yet Ansible reads otherwise")
                                   << "\n"
                                   << listed;
  }
}

}  // namespace
}  // namespace nodefarm
