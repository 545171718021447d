/*
 * Reads booking limits from a text file and tells which of them a booking would break. read_limits
 * checks the file and hands its text to parse_limits, which gives a policy and a list of mistakes;
 * rules_for narrows the policy to one account, and limit_breaches measures a booking, with the
 * account's other bookings, against the result. Lengths are kept in seconds and node-hours in
 * node-seconds. The rule_keys table drives parsing, merging and the test for an empty policy,
 * while each check in limit_breaches is written out by hand.
 */
#include "limits.hpp"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <string_view>

#include "clock.hpp"
#include "experiment.hpp"
#include "sys.hpp"
#include "text.hpp"

namespace nodefarm {
namespace {

// The carriage return is taken off the end only, so lines ending in CRLF read like the others.
std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) {
    text.remove_suffix(1);
  }
  return text;
}

// A positive decimal number, at most one million: "40", "12.5".
std::optional<double> number_of(std::string_view text) {
  // Only digits and one inner dot get as far as strtod, so signs, exponents, "inf" and hexadecimal
  // are refused, as are ".5" and "5.". The cap of one million keeps the later products far inside
  // 64 bits: a million days is 86,400,000,000 seconds.
  if (text.empty() || text.size() > 16) return std::nullopt;
  std::size_t dots = 0;
  for (const char c : text) {
    if (c == '.') {
      ++dots;
    } else if (c < '0' || c > '9') {
      return std::nullopt;
    }
  }
  if (dots > 1 || text.front() == '.' || text.back() == '.') return std::nullopt;
  const double value = std::strtod(std::string(text).c_str(), nullptr);
  if (!(value > 0) || value > 1e6) return std::nullopt;
  return value;
}

// "90min", "4h", "14d", "1.5 h": seconds.
std::optional<std::int64_t> duration_of(std::string_view text) {
  constexpr std::pair<std::string_view, std::int64_t> units[] = {
      {"min", 60}, {"h", 3600}, {"d", 24 * 3600}};
  // A unit has to follow the number: "90" alone is refused, and so is "h" alone. "1.5 h" loses its
  // "h", is trimmed to "1.5" and gives 5400.
  for (const auto& [unit, seconds] : units) {
    if (text.size() <= unit.size() || text.substr(text.size() - unit.size()) != unit) continue;
    if (const auto value = number_of(trimmed(text.substr(0, text.size() - unit.size())))) {
      return std::llround(*value * static_cast<double>(seconds));
    }
  }
  return std::nullopt;
}

std::optional<std::int64_t> count_of(std::string_view text) {
  const auto value = number_of(text);
  // "40.0" counts as the whole number 40; "12.5" is refused.
  if (!value || *value != std::floor(*value)) return std::nullopt;
  return static_cast<std::int64_t>(*value);
}

std::optional<std::int64_t> node_hours_of(std::string_view text) {
  const auto value = number_of(text);
  if (!value) return std::nullopt;
  // Stored as node-seconds, the unit overlap adds up in: "45.5" becomes 163800.
  return std::llround(*value * 3600);
}

// The member pointer lets one loop read or set any rule without naming it. read gives nothing for
// a value it can't take, and wanted then completes the sentence about the mistake.
struct rule_key {
  std::string_view key;
  std::optional<std::int64_t> limit_rules::*field;
  std::optional<std::int64_t> (*read)(std::string_view);
  const char* wanted;
};
// One row per rule: its key, where it goes, how its value reads.
constexpr rule_key rule_keys[] = {
    {"longest", &limit_rules::longest, duration_of, "a length such as 90min, 4h or 2d"},
    {"most nodes", &limit_rules::most_nodes, count_of, "a whole number of nodes"},
    {"node-hours a day", &limit_rules::node_hours_day, node_hours_of, "a number of node-hours"},
    {"node-hours a week", &limit_rules::node_hours_week, node_hours_of, "a number of node-hours"},
    {"furthest ahead", &limit_rules::furthest_ahead, duration_of, "a length such as 12h, 14d"},
    {"most pending", &limit_rules::most_pending, count_of, "a whole number of descriptions"},
    {"longest in daytime", &limit_rules::longest_in_daytime, duration_of,
     "a length such as 90min, 2h"},
};

// "08:00-18:00": minutes of the day, the first before the second.
std::optional<std::pair<int, int>> window_of(std::string_view text) {
  const auto minute_of = [](std::string_view hm) -> std::optional<int> {
    // Both digits of the hour are required: "08:00" reads, "8:00" does not.
    if (hm.size() != 5 || hm[2] != ':') return std::nullopt;
    for (const std::size_t i : {0, 1, 3, 4}) {
      if (hm[i] < '0' || hm[i] > '9') return std::nullopt;
    }
    const int hours = (hm[0] - '0') * 10 + (hm[1] - '0');
    const int minutes = (hm[3] - '0') * 10 + (hm[4] - '0');
    // 24:00 is allowed so that a window can run to the end of the day, as minute 1440; 24:01 is
    // not.
    if (hours > 24 || minutes > 59 || (hours == 24 && minutes != 0)) return std::nullopt;
    return hours * 60 + minutes;
  };
  const std::size_t dash = text.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const auto from = minute_of(trimmed(text.substr(0, dash)));
  const auto to = minute_of(trimmed(text.substr(dash + 1)));
  // A window can't be empty or pass midnight: "18:00-08:00" is refused. "08:00-18:00" gives 480
  // and 1080.
  if (!from || !to || *from >= *to) return std::nullopt;
  return std::pair{*from, *to};
}

std::string window_text(const std::pair<int, int>& window) {
  const auto hm = [](int minutes) {
    const std::string h = std::to_string(minutes / 60), m = std::to_string(minutes % 60);
    return (h.size() < 2 ? "0" + h : h) + ":" + (m.size() < 2 ? "0" + m : m);
  };
  return hm(window.first) + "-" + hm(window.second);
}

// "46", "45.5": node-seconds as node-hours, a part of one rounded up so
// that a figure over its limit never reads as the limit.
std::string node_hours_text(std::int64_t node_seconds) {
  // Whole hours are printed without a decimal. One second over 46 node-hours is 165601
  // node-seconds, which makes 461 tenths and reads "46.1".
  if (node_seconds % 3600 == 0) return std::to_string(node_seconds / 3600);
  const std::int64_t tenths = (node_seconds * 10 + 3599) / 3600;
  return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10);
}

// "4 h", "90 min", "14 d", "1 d 6 h".
std::string length_text(std::int64_t seconds) {
  // Seconds are rounded up to a minute, so 14401 reads "4 h 1 min" and not the "4 h" it exceeds.
  // 5400 reads "1 h 30 min", 108000 reads "1 d 6 h" and zero reads "0 min".
  const std::int64_t minutes = (seconds + 59) / 60;
  std::string text;
  if (minutes >= 24 * 60) text += std::to_string(minutes / (24 * 60)) + " d";
  if (minutes % (24 * 60) >= 60) {
    text += (text.empty() ? "" : " ") + std::to_string(minutes / 60 % 24) + " h";
  }
  if (minutes % 60 != 0 || text.empty()) {
    text += (text.empty() ? "" : " ") + std::to_string(minutes % 60) + " min";
  }
  return text;
}

// Local midnight of the day `when` falls on, `days` days later.
std::time_t local_midnight(std::time_t when, int days) {
  std::tm fields{};
  ::localtime_r(&when, &fields);
  // Days are counted on the calendar field and not as 86400 seconds, because a local day can last
  // 23 or 25 hours. The field may leave the month's range here, as with day 0 or 38, and
  // read_local has to resolve that.
  fields.tm_mday += days;
  fields.tm_hour = fields.tm_min = fields.tm_sec = 0;
  return read_local(fields).instant;
}

std::time_t week_start(std::time_t when) {
  std::tm fields{};
  ::localtime_r(&when, &fields);
  // Weeks start on Monday: tm_wday is 0 on Sunday, which goes back 6 days, 1 on Monday, which goes
  // back none, and 3 on Wednesday, which goes back 2.
  return local_midnight(when, -((fields.tm_wday + 6) % 7));
}

std::int64_t overlap(const booked_time& held, std::time_t from, std::time_t to) {
  // Node-seconds the two spans share, or 0 when they only touch. Two nodes held from 10:00 to
  // 14:00, asked about from 12:00 on, give 7200 * 2 = 14400.
  const std::time_t start = std::max(held.from, from), end = std::min(held.to, to);
  return end > start ? static_cast<std::int64_t>(end - start) * held.nodes : 0;
}

// The most nodes held at any instant of `ask`'s booking, its own among them.
std::int64_t most_held_at_once(const limit_ask& ask) {
  // Each booking adds its nodes at its start and takes them off at its end, and the running sum
  // over the sorted changes has its peak at the answer. Asking for 4 nodes from 10 to 12, with 3
  // held from 9 to 11 and 2 from 11 to 13, the sum runs 3, 7, 4, 6, 2, 0: the most is 7.
  std::vector<std::pair<std::time_t, std::int64_t>> changes{{ask.booking.from, ask.booking.nodes},
                                                            {ask.booking.to, -ask.booking.nodes}};
  for (const booked_time& other : ask.others) {
    if (other.to <= ask.booking.from || other.from >= ask.booking.to) continue;
    // A booking already running is counted from the start of the one asked about, so no peak from
    // before it gets in.
    changes.emplace_back(std::max(other.from, ask.booking.from), other.nodes);
    changes.emplace_back(other.to, -other.nodes);
  }
  // Ends before starts at the same second: one booking follows another.
  std::sort(changes.begin(), changes.end());
  std::int64_t held = 0, most = 0;
  for (const auto& [when, change] : changes) {
    held += change;
    most = std::max(most, held);
  }
  return most;
}

// The node-seconds held in [from, to), the booking's among them.
std::int64_t held_within(const limit_ask& ask, std::time_t from, std::time_t to) {
  std::int64_t total = overlap(ask.booking, from, to);
  for (const booked_time& other : ask.others) total += overlap(other, from, to);
  return total;
}

}  // namespace

bool limits_policy::empty() const {
  // A daytime window or an exemption alone leaves the policy empty, since neither limits anything
  // by itself.
  const auto no_rule = [](const limit_rules& rules) {
    return std::none_of(std::begin(rule_keys), std::end(rule_keys),
                        [&rules](const rule_key& rule) { return (rules.*rule.field).has_value(); });
  };
  return no_rule(everyone) && by_group.empty();
}

std::string limits_read::problem(const settings& config) const {
  // A file that can't be read is told before mistakes, and of several mistakes only the first is
  // quoted, after their number. The empty string means there is no problem.
  if (!unreadable.empty()) {
    return "the limits file " + config.limits_file + " cannot be read (" + unreadable + ")";
  }
  if (!mistakes.empty()) {
    return "the limits file " + config.limits_file + " has " + std::to_string(mistakes.size()) +
           (mistakes.size() == 1 ? " mistake" : " mistakes") + " (" + mistakes.front() + ")";
  }
  return "";
}

limits_read parse_limits(const std::string& text) {
  limits_read read;
  std::size_t number = 0;
  std::string_view rest = text;
  while (!rest.empty()) {
    const std::size_t newline = rest.find('\n');
    const std::string_view line = trimmed(rest.substr(0, newline));
    rest.remove_prefix(newline == std::string_view::npos ? rest.size() : newline + 1);
    // Blank lines and comments are counted too, so the number matches what an editor shows. A
    // mistake skips its own line only, and the rest is still read.
    ++number;
    if (line.empty() || line.front() == '#') continue;
    const std::string at = "line " + std::to_string(number) + ": ";
    // The first colon ends the key; the value may have colons of its own, as in "daytime:
    // 08:00-18:00".
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) {
      read.mistakes.push_back(at + "no \"key: value\"");
      continue;
    }
    std::string_view key = trimmed(line.substr(0, colon));
    const std::string_view value = trimmed(line.substr(colon + 1));
    if (key == "daytime") {
      // The last daytime line decides, and one that does not parse also clears a window set before
      // it.
      read.policy.daytime = window_of(value);
      if (!read.policy.daytime) {
        read.mistakes.push_back(at + "daytime takes a window such as 08:00-18:00, not " +
                                quoted(value));
      }
      continue;
    }
    if (key == "exempt") {
      std::string_view items = value;
      // Names add up over several exempt lines, and empty items between commas are skipped.
      // "@staff" exempts a group, "staff" an account.
      while (!items.empty()) {
        const std::size_t comma = items.find(',');
        const std::string_view item = trimmed(items.substr(0, comma));
        items.remove_prefix(comma == std::string_view::npos ? items.size() : comma + 1);
        if (item.empty()) continue;
        if (item.front() == '@') {
          read.policy.exempt_groups.insert(std::string(item.substr(1)));
        } else {
          read.policy.exempt_accounts.insert(std::string(item));
        }
      }
      continue;
    }
    limit_rules* rules = &read.policy.everyone;
    // "most nodes for staff: 40" is split into the key "most nodes" and the group "staff", whose
    // own rules the value then goes to.
    if (const std::size_t for_at = key.find(" for "); for_at != std::string_view::npos) {
      const std::string_view group = trimmed(key.substr(for_at + 5));
      if (group.empty() || group.find(' ') != std::string_view::npos) {
        read.mistakes.push_back(at + "\"for\" is followed by one Unix group's name");
        continue;
      }
      rules = &read.policy.by_group[std::string(group)];
      key = trimmed(key.substr(0, for_at));
    }
    const auto rule = std::find_if(std::begin(rule_keys), std::end(rule_keys),
                                   [key](const rule_key& r) { return r.key == key; });
    if (rule == std::end(rule_keys)) {
      read.mistakes.push_back(at + "no rule is called " + quoted(key));
      continue;
    }
    const std::optional<std::int64_t> limit = rule->read(value);
    // Zero can still come out of rounding: "0.001min" is 0.06 seconds and becomes 0. It is refused
    // like a value that doesn't read, so each stored limit is at least 1.
    if (!limit || *limit <= 0) {
      read.mistakes.push_back(at + std::string(rule->key) + " takes " + rule->wanted + ", not " +
                              quoted(value));
      continue;
    }
    // A rule given twice for the same group, or twice for everyone, keeps its last value.
    rules->*rule->field = limit;
  }
  return read;
}

limits_read read_limits(const settings& config) {
  limits_read read;
  // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO, and a symbolic
  // link fails to open. The checks after it use the descriptor, so they are about the very file
  // that is then read.
  const unique_fd fd(
      ::open(config.limits_file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    // No file at all means no limits and is not a problem; any other failure is reported.
    if (errno != ENOENT) read.unreadable = std::strerror(errno);
    return read;
  }
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0) {
    read.unreadable = std::strerror(errno);
  } else if (!S_ISREG(status.st_mode)) {
    read.unreadable = "not a regular file";
  } else if (status.st_uid != 0 && status.st_uid != ::geteuid()) {
    read.unreadable = "owned by " + account_name(status.st_uid) + ", not by root";
  } else if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    read.unreadable = "others may write it";
  } else if (static_cast<std::uint64_t>(status.st_size) > limits_size_limit) {
    read.unreadable = "more than " + std::to_string(limits_size_limit) + " bytes";
  }
  // A file that fails a check is not parsed, so the caller gets an empty policy together with the
  // reason and has to look at the reason first.
  if (!read.unreadable.empty()) return read;
  limits_read parsed = parse_limits(read_head(fd.get(), limits_size_limit));
  return parsed;
}

std::vector<std::string> groups_of(const std::string& account) {
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  // An account the system doesn't know has no groups here, the same answer as for a failed lookup.
  if (::getpwnam_r(account.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found) {
    return {};
  }
  int count = 64;
  std::vector<gid_t> ids(static_cast<std::size_t>(count));
  if (::getgrouplist(account.c_str(), found->pw_gid, ids.data(), &count) < 0) {
    ids.resize(static_cast<std::size_t>(std::min(count, 4096)));
    if (::getgrouplist(account.c_str(), found->pw_gid, ids.data(), &count) < 0) return {};
  }
  ids.resize(static_cast<std::size_t>(count));
  std::vector<std::string> names;
  for (const gid_t id : ids) {
    group named{};
    group* got = nullptr;
    // The buffer is used again: the account's strings in it are no longer needed, and each group's
    // name is copied before the next lookup overwrites it. An id without a group entry is left
    // out.
    if (::getgrgid_r(id, &named, buffer.data(), buffer.size(), &got) == 0 && got && got->gr_name) {
      names.emplace_back(got->gr_name);
    }
  }
  return names;
}

std::optional<limit_rules> rules_for(const limits_policy& policy, const std::string& account,
                                     const std::vector<std::string>& groups) {
  // Nothing returned means exempt, which differs from rules that hold no limit. One exempt group
  // is enough.
  if (policy.exempt_accounts.count(account) > 0) return std::nullopt;
  for (const std::string& group : groups) {
    if (policy.exempt_groups.count(group) > 0) return std::nullopt;
  }
  limit_rules rules = policy.everyone;
  for (const rule_key& rule : rule_keys) {
    std::optional<std::int64_t> most_generous;
    for (const std::string& group : groups) {
      const auto found = policy.by_group.find(group);
      if (found == policy.by_group.end()) continue;
      if (const auto& limit = found->second.*rule.field) {
        // Among the account's groups the largest limit counts, rule by rule, and it replaces
        // everyone's even when it is stricter. With 4 h for everyone and groups at 2 h and 3 h,
        // the account gets 3 h; a rule none of its groups has stays as it is for everyone.
        most_generous = std::max(most_generous.value_or(0), *limit);
      }
    }
    if (most_generous) rules.*rule.field = most_generous;
  }
  rules.daytime = policy.daytime;
  return rules;
}

booked_time booking_of(const experiment& exp, std::time_t from) {
  // At least one second long, because a booking of no length would overlap nothing and count for
  // nothing.
  return {from, from + std::max<std::int64_t>(process_time(exp), 1),
          static_cast<std::int64_t>(exp.nodes.size())};
}

std::optional<owned_time> owned_time_of(const deployment_record& record, std::time_t now) {
  if (!record.playbook_started || !record.owner) return std::nullopt;
  booked_time held;
  held.from = *record.playbook_started;
  // An end before the start, as after a clock set back, counts as no time held. Without an end,
  // the booking lasts to its planned end or to now, whichever is later: started at 1000 for 600
  // seconds, it ends at 1600 when now is 1200 and at 2000 when now is 2000.
  held.to = record.ended ? std::max(*record.ended, held.from)
                         : std::max(held.from + record.duration.value_or(0), now);
  held.nodes = static_cast<std::int64_t>(record.nodes.size());
  // What ended longer ago than the look-back is dropped.
  if (held.to < now - limits_look_back) return std::nullopt;
  return owned_time{*record.owner, held};
}

std::vector<std::string> limit_breaches(const limit_rules& rules, const limit_ask& ask,
                                        std::time_t now) {
  // Each rule is checked whatever the others found, so one answer can name several breaches.
  // Reaching a limit exactly is allowed; only more than it is a breach.
  std::vector<std::string> said;
  const std::string& who = ask.account;
  const std::int64_t length = ask.booking.to - ask.booking.from;
  if (rules.longest && length > *rules.longest) {
    said.push_back(who + "'s booking would last " + length_text(length) + "; the limit is " +
                   length_text(*rules.longest));
  }
  if (rules.most_nodes) {
    if (const std::int64_t most = most_held_at_once(ask); most > *rules.most_nodes) {
      said.push_back(who + " would hold " + std::to_string(most) + " nodes at once; the limit is " +
                     std::to_string(*rules.most_nodes));
    }
  }
  if (rules.node_hours_day) {
    // Every local day the booking touches is checked on its own, so one that passes midnight can
    // give a sentence for each day. A day's total takes in the account's other bookings over the
    // whole day, not only while this one runs.
    for (std::time_t day = local_midnight(ask.booking.from, 0); day < ask.booking.to;
         day = local_midnight(day, 1)) {
      const std::int64_t held = held_within(ask, day, local_midnight(day, 1));
      if (held > *rules.node_hours_day) {
        said.push_back(who + " would hold " + node_hours_text(held) + " node-hours on " +
                       local_time(day).substr(0, 10) + "; the limit is " +
                       node_hours_text(*rules.node_hours_day) + " a day");
      }
    }
  }
  if (rules.node_hours_week) {
    for (std::time_t week = week_start(ask.booking.from); week < ask.booking.to;
         week = local_midnight(week, 7)) {
      const std::int64_t held = held_within(ask, week, local_midnight(week, 7));
      if (held > *rules.node_hours_week) {
        const bool this_week = week <= now && now < local_midnight(week, 7);
        said.push_back(
            who + " would hold " + node_hours_text(held) + " node-hours " +
            (this_week ? "this week" : "in the week from " + local_time(week).substr(0, 10)) +
            "; the limit is " + node_hours_text(*rules.node_hours_week));
      }
    }
  }
  // Without a daytime window this rule has nothing to measure and is passed over.
  if (rules.longest_in_daytime && rules.daytime) {
    std::int64_t held = 0;
    for (std::time_t day = local_midnight(ask.booking.from, 0); day < ask.booking.to;
         day = local_midnight(day, 1)) {
      std::tm fields{};
      ::localtime_r(&day, &fields);
      // The minute of the day goes into tm_min unsplit, 480 for 08:00, and read_local has to carry
      // it into hours.
      fields.tm_min = rules.daytime->first;
      const std::time_t from = read_local(fields).instant;
      fields.tm_min = rules.daytime->second;
      const std::time_t to = read_local(fields).instant;
      // Counted as one node, so the sum is plain seconds, added up over all the days. From 16:00
      // to 10:00 the next day, a window of 08:00-18:00 gives 2 h and 2 h, which is 4 h against the
      // limit.
      held += overlap({ask.booking.from, ask.booking.to, 1}, from, to);
    }
    if (held > *rules.longest_in_daytime) {
      said.push_back(who + "'s booking would hold " + length_text(held) + " of the daytime (" +
                     window_text(*rules.daytime) + "); the limit is " +
                     length_text(*rules.longest_in_daytime));
    }
  }
  if (ask.ahead_and_pending && rules.furthest_ahead &&
      ask.booking.from - now > *rules.furthest_ahead) {
    said.push_back(who + "'s booking would start in " + length_text(ask.booking.from - now) +
                   "; the limit is " + length_text(*rules.furthest_ahead) + " ahead");
  }
  // The description asked about is counted with the others: with a limit of 5, four others pass
  // and five do not.
  if (ask.ahead_and_pending && rules.most_pending &&
      static_cast<std::int64_t>(ask.other_pending) + 1 > *rules.most_pending) {
    said.push_back(who + " would have " + std::to_string(ask.other_pending + 1) +
                   " descriptions pending; the limit is " + std::to_string(*rules.most_pending));
  }
  return said;
}

}  // namespace nodefarm
