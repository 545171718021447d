#include "booking.hpp"

#include <gtest/gtest.h>

#include <unistd.h>
#include <algorithm>
#include <filesystem>

#include <cstdlib>

#include "companion_testbed.hpp"
#include "runner.hpp"
#include "support.hpp"
#include "sys.hpp"

namespace nodefarm {
namespace {

using testing::write_file;

class Booking : public ::testing::Test {
 protected:
  Booking() {
    config = settings_under(scratch.path() + "/", scratch.path() + "/ansible/");
    testing::make_dirs(config.drop_dir);
  }
  // What check would print of them.
  struct said {
    std::vector<std::string> conflicts, warnings;
    std::vector<finding> found;  // the conflicts as they are
  };
  said of(const std::string& name, const std::string& text, std::time_t now = 1766570400) {
    experiment exp = parse_description(text);
    exp.exp_name = name;
    const conflicts found =
        booking_conflicts(exp, index_bookings(current_bookings(config, now)), config, now);
    said lines;
    for (const finding& f : found.conflicts) lines.conflicts.push_back(f.text());
    for (const finding& f : found.warnings) lines.warnings.push_back(f.text());
    lines.found = found.conflicts;
    return lines;
  }
  static std::string description(int id, const std::string& date, const std::string& time,
                                 const std::string& nodes) {
    return "exp_id: " + std::to_string(id) + "\ndate: " + date + "\ntime: " + time +
           "\ndir: d\nnodes: " + nodes + "\n";
  }

  testing::time_zone utc{"UTC"};
  testing::scratch_dir scratch;
  settings config;
};

TEST_F(Booking, ANodeBookedAtTheSameTimeIsAConflictAndOnlyThen) {
  write_file(config.drop_dir + "exp8", description(8, "2026-12-24T10:00", "1:30", "[x@n1, y@n2]"));
  write_file(config.drop_dir + "exp9", description(9, "2026-12-24T12:00", "1:00", "[x@n3]"));
  said overlapping = of("mine", description(7, "2026-12-24T11:00", "2:00", "[a@n1, b@n3, c@n4]"));
  // For scripts, each conflict with its parts: the node, whose, and when.
  ASSERT_EQ(overlapping.found.size(), 2u);
  const finding& n1 =
      overlapping.found[0].node == "n1" ? overlapping.found[0] : overlapping.found[1];
  EXPECT_EQ(n1.kind, "conflict");
  EXPECT_EQ(n1.key, "nodes");
  EXPECT_EQ(n1.with, "exp8");
  EXPECT_EQ(n1.from, start_time("2026-12-24T10:00"));
  EXPECT_EQ(n1.to, start_time("2026-12-24T11:30"));
  std::sort(overlapping.conflicts.begin(), overlapping.conflicts.end());
  EXPECT_EQ(overlapping.conflicts,
            (std::vector<std::string>{
                "conflict: node n1 is booked by exp8 (exp_id 8) from 2026-12-24 10:00 to 11:30",
                "conflict: node n3 is booked by exp9 (exp_id 9) from 2026-12-24 12:00 to 13:00"}));
  // Back to back is no overlap: a booking ends where the next may begin.
  EXPECT_TRUE(of("mine", description(7, "2026-12-24T11:30", "0:30", "[a@n1]")).conflicts.empty());
  // A booking of no time still holds its nodes for the minute it starts at.
  write_file(config.drop_dir + "instant", description(10, "2026-12-25T10:00", "0:00", "[x@n5]"));
  EXPECT_EQ(of("mine", description(7, "2026-12-25T10:00", "0:00", "[a@n5]")).conflicts.size(), 1u);
  // The description itself, submitted again, is not its own conflict.
  EXPECT_TRUE(of("exp8", description(8, "2026-12-24T10:00", "1:30", "[x@n1]")).conflicts.empty());
}

// A description is booked from when the daemon will really start it: one
// whose date has passed, or can't be read, from now (10:00 here).
// The drop directory lists in no order: a node's bookings come in any.
TEST_F(Booking, BookingsInAnyOrderAreAllFound) {
  const std::time_t ten = start_time("2026-12-24T10:00");
  const auto held = [ten](const char* name, std::int64_t id, int from_hours) {
    booking one;
    one.description = name;
    one.exp_id = id;
    one.nodes = {"n1"};
    one.from = ten + from_hours * 3600;
    one.to = one.from + 1800;
    return one;
  };
  const std::vector<booking> in_any_order = {held("late", 8, 4), held("early", 9, 0),
                                             held("middle", 10, 2)};
  experiment exp = parse_description(description(7, "2026-12-24T10:00", "0:10", "[a@n1]"));
  exp.exp_name = "mine";
  const conflicts found = booking_conflicts(exp, index_bookings(in_any_order), config, ten - 3600);
  ASSERT_EQ(found.conflicts.size(), 1u);
  EXPECT_NE(found.conflicts[0].text().find("early"), std::string::npos)
      << found.conflicts[0].text();
}

TEST_F(Booking, ADescriptionIsBookedFromWhenTheDaemonWillStartIt) {
  struct row {
    const char* label;
    std::string other;  // exp8's description
    std::string mine;
    std::vector<std::string> conflicts;
  };
  const std::string at_10_30 = description(7, "2025-12-24T10:30", "1:00", "[a@n1]");
  const std::vector<row> rows = {
      {"another's unreadable date",
       description(8, "24/12/2025 10:00", "1:00", "[x@n1]"),
       at_10_30,
       {"conflict: node n1 is booked by exp8 (exp_id 8) from 2025-12-24 10:00 to 11:00"}},
      {"another's date days past",
       description(8, "2025-12-20T10:00", "1:00", "[x@n1]"),
       at_10_30,
       {"conflict: node n1 is booked by exp8 (exp_id 8) from 2025-12-24 10:00 to 11:00"}},
      {"its own unreadable date",
       description(8, "2025-12-24T10:30", "1:00", "[x@n1]"),
       description(7, "2025-12-24 10:00", "1:00", "[a@n1]"),
       {"conflict: node n1 is booked by exp8 (exp_id 8) from 2025-12-24 10:30 to 11:30"}},
      {"back to back after a date past",
       description(8, "2025-12-01T10:00", "0:30", "[x@n1]"),
       at_10_30,
       {}},
  };
  for (const row& r : rows) {
    write_file(config.drop_dir + "exp8", r.other);
    EXPECT_EQ(of("mine", r.mine).conflicts, r.conflicts) << r.label;
  }
}

TEST_F(Booking, AnExpIdThatAnotherDescriptionUsesIsAConflict) {
  write_file(config.drop_dir + "old.started", description(5, "2026-01-01T10:00", "1:00", "[x@n9]"));
  write_file(config.drop_dir + "other", description(6, "2027-01-01T10:00", "1:00", "[x@n9]"));
  EXPECT_EQ(of("mine", description(5, "2026-12-30T10:00", "1:00", "[a@n1]")).conflicts,
            std::vector<std::string>{
                "conflict: exp_id 5 is also old's (started): the two share ~/exp_5 on the nodes "
                "and " +
                config.inventory_dir +
                "exp_5.hosts, and a node that still has ~/exp_5 gets no new "
                "configuration file"});
  EXPECT_EQ(of("mine", description(6, "2026-12-30T10:00", "1:00", "[a@n1]")).conflicts.size(), 1u);
  // A name that holds the started suffix in its middle is never taken up:
  // it books nothing, under no name.
  write_file(config.drop_dir + "exp4.started.bak",
             description(4, "2026-12-30T10:00", "1:00", "[x@n1]"));
  const said none = of("mine", description(4, "2026-12-30T10:00", "1:00", "[a@n1]"));
  EXPECT_TRUE(none.conflicts.empty()) << none.conflicts.front();
}

TEST_F(Booking, AddressesThatDifferOnlyByCaseOrBlanksAreAWarning) {
  write_file(config.drop_dir + "exp8", description(8, "2026-12-24T10:00", "1:30", "[x@N1]"));
  write_file(config.drop_dir + "exp9", description(9, "2026-12-24T10:00", "1:30", "[x@n2]"));
  said found = of("mine", description(7, "2026-12-24T10:00", "1:00", "[a@n1, b@ n2]"));
  EXPECT_TRUE(found.conflicts.empty());
  std::sort(found.warnings.begin(), found.warnings.end());
  EXPECT_EQ(found.warnings,
            (std::vector<std::string>{
                "warning: node \" n2\" and exp9 (exp_id 9)'s node \"n2\" differ only by case or "
                "blanks; the daemon takes them for two nodes",
                "warning: node \"n1\" and exp8 (exp_id 8)'s node \"N1\" differ only by case or "
                "blanks; the daemon takes them for two nodes",
                "warning: there is no " + config.known_nodes_file + ": no node name is checked"}));
}

TEST_F(Booking, ARunningDeploymentHoldsItsNodesWhileItsPlaybookRuns) {
  // A record whose playbook is this very process: running. It was due at
  // 08:00 but started at 10:00 (it waited for its exp_id): it holds its
  // nodes from its real start.
  testing::make_dirs(config.state_dir + "records");
  const unsigned long long start = process_start_time(::getpid()).value();
  write_file(config.state_dir + "records/20261224T080000Z-exp_3.record",
             "description: exp3\nexp_id: 3\ndue: 1798099200\nbegan: 1798099200\n"
             "node: n1 exit 0\ninventory: x written\nplaybook pid: " +
                 std::to_string(::getpid()) + "\nplaybook process start: " + std::to_string(start) +
                 "\nplaybook started: 1798106400\nduration: 3600\n");
  // Its started description books the same nodes once, not twice.
  write_file(config.drop_dir + "exp3.started",
             description(3, "2026-12-24T08:00", "1:00", "[x@n1]"));
  EXPECT_EQ(of("mine", description(7, "2026-12-24T10:30", "1:00", "[a@n1]")).conflicts,
            std::vector<std::string>{
                "conflict: node n1 is booked by exp3 (exp_id 3) from 2026-12-24 10:00 to 11:00"});
  // Past its duration it holds them still, for as long as it runs.
  EXPECT_EQ(of("mine", description(7, "2026-12-24T12:00", "1:00", "[a@n1]"), 1798113600).conflicts,
            std::vector<std::string>{
                "conflict: node n1 is booked by exp3 (exp_id 3) from 2026-12-24 10:00 to 12:00"});
  // Another exp3 while exp3 runs is held back by the daemon: a conflict too,
  // where its own pending file, checked again, is none.
  write_file(config.drop_dir + "exp3", description(3, "2026-12-24T10:30", "1:00", "[a@n2]"));
  EXPECT_EQ(of("exp3", description(3, "2026-12-24T10:30", "1:00", "[a@n2]")).conflicts,
            std::vector<std::string>{
                "conflict: exp_id 3 is also exp3's (running): the two share ~/exp_3 on the nodes "
                "and " +
                config.inventory_dir +
                "exp_3.hosts, and a node that still has ~/exp_3 gets no new configuration file"});
}

// A node is free once the deployment that held it has ended, however soon:
// check, when (the bookings it waits for) and the nodes chart agree.
TEST_F(Booking, ANodeIsFreeOnceItsDeploymentEndedAndHeldWhileItRuns) {
  testing::make_dirs(config.state_dir + "records");
  const std::string self = std::to_string(::getpid());
  const std::string start = std::to_string(process_start_time(::getpid()).value());
  const std::string due = "1798099200";  // 2026-12-24 08:00, the date below
  const std::string began = "description: exp3\nexp_id: 3\ndue: " + due + "\nbegan: " + due +
                            "\nnode: n1 exit 0\ninventory: x written\n";
  const std::string ran = began +
                          "playbook pid: 99999999\nplaybook process start: 1\n"
                          "playbook started: " +
                          due + "\nduration: 3600\n";
  struct row {
    const char* label;
    std::string record;
    bool held;
  };
  const row rows[] = {
      {"ended ok after a second", ran + "playbook: exit 0\nended: 1798099201\n", false},
      {"failed at once", ran + "playbook: exit 2\nended: 1798099200\n", false},
      {"stopped", ran + "playbook: signal 15\nstopped by: alice\nended: 1798099260\n", false},
      {"running past its end",
       began + "playbook pid: " + self + "\nplaybook process start: " + start +
           "\nplaybook started: " + due + "\nduration: 60\n",
       true},
      {"still in its pushes",
       began + "daemon pid: " + self + "\ndaemon process start: " + start + "\n", true},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.label);
    write_file(config.state_dir + "records/20261224T080000Z-exp_3.record", r.record);
    write_file(config.drop_dir + "exp3.started",
               description(3, "2026-12-24T08:00", "1:00", "[x@n1]"));
    const std::time_t now = 1798099200 + 600;  // within its planned hour
    const booking_index index = index_bookings(current_bookings(config, now));
    const bool booked = std::any_of(index.bookings.begin(), index.bookings.end(),
                                    [](const booking& b) { return b.description == "exp3"; });
    const std::vector<chart_bar> bars = chart_bars(index);
    const bool charted = std::any_of(bars.begin(), bars.end(),
                                     [](const chart_bar& bar) { return bar.node == "n1"; });
    const bool conflict =
        !of("mine", description(7, "2026-12-24T08:10", "0:10", "[a@n1]"), now).conflicts.empty();
    EXPECT_EQ(booked, r.held);
    EXPECT_EQ(charted, r.held);
    EXPECT_EQ(conflict, r.held);
  }
  // A retry that ended at once frees the node for its own next retry.
  write_file(config.state_dir + "records/20261224T080000Z-exp_3.record",
             ran + "playbook: exit 2\nended: 1798099201\n");
  write_file(config.state_dir + "records/20261224T080100Z-exp_3.record",
             "description: exp3-retry1\nexp_id: 3\ndue: 1798099260\nbegan: 1798099260\n"
             "retries: 20261224T080000Z-exp_3.record\nnode: n1 exit 0\ninventory: x written\n"
             "playbook pid: 99999999\nplaybook process start: 1\nplaybook started: 1798099260\n"
             "duration: 3600\nplaybook: exit 2\nended: 1798099261\n");
  write_file(config.drop_dir + "exp3-retry1.started",
             description(3, "2026-12-24T08:01", "1:00", "[x@n1]") +
                 "retries: 20261224T080000Z-exp_3.record\n");
  EXPECT_EQ(of("exp3-retry2",
               description(3, "2026-12-24T08:30", "1:00", "[x@n1]") +
                   "retries: 20261224T080100Z-exp_3.record\n",
               1798099200 + 600)
                .conflicts,
            std::vector<std::string>{});
}

// The started file is freed by its description's latest deployment, found
// by the daemon's count whatever order the records are listed in: each
// name holds the newer one once.
TEST_F(Booking, AStartedFileIsFreedByItsDescriptionsLatestDeployment) {
  const std::string records = config.state_dir + "records/";
  const auto ended = [](const char* sequence, const char* due) {
    return std::string("description: exp3\nexp_id: 3\nsequence: ") + sequence + "\ndue: " + due +
           "\nbegan: " + due + "\nnode: n1 exit 0\ninventory: x written\nplaybook pid: 99999999\n" +
           "playbook process start: 1\nplaybook: exit 0\nended: " + due + "\n";
  };
  for (const bool swapped : {false, true}) {
    SCOPED_TRACE(swapped ? "the newer one named first" : "the newer one named last");
    testing::make_dirs(records);
    // The started file's own deployment, due 08:00, and an older one, due
    // 07:00, of the same description.
    const std::string newer = ended("2", "1798099200"), older = ended("1", "1798095600");
    write_file(records + "20261224T070000Z-exp_3.record", swapped ? newer : older);
    write_file(records + "20261224T080000Z-exp_3.record", swapped ? older : newer);
    write_file(config.drop_dir + "exp3.started",
               description(3, "2026-12-24T08:00", "1:00", "[x@n1]"));
    const std::vector<booking> bookings = current_bookings(config, 1798099200 + 600);
    EXPECT_FALSE(std::any_of(bookings.begin(), bookings.end(),
                             [](const booking& b) { return b.description == "exp3"; }));
    std::filesystem::remove_all(records);
  }
}

}  // namespace
}  // namespace nodefarm
