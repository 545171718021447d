#include "clock.hpp"

#include <gtest/gtest.h>

#include <ctime>
#include <random>
#include <string>
#include <vector>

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

// The instants held against Python's zoneinfo (fold=0, which takes the
// first of a fold and reads a gap with the offset before it): zones with
// summer and winter time of either sign, half-hour and two-hour shifts, a
// gap across midnight, and the minutes at a change's edges.
struct zone_case {
  const char* zone;
  const char* written;
  std::time_t instant;
  local_fall fall;
};
const zone_case zone_cases[] = {
    {"Europe/Paris", "2027-03-28T02:30", 1806197400, local_fall::skipped},
    {"Europe/Paris", "2027-03-28T01:59", 1806195540, local_fall::once},
    {"Europe/Paris", "2027-03-28T03:00", 1806195600, local_fall::once},
    {"Europe/Paris", "2027-10-31T02:30", 1824942600, local_fall::twice},
    {"Europe/Paris", "2027-10-31T01:59", 1824940740, local_fall::once},
    {"Europe/Paris", "2027-10-31T03:00", 1824948000, local_fall::once},
    {"Europe/Dublin", "2027-03-28T01:30", 1806197400, local_fall::skipped},
    {"Europe/Dublin", "2027-10-31T01:30", 1824942600, local_fall::twice},
    {"Australia/Lord_Howe", "2026-10-04T02:15", 1791042300, local_fall::skipped},
    {"Australia/Lord_Howe", "2027-04-04T01:45", 1806763500, local_fall::twice},
    {"America/New_York", "2027-03-14T02:30", 1805009400, local_fall::skipped},
    {"America/New_York", "2027-11-07T01:30", 1825565400, local_fall::twice},
    {"Antarctica/Troll", "2027-03-28T01:30", 1806197400, local_fall::skipped},
    {"Antarctica/Troll", "2027-10-31T01:30", 1824939000, local_fall::twice},
    {"America/Nuuk", "2026-03-28T22:30", 1774744200, local_fall::once},
    {"America/Nuuk", "2026-03-28T23:30", 1774747800, local_fall::skipped},
    {"America/Nuuk", "2026-03-29T00:00", 1774746000, local_fall::once},
    {"Africa/Casablanca", "2027-02-07T02:30", 1801963800, local_fall::twice},
    {"Africa/Casablanca", "2027-03-14T02:30", 1804991400, local_fall::skipped},
    {"UTC", "2027-06-10T12:00", 1812628800, local_fall::once},
};

std::tm fields_of(const std::string& written) {
  std::tm fields{};
  ::strptime(written.c_str(), "%Y-%m-%dT%H:%M", &fields);
  return fields;
}

TEST(Clock, EachLocalTimeIsOneInstantWhateverWasReadBefore) {
  std::mt19937 shuffle(7);
  for (const zone_case& c : zone_cases) {
    testing::time_zone zone(c.zone);
    const local_reading first = read_local(fields_of(c.written));
    EXPECT_EQ(first.instant, c.instant) << c.zone << " " << c.written;
    EXPECT_EQ(first.fall, c.fall) << c.zone << " " << c.written;
    EXPECT_EQ(start_time(c.written), c.instant) << c.zone << " " << c.written;
    // After every other case of the table, and after a thousand dates in
    // random order, it is read the same: nothing of a conversion before
    // it counts.
    for (const zone_case& other : zone_cases) (void)start_time(other.written);
    EXPECT_EQ(start_time(c.written), c.instant) << c.zone << " " << c.written << " after others";
    for (int i = 0; i < 1000; ++i) {
      const std::time_t any = 1767225600 + static_cast<std::time_t>(shuffle() % (2 * 366 * 86400));
      (void)start_time(description_date(any));
    }
    EXPECT_EQ(start_time(c.written), c.instant) << c.zone << " " << c.written << " after 1000";
  }
}

}  // namespace
}  // namespace nodefarm
