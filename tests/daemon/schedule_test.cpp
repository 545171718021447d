/*
 * Checks when an experiment becomes due and how its duration text turns into seconds. Each test
 * fills an experiment by hand and passes the clock reading as an argument, so results don't depend
 * on when the suite runs. Dates carry no zone, so the date tests fix one first.
 */
#include "schedule.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

#include "support.hpp"

namespace nodefarm {
namespace {

experiment due_on(const std::string& date) {
  experiment exp;
  exp.exp_id = 7;
  exp.name = "first run";
  exp.date = date;
  return exp;
}

constexpr std::time_t march_1_10h00 = 1772359200;  // 2026-03-01 10:00:00 UTC

TEST(StartGate, IsDueFromTheStartSecondOnAndAnnouncesOnce) {
  testing::time_zone utc("UTC");
  const experiment exp = due_on("2026-03-01T10:00");
  std::ostringstream early;
  // A result of 1 means still waiting: both times are printed, but no deployment line.
  EXPECT_EQ(check_date(exp, march_1_10h00 - 60, early), 1);
  EXPECT_EQ(early.str(), "NOW : Sun Mar  1 09:59:00 2026\n / EXP : Sun Mar  1 10:00:00 2026\n\n");

  std::ostringstream on_time;
  EXPECT_EQ(check_date(exp, march_1_10h00, on_time), 0);
  EXPECT_EQ(on_time.str(),
            "NOW : Sun Mar  1 10:00:00 2026\n / EXP : Sun Mar  1 10:00:00 2026\n\n"
            "Starting deployment of \"[7] first run\" ...\n");

  experiment untitled = exp;
  // A missing name still deploys, leaving nothing between the id and the closing quote.
  untitled.name.reset();
  std::ostringstream later;
  EXPECT_EQ(check_date(untitled, march_1_10h00 + 3600, later), 0);
  EXPECT_TRUE(later.str().ends_with("Starting deployment of \"[7] \" ...\n")) << later.str();
}

TEST(StartGate, ReadsLocalClockTimeInSummerAndWinter) {
  testing::time_zone paris("Europe/Paris");
  EXPECT_EQ(start_time("2026-07-15T14:00"), 1784116800);  // 12:00 UTC, CEST
  EXPECT_EQ(start_time("2026-01-15T14:00"), 1768482000);  // 13:00 UTC, CET
  std::ostringstream out;
  // One second early still waits, so the comparison is exact to the second.
  EXPECT_EQ(check_date(due_on("2026-07-15T14:00"), 1784116800 - 1, out), 1);
  EXPECT_EQ(out.str(), "NOW : Wed Jul 15 13:59:59 2026\n / EXP : Wed Jul 15 14:00:00 2026\n\n");
}

TEST(Duration, IsHoursAndMinutesInSeconds) {
  // Anything after the minutes is ignored, so 0:02:30 gives 2 * 60 = 120. Minutes may pass 59, and
  // leading colons are skipped: ::2:01 gives 7200 + 60.
  const std::pair<const char*, std::int64_t> cases[] = {
      {"1:00", 3600}, {"0:05", 300},    {"00:00", 0},     {"0:02:30", 120},
      {"0:75", 4500}, {"-1:00", -3600}, {"::2:01", 7260}, {"100:00:00", 360000},
  };
  for (const auto& [text, seconds] : cases) {
    experiment exp;
    exp.time = text;
    EXPECT_EQ(process_time(exp), seconds) << text;
  }
}

}  // namespace
}  // namespace nodefarm
