/*
 * Checks the limits file from its text to the messages a user sees. parse_limits turns text into a
 * policy and a list of mistakes, read_limits adds the checks on the file itself, rules_for picks
 * the rules for one account, and limit_breaches compares a booking with those rules. Lengths and
 * node-hours are held in seconds, so expected values are written as hours times 3600. The breach
 * cases depend on a fixed time zone and a fixed current time.
 */
#include "limits.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "clock.hpp"
#include "support.hpp"

namespace nodefarm {
namespace {

using testing::write_file;

TEST(LimitsFile, ReadsEachRuleForEveryoneAndForAGroupAndNamesEachMistake) {
  // Reading goes on after a mistake, so each bad line is reported in one pass. A bad line does not
  // replace an earlier good value: "longest: forever" leaves 4h in place, and "most nodes: 2.5"
  // leaves 8.
  const limits_read read = parse_limits(
      "# the testbed's rules\n"
      "longest: 4h\n"
      "most nodes: 8\n"
      "node-hours a day: 24\n"
      "node-hours a week: 40.5\n"
      "furthest ahead: 14d\n"
      "most pending: 3\n"
      "longest for students: 90min\n"
      "exempt: root, carol, @staff\n"
      "\n"
      "longest: forever\n"
      "most nodes: 2.5\n"
      "shortest: 1h\n"
      "no colon here\n"
      "longest for two groups: 1h\n"
      "daytime: 18:00-08:00\n"
      "longest in daytime: 2h\n");
  EXPECT_EQ(read.policy.everyone.longest, 4 * 3600);
  EXPECT_EQ(read.policy.everyone.most_nodes, 8);
  EXPECT_EQ(read.policy.everyone.node_hours_day, 24 * 3600);
  // 40.5 hours, which is 145800 seconds: fractions are allowed for node-hours but not for a number
  // of nodes.
  EXPECT_EQ(read.policy.everyone.node_hours_week, 40 * 3600 + 1800);
  EXPECT_EQ(read.policy.everyone.furthest_ahead, 14 * 24 * 3600);
  EXPECT_EQ(read.policy.everyone.most_pending, 3);
  EXPECT_EQ(read.policy.by_group.at("students").longest, 90 * 60);
  // The at sign marks a group and is not kept, so "@staff" lands in the other set as "staff".
  EXPECT_EQ(read.policy.exempt_accounts, (std::set<std::string>{"root", "carol"}));
  EXPECT_EQ(read.policy.exempt_groups, (std::set<std::string>{"staff"}));
  EXPECT_EQ(read.mistakes,
            (std::vector<std::string>{
                "line 11: longest takes a length such as 90min, 4h or 2d, not \"forever\"",
                "line 12: most nodes takes a whole number of nodes, not \"2.5\"",
                "line 13: no rule is called \"shortest\"", "line 14: no \"key: value\"",
                "line 15: \"for\" is followed by one Unix group's name",
                "line 16: daytime takes a window such as 08:00-18:00, not \"18:00-08:00\""}));
  EXPECT_EQ(read.policy.everyone.longest_in_daytime, 2 * 3600);
  // The window is held as minutes after midnight: 8 * 60 = 480 and 18 * 60 = 1080.
  EXPECT_EQ(parse_limits("daytime: 08:00-18:00\n").policy.daytime, (std::pair{480, 1080}));
  // The policy still holds the good lines, so a caller has to ask usable() before relying on it.
  EXPECT_FALSE(read.usable());
}

// No file is no limits; one that anyone but its owner could have written,
// or that is not a file, is never taken for none.
TEST(LimitsFile, MissingIsNoneAndOneOthersMayWriteIsUnreadable) {
  testing::scratch_dir dir;
  const settings config = settings_under(dir.path() + "/", dir.path() + "/ansible/");
  limits_read read = read_limits(config);
  EXPECT_TRUE(read.usable());
  EXPECT_TRUE(read.policy.empty());

  write_file(config.limits_file, "longest: 2h\n");
  // Set explicitly because the mode of a new file depends on the umask.
  ASSERT_EQ(::chmod(config.limits_file.c_str(), 0644), 0);
  read = read_limits(config);
  EXPECT_TRUE(read.usable()) << read.problem(config);
  EXPECT_EQ(read.policy.everyone.longest, 7200);

  ASSERT_EQ(::chmod(config.limits_file.c_str(), 0666), 0);
  read = read_limits(config);
  // The contents are unchanged and well formed: the mode alone causes the refusal.
  EXPECT_EQ(read.unreadable, "others may write it");
  EXPECT_EQ(read.problem(config),
            "the limits file " + config.limits_file + " cannot be read (others may write it)");

  ASSERT_EQ(::unlink(config.limits_file.c_str()), 0);
  write_file(dir.path() + "/elsewhere", "longest: 2h\n");
  // The target holds valid rules, so only the link can be the reason for the refusal.
  ASSERT_EQ(::symlink((dir.path() + "/elsewhere").c_str(), config.limits_file.c_str()), 0);
  EXPECT_FALSE(read_limits(config).unreadable.empty());
}

TEST(LimitsFile, ExemptionsAndTheMostGenerousOfAnAccountsGroups) {
  const limits_policy policy = parse_limits(
                                   "longest: 4h\nmost nodes: 8\n"
                                   "longest for students: 1h\nlongest for phd: 6h\n"
                                   "exempt: carol, @staff\n")
                                   .policy;
  // No value means that no rules apply at all. Carol is exempt by account, dave through his group
  // staff.
  EXPECT_EQ(rules_for(policy, "carol", {"carol"}), std::nullopt);
  EXPECT_EQ(rules_for(policy, "dave", {"dave", "staff"}), std::nullopt);
  const auto alice = rules_for(policy, "alice", {"alice"});
  ASSERT_TRUE(alice);
  EXPECT_EQ(alice->longest, 4 * 3600);
  // A group's own rule replaces everyone's, tighter or looser.
  EXPECT_EQ(rules_for(policy, "bob", {"bob", "students"})->longest, 3600);
  // Erin's groups give 1 h and 6 h, and the larger wins. Neither sets most nodes, so the next line
  // finds everyone's 8.
  EXPECT_EQ(rules_for(policy, "erin", {"erin", "students", "phd"})->longest, 6 * 3600);
  EXPECT_EQ(rules_for(policy, "erin", {"erin", "students", "phd"})->most_nodes, 8);
}

// Days and weeks as the local clock has them: Berlin, whose 2027-03-28
// lasts 23 hours; 2027-01-04 is a Monday.
TEST(LimitBreaches, EachRuleAcrossMidnightAWeekAndADaylightSavingDay) {
  // Must come before the dates below are converted, since start_time is read in this zone.
  testing::time_zone berlin("Europe/Berlin");
  const auto at = [](const char* date) { return start_time(date); };
  const std::time_t now = at("2027-01-04T09:00");
  const auto hours = [](std::int64_t n) { return n * 3600; };
  // The other bookings and the pending count leave out the booking being judged: with 2 others
  // pending, the message speaks of 3.
  struct breach_case {
    const char* label;
    limit_rules rules;
    booked_time booking;
    std::vector<booked_time> others;
    std::size_t other_pending;
    std::vector<std::string> said;
  };
  // Usage is split by local day and week. From 20:00 to 08:00 on 4 nodes is 16 node-hours before
  // midnight and 32 after, and with the other booking's 1 the second day reaches 33. The booking
  // across Sunday midnight puts 16 in this week, which with 6 already used makes 22, under 40. An
  // end is exclusive, so a booking that starts at 12:00 does not overlap one that ends then. A
  // node for 61 minutes is shown as 1.1, rounded up so that the figure never looks equal to the
  // limit of 1. The daytime case adds 1 h and 1 h 30 min.
  const breach_case cases[] = {
      {"longest",
       {.longest = hours(4)},
       {at("2027-01-04T10:00"), at("2027-01-04T16:00"), 1},
       {},
       0,
       {"alice's booking would last 6 h; the limit is 4 h"}},
      {"longest, just within",
       {.longest = hours(4)},
       {at("2027-01-04T10:00"), at("2027-01-04T14:00"), 1},
       {},
       0,
       {}},
      {"most nodes with an overlapping booking",
       {.most_nodes = 8},
       {at("2027-01-04T10:00"), at("2027-01-04T12:00"), 5},
       {{at("2027-01-04T11:00"), at("2027-01-04T13:00"), 4}},
       0,
       {"alice would hold 9 nodes at once; the limit is 8"}},
      {"most nodes, one booking after the other",
       {.most_nodes = 8},
       {at("2027-01-04T10:00"), at("2027-01-04T12:00"), 5},
       {{at("2027-01-04T12:00"), at("2027-01-04T13:00"), 4}},
       0,
       {}},
      {"node-hours a day, split at midnight",
       {.node_hours_day = hours(24)},
       {at("2027-01-04T20:00"), at("2027-01-05T08:00"), 4},
       {{at("2027-01-05T09:00"), at("2027-01-05T10:00"), 1}},
       0,
       {"alice would hold 33 node-hours on 2027-01-05; the limit is 24 a day"}},
      {"a daylight-saving day has 23 hours",
       {.node_hours_day = hours(23)},
       {at("2027-03-28T00:00"), at("2027-03-29T00:00"), 1},
       {},
       0,
       {}},
      {"and an ordinary day 24",
       {.node_hours_day = hours(23)},
       {at("2027-03-27T00:00"), at("2027-03-28T00:00"), 1},
       {},
       0,
       {"alice would hold 24 node-hours on 2027-03-27; the limit is 23 a day"}},
      {"node-hours this week, with what ended on Monday",
       {.node_hours_week = hours(40)},
       {at("2027-01-06T10:00"), at("2027-01-06T20:00"), 4},
       {{at("2027-01-04T06:00"), at("2027-01-04T08:00"), 3}},
       0,
       {"alice would hold 46 node-hours this week; the limit is 40"}},
      {"a week ends on Sunday at midnight",
       {.node_hours_week = hours(40)},
       {at("2027-01-10T20:00"), at("2027-01-11T06:00"), 4},
       {{at("2027-01-04T06:00"), at("2027-01-04T08:00"), 3}},
       0,
       {}},
      {"a later week named by its Monday",
       {.node_hours_week = hours(10)},
       {at("2027-01-12T10:00"), at("2027-01-12T16:30"), 2},
       {},
       0,
       {"alice would hold 13 node-hours in the week from 2027-01-11; the limit is 10"}},
      {"a part of a node-hour rounded up",
       {.node_hours_day = hours(1)},
       {at("2027-01-04T10:00"), at("2027-01-04T11:00") + 60, 1},
       {},
       0,
       {"alice would hold 1.1 node-hours on 2027-01-04; the limit is 1 a day"}},
      {"furthest ahead",
       {.furthest_ahead = hours(24 * 14)},
       {at("2027-01-20T10:00"), at("2027-01-20T11:00"), 1},
       {},
       0,
       {"alice's booking would start in 16 d 1 h; the limit is 14 d ahead"}},
      {"most pending",
       {.most_pending = 2},
       {at("2027-01-04T10:00"), at("2027-01-04T11:00"), 1},
       {},
       2,
       {"alice would have 3 descriptions pending; the limit is 2"}},
      {"the daytime, over two days",
       {.longest_in_daytime = hours(2), .daytime = std::pair{8 * 60, 18 * 60}},
       {at("2027-01-04T17:00"), at("2027-01-05T09:30"), 1},
       {},
       0,
       {"alice's booking would hold 2 h 30 min of the daytime (08:00-18:00); the limit is 2 h"}},
      {"the night is free",
       {.longest_in_daytime = hours(2), .daytime = std::pair{8 * 60, 18 * 60}},
       {at("2027-01-04T18:00"), at("2027-01-05T08:00"), 8},
       {},
       0,
       {}},
  };
  for (const breach_case& c : cases) {
    const limit_ask ask{"alice", c.booking, c.others, c.other_pending, true};
    // The whole list is compared, so a case also fails when a rule it leaves unset reports
    // something.
    EXPECT_EQ(limit_breaches(c.rules, ask, now), c.said) << c.label;
  }
  // At its due pass a booking is neither ahead nor pending any more.
  const limit_ask due{"alice", {now, now + 60, 1}, {}, 5, false};
  // Judged from an hour earlier, the start is 3600 s ahead against a limit of 1 s, and 5 others
  // are pending against a limit of 1. Only the false in the ask keeps both rules quiet.
  EXPECT_TRUE(limit_breaches({.furthest_ahead = 1, .most_pending = 1}, due, now - 3600).empty());
}

}  // namespace
}  // namespace nodefarm
