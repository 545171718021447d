// The daemon's pass, through the recording stand-ins: what it takes up,
// what it runs and in which order, what it leaves when something fails.
#include "polling.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <tuple>

#include "node_check.hpp"
#include "record.hpp"
#include "roster.hpp"
#include "support.hpp"
#include "sys.hpp"
#include "text.hpp"
#include "waiter.hpp"

namespace nodefarm {
namespace {

using testing::exists;
using testing::read_text;
using testing::write_file;
using Pass = testing::pass_test;

std::string inventory_7(const settings& config) {
  return config.inventory_dir + "exp_7.hosts";
}

std::size_t launches(const testing::stand_in_tree& tree) {
  std::size_t n = 0;
  for (const command& cmd : tree.records()) n += cmd.program == "ansible-playbook";
  return n;
}

const std::string due = "exp_id: 1\ndate: 2026-01-01T10:00\ntime: 0:05\ndir: d\n";
const std::string not_due = "exp_id: 2\ndate: 2031-01-01T10:00\ntime: 0:05\ndir: d\n";

std::size_t count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST_F(Pass, TakesOnlyPendingRegularFiles) {
  write_file(drop("exp1"), due);
  write_file(drop("exp1.started"), "an older run\n");
  write_file(drop(".hidden"), not_due);
  write_file(drop("notes.started.txt"), due);
  write_file(drop("broken"), "exp_id: 3\ndate: 2026-01-01T10:00\ndir: d\n");
  testing::make_dirs(drop("subdir"));
  write_file(tree.path("outside"), due);
  ASSERT_EQ(::symlink(tree.path("outside").c_str(), drop("link").c_str()), 0);
  ASSERT_EQ(::mkfifo(drop("fifo").c_str(), 0600), 0);

  ASSERT_TRUE(pass());
  EXPECT_EQ(launches(tree), 1u);
  EXPECT_EQ(read_text(drop("exp1.started")), due);  // the rename replaced the older file
  EXPECT_FALSE(exists(drop("exp1")));
  for (const char* left : {".hidden", "notes.started.txt", "broken", "subdir", "link", "fifo"}) {
    EXPECT_TRUE(exists(drop(left))) << left;
  }
  EXPECT_EQ(count(out.str(), "NOW : "), 2u) << out.str();  // exp1 and .hidden
  EXPECT_EQ(count(out.str(), "Starting deployment"), 1u);
  EXPECT_EQ(err.str(),
            "broken: time: is missing\n"
            "exp1: the background command ended with exit status 0\n");

  ASSERT_TRUE(pass());
  EXPECT_EQ(launches(tree), 1u) << "a started description was deployed again";
  EXPECT_EQ(count(out.str(), "NOW : "), 3u);
}

// A throw outside a description's own handling (here the clock, the first
// time it is asked) is said in one line, and the loop goes on: the next
// turn deploys what is due.
TEST_F(Pass, AThrowInATurnOfTheLoopIsSaidAndTheLoopGoesOn) {
  ctx.config.poll_interval = std::chrono::seconds(0);
  const auto real = ctx.now;
  int asked = 0;
  ctx.now = [&] {
    if (++asked == 1) throw std::runtime_error("the clock broke");
    return real();
  };
  EXPECT_TRUE(guarded_turn(ctx));
  EXPECT_EQ(err.str(), "nodefarmd: a pass failed and the next one goes on: the clock broke\n");
  write_file(drop("exp1"), due);
  EXPECT_TRUE(guarded_turn(ctx));
  testing::wait_for_background(ctx.jobs, err);
  EXPECT_EQ(launches(tree), 1u) << err.str();
  EXPECT_TRUE(exists(drop("exp1.started")));
}

// What the pass saw and what it launched, for systemctl status and the
// metrics, as of this pass: a deployment it launched counts at once.
TEST_F(Pass, KeepsItsFiguresForTheServiceAndTheMonitoring) {
  write_file(drop("later"), not_due);
  write_file(drop("broken"), "exp_id: 3\ndate: 2026-01-01T10:00\ndir: d\n");
  ASSERT_TRUE(pass());
  write_file(drop("exp1"), due);
  ASSERT_TRUE(pass());
  EXPECT_EQ(ctx.figures.pending, 1u);
  EXPECT_EQ(ctx.figures.refused, 1u);
  EXPECT_NE(ctx.figures.finished, 0);
  EXPECT_EQ(ctx.tally.running + ctx.tally.deploying + ctx.tally.outcomes["ok"], 1u);
  // Once it ended, the next pass counts it, once: after the first count
  // the daemon reads only what was not over, and what it began since.
  testing::wait_for_background(ctx.jobs, err);
  ASSERT_TRUE(pass());
  ASSERT_TRUE(pass());
  EXPECT_EQ(ctx.tally.outcomes["ok"], 1u) << err.str();
  EXPECT_EQ(ctx.tally.running + ctx.tally.deploying, 0u);
  EXPECT_TRUE(ctx.tally.unsettled.empty());
  const std::string metrics = read_text(ctx.config.state_dir + "nodefarmd.prom");
  EXPECT_NE(metrics.find("\nnodefarm_descriptions{state=\"pending\"} 1\n"), std::string::npos)
      << metrics;
  EXPECT_NE(metrics.find("\nnodefarm_descriptions{state=\"refused\"} 1\n"), std::string::npos)
      << metrics;
}

// How many times what is written to it is flushed on.
class counted_buf : public std::stringbuf {
 public:
  int syncs = 0;

 protected:
  int sync() override {
    ++syncs;
    return std::stringbuf::sync();
  }
};

// The listing's time-check lines go out in a few writes, not one each, and
// in their place among the other lines: a refusal between them stays there.
TEST_F(Pass, TheTimeCheckLinesOfAListingGoOutTogetherInTheirOrder) {
  for (int i = 0; i < 300; ++i) write_file(drop("exp" + std::to_string(i)), not_due);
  write_file(drop("broken"), "exp_id: 3\ndate: 2026-01-01T10:00\ndir: d\n");
  counted_buf both;
  std::ostream stream(&both);
  ctx.out = &stream;
  ctx.err = &stream;
  ASSERT_TRUE(pass());
  std::vector<std::string> listed;
  const unique_fd dir(::open(ctx.config.drop_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(for_each_regular_file(dir.get(), [&](const std::string& name) {
    listed.push_back(name == "broken" ? "refused" : "checked");
    return true;
  }));
  std::vector<std::string> written;
  std::istringstream lines(both.str());
  for (std::string line; std::getline(lines, line);) {
    const std::string kind = line.starts_with("NOW : ")     ? "checked"
                             : line.starts_with("broken: ") ? "refused"
                                                            : "";
    if (!kind.empty() && (kind == "checked" || written.empty() || written.back() != kind)) {
      written.push_back(kind);
    }
  }
  EXPECT_EQ(written, listed) << both.str().substr(0, 2000);
  EXPECT_LT(both.syncs, 20) << "writes for 300 time-check lines";
}

// The retention rule is carried out by a copy of the daemon, so that a
// state directory of many records or a backlog of logs holds no pass back.
TEST_F(Pass, TheRetentionRuleRunsBesideThePass) {
  const std::string records = records_dir(ctx.config) + "/";
  testing::make_dirs(records);
  const std::time_t now = ctx.now();
  for (const auto& [name, sequence, days] : {std::tuple{"latest", 2, 1}, {"old", 1, 400}}) {
    write_file(
        records + name + ".record",
        "description: exp7\nexp_id: 7\ndue: 1\nbegan: 1\nsequence: " + std::to_string(sequence) +
            "\ninventory: x written\nplaybook pid: 1\nplaybook process start: 1\n"
            "playbook: exit 0\nended: 2\n");
    const timespec times[2] = {{now - days * 86400, 0}, {now - days * 86400, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (records + name + ".record").c_str(), times, 0), 0);
  }
  ASSERT_TRUE(pass());
  ASSERT_GT(ctx.prune_job, 0);
  // Its end, unless the pass's own look at its copies has collected it.
  int status = 0;
  if (::waitpid(ctx.prune_job, &status, 0) == ctx.prune_job) {
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  EXPECT_FALSE(exists(records + "old.record"));
  EXPECT_TRUE(exists(records + "latest.record"));
}

// A playbook started during the pass would take the CPU that the pushes
// behind it need: the playbooks of a pass start once its pushes have ended,
// but none waits more than a second after its own.
TEST_F(Pass, PlaybooksStartOnceThePassPushesEndedOrASecondAfterTheirOwn) {
  struct row {
    const char* slow_push;
    const char* quick_deployments_playbook;  // before or after the slow push ended
  };
  for (const row r : {row{"0.4", "after"}, row{"4", "before"}}) {
    stand_in("NODEFARM_TEST_SSH_HOOK",
             std::string("case $1 in *@slow) sleep ") + r.slow_push +
                 "; touch \"$NODEFARM_TEST_RECORDS/slow-pushed\" ;; esac");
    stand_in("NODEFARM_TEST_PLAYBOOK_HOOK",
             "if [ -e \"$NODEFARM_TEST_RECORDS/slow-pushed\" ]; then w=after; else w=before; fi; "
             "echo \"$w\" >>\"$NODEFARM_TEST_RECORDS/playbook-$$\"");
    ::unlink((std::string(::getenv("NODEFARM_TEST_RECORDS")) + "/slow-pushed").c_str());
    write_file(drop("quick"),
               "exp_id: 1\ndate: 2026-01-01T10:00\ntime: 0:05\ndir: d\n"
               "nodes: [a@quick]\n");
    write_file(drop("slow"),
               "exp_id: 2\ndate: 2026-01-01T10:00\ntime: 0:05\ndir: d\n"
               "nodes: [a@slow]\n");
    ASSERT_TRUE(pass());
    ASSERT_TRUE(exists(drop("quick.started"))) << err.str();
    ASSERT_TRUE(exists(drop("slow.started"))) << err.str();
    // One line per playbook; the slow description's own always comes
    // after its push.
    const std::string records = ::getenv("NODEFARM_TEST_RECORDS");
    std::vector<std::string> whens;
    for (const auto& entry : std::filesystem::directory_iterator(records)) {
      if (entry.path().filename().string().starts_with("playbook-")) {
        whens.push_back(read_text(entry.path().string()));
        std::filesystem::remove(entry.path());
      }
    }
    std::sort(whens.begin(), whens.end());
    const std::vector<std::string> expected = std::string(r.quick_deployments_playbook) == "after"
                                                  ? std::vector<std::string>{"after\n", "after\n"}
                                                  : std::vector<std::string>{"after\n", "before\n"};
    EXPECT_EQ(whens, expected) << "slow push " << r.slow_push << " s";
    ::unlink(drop("quick.started").c_str());
    ::unlink(drop("slow.started").c_str());
  }
}

TEST_F(Pass, AnEditBeforeTheStartTimeIsHonoured) {
  write_file(drop("exp2"), not_due);
  ASSERT_TRUE(pass());
  EXPECT_EQ(launches(tree), 0u);
  write_file(drop("exp2"), due);
  ASSERT_TRUE(pass());
  EXPECT_EQ(launches(tree), 1u);
  EXPECT_TRUE(exists(drop("exp2.started")));
}

TEST_F(Pass, ARenameThatFailsIsReportedAndTheFileNeverDeployedAgain) {
  write_file(drop("exp1"), due);
  testing::make_dirs(drop("exp1.started/full"));  // a directory can't be replaced by a file
  ASSERT_TRUE(pass());
  EXPECT_EQ(err.str(),
            "exp1: cannot rename it to exp1.started: Is a directory\n"
            "exp1: the background command ended with exit status 0\n");
  const std::vector<deployment_record> records = read_records(ctx.config);
  ASSERT_EQ(records.size(), 1u);
  err.str("");
  ASSERT_TRUE(pass());
  ASSERT_TRUE(pass());
  EXPECT_EQ(launches(tree), 1u);
  // Renamed once more, once per daemon: here the directory is still in the way.
  EXPECT_EQ(err.str(), "exp1: this very file was deployed already (record " + records[0].file +
                           ") but kept its name; it is not deployed again, and is renamed "
                           "exp1.started now\nexp1: cannot rename it to exp1.started: Is a "
                           "directory\n");
  // Renamed .started and back, as its owner does to deploy it again, or
  // rewritten, it is deployed again.
  ASSERT_EQ(::rename(drop("exp1").c_str(), drop("exp1.elsewhere").c_str()), 0);
  ASSERT_EQ(::rename(drop("exp1.elsewhere").c_str(), drop("exp1").c_str()), 0);
  ASSERT_TRUE(pass());
  EXPECT_EQ(launches(tree), 2u);
  write_file(drop("exp1"), due + "name: again\n");
  ASSERT_TRUE(pass());
  EXPECT_EQ(launches(tree), 3u);
  // As after a daemon stopped between a launch and its rename: the next
  // daemon renames the file it finds deployed, and deploys nothing.
  std::filesystem::remove_all(drop("exp1.started"));
  ctx.told.clear();
  err.str("");
  ASSERT_TRUE(pass());
  EXPECT_EQ(launches(tree), 3u);
  EXPECT_TRUE(exists(drop("exp1.started")));
  EXPECT_FALSE(exists(drop("exp1")));
  EXPECT_NE(err.str().find("is renamed exp1.started now\n"), std::string::npos) << err.str();
}

TEST_F(Pass, AnUnreadableDescriptionIsSkippedAndTheOthersHandled) {
  write_file(drop("locked"), not_due);
  ::chmod(drop("locked").c_str(), 0);
  for (int i = 0; i < 5; ++i) write_file(drop("exp" + std::to_string(i)), not_due);
  // Root reads any file, so the pass runs in a child that has given root up.
  for (const std::string& dir : {tree.path(""), tree.path("NODEFARM"), ctx.config.drop_dir}) {
    ::chmod(dir.c_str(), 0755);
  }
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipe_fds[0]);
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(2);
    const bool listed = check_files(ctx);
    const std::string report = out.str() + "|" + err.str();
    if (::write(pipe_fds[1], report.data(), report.size()) < 0) ::_exit(3);
    ::_exit(listed ? 0 : 1);
  }
  ::close(pipe_fds[1]);
  std::string report;
  char buffer[4096];
  for (ssize_t got; (got = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) {
    report.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  const std::string child_out = report.substr(0, report.find('|'));
  const std::string child_err = report.substr(report.find('|') + 1);
  EXPECT_EQ(count(child_out, "NOW : "), 5u);
  // The state directory refuses the metrics too: said once.
  EXPECT_EQ(child_err,
            "Error while opening the file.\n: Permission denied\n"
            "nodefarmd: cannot write its metrics to " +
                ctx.config.state_dir + "nodefarmd.prom: Permission denied\n");
}

TEST_F(Pass, ADropDirectoryThatCannotBeListedIsFatal) {
  std::filesystem::remove_all(ctx.config.drop_dir);
  EXPECT_FALSE(check_files(ctx));
  write_file(tree.path("NODEFARM/toflash"), "a file, not a directory");
  EXPECT_FALSE(check_files(ctx));
  EXPECT_EQ(err.str(),
            "Dossier toflash non trouvable: No such file or directory\n"
            "Dossier toflash non trouvable: Not a directory\n");
}

std::vector<std::string> programs_of(const std::vector<command>& commands) {
  std::vector<std::string> programs;
  for (const command& cmd : commands) programs.push_back(cmd.program);
  return programs;
}

TEST_F(Pass, RunsEveryStageInOrderAndMarksTheDescriptionStarted) {
  write_file(ctx.config.drop_dir + "exp7",
             "exp_id: 7\nname: first run\ndate: 2026-01-01T10:00\ntime: 1:00\ndir: run7\n"
             "file: probe.c\narch: arm\nnodes: [a@nodeA, b@nodeB]\n");
  ASSERT_TRUE(check_files(ctx));
  testing::wait_for_background(ctx.jobs, err);

  // The compile, the pushes side by side, the playbook, and once it is
  // over what the pushes put on each node removed, side by side too.
  const std::vector<command> ran = tree.records();
  std::vector<std::string> programs = programs_of(ran);
  ASSERT_EQ(programs.size(), 11u);
  std::sort(programs.begin() + 1, programs.begin() + 5);
  std::sort(programs.begin() + 7, programs.end());
  EXPECT_EQ(programs,
            (std::vector<std::string>{"docker", "runuser", "runuser", "ssh", "ssh", "runuser",
                                      "ansible-playbook", "runuser", "runuser", "ssh", "ssh"}));
  const std::string inventory = ctx.config.inventory_dir + "exp_7.hosts";
  EXPECT_EQ(tree.inventories_at_launch(),
            std::vector<std::string>{"[exp_7]\nnodeA ansible_user=pi\nnodeB ansible_user=pi\n"});
  EXPECT_EQ(ran[6],
            (command{"ansible-playbook",
                     {ctx.config.playbook_path, "-i", inventory, "-e",
                      "servernames=exp_7 exp_duration=3600 binary_dir=run7 exp_name=exp7"}}));
  std::vector<command> cleans(ran.begin() + 7, ran.end());
  std::erase_if(cleans, [](const command& cmd) { return cmd.program != "ssh"; });
  std::sort(cleans.begin(), cleans.end(),
            [](const command& a, const command& b) { return a.args < b.args; });
  EXPECT_EQ(cleans, (std::vector<command>{{"ssh", {"pi@nodeA", "rm -rf ~/exp_7"}},
                                          {"ssh", {"pi@nodeB", "rm -rf ~/exp_7"}}}));
  EXPECT_FALSE(exists(tree.node_home("nodeA") + "/exp_7"));
  EXPECT_TRUE(exists(ctx.config.drop_dir + "exp7.started"));
  EXPECT_FALSE(exists(ctx.config.drop_dir + "exp7"));
  EXPECT_TRUE(out.str().ends_with("Starting deployment of \"[7] first run\" ...\n")) << out.str();
  EXPECT_EQ(err.str(), "exp7: the background command ended with exit status 0\n");
}

// A node whose ~/exp_N can't be removed once the playbook is over is said
// in the record and marked out of service for the operator; the other's is
// removed. An operator's own mark stays as it was.
TEST_F(Pass, ANodeThatCannotBeCleanedIsMarkedOutOfService) {
  ASSERT_TRUE(make_drains_dir(ctx.config));
  std::string error;
  ASSERT_TRUE(update_drains(
      ctx.config,
      [](std::vector<drain_mark>& marks) {
        marks.push_back({"nodeC", 1, std::nullopt, "root", "the operator's"});
      },
      error))
      << error;
  write_file(drop("exp7"),
             "exp_id: 7\ndate: 2026-01-01T10:00\ntime: 1:00\ndir: run7\n"
             "nodes: [a@nodeA, b@nodeB, c@nodeC]\n");
  stand_in("NODEFARM_TEST_SSH_HOOK", "case \"$*\" in *@node[BC]*rm\\ -rf*) exit 3;; esac");
  pass();
  testing::wait_for_background(ctx.jobs, err);
  const deployment_record record = read_records(ctx.config).front();
  ASSERT_EQ(record.nodes.size(), 3u);
  ASSERT_TRUE(record.nodes[0].cleaned && record.nodes[1].cleaned);
  EXPECT_EQ(record.nodes[0].cleaned->text, "exit 0");
  EXPECT_EQ(record.nodes[1].cleaned->text, "exit 3");
  EXPECT_FALSE(exists(tree.node_home("nodeA") + "/exp_7"));
  EXPECT_TRUE(exists(tree.node_home("nodeB") + "/exp_7"));
  const std::vector<drain_mark> marks = read_drains(ctx.config);
  ASSERT_EQ(marks.size(), 2u);
  EXPECT_EQ(marks[0].reason, "the operator's");
  EXPECT_EQ(marks[1].node, "nodeB");
  EXPECT_EQ(marks[1].reason,
            "nodefarmd could not remove ~/exp_7 of exp7 (exit 3); see nodefarm status exp7");
}

TEST_F(Pass, AnInventoryThatCannotBeWrittenLeavesTheDescriptionPendingAndRunsNothing) {
  write_file(ctx.config.drop_dir + "exp7",
             "exp_id: 7\ndate: 2026-01-01T10:00\ntime: 1:00\ndir: run7\narch: arm\nfile: f.c\n"
             "nodes: [a@nodeA]\nkeep: yes\n");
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

TEST_F(Pass, NothingRunsBeforeTheStartTime) {
  write_file(ctx.config.drop_dir + "exp7",
             "exp_id: 7\ndate: 2031-01-01T10:00\ntime: 1:00\ndir: run7\narch: arm\n"
             "file: probe.c\nnodes: [a@nodeA]\n");
  ASSERT_TRUE(check_files(ctx));
  EXPECT_TRUE(tree.records().empty());
  EXPECT_TRUE(exists(ctx.config.drop_dir + "exp7"));
  EXPECT_FALSE(exists(ctx.config.inventory_dir + "exp_7.hosts"));
}

const std::string due_7 =
    "exp_id: 7\ndate: 2026-01-01T10:00\ntime: 1:00\ndir: run7\nnodes: [a@nodeA, b@nodeB]\n";

TEST_F(Pass, FailedCompilesAndPushesAreReportedAndTheDeploymentGoesOn) {
  write_file(drop("exp7"), due_7 + "arch: arm\nfile: f.c\n");
  // mkdir fails there, and the directory of the earlier deployment can't
  // be removed.
  testing::make_dirs(tree.node_home("nodeB") + "/exp_7");
  stand_in("NODEFARM_TEST_SSH_HOOK", "case \"$*\" in *@nodeB*rm\\ -rf*) exit 1;; esac");
  stand_in("NODEFARM_TEST_DOCKER_STATUS", "2");
  pass();
  // What mkdir says, in whatever language, comes through as one whole line.
  std::istringstream lines(err.str());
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

TEST_F(Pass, ForegroundCommandsAreStoppedAtTheirTimeLimits) {
  write_file(drop("exp7"), due_7 + "keep: yes\n" + "arch: arm\nfile: f.c\n");
  stand_in("NODEFARM_TEST_DOCKER_HOOK", "exec sleep 300");
  ctx.config.compile_time_limit = std::chrono::seconds(1);
  ctx.config.push_time_limit = std::chrono::seconds(1);
  // More than the 2 s that runuser gives its shell after passing SIGTERM on.
  ctx.config.kill_grace = std::chrono::seconds(5);
  // nodeA's push hangs; nodeB's goes through beside it.
  stand_in("NODEFARM_TEST_SSH_HOOK", "case $1 in pi@nodeA) exec sleep 300 ;; esac");
  const auto began = std::chrono::steady_clock::now();
  pass();
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(60));
  EXPECT_NE(err.str().find("exp7: the compile was stopped at its time limit of 1 s (signal 15 "
                           "(Terminated))\n"),
            std::string::npos)
      << err.str();
  // runuser is spared the signal and ends as its shell did, by it.
  EXPECT_NE(err.str().find("exp7: the push to nodeA was stopped at its time limit of 1 s "
                           "(exit status 143)\n"),
            std::string::npos)
      << err.str();
  EXPECT_EQ(read_text(tree.node_home("nodeB") + "/exp_7/config_experimentation.txt"), "b\n");
  EXPECT_TRUE(exists(drop("exp7.started")));
}

TEST_F(Pass, TheInventoryIsWrittenWholeNeverThroughALinkAndReadableByTheOperator) {
  write_file(tree.path("secret"), "root only\n");
  ASSERT_EQ(::symlink(tree.path("secret").c_str(), inventory_7(ctx.config).c_str()), 0);
  write_file(drop("exp7"), due_7);
  const mode_t old_umask = ::umask(077);
  pass();
  ::umask(old_umask);
  EXPECT_EQ(read_text(tree.path("secret")), "root only\n");
  struct stat status {};
  ASSERT_EQ(::lstat(inventory_7(ctx.config).c_str(), &status), 0);
  EXPECT_TRUE(S_ISREG(status.st_mode));
  EXPECT_EQ(status.st_mode & 07777, 0644u);
  EXPECT_EQ(read_text(inventory_7(ctx.config)),
            "[exp_7]\nnodeA ansible_user=pi\nnodeB ansible_user=pi\n");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(ctx.config.inventory_dir),
                          std::filesystem::directory_iterator()),
            1)
      << "a temporary file was left";
}

TEST_F(Pass, AnInventoryThatCannotBeWrittenWholeKeepsTheOldOneAndRunsNothing) {
  write_file(inventory_7(ctx.config), "[exp_7]\nold ansible_user=pi\n");
  write_file(drop("exp7"), due_7 + "arch: arm\nfile: f.c\n");
  // A full disk, for this process only: writes past 16 bytes fail.
  ::signal(SIGXFSZ, SIG_IGN);
  rlimit old_limit{};
  ::getrlimit(RLIMIT_FSIZE, &old_limit);
  rlimit small = old_limit;
  small.rlim_cur = 16;
  ::setrlimit(RLIMIT_FSIZE, &small);
  const bool listed = check_files(ctx);
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  ::signal(SIGXFSZ, SIG_DFL);
  ASSERT_TRUE(listed);
  // The full disk takes the daemon's verdict on exp7 too.
  EXPECT_EQ(err.str(), "exp7: cannot write the inventory " + inventory_7(ctx.config) +
                           ": File too large\nnodefarmd: cannot keep its verdicts in " +
                           ctx.config.state_dir +
                           ": File too large\nnodefarmd: cannot write its metrics to " +
                           ctx.config.state_dir + "nodefarmd.prom: File too large\n");
  EXPECT_EQ(tree.records(), std::vector<command>{});
  EXPECT_EQ(read_text(inventory_7(ctx.config)), "[exp_7]\nold ansible_user=pi\n");
  EXPECT_TRUE(exists(drop("exp7")));
}

TEST_F(Pass, ThePushesOfOneDeploymentRunSideBySide) {
  // Each push waits, up to 5 s, until all four are under way: pushes made
  // one after the other never get there.
  testing::scratch_dir under_way;
  const std::string dir = shell_quote(under_way.path() + "/"),
                    seen = shell_quote(tree.path("seen"));
  write_file(drop("exp7"),
             "exp_id: 7\ndate: 2026-01-01T10:00\ntime: 1:00\ndir: run7\n"
             "nodes: [a@n1, b@n2, c@n3, d@n4]\nkeep: yes\n");
  stand_in("NODEFARM_TEST_SSH_HOOK",
           ("touch " + dir + "$1; for i in $(seq 50); do [ $(ls " + dir +
            " | wc -l) -ge 4 ] && break; sleep 0.1; done; ls " + dir + " | wc -l >>" + seen));
  pass();
  EXPECT_EQ(read_text(tree.path("seen")), "4\n4\n4\n4\n");
}

TEST_F(Pass, TheDueDescriptionsOfAPassShareOnePushPoolAndACompileHoldsNoPushBack) {
  // Two slots for all: exp7's two pushes take them, and exp8's compile, which
  // takes none, runs beside them. Each side waits (up to 5 s) for the other:
  // a compile in a slot, or one description after the other, never gets
  // there.
  ctx.config.push_fanout = 2;
  testing::make_dirs(ctx.config.sources_dir + "run8");
  testing::scratch_dir marks;
  const std::string dir = shell_quote(marks.path() + "/"), log = shell_quote(tree.path("seen"));
  write_file(drop("exp7"),
             "exp_id: 7\ndate: 2026-01-01T10:00\ntime: 1:00\ndir: run7\n"
             "nodes: [a@n1, b@n2]\nkeep: yes\n");
  write_file(drop("exp8"),
             "exp_id: 8\ndate: 2026-01-01T10:00\ntime: 1:00\ndir: run8\n"
             "file: p.c\narch: arm\nnodes: [c@n3, d@n4]\nkeep: yes\n");
  stand_in("NODEFARM_TEST_DOCKER_HOOK", "touch " + dir + "compile; for i in $(seq 50); do [ -e " +
                                            dir + "n1 ] && [ -e " + dir +
                                            "n2 ] && break; sleep 0.1; done; [ -e " + dir +
                                            "n2 ] && echo compile saw pushes >>" + log);
  stand_in("NODEFARM_TEST_SSH_HOOK",
           "node=${1#*@}; mkdir -p " + dir + "now; touch " + dir + "$node " + dir + "now/$node; " +
               "case $node in n1|n2) for i in $(seq 50); do [ -e " + dir +
               "compile ] && break; sleep 0.1; done;; esac; " + "[ -e " + dir +
               "compile ] && echo $node saw the compile >>" + log + "; ls " + dir +
               "now | wc -l >>" + log + "; rm " + dir + "now/$node");
  ASSERT_TRUE(pass());

  const std::string seen = read_text(tree.path("seen"));
  EXPECT_EQ(count(seen, "compile saw pushes\n"), 1u) << seen;
  EXPECT_EQ(count(seen, "n1 saw the compile\n") + count(seen, "n2 saw the compile\n"), 2u) << seen;
  std::istringstream lines(seen);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && std::isdigit(static_cast<unsigned char>(line[0]))) {
      EXPECT_LE(std::stoi(line), 2) << "more pushes at once than the pass's slots: " << seen;
    }
  }
  // Each description in its own order: compile, pushes, playbook.
  const std::vector<command> records = tree.records();
  const auto at = [&records](const std::string& part) {
    std::vector<std::size_t> found;
    for (std::size_t i = 0; i < records.size(); ++i) {
      std::string words = records[i].program;
      for (const std::string& arg : records[i].args) words += " " + arg;
      if (words.find(part) != std::string::npos) found.push_back(i);
    }
    return found;
  };
  const std::size_t compile = at("docker run").at(0);
  for (const char* node : {"runuser -l benchop -c printf '%s\\n' 'c' | ssh 'pi@n3'",
                           "runuser -l benchop -c printf '%s\\n' 'd' | ssh 'pi@n4'"}) {
    ASSERT_EQ(at(node).size(), 1u) << node;
    EXPECT_LT(compile, at(node)[0]);
    EXPECT_LT(at(node)[0], at("exp_name=exp8").at(0));
  }
  EXPECT_LT(at("ssh 'pi@n1'").at(0), at("exp_name=exp7").at(0));
  EXPECT_TRUE(exists(drop("exp7.started")));
  EXPECT_TRUE(exists(drop("exp8.started")));
}

TEST_F(Pass, NodesAreCheckedOnceInTheBackgroundInTheMinuteBeforeTheStart) {
  testing::scratch_dir marks;
  const std::string release = marks.path() + "/release";
  write_file(drop("exp7"), "exp_id: 7\ndate: " + description_date(ctx.now() + 60) +
                               "\ntime: 1:00\ndir: run7\nnodes: [a@n1, b@n2]\n");
  // n1 answers once released; n2 refuses, as a node whose sshd is down.
  stand_in("NODEFARM_TEST_SSH_HOOK",
           "case $1 in *@n1) for i in $(seq 100); do [ -e " + shell_quote(release) +
               " ] && break; sleep 0.1; done;; *@n2) echo 'ssh: connect to host n2 port 22: "
               "Connection refused' >&2; exit 255;; esac");
  ASSERT_TRUE(check_files(ctx));
  // The pass is over while n1's check still waits.
  const std::string checks = kept_path(ctx.config, kept_file::node_checks);
  EXPECT_FALSE(exists(checks));
  EXPECT_FALSE(exists(drop("exp7.started")));
  write_file(release, "");
  testing::wait_for_background(ctx.jobs, err);
  ASSERT_TRUE(pass());  // a second pass in the same minute checks nothing again

  std::vector<std::string> asked;
  for (const command& cmd : tree.records()) {
    if (cmd.program == "runuser") asked.push_back(cmd.args.back());
  }
  std::sort(asked.begin(), asked.end());  // side by side
  EXPECT_EQ(asked, (std::vector<std::string>{"ssh 'pi@n1' true", "ssh 'pi@n2' true"}));
  const std::vector<node_check> kept = read_node_checks(ctx.config);
  EXPECT_EQ(kept, (std::vector<node_check>{
                      {"n1", ctx.now(), std::nullopt},
                      {"n2", ctx.now(), "ssh: connect to host n2 port 22: Connection refused"}}));
  EXPECT_EQ(err.str(), "") << "the check is said in the state directory alone";
}

// One account's descriptions can't take every check of a pass.
TEST_F(Pass, APassChecksAtMost64NodesOfOneOwner) {
  std::string nodes;
  for (int i = 0; i < 100; ++i)
    nodes += (i == 0 ? "" : ", ") + std::string("a@n") + std::to_string(i);
  write_file(drop("exp7"), "exp_id: 7\ndate: " + description_date(ctx.now() + 60) +
                               "\ntime: 1:00\ndir: run7\nnodes: [" + nodes + "]\n");
  ASSERT_TRUE(check_files(ctx));
  testing::wait_for_background(ctx.jobs, err);
  std::size_t checked = 0;
  for (const command& cmd : tree.records()) {
    checked += cmd.program == "runuser" && cmd.args.back().ends_with("' true");
  }
  EXPECT_EQ(checked, 64u);
}

TEST_F(Pass, ANodeThatDidNotAnswerBeforeTheStartIsPushedFirstAndTheRecordSaysWhy) {
  ctx.config.push_fanout = 1;
  testing::make_dirs(ctx.config.state_dir);
  const std::time_t start = ctx.now();
  write_file(kept_path(ctx.config, kept_file::node_checks),
             "n1\t" + std::to_string(start - 40) + "\t\nn2\t" + std::to_string(start - 40) +
                 "\tConnection refused\nn3\t" + std::to_string(start - 4000) + "\tstale\n");
  write_file(drop("exp7"), "exp_id: 7\ndate: " + description_date(start) +
                               "\ntime: 1:00\ndir: run7\nnodes: [a@n1, b@n2, c@n3]\nkeep: yes\n");
  ASSERT_TRUE(pass());

  std::vector<std::string> pushed;
  for (const command& cmd : tree.records()) {
    if (cmd.program == "ssh") pushed.push_back(cmd.args.front());
  }
  EXPECT_EQ(pushed, (std::vector<std::string>{"pi@n2", "pi@n1", "pi@n3"}));
  const std::string line = "n2 unreachable: Connection refused (checked 40 s before the start)";
  EXPECT_NE(err.str().find("exp7: " + line + "; pushed first\n"), std::string::npos) << err.str();
  const std::vector<deployment_record> records = read_records(ctx.config);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].warnings, std::vector<std::string>{line});
  ASSERT_EQ(records[0].nodes.size(), 3u);
  EXPECT_EQ(records[0].nodes[0].address, "n1") << "the record keeps the table's order";
}

TEST_F(Pass, ADescriptionReplacedDuringItsDeploymentStaysPendingForItsNewText) {
  // The new text is as long as the old one, so only the file's identity
  // or its modification time can tell them apart.
  const std::string old_text = due_7 + "arch: arm\nfile: f.c\nkeep: yes\n";
  std::string new_text = old_text;
  new_text.replace(new_text.find("a@nodeA"), 7, "c@nodeC");
  const std::string next = shell_quote(tree.path("new")), path = shell_quote(drop("exp7"));
  const std::pair<const char*, std::string> ways[] = {
      {"renamed over it", "mv " + next + " " + path},
      {"rewritten in place", "sleep 0.05; cat " + next + " >" + path},
  };
  for (const auto& [way, hook] : ways) {
    SCOPED_TRACE(way);
    for (const char* node : {"nodeA", "nodeB", "nodeC"}) {
      std::filesystem::remove_all(tree.node_home(node) + "/exp_7");
    }
    std::filesystem::remove(drop("exp7.started"));
    err.str("");
    write_file(drop("exp7"), old_text);
    write_file(tree.path("new"), new_text);
    stand_in("NODEFARM_TEST_DOCKER_HOOK", hook);
    pass();
    EXPECT_TRUE(exists(drop("exp7")));
    EXPECT_FALSE(exists(drop("exp7.started")));
    EXPECT_NE(err.str().find("exp7 changed while it was deployed; it stays pending, and what it "
                             "holds now is deployed at the next pass\n"),
              std::string::npos)
        << err.str();
    no_stand_in("NODEFARM_TEST_DOCKER_HOOK");
    pass();
    EXPECT_TRUE(exists(drop("exp7.started")));
    EXPECT_EQ(read_text(tree.node_home("nodeC") + "/exp_7/config_experimentation.txt"), "c\n");
  }
}

TEST_F(Pass, ADescriptionStillBeingWrittenWaitsSilently) {
  write_file(drop("exp7"), due_7);
  struct stat status {};
  ASSERT_EQ(::stat(drop("exp7").c_str(), &status), 0);
  const std::time_t written = status.st_mtim.tv_sec;
  ctx.now = [written] { return written + 1; };
  pass();
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(err.str(), "");
  ctx.now = [written] { return written + 2; };
  pass();
  EXPECT_TRUE(exists(drop("exp7.started")));

  // One from the future (a clock set wrong) never waits for ever.
  write_file(drop("exp8"), "exp_id: 8\ndate: 2026-01-01T10:00\ntime: 1:00\ndir: run7\n");
  ctx.now = [written] { return written - 3600; };
  pass();
  EXPECT_TRUE(exists(drop("exp8.started")));
}

TEST_F(Pass, AFailureWithOneDescriptionNeverStopsThePass) {
  write_file(drop("a"), due_7);
  write_file(drop("b"), due_7);
  int calls = 0;
  ctx.now = [&calls]() -> std::time_t {
    if (calls++ == 0) throw std::runtime_error("clock failure");
    return 1893456000;
  };
  pass();
  EXPECT_NE(err.str().find(": cannot be handled: clock failure\n"), std::string::npos) << err.str();
  EXPECT_EQ(exists(drop("a.started")) + exists(drop("b.started")), 1);
}

TEST_F(Pass, APassNeverWaitsForARunningPlaybook) {
  exec_prog_background(command{"sleep", {"2"}}, "exp9", ctx.jobs, err);
  const pid_t playbook = ctx.jobs.begin()->first;
  ASSERT_TRUE(check_files(ctx));
  EXPECT_EQ(ctx.jobs.count(playbook), 1u) << "reaped or waited for";
  testing::wait_for_background(ctx.jobs, err);
}

}  // namespace
}  // namespace nodefarm
