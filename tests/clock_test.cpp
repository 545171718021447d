#include "clock.hpp"

#include <gtest/gtest.h>

#include <ctime>

#include "support.hpp"

namespace nodefarm {
namespace {

constexpr std::time_t march_1_10h00 = 1772359200;  // 2026-03-01 10:00:00 UTC

TEST(Clock, ReadsDatesAsWrittenWithPartialParsesCounting) {
  testing::time_zone utc("UTC");
  const std::pair<const char*, std::time_t> cases[] = {
      {"2026-03-01T10:00", march_1_10h00},
      {"2026-03-01T10:00:59", march_1_10h00},  // seconds are ignored
      {"2026-03-01 10:00", 1772323200},        // a blank for the T reads midnight
      {"2026-03", 1772236800},                 // day 0 normalises to Feb 28
      {"next tuesday", -2209075200},           // nothing parsed: long past
      {"", -2209075200},
  };
  for (const auto& [date, expected] : cases) EXPECT_EQ(start_time(date), expected) << date;
}

TEST(Clock, TimeTextIsTheFixedFormOfCtime) {
  testing::time_zone paris("Europe/Paris");
  for (const std::time_t when : {std::time_t{0}, std::time_t{-2209075200}, march_1_10h00,
                                 std::time_t{1784116800}, std::time_t{253402297199}}) {
    char expected[26];
    EXPECT_EQ(time_text(when), ::ctime_r(&when, expected)) << when;
  }
}

}  // namespace
}  // namespace nodefarm
