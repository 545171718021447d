#include "clock.hpp"

#include <time.h>

#include <algorithm>
#include <array>
#include <ctime>
#include <optional>

namespace nodefarm {
namespace {

void append_two_digits(std::string& text, int value) {
  text += static_cast<char>('0' + value / 10 % 10);
  text += static_cast<char>('0' + value % 10);
}

}  // namespace

// asctime's form, written out here: asctime goes through snprintf, and at
// two times per pending description per pass that was a third of a pass.
// Appended, so that the time-check line is built in one string.
void append_time_text(std::string& text, std::time_t when) {
  static const char days[] = "SunMonTueWedThuFriSat";
  static const char months[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
  std::tm broken{};
  if (::localtime_r(&when, &broken) == nullptr || broken.tm_wday < 0 || broken.tm_wday > 6 ||
      broken.tm_mon < 0 || broken.tm_mon > 11) {
    text += "(time out of range)\n";
    return;
  }
  text.append(days + 3 * broken.tm_wday, 3);
  text += ' ';
  text.append(months + 3 * broken.tm_mon, 3);
  text += broken.tm_mday < 10 ? "  " : " ";
  text += std::to_string(broken.tm_mday);
  text += ' ';
  append_two_digits(text, broken.tm_hour);
  text += ':';
  append_two_digits(text, broken.tm_min);
  text += ':';
  append_two_digits(text, broken.tm_sec);
  text += ' ';
  text += std::to_string(1900LL + broken.tm_year);
  text += '\n';
}

std::string time_text(std::time_t when) {
  std::string text;
  text.reserve(26);
  append_time_text(text, when);
  return text;
}

namespace {

// `when` in local time, as strftime writes `format`; "?" out of range.
std::string local_text(std::time_t when, const char* format) {
  std::tm broken{};
  char buffer[64];
  if (::localtime_r(&when, &broken) == nullptr ||
      std::strftime(buffer, sizeof buffer, format, &broken) == 0) {
    return "?";
  }
  return buffer;
}

}  // namespace

std::string local_time(std::time_t when) {
  return local_text(when, "%Y-%m-%d %H:%M");
}

std::string zone_of(std::time_t when) {
  std::string shown = local_text(when, "%Z, %z");
  // %z is +0200; the offset is written +02:00.
  if (shown.size() >= 4 && shown != "?") shown.insert(shown.size() - 2, ":");
  return shown;
}

std::string description_date(std::time_t when) {
  std::string text = local_time(when);
  if (const auto blank = text.find(' '); blank != std::string::npos) text[blank] = 'T';
  return text;
}

std::string due_in(std::time_t start, std::time_t now) {
  if (start <= now) return "due now";
  const std::time_t seconds = start - now;
  if (seconds < 60) return "in " + std::to_string(seconds) + " s";
  const std::time_t minutes = seconds / 60;
  std::string text = "in";
  if (minutes >= 24 * 60) text += " " + std::to_string(minutes / (24 * 60)) + " d";
  if (minutes >= 60) text += " " + std::to_string(minutes / 60 % 24) + " h";
  return text + " " + std::to_string(minutes % 60) + " min";
}

namespace {

// The UTC offset in effect at `when`; nullopt out of the C library's range.
std::optional<long> offset_at(std::time_t when) {
  std::tm broken{};
  if (::localtime_r(&when, &broken) == nullptr) return std::nullopt;
  return broken.tm_gmtoff;
}

}  // namespace

// Every offset the zone has within a day of the written time is tried: an
// instant whose own offset is the one tried shows the written time. mktime
// is not asked: where a time is shown twice or never, glibc's answer
// depends on the conversion before it.
local_reading read_local(const std::tm& fields) {
  std::tm utc = fields;
  // The written fields as if they were UTC, normalised as mktime would
  // normalise them (a day 0 is the day before the 1st).
  const std::time_t wall = ::timegm(&utc);
  // At most three of each: kept on the stack, as every pending description
  // of every pass is read so.
  std::array<long, 3> offsets{};
  std::size_t offset_count = 0;
  for (const std::time_t near : {wall - 86400, wall, wall + 86400}) {
    const std::optional<long> offset = offset_at(near);
    const auto known = offsets.begin() + static_cast<std::ptrdiff_t>(offset_count);
    if (offset && std::find(offsets.begin(), known, *offset) == known) {
      offsets[offset_count++] = *offset;
    }
  }
  // Of the instants that show it, the earliest and the latest.
  std::optional<std::time_t> earliest, latest;
  for (std::size_t i = 0; i < offset_count; ++i) {
    const std::time_t instant = wall - offsets[i];
    if (offset_at(instant) != offsets[i]) continue;
    earliest = std::min(earliest.value_or(instant), instant);
    latest = std::max(latest.value_or(instant), instant);
  }
  if (earliest) {
    return {*earliest, *earliest == *latest ? local_fall::once : local_fall::twice, *latest};
  }
  // Never shown: read with the offset before the gap, it lands after it,
  // the written time moved forward by the gap's length.
  const long before = offset_count == 0 ? 0 : offset_at(wall - 86400).value_or(offsets[0]);
  return {wall - before, local_fall::skipped, wall - before};
}

std::time_t start_time(const std::string& date) {
  std::tm broken{};
  // Fields parsed before a mismatch count and the rest stay zero, so an
  // unparsable date reads as a time long past.
  ::strptime(date.c_str(), "%Y-%m-%dT%H:%M", &broken);
  return read_local(broken).instant;
}

bool date_reads(const std::string& date) {
  std::tm broken{};
  return ::strptime(date.c_str(), "%Y-%m-%dT%H:%M", &broken) != nullptr;
}

bool starts_at_once_unread(const std::string& date, std::time_t now) {
  return !date_reads(date) && start_time(date) <= now;
}

std::time_t planned_start(const experiment& exp, std::time_t now) {
  return std::max(start_time(exp.date.value_or("")), now);
}

}  // namespace nodefarm
