/*
 * Checks the companion's search for a free slot and its drawing of the booking chart. The slot
 * search is held against a plain scan that tries one whole minute after another, so the two must
 * agree on the answer and on there being none. The chart is compared whole with a golden file when
 * drawn without colour, and by fragments for its colours and row labels. Each test hands its data
 * straight to the function under test, with the clock as an argument.
 */
#include "companion_testbed.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "support.hpp"

#ifndef NODEFARM_COMPANION_CASES
#error "NODEFARM_COMPANION_CASES must name the directory of the companion's test descriptions"
#endif

namespace nodefarm {
namespace {

// The first whole minute from `after` at which nothing of `held` meets
// [start, start + seconds), minute by minute.
std::optional<std::time_t> scanned(const std::vector<held_time>& held, std::time_t after,
                                   std::int64_t seconds, std::time_t limit) {
  // A booking of 0 seconds still takes one second. With t + 60 to t + 61 held, a start at t + 60
  // would otherwise span nothing and count as free.
  const std::int64_t holds = std::max<std::int64_t>(seconds, 1);
  // Rounds up to a whole minute: t - 1 gives t, t + 1 gives t + 60. The limit itself may still be
  // a start.
  for (std::time_t start = (after + 59) / 60 * 60; start <= limit; start += 60) {
    bool free = true;
    for (const held_time& span : held)
      free = free && !(start < span.to && span.from < start + holds);
    if (free) return start;
  }
  return std::nullopt;
}

TEST(EarliestFree, AgreesWithAScanMinuteByMinute) {
  const std::time_t t = 1774749600;  // 2026-03-29 02:00 UTC, Europe's summer time change
  // Used as an end only, and the scan only compares ends, so nothing is added to it that could
  // overflow.
  const std::time_t never = std::numeric_limits<std::time_t>::max();
  struct slot_case {
    const char* label;
    std::vector<held_time> held;
    std::int64_t seconds;
  };
  // Seen from t - 1, the gap one minute short (1740 s for 1800) pushes the start to t + 9000,
  // while the one just long enough gives t + 3600. The overlapping nodes leave only 300 s free at
  // t + 4200, so the start is t + 5040, the first whole minute after t + 5000.
  const slot_case cases[] = {
      {"nothing held", {}, 3600},
      {"back to back, then free", {{t, t + 3600}, {t + 3600, t + 7200}}, 1800},
      {"a gap one minute short", {{t, t + 3600}, {t + 3600 + 1740, t + 9000}}, 1800},
      {"a gap just long enough", {{t, t + 3600}, {t + 3600 + 1800, t + 9000}}, 1800},
      {"a running one past its duration, held until the next second", {{t - 7200, t + 1}}, 600},
      {"out of service until a time", {{t - 60, t + 86400}}, 60},
      {"out of service for good", {{t - 60, never}}, 60},
      {"a booking of no time holds its second", {{t + 60, t + 61}}, 0},
      {"ends off the minute", {{t, t + 90}}, 60},
      {"several nodes whose gaps overlap once",
       {{t, t + 1200},
        {t + 1800, t + 3600},
        {t + 600, t + 2400},
        {t + 3000, t + 4200},
        {t + 4500, t + 5000}},
       600},
      {"unsorted", {{t + 4000, t + 5000}, {t, t + 3000}, {t + 2900, t + 3100}}, 900},
  };
  for (const slot_case& c : cases) {
    for (const std::time_t after : {t - 3600, t - 1, t + 1, t + 59}) {
      // Two days reach past the outage of 86400 s, while the one for good leaves no start for the
      // later values of after.
      const std::time_t limit = after + 2 * 86400;
      EXPECT_EQ(earliest_free(c.held, after, c.seconds, limit),
                scanned(c.held, after, c.seconds, limit))
          << c.label << ", after " << after - t;
    }
  }
}

// The chart as it is shown into a pipe at a fixed width: a golden text.
TEST(NodeChart, DrawsEachBookingOnItsNodesWithNowAndTheMarks) {
  testing::time_zone utc{"UTC"};
  const std::time_t from = 1772352000;  // 2026-03-01 08:00 UTC
  // The bars cover the edges: one begins an hour before the chart, one has neither end nor number,
  // and two on node3 overlap for an hour.
  const std::vector<chart_bar> bars = {
      {"node1", "exp8", from + 3600, from + 4 * 3600, "running", 8, "alice"},
      {"node2", "exp8", from + 3600, from + 4 * 3600, "running", 8, "alice"},
      {"node2", "late", from - 3600, from + 1800, "overdue", 3, "bob"},
      {"node3", "exp9", from + 5 * 3600, from + 9 * 3600, "pending", 9, "alice"},
      {"node3", "twice", from + 8 * 3600, from + 10 * 3600, "pending", 10, "carol"},
      {"node10", "fan broken", from + 2 * 3600, std::nullopt, "out of service", std::nullopt,
       "benchop"},
  };
  const std::vector<std::string> rows = {"node1", "node2", "node3", "node10"};
  const std::string chart = node_chart(rows, bars, from, 12 * 3600, from + 1800 + 60, 80, false);
  // If the golden file cannot be read, the expected text stays empty and the comparison fails,
  // printing the chart.
  std::ifstream golden(std::string(NODEFARM_COMPANION_CASES) + "/nodes-chart.expected");
  std::stringstream expected;
  expected << golden.rdbuf();
  EXPECT_EQ(chart, expected.str()) << chart;
  const std::string coloured = node_chart(rows, bars, from, 12 * 3600, from + 1860, 80, true);
  // The colour code must stand directly before the name: black on green for the running booking,
  // bright white on blue for the pending one.
  EXPECT_NE(coloured.find("\x1b[30;42mexp8"), std::string::npos) << coloured;
  EXPECT_NE(coloured.find("\x1b[97;44mexp9"), std::string::npos) << coloured;
  EXPECT_NE(coloured.find("\x1b[0m"), std::string::npos);
}

// No two nodes under one label: long names widen the column, and names
// that still read alike are numbered, in full below the chart.
TEST(NodeChart, EveryRowHasALabelOfItsOwn) {
  testing::time_zone utc{"UTC"};
  const std::time_t from = 1772352000;
  struct label_case {
    const char* label;
    std::vector<std::string> rows;
    std::vector<std::string> shown;  // each row's line begins so
  };
  // The literals are split because a hex escape takes every hex digit after it, and the d and e of
  // "de" would be read as part of it.
  const label_case cases[] = {
      {"alike in their first 16 characters",
       {"rack1-node-long-01", "rack1-node-long-02"},
       {"rack1-node-long-01  |", "rack1-node-long-02  |"}},
      {"alike once what is no ASCII is shown as ?",
       {"n\xc3\xb6"
        "de",
        "n\xc3\xa4"
        "de"},
       {"#1    |", "#2    |",
        "#1  n\xc3\xb6"
        "de\n",
        "#2  n\xc3\xa4"
        "de\n"}},
  };
  for (const label_case& c : cases) {
    const std::string chart = node_chart(c.rows, {}, from, 12 * 3600, from, 80, false);
    for (const std::string& line : c.shown) {
      // The leading newline ties the label to the start of a line.
      EXPECT_NE(chart.find("\n" + line), std::string::npos) << c.label << "\n" << chart;
    }
  }
}

}  // namespace
}  // namespace nodefarm
