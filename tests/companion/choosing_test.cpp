/*
 * Tests the choice of nodes and start by a property over 400 random testbeds instead of fixed
 * examples. Each round makes up a roster, a group, bookings, drain marks and failed checks, writes
 * a description that asks for nodes by count, and hands it all to choose_nodes_and_start. The text
 * that comes back is parsed anew and held against the same bookings and marks, first by the test's
 * own overlap arithmetic, then by booking_conflicts, so the chooser is judged by more than the
 * checker it must agree with.
 */
#include "choosing.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>

#include "clock.hpp"
#include "support.hpp"

namespace nodefarm {
namespace {

// For random rosters, groups, marks out of service, failed checks and
// bookings: what is chosen is free for the whole booking, none of it out of
// service or failing, each pick's count from its group, and check of the
// written description finds no conflict (but for a node its writer named at
// a date of their own, which is theirs to mend).
TEST(Choosing, WhatIsChosenIsFreeForTheWholeBookingAndCheckFindsNoConflict) {
  testing::time_zone utc("UTC");
  testing::scratch_dir dir;
  const settings config = settings_under(dir.path() + "/", dir.path() + "/ansible/");
  const std::time_t now = 1893456000 + 17;  // 2030-01-01 00:00:17
  // A fixed seed gives the same rounds on each run with one standard library, so the round number
  // in a failure message finds its testbed again.
  std::mt19937 random(20270104);
  const auto pick = [&random](int low, int high) {
    return std::uniform_int_distribution<int>(low, high)(random);
  };
  int chosen_count = 0;
  constexpr int rounds = 400;
  for (int round = 0; round < rounds; ++round) {
    const int node_count = pick(2, 10);
    std::vector<std::string> roster;
    for (int n = 0; n < node_count; ++n) roster.push_back("n" + std::to_string(n));
    std::vector<std::string> group;
    for (const std::string& node : roster) {
      if (pick(0, 3) != 0) group.push_back(node);
    }
    std::vector<booking> bookings;
    for (int b = pick(0, 12); b-- > 0;) {
      booking held;
      held.description = "other" + std::to_string(b);
      held.exp_id = 100 + b;
      // Starts reach from 90 minutes before now to a day after it, at odd seconds, so bookings
      // already under way and ends that fall inside a minute are both met.
      held.from = now + pick(-3, 48) * 1800 + pick(0, 59);
      held.to = held.from + pick(1, 8) * 1800;
      for (const std::string& node : roster) {
        if (pick(0, 3) == 0) held.nodes.push_back(node);
      }
      bookings.push_back(std::move(held));
    }
    booking_index index = index_bookings(std::move(bookings));
    for (const std::string& node : roster) {
      if (pick(0, 7) != 0) continue;
      drain_mark mark{node, now + pick(-10, 40) * 1800, std::nullopt, "root", "test"};
      if (pick(0, 1) == 0) mark.until = mark.since + pick(1, 10) * 1800;
      index.drains.push_back(mark);
    }
    std::vector<node_check> checks;
    std::set<std::string> failing;
    for (const std::string& node : roster) {
      if (pick(0, 9) == 0) {
        checks.push_back({node, now - 600, std::string("exit 255")});
        failing.insert(node);
      }
    }
    const int count = pick(1, 3);
    const bool asap = pick(0, 3) != 0;
    const bool with_fixed = pick(0, 2) == 0;
    const std::string fixed = roster[static_cast<std::size_t>(pick(0, node_count - 1))];
    // Taking 17 off undoes the seconds in now, which puts a date of its own on a whole half hour:
    // a written date holds minutes, and nothing is lost. A text may read "nodes: [line@2 of g,
    // own@n3]".
    const std::string text =
        "exp_id: 5\ndate: " +
        (asap ? std::string("asap") : description_date(now + pick(1, 40) * 1800 - 17)) +
        "\ntime: " + std::to_string(pick(0, 3)) + ":" + (pick(0, 1) ? "30" : "00") +
        "\ndir: d\nnodes: [line@" + std::to_string(count) + " of g" +
        (with_fixed ? ", own@" + fixed : "") + "]\n";
    experiment exp = parse_description(text);
    exp.exp_name = "picked";
    const group_hosts groups =
        [&group](const std::string& name,
                 std::string& problem) -> std::optional<std::vector<std::string>> {
      if (name == "g") return group;
      problem = "no such group";
      return std::nullopt;
    };
    const choice made = choose_nodes_and_start(text, exp, index, groups, checks, now);
    ASSERT_TRUE(made.asked);
    // A refusal is a fair answer here, as when the count is 3 and the group holds two nodes; the
    // count after the loop keeps refusals from emptying the test.
    if (!made.problem.empty()) continue;
    ++chosen_count;
    experiment written = parse_description(made.text);
    written.exp_name = "picked";
    const std::string at = "round " + std::to_string(round) + ":\n" + made.text;
    ASSERT_TRUE(written.date && date_reads(*written.date)) << at;
    const std::time_t from = planned_start(written, now);
    // A time of 0:00 would give an empty span that overlaps nothing, so it is held for one second
    // at least.
    const std::time_t to = from + std::max<std::int64_t>(process_time(written), 1);
    std::size_t picked = 0;
    for (const node_entry& node : written.nodes) {
      // The address alone can't tell, since the named node may be in the group too; the line "own"
      // marks the writer's entry.
      const bool is_fixed = with_fixed && node.address == fixed &&
                            node.config_lines == std::vector<std::string>{"own"};
      if (!is_fixed) {
        ++picked;
        EXPECT_NE(std::find(group.begin(), group.end(), node.address), group.end()) << at;
        EXPECT_EQ(failing.count(node.address), 0u) << at;
        EXPECT_EQ(node.config_lines, std::vector<std::string>{"line"}) << at;
      }
      // A node named at a date of its own is the writer's: check says
      // what holds it.
      if (is_fixed && !asap) continue;
      EXPECT_EQ(drained_during(index.drains, node.address, from, to), nullptr) << at;
      for (const booking& other : index.bookings) {
        const bool holds =
            std::find(other.nodes.begin(), other.nodes.end(), node.address) != other.nodes.end();
        EXPECT_FALSE(holds && other.from < to && from < other.to)
            << at << node.address << " is " << other.description << "'s";
      }
    }
    EXPECT_EQ(picked, static_cast<std::size_t>(count)) << at;
    if (asap || !with_fixed) {
      EXPECT_TRUE(booking_conflicts(written, index, config, now).conflicts.empty()) << at;
    }
  }
  // Enough rounds chose something for the property to mean anything.
  EXPECT_GT(chosen_count, rounds / 3);
}

}  // namespace
}  // namespace nodefarm
