// The bookings as an RFC 5545 calendar, for the calendar applications
// people already read: one event per booking (a description or a
// deployment, with all its nodes), in UTC, with a UID that stays the same
// from one reading to the next, so that a subscribed calendar updates the
// event rather than adding one.
#pragma once

#include "companion_side.hpp"

#include <ctime>
#include <string>
#include <vector>

#include "companion_testbed.hpp"

namespace nodefarm {

// The calendar of `bars` (out-of-service marks left out), as of `now`
// (each event's DTSTAMP and SEQUENCE): CRLF line ends, every line folded
// at 75 octets without cutting a UTF-8 character, every text escaped.
[[nodiscard]] std::string calendar_text(const std::vector<chart_bar>& bars, std::time_t now);

}  // namespace nodefarm
