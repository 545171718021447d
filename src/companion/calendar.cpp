#include "calendar.hpp"

#include <algorithm>
#include <map>
#include <tuple>

#include "text.hpp"

namespace nodefarm {
namespace {

// A TEXT value (RFC 5545 3.3.11): backslash, semicolon, comma and newline
// escaped; other control characters have no place in a calendar.
std::string ics_text(std::string_view text) {
  std::string escaped;
  for (const char c : text) {
    if (c == '\\' || c == ';' || c == ',') {
      escaped += '\\';
      escaped += c;
    } else if (c == '\n') {
      escaped += "\\n";
    } else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      escaped += '?';
    } else {
      escaped += c;
    }
  }
  return escaped;
}

// One content line, folded (RFC 5545 3.1): no line longer than 75 octets
// without its CRLF, a continuation begun by one blank, and never within a
// UTF-8 character.
std::string content_line(const std::string& line) {
  std::string folded;
  std::size_t room = 75;
  std::size_t at = 0;
  while (line.size() - at > room) {
    std::size_t cut = at + room;
    while (cut > at && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) --cut;
    folded += line.substr(at, cut - at) + "\r\n ";
    at = cut;
    room = 74;  // the blank begins the next
  }
  return folded + line.substr(at) + "\r\n";
}

std::string utc(std::time_t when) {
  std::tm broken{};
  ::gmtime_r(&when, &broken);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &broken);
  return text;
}

// A UID's characters: what identifies the booking, nothing that needs
// escaping.
std::string uid_part(std::string_view text) {
  std::string kept;
  for (const char c : text) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '.' || c == '-' || c == '_';
    kept += plain ? c : '_';
  }
  return kept;
}

}  // namespace

std::string calendar_text(const std::vector<chart_bar>& bars, std::time_t now) {
  // A booking's nodes, by what the booking is: its description, exp_id,
  // owner, times and state.
  using booking_key =
      std::tuple<std::string, std::int64_t, std::string, std::time_t, std::time_t, std::string>;
  std::map<booking_key, std::vector<std::string>> bookings;
  for (const chart_bar& bar : bars) {
    if (bar.state == "out of service" || !bar.to) continue;
    bookings[{bar.label, bar.exp_id.value_or(0), bar.owner, bar.from, *bar.to, bar.state}]
        .push_back(bar.node);
  }
  std::string text = content_line("BEGIN:VCALENDAR") + content_line("VERSION:2.0") +
                     content_line("PRODID:-//nodefarm//bookings//EN") +
                     content_line("CALSCALE:GREGORIAN") +
                     content_line("X-WR-CALNAME:nodefarm bookings");
  // Each reading's revision is later than the last one's: a calendar takes
  // the newer times and state of an event it has.
  const std::string sequence = std::to_string(std::max<std::time_t>(now / 60, 0));
  for (auto& [key, nodes] : bookings) {
    const auto& [description, exp_id, owner, from, to, state] = key;
    std::sort(nodes.begin(), nodes.end());
    std::string node_list;
    for (const std::string& node : nodes) node_list += (node_list.empty() ? "" : ", ") + node;
    text += content_line("BEGIN:VEVENT");
    text += content_line("UID:" + uid_part(description) + "-exp_" + std::to_string(exp_id) + "-" +
                         std::to_string(from) + "@nodefarm");
    text += content_line("DTSTAMP:" + utc(now));
    text += content_line("SEQUENCE:" + sequence);
    text += content_line("DTSTART:" + utc(from));
    text += content_line("DTEND:" + utc(to));
    text += content_line("SUMMARY:" +
                         ics_text(description + " (" + (owner.empty() ? std::string("-") : owner) +
                                  "): " + node_list));
    text +=
        content_line("DESCRIPTION:" +
                     ics_text("exp_id " + std::to_string(exp_id) + ", " + state + ", owner " +
                              (owner.empty() ? std::string("-") : owner) + ", nodes " + node_list));
    text += content_line("STATUS:" + std::string(state == "pending" ? "TENTATIVE" : "CONFIRMED"));
    text += content_line("CATEGORIES:" + ics_text(state));
    text += content_line("X-NODEFARM-OWNER:" + ics_text(owner));
    text += content_line("X-NODEFARM-NODES:" + ics_text(node_list));
    text += content_line("END:VEVENT");
  }
  return text + content_line("END:VCALENDAR");
}

}  // namespace nodefarm
