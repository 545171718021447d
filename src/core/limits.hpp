// The operator's limits on what one account may book: a root-owned policy
// file of `key: value` lines (no file, no limits), each rule for everyone
// or for the members of a Unix group ("RULE for GROUP"), and the accounts
// and groups it exempts. One judge, `limit_breaches`, for `check`,
// `submit` and the daemon's due pass, over what the account holds as
// `booked_time`s: so the three say the same of the same booking.
#pragma once

#include <cstdint>
#include <ctime>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "experiment.hpp"
#include "record.hpp"
#include "settings.hpp"

namespace nodefarm {

struct limit_rules {
  std::optional<std::int64_t> longest{};          // seconds a booking may last
  std::optional<std::int64_t> most_nodes{};       // held at once
  std::optional<std::int64_t> node_hours_day{};   // node-seconds in a local day
  std::optional<std::int64_t> node_hours_week{};  // node-seconds in a week from Monday
  std::optional<std::int64_t> furthest_ahead{};   // seconds from now to the start
  std::optional<std::int64_t> most_pending{};     // descriptions waiting
  // Of the daytime (the policy's window, each local day), at most so many
  // seconds a booking may hold: long runs go to the night.
  std::optional<std::int64_t> longest_in_daytime{};
  std::optional<std::pair<int, int>> daytime{};  // minutes of the day: [from, to)
};

struct limits_policy {
  limit_rules everyone;
  std::map<std::string, limit_rules> by_group;  // replaces everyone's rule for its members
  std::set<std::string> exempt_accounts;
  std::set<std::string> exempt_groups;
  std::optional<std::pair<int, int>> daytime;  // "daytime: 08:00-18:00"
  bool empty() const;
};

// The policy file: its rules, or each mistake in it ("line 3: ..."), or
// why it could not be read. A missing file is a policy of no rules; a
// file that is not a regular file owned by root (or by the reader) and
// writable by its owner alone is one that could not be read.
struct limits_read {
  limits_policy policy;
  std::vector<std::string> mistakes;
  std::string unreadable;  // "" when read
  bool usable() const { return unreadable.empty() && mistakes.empty(); }
  // One line for what keeps it from being used, "" when it is usable.
  std::string problem(const settings& config) const;
};
constexpr std::size_t limits_size_limit = 64 * 1024;
limits_read read_limits(const settings& config);
limits_read parse_limits(const std::string& text);

// The Unix groups `account` is a member of (its own group among them).
std::vector<std::string> groups_of(const std::string& account);

// Which rules bind `account` (a member of `groups`): none when exempt.
// Where it is in several groups with a rule of their own, the most
// generous of theirs.
std::optional<limit_rules> rules_for(const limits_policy& policy, const std::string& account,
                                     const std::vector<std::string>& groups);

// What an account holds (or held) and when: a deployment's playbook from
// its start to its end (while it runs, to the end of its duration at
// least), a pending description from its planned start for its duration.
struct booked_time {
  std::time_t from = 0;
  std::time_t to = 0;
  std::int64_t nodes = 0;
};
struct owned_time {
  std::string owner;
  booked_time held;
};
// What `exp` holds booked from `from`: its nodes for its duration (a
// booking of no time holds its first second, as check has it).
booked_time booking_of(const experiment& exp, std::time_t from);
// How far back a record can still count: the longest window a rule sees.
constexpr std::int64_t limits_look_back = 8 * 24 * 3600;
// A record's, as its owner's: from its playbook's start to its end (while
// it runs, to the end of its duration at least). None without an owner or
// a playbook's start, or when it ended before the limits look back.
std::optional<owned_time> owned_time_of(const deployment_record& record, std::time_t now);

// What a booking asks of its owner's limits, beside what the owner holds.
struct limit_ask {
  std::string account;
  booked_time booking;
  std::vector<booked_time> others;  // the same account's other bookings
  std::size_t other_pending = 0;    // its other descriptions waiting
  bool ahead_and_pending = true;    // false at the due pass: it is no longer ahead nor waiting
};
// Each rule `ask` breaks, in one line with the rule and the figure:
// "alice would hold 46 node-hours this week; the limit is 40". Days and
// weeks are local, as the clock has them (a daylight-saving day lasts 23
// or 25 hours).
std::vector<std::string> limit_breaches(const limit_rules& rules, const limit_ask& ask,
                                        std::time_t now);

}  // namespace nodefarm
