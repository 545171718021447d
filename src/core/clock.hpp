// Times as people and descriptions write them: the time-check line's fixed
// form, local dates and minutes, how long until a start, how a
// description's date is read, and when the daemon will really start one.
// The daemon and the companion both print their times through here.
#pragma once

#include <ctime>
#include <string>

#include "experiment.hpp"

namespace nodefarm {

// The fixed 24-character text form of a time (as ctime gives it), with its
// newline, appended to `text`.
void append_time_text(std::string& text, std::time_t when);

// The fixed 24-character text form of a time (as ctime gives it), with its
// newline.
std::string time_text(std::time_t when);

// "2026-03-01 10:00" in local time.
std::string local_time(std::time_t when);

// "CEST, +02:00": which of a zone's clocks a local time is on.
std::string zone_of(std::time_t when);

// The minute of `when` as a description's date: "2026-03-01T10:00".
std::string description_date(std::time_t when);

// "due now", or how long until `start`: "in 2 h 13 min", "in 40 s".
std::string due_in(std::time_t start, std::time_t now);

// How a written local time falls on the clock: shown once, twice (the
// clocks go back: a fold) or never (they go forward: a gap).
enum class local_fall { once, twice, skipped };
struct local_reading {
  std::time_t instant = 0;  // the one taken
  local_fall fall = local_fall::once;
  std::time_t later = 0;  // a fold's second instant; else `instant`
};

// The one rule that turns written local clock fields into an instant,
// whatever was converted before: a time shown twice is the first of its
// two instants, a skipped one the instant after the gap (the written time
// moved forward by the gap's length), in every zone whatever the sign of
// its summer time.
local_reading read_local(const std::tm& fields);

// The start time that `date` is read as, in local clock time, by that rule.
std::time_t start_time(const std::string& date);

// Whether `date` reads as YYYY-MM-DDTHH:MM at all; one that doesn't is read
// as a time long past, and started at once.
bool date_reads(const std::string& date);

// Whether `date` does not read and so starts at once: what is read of it
// lies at `now` or before. One whose partial reading lies ahead (the day
// of "2027-06-10T24:00") is held until then, as the daemon holds it.
bool starts_at_once_unread(const std::string& date, std::time_t now);

// When the daemon will start `exp` if nothing holds it: its start time, or
// `now` once that has passed (an unreadable date reads as long past).
std::time_t planned_start(const experiment& exp, std::time_t now);

}  // namespace nodefarm
