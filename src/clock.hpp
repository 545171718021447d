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

// The minute of `when` as a description's date: "2026-03-01T10:00".
std::string description_date(std::time_t when);

// "due now", or how long until `start`: "in 2 h 13 min", "in 40 s".
std::string due_in(std::time_t start, std::time_t now);

// The start time that `date` is read as, in local clock time.
std::time_t start_time(const std::string& date);

// Whether `date` reads as YYYY-MM-DDTHH:MM at all; one that doesn't is read
// as a time long past, and started at once.
bool date_reads(const std::string& date);

// When the daemon will start `exp` if nothing holds it: its start time, or
// `now` once that has passed (an unreadable date reads as long past).
std::time_t planned_start(const experiment& exp, std::time_t now);

}  // namespace nodefarm
