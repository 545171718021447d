/*
 * Checks the text record kept of a deployment from both sides: literal records are parsed and
 * judged, and records made by a record_writer in a scratch directory are read back. The writer
 * adds lines as events come, parse_record turns them into fields, and state_of, outcome_of and
 * failed_nodes draw their conclusions from those. Whether a process is alive is asked through a
 * function, so the literal records can use a fake. The later tests cover the sequence counter,
 * control characters in titles and the removal of leftovers.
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
#include "deploy.hpp"
#include "polling.hpp"
#include "state_dir.hpp"
#include "support.hpp"

namespace nodefarm {
namespace {

using testing::exists;
using testing::read_text;
using testing::write_file;

// Only the daemon, pid 41, and the playbook, pid 42, both started at tick
// 100, are alive.
// The clock the playbook's waiting process reads, fixed.
const wall_clock fixed_clock = [] { return std::time_t{1772359300}; };

// A pid alone does not name a process, as the system reuses pids, so the start tick has to match
// too. Pid 42 with start 99 is another process here, and pid 43 is gone.
bool fake_alive(long pid, unsigned long long start) {
  return (pid == 41 || pid == 42) && start == 100;
}

// The three texts build on each other as one deployment goes on: begun names the daemon, deployed
// adds the pushes and the inventory, playing adds the playbook's process. The tables below append
// their own lines, so a change here reaches into them.
const std::string begun =
    "description: exp7\nexp_id: 7\ntitle: first run\ndue: 1772359200\nbegan: 1772359205\n"
    "daemon pid: 41\ndaemon process start: 100\n";
const std::string deployed = begun +
                             "compile: skipped\nnode: nodeA exit 0\nnode: nodeB exit 0\n"
                             "inventory: /etc/ansible/exp_7.hosts written\n";
const std::string playing = deployed +
                            "playbook pid: 42\nplaybook process start: 100\n"
                            "playbook started: 1772359206\nduration: 3600\n";

// Which attempts are no deployment of their own: those that never reached
// their playbook because their daemon stopped or died; their description,
// never renamed, is deployed again.
TEST(Record, AnAttemptCutShortByItsDaemonIsDeployedAgainAndNoEndOfItsOwn) {
  // The bool tells whether the attempt is to be deployed again. That needs two things: no playbook
  // was reached, and the daemon cut the attempt short, by its own stop or by being gone. A stop by
  // alice or a failed inventory is an end, and an empty record names no daemon that could be gone.
  const std::pair<const char*, std::pair<std::string, bool>> cases[] = {
      {"the daemon's own stop during the pushes",
       {deployed + "stopped by: the daemon's own stop\nended: 1772359210\n", true}},
      {"its daemon gone during the pushes",
       {"description: exp7\nexp_id: 7\ndaemon pid: 43\ndaemon process start: 100\n", true}},
      {"its daemon alive: still deploying", {deployed, false}},
      {"its owner's stop before the playbook: over, as asked",
       {deployed + "stopped by: alice\nended: 1772359210\n", false}},
      {"an inventory that could not be put in place: an end",
       {begun + "inventory: /etc/ansible/exp_7.hosts not written: Read-only file system\n", false}},
      {"its playbook started", {playing + "stopped by: the daemon's own stop\n", false}},
      {"a record with nothing in it", {"", false}},
  };
  for (const auto& [label, c] : cases) {
    EXPECT_EQ(superseded_attempt(parse_record(c.first), fake_alive), c.second) << label;
  }
}

struct state_case {
  const char* label;
  std::string text;
  deployment_state state;
  // Empty for deploying, running and unknown, where there is no end to judge; set for ended and
  // stopped.
  std::optional<std::string> outcome;
};

TEST(Record, ReadsAsEveryState) {
  // Exit 143 is 128 plus 15, the usual way to pass on a child's end by SIGTERM, so after a stop it
  // counts as the stop and not as a failed playbook. Exit 2 after a stop is the playbook's own and
  // is named. Steps that exited with 0 are left out of the outcome.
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
      {"stopped", playing + "stopped by: alice\nstopped at: 5\nplaybook: signal 15\nended: 6\n",
       deployment_state::stopped, "by alice"},
      {"stopped, the signal passed on by runuser as an exit",
       playing + "stopped by: alice\nstopped at: 5\nplaybook: exit 143\nended: 6\n",
       deployment_state::stopped, "by alice"},
      {"stopped, its end not written yet by its waiting process",
       playing + "stopping since: 4\nstopped by: root\nstopped at: 5\n", deployment_state::stopped,
       "by root"},
      {"stopped, with a push that failed before and a playbook that failed by itself",
       begun + "node: nodeA exit 255\nplaybook pid: 42\nplaybook process start: 100\n"
               "stopped by: alice\nstopped at: 5\nplaybook: exit 2\nended: 6\n",
       deployment_state::stopped, "by alice; failed: push to nodeA (exit 255), playbook (exit 2)"},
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
    const deployment_state state = state_of(record, fake_alive);
    EXPECT_EQ(state_name(state), std::string(state_name(c.state))) << c.label;
    EXPECT_EQ(outcome_of(record, state), c.outcome) << c.label;
  }
}

TEST(Record, ACutRecordReadsAsWhatWasDoneSoFar) {
  const std::string whole = playing + "playbook: exit 0\nended: 1772362806\n";
  std::vector<std::string> states;
  // Each length from nothing to the whole is tried, as a reader may come while the record is being
  // written. Only changes of state are kept, so the list shows the order of the states and not how
  // many cuts gave each.
  for (std::size_t cut = 0; cut <= whole.size(); ++cut) {
    const deployment_record record = parse_record(whole.substr(0, cut));
    const std::string state = state_name(state_of(record, fake_alive));
    if (states.empty() || states.back() != state) states.push_back(state);
    // True when the cut falls inside a line. At cut 0 the subtraction wraps to the largest size_t,
    // so index 0 is read instead of one out of bounds, and cut > 0 then rules the case out. The
    // expected count comes from the text up to the last newline before the cut; with no newline,
    // npos + 1 is 0 and that text is empty. A cut after "node: nodeB ex" must thus read as one
    // node, nodeA.
    if (cut < whole.size() && whole[cut - 1 < whole.size() ? cut - 1 : 0] != '\n' && cut > 0) {
      // A line cut in its middle is not read at all.
      EXPECT_EQ(parse_record(whole.substr(0, cut)).nodes.size(),
                parse_record(whole.substr(0, whole.rfind('\n', cut - 1) + 1)).nodes.size());
    }
  }
  // Until its first lines have come, a record tells nothing, not even whose
  // it is. The pid and the start time come in one write; between them the
  // record can't tell its playbook, hence the second unknown.
  EXPECT_EQ(states,
            (std::vector<std::string>{"unknown", "deploying", "unknown", "running", "ended"}));
}

TEST(Record, TwoDeploymentsBegunInOneSecondGetARecordAndALogEach) {
  testing::scratch_dir dir;
  const settings config = settings_under(dir.path() + "/", dir.path() + "/ansible/");
  std::ostringstream err;
  record_writer first =
      record_writer::begin(config, {"exp7", 7, "first", 1000, "", 0, "", "", ""}, 2000, err);
  // The experiment id 7 and the begin time 2000 are the same as the first's, so a file name made
  // from these two alone would be given twice.
  record_writer second =
      record_writer::begin(config, {"again7", 7, "second", 1000, "", 0, "", "", ""}, 2000, err);
  ASSERT_TRUE(
      write_all(first.playbook_keeping(0, containment{}, fixed_clock).log_fd, "first's output\n"));
  ASSERT_TRUE(write_all(second.playbook_keeping(0, containment{}, fixed_clock).log_fd,
                        "second's output\n"));
  EXPECT_EQ(err.str(), "");
  std::vector<std::string> descriptions, logs;
  for (const deployment_record& record : read_records(config)) {
    descriptions.push_back(record.description);
    const std::string base = records_dir(config) + "/" + record.file;
    // Seven is the length of ".record"; the log shares the rest of the name, so each record leads
    // to its own log.
    logs.push_back(read_text(base.substr(0, base.size() - 7) + ".log"));
  }
  std::sort(descriptions.begin(), descriptions.end());
  std::sort(logs.begin(), logs.end());
  EXPECT_EQ(descriptions, (std::vector<std::string>{"again7", "exp7"}));
  EXPECT_EQ(logs, (std::vector<std::string>{"first's output\n", "second's output\n"}));
}

// A wait status holds a normal exit code in its second byte and a signal in its low bits:
// exited(2) is 512, while a bare SIGKILL reads as an end by signal 9.
command_outcome exited(int code) {
  return command_outcome{true, code << 8, false};
}

// Every event through the writer, read back field by field.
TEST(Record, EachEventWrittenReadsBackAsItsFields) {
  testing::scratch_dir dir;
  const settings config = settings_under(dir.path() + "/", dir.path() + "/ansible/");
  std::ostringstream err;
  {
    // Each writer lives in a block of its own, so it is destroyed before the records are read. The
    // begin times 1005, 2005 and 3005 settle the order in which they come back.
    record_writer writer =
        record_writer::begin(config, {"exp7", 7, "first run", 1000, "", 0, "", "", ""}, 1005, err);
    writer.compile(exited(2));
    writer.node("nodeA", exited(0));
    // The second field is the raw wait status, here signal 9 without an exit code, and the last
    // says that the time ran out. The default outcome after it stands for a push that did not run.
    writer.node("nodeB", command_outcome{true, SIGKILL, true});
    writer.node("nodeC", command_outcome{});
    writer.inventory_written("/etc/ansible/exp_7.hosts");
    writer.warning("node nodeA is also in exp8");
    // The keeping adds the playbook's start and end to the record. Both take their time from
    // fixed_clock, which is why they read back as the same second.
    const background_keeping keeping = writer.playbook_keeping(3600, containment{}, fixed_clock);
    keeping.started(::getpid(), "");
    keeping.ended(exited(4).wait_status, 0, 0);
  }
  {
    record_writer writer =
        record_writer::begin(config, {"exp8", 8, "", 2000, "", 0, "", "", ""}, 2005, err);
    // No compile step at all still reads back as a compile entry, one whose ran() is false.
    writer.compile(std::nullopt);
    writer.inventory_not_written("/etc/ansible/exp_8.hosts", EROFS);
  }
  {
    record_writer writer =
        record_writer::begin(config, {"exp9", 9, "", 3000, "", 0, "", "", ""}, 3005, err);
    writer.cut_short("the daemon's own stop", 3010);
  }
  EXPECT_EQ(err.str(), "");
  std::vector<deployment_record> records = read_records(config);
  ASSERT_EQ(records.size(), 3u);
  // Records come newest first, so index 2 is exp7. The stop is appended to the file, and the
  // parsed copies do not follow it, hence the second read.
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
  // A process ended by a signal has no exit code; the field stays empty, since a 0 would read as
  // success.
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
  // The waiting process reads the clock it was given, not the system's.
  EXPECT_EQ(seven.playbook_started, 1772359300);
  EXPECT_EQ(seven.ended, 1772359300);
  EXPECT_EQ(seven.stopped_by, "root");
  EXPECT_EQ(seven.stopped_at, 1010);

  const deployment_record& eight = records[1];
  EXPECT_FALSE(eight.compile->ran());
  EXPECT_FALSE(eight.inventory->written);
  EXPECT_EQ(eight.inventory->error, std::strerror(EROFS));
  // The record's daemon is this live process and no playbook started, yet the state is ended and
  // not deploying: a failed inventory is an end in itself.
  EXPECT_EQ(state_of(eight), deployment_state::ended);

  const deployment_record& nine = records[0];
  EXPECT_EQ(nine.stopped_by, "the daemon's own stop");
  EXPECT_EQ(nine.ended, 3010);
  EXPECT_EQ(log_path(config, nine),
            records_dir(config) + "/" + nine.file.substr(0, nine.file.find(".record")) + ".log");
}

// The waiting process reads each node's result from the summary at the
// end of the playbook's log, in its own words for the nodes it does not
// name; without a summary no node is said to be ok.
TEST(Record, TheWaitingProcessKeepsEachNodesResultFromTheSummary) {
  testing::scratch_dir dir;
  const settings config = settings_under(dir.path() + "/", dir.path() + "/ansible/");
  std::ostringstream err;
  // Takes one deployment from begin to end. The output must be in the log before ended is called,
  // because that is when the summary is looked for.
  const auto deploy = [&](const std::string& name, const std::string& output, int exit) {
    record_writer writer =
        record_writer::begin(config, {name, 7, "", 1000, "", 0, "", "", ""}, 1005, err);
    for (const char* node : {"node-1.lab", "node2", "node3", "node4"}) writer.node(node, exited(0));
    const background_keeping keeping = writer.playbook_keeping(60, containment{}, fixed_clock);
    EXPECT_TRUE(write_all(keeping.log_fd, output));
    keeping.started(::getpid(), "");
    keeping.ended(exited(exit).wait_status, 0, 0);
  };
  deploy("summed",
         "PLAY RECAP ***\n"
         "node-1.lab : ok=2 changed=0 unreachable=0 failed=0 skipped=0 rescued=0 ignored=0\n"
         "node2 : ok=1 changed=0 unreachable=0 failed=1 skipped=0 rescued=0 ignored=0\n"
         "node3 : ok=0 changed=0 unreachable=1 failed=0 skipped=0 rescued=0 ignored=0\n\n",
         2);
  deploy("silent", "Terminated\n", 0);
  ASSERT_EQ(err.str(), "");
  const std::vector<deployment_record> records = read_records(config);
  ASSERT_EQ(records.size(), 2u);
  const deployment_record& summed = records[1];
  std::vector<std::optional<std::string>> played;
  for (const node_record& node : summed.nodes) played.push_back(node.played);
  // One value for each pushed node, in the order of the pushes. The summary does not name node4,
  // so it gets words of its own and counts as failed along with node2 and node3.
  EXPECT_EQ(played, (std::vector<std::optional<std::string>>{"ok", "failed", "unreachable",
                                                             "not in the summary"}));
  EXPECT_FALSE(summed.no_node_summary);
  EXPECT_EQ(failed_nodes(summed), (std::vector<std::string>{"node2", "node3", "node4"}));
  // The playbook's exit 0 does not help here. The record says in a line that there was no summary,
  // which sets it apart from one made before summaries were kept, where exit 0 leaves only the
  // failed pushes.
  const deployment_record& silent = records[0];
  EXPECT_TRUE(silent.no_node_summary);
  EXPECT_FALSE(silent.nodes[0].played);
  EXPECT_EQ(failed_nodes(silent).size(), 4u) << "no summary: not one node is known to be ok";
  EXPECT_NE(read_text(record_path(config, silent)).find("node results: no per-node summary\n"),
            std::string::npos);
}

struct failed_case {
  const char* label;
  std::string text;
  std::vector<std::string> failed;
};

// Which nodes a retry is for, from what each kind of record holds.
TEST(Record, TheFailedNodesAreEveryNodeNotKnownToHaveGoneWell) {
  const std::string two = begun + "node: nodeA exit 0\nnode: nodeB exit 1\n";
  // Node results decide where the record has them. Without them the playbook's end does: exit 0
  // leaves only nodeB, whose push failed, while exit 2 or no known end counts both nodes as
  // failed. A retries line changes what a push's exit 1 means, but not what 255 means.
  const failed_case cases[] = {
      {"made before summaries, its playbook ok: the failed pushes",
       two + "playbook: exit 0\nended: 5\n",
       {"nodeB"}},
      {"made before summaries, its playbook failed: every node",
       two + "playbook: exit 2\nended: 5\n",
       {"nodeA", "nodeB"}},
      {"its end unknown: every node", two + "playbook pid: 42\n", {"nodeA", "nodeB"}},
      {"a retry whose push exits 1 kept the node's file",
       two + "retries: first.record\nplaybook: exit 0\nnode result: nodeA ok\n"
             "node result: nodeB ok\nended: 5\n",
       {}},
      {"an exit 255 is no kept file, even in a retry",
       begun + "retries: first.record\nnode: nodeA exit 255\nplaybook: exit 4\n"
               "node result: nodeA unreachable\nended: 5\n",
       {"nodeA"}},
      {"results read whatever their order",
       two + "playbook: exit 2\nnode result: nodeB failed\nnode result: nodeA ok\nended: 5\n",
       {"nodeB"}},
  };
  for (const failed_case& c : cases) {
    EXPECT_EQ(failed_nodes(parse_record(c.text)), c.failed) << c.label;
  }
  // Index 3 is the retry whose push exits 1; a row put before it would turn this check to another
  // record.
  EXPECT_EQ(outcome_of(parse_record(cases[3].text), deployment_state::ended), "ok")
      << "a kept file is no failed push";
}

// A title is the experimenter's: whatever it holds, each record line stays
// one line, and the record holds no byte that would act on a terminal.
// The count that orders deployments is never given twice: it survives the
// daemon (it is kept in the state directory), never falls below a count the
// records show (a lost or stale counter file), and goes on when it can't be
// kept.
TEST(Record, DeploymentCountsAreNeverGivenTwice) {
  testing::scratch_dir dir;
  const settings config = settings_under(dir.path() + "/", dir.path() + "/ansible/");
  testing::make_dirs(config.state_dir);
  EXPECT_EQ(next_sequence(config, 0), 1);
  EXPECT_EQ(next_sequence(config, 0), 2);  // as a next daemon reads it
  // The next count is one more than the larger of the stored count and the one passed in: 2 and 40
  // give 41. Garbage in the file counts as no stored count, so 41 passed in gives 42, which is
  // then written back.
  EXPECT_EQ(next_sequence(config, 40), 41);
  testing::write_file(config.state_dir + "sequence", "garbage\n");
  EXPECT_EQ(next_sequence(config, 41), 42);
  EXPECT_EQ(testing::read_text(config.state_dir + "sequence"), "42\n");
  // The directory missing/ is not created, so no count can be stored and the argument alone
  // decides: 42 + 1 = 43.
  const settings nowhere = settings_under(dir.path() + "/missing/", dir.path() + "/ansible/");
  EXPECT_EQ(next_sequence(nowhere, 42), 43);
}

TEST(Record, HoldsNoRawControlCharacterFromATitle) {
  testing::scratch_dir dir;
  const settings config = settings_under(dir.path() + "/", dir.path() + "/ansible/");
  std::ostringstream err;
  // Holds a terminal sequence closed by BEL, a carriage return, a newline and DEL. Written as it
  // is, the newline would make "ended: 5" a line of its own in the record.
  const std::string title = "run\x1b]0;owned\x07\rforged: 1\nended: 5\x7f";
  record_writer::begin(config, {"exp7", 7, title, 1000, "", 0, "", "", ""}, 2000, err);
  const std::vector<deployment_record> records = read_records(config);
  ASSERT_EQ(records.size(), 1u);
  const std::string text = read_text(records_dir(config) + "/" + records.front().file);
  for (const char c : text) {
    // Plain char may be signed, and a byte from 0x80 on would then be negative and fail the test
    // against 0x20. As unsigned, the bytes of UTF-8 text pass.
    const auto byte = static_cast<unsigned char>(c);
    EXPECT_TRUE(c == '\n' || (byte >= 0x20 && byte != 0x7f)) << "byte " << int(byte) << " in\n"
                                                             << text;
  }
  EXPECT_FALSE(records.front().ended) << "a title made a line of its own";
  EXPECT_EQ(state_of(records.front()), deployment_state::deploying);
}

// What a daemon killed while it made records or inventories leaves, and
// only that, is removed by the next start.
TEST(Leftovers, AStartRemovesHalfMadeRecordsAndInventoryDraftsAndNothingElse) {
  testing::scratch_dir dir;
  settings config = settings_under(dir.path() + "/", dir.path() + "/ansible/");
  const std::string records = records_dir(config) + "/";
  testing::make_dirs(records);
  testing::make_dirs(config.inventory_dir);
  // The bool says whether the file is gone after the clean-up. Only exp_3's record is given
  // contents below, so being empty is what makes exp_1's record half made, while the empty log and
  // the foreign .part file stay.
  const std::pair<std::string, bool> record_files[] = {
      {"20270101T000000Z-exp_1.record", true},  // empty
      {record_draft_name("20270101T000001Z-exp_2.record"), true},
      {"20270101T000002Z-exp_3.record", false},
      {"20270101T000002Z-exp_3.log", false},  // an empty log is a log
      {".notes.part", false},
  };
  for (const auto& [name, gone] : record_files) {
    write_file(records + name, name.ends_with("exp_3.record") ? "description: exp3\n" : "");
  }
  // A draft is known by its whole name: a leading dot, exp_ with a number that may be negative,
  // .hosts. and a suffix of letters and digits, 12 long in the two names that go. The other names
  // each miss one of these, such as exp_x its number and abc-ef123456 its plain suffix.
  const std::pair<std::string, bool> inventory_files[] = {
      {".exp_7.hosts.abcDEF123456", true},
      {".exp_-5.hosts.Z00000000000", true},
      {"exp_7.hosts", false},
      {".exp_7.hosts", false},
      {".exp_x.hosts.abcDEF123456", false},
      {".exp_7.hosts.short", false},
      {".exp_7.hosts.abc-ef123456", false},
      {"hosts", false},
  };
  for (const auto& [name, gone] : inventory_files) write_file(config.inventory_dir + name, "x");

  std::vector<std::string> removed = remove_unfinished_records(config);
  std::sort(removed.begin(), removed.end());
  EXPECT_EQ(removed, (std::vector<std::string>{record_draft_name("20270101T000001Z-exp_2.record"),
                                               "20270101T000000Z-exp_1.record"}));
  for (const auto& [name, gone] : record_files) EXPECT_EQ(exists(records + name), !gone) << name;
  EXPECT_EQ(remove_inventory_drafts(config), 2u);
  for (const auto& [name, gone] : inventory_files) {
    EXPECT_EQ(exists(config.inventory_dir + name), !gone) << name;
  }
}

}  // namespace
}  // namespace nodefarm
