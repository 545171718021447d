/*
 * Answers who holds which node and when, and changes that from the command line: a chart, table,
 * JSON or calendar of bookings, the earliest common free time, marks that take nodes out of
 * service, and power actions. The reading commands get a booking index from read_testbed;
 * chart_bars turns it into bars that read_chart filters and sorts and node_chart draws, while
 * held_on turns the same index into plain spans that earliest_start searches. Spans are half-open,
 * so a booking may start in the second another ends. Commands print results to ctx.out and
 * complaints to ctx.err, and return an exit code from companion_exit.
 */
#include "companion_testbed.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <ostream>
#include <set>
#include <sstream>

#include "calendar.hpp"
#include "clock.hpp"
#include "companion_options.hpp"
#include "companion_output.hpp"
#include "control.hpp"
#include "drop_dir.hpp"
#include "power.hpp"
#include "record.hpp"
#include "roster.hpp"
#include "state_dir.hpp"
#include "sys.hpp"
#include "text.hpp"

namespace nodefarm {

using namespace companion_exit;

namespace {
// 366 days, so that a search of a year also covers a leap year.
constexpr std::time_t a_year = 366 * 24 * 3600;

// Rounds up, leaving a whole minute alone: 120 stays 120, 121 becomes 180.
std::time_t next_minute(std::time_t when) {
  return when % 60 == 0 ? when : when - when % 60 + 60;
}

// "H:MM" as seconds, as a description's time says it.
std::optional<std::int64_t> duration_of(const std::string& text) {
  const std::size_t colon = text.find(':');
  // Wants one to six characters before the colon and exactly two after it: "1:30" has its colon at
  // 1 and size 4. The cap on the hours also bounds the seconds they come to.
  if (colon == std::string::npos || colon == 0 || colon > 6 || text.size() != colon + 3) {
    return std::nullopt;
  }
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (i != colon && !std::isdigit(static_cast<unsigned char>(text[i]))) return std::nullopt;
  }
  const duration_parts parts = split_duration(text);
  // "1:75" is refused here rather than read as 2:15.
  if (leading_integer(parts.minutes.value_or("")) > 59) return std::nullopt;
  return duration_seconds(parts);
}

// The form is checked before start_time sees the text; callers turn nullopt into their own message
// naming the option.
std::optional<std::time_t> date_option(const std::string& text) {
  if (!date_reads(text)) return std::nullopt;
  return start_time(text);
}

// Digits alone pass, so a sign or a blank is refused, and with at most six of them std::stol can
// neither throw nor overflow. The value must lie in 1 to `most`; "0" gives nullopt.
std::optional<long> count_option(const std::string& text, long most) {
  if (text.empty() || text.size() > 6 || !std::all_of(text.begin(), text.end(), [](char c) {
        return std::isdigit(static_cast<unsigned char>(c)) != 0;
      })) {
    return std::nullopt;
  }
  const long value = std::stol(text);
  if (value < 1 || value > most) return std::nullopt;
  return value;
}

// Names as "node2" before "node10".
bool natural_less(const std::string& a, const std::string& b) {
  // Walks both names together, comparing a run of digits as a number and anything else byte by
  // byte. For "node2" and "node10" the runs are "2" and "10", and the shorter is the smaller
  // number.
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (std::isdigit(static_cast<unsigned char>(a[i])) &&
        std::isdigit(static_cast<unsigned char>(b[j]))) {
      std::size_t ei = i, ej = j;
      while (ei < a.size() && std::isdigit(static_cast<unsigned char>(a[ei]))) ++ei;
      while (ej < b.size() && std::isdigit(static_cast<unsigned char>(b[ej]))) ++ej;
      const std::string da = a.substr(i, ei - i), db = b.substr(j, ej - j);
      // Without its leading zeros a longer run is the larger number, and runs of equal length
      // compare as text, so a number of any length works without conversion. "007" and "7" tie and
      // the walk goes on behind them.
      const std::size_t za = da.find_first_not_of('0'), zb = db.find_first_not_of('0');
      const std::string na = za == std::string::npos ? "" : da.substr(za);
      const std::string nb = zb == std::string::npos ? "" : db.substr(zb);
      if (na.size() != nb.size()) return na.size() < nb.size();
      if (na != nb) return na < nb;
      i = ei;
      j = ej;
    } else {
      if (a[i] != b[j]) return a[i] < b[j];
      ++i;
      ++j;
    }
  }
  // One name is used up here, so the one with less left comes first: "node" before "node1".
  // "node07" and "node7" are equal in this order, neither being less.
  return a.size() - i < b.size() - j;
}

// A text for a chart's cells: one column per byte, nothing a terminal acts on.
std::string plain(std::string_view text) {
  std::string shown;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    shown += byte >= 0x20 && byte < 0x7f ? c : '?';
  }
  return shown;
}

std::tm local(std::time_t when) {
  std::tm broken{};
  ::localtime_r(&when, &broken);
  return broken;
}

// The local start of the hour `when` falls in.
std::time_t hour_start(std::time_t when) {
  std::tm broken = local(when);
  broken.tm_min = 0;
  broken.tm_sec = 0;
  // Leaves it to mktime whether summer time holds at that hour, instead of trusting the flag of
  // `when`.
  broken.tm_isdst = -1;
  const std::time_t start = std::mktime(&broken);
  // In an hour that the clocks repeat, mktime may pick the later pass and land after `when`. Then
  // the hour is cut from the epoch seconds, so the result doesn't lie after `when`.
  return start <= when ? start : when - when % 3600;
}

std::string formatted(std::time_t when, const char* format) {
  const std::tm broken = local(when);
  // The length strftime returns isn't looked at, so a format must fit 64 bytes with its closing
  // null. The longest used here, a weekday with date and time, takes about 20.
  char text[64] = "";
  std::strftime(text, sizeof text, format, &broken);
  return text;
}

// The states are matched by the exact words chart_bars writes; a state renamed there must be
// renamed here, or it is drawn as pending.
const char* fill_of(const std::string& state) {
  if (state == "running") return "=";
  if (state == "overdue") return "!";
  if (state == "out of service") return "#";
  return "-";
}

// An empty string means no colour, and node_chart then leaves out the reset sequence too.
const char* colour_of(char cell) {
  switch (cell) {
    case '=':
      return "\x1b[30;42m";
    case '!':
    case 'X':
      return "\x1b[97;41m";
    case '-':
      return "\x1b[97;44m";
    case '#':
      return "\x1b[30;47m";
    case '|':
      return "\x1b[1;33m";
    default:
      return "";
  }
}

// The terminal's own size comes first, then COLUMNS, then 100. Widths under 40 are passed over, as
// is a COLUMNS that is no number, which atol reads as 0.
std::size_t terminal_width(bool terminal) {
  winsize size{};
  if (terminal && ::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col >= 40) {
    return size.ws_col;
  }
  if (const char* columns = std::getenv("COLUMNS")) {
    const long value = std::atol(columns);
    if (value >= 40 && value <= 1000) return static_cast<std::size_t>(value);
  }
  return 100;
}

// Goes by the effective user, the same one drain_command writes down as the author of a mark.
bool may_mark(const settings& config) {
  return ::geteuid() == 0 || account_name(::geteuid()) == config.operator_account;
}

}  // namespace

// Finds the first whole minute from `after` on at which `seconds` fit between the held spans, or
// nullopt once that would pass `limit`. With after 600, 3600 seconds and a span from 1200 to 1830,
// the start 600 would run to 4200 and meet the span, so it moves to 1830, rounded up to 1860.
// `held` is a copy because it gets sorted.
std::optional<std::time_t> earliest_free(std::vector<held_time> held, std::time_t after,
                                         std::int64_t seconds, std::time_t limit) {
  // A length of zero would let a start in the very second a booking begins pass the test below;
  // one second makes it collide.
  const std::int64_t holds = std::max<std::int64_t>(seconds, 1);
  std::sort(held.begin(), held.end(),
            [](const held_time& a, const held_time& b) { return a.from < b.from; });
  std::time_t start = next_minute(after);
  // Each round moves the start past every booking it meets; none it passed
  // can meet it again.
  bool moved = true;
  while (moved) {
    if (start > limit) return std::nullopt;
    moved = false;
    for (const held_time& span : held) {
      // The spans are sorted by their beginning, so if this one begins at or after the end of the
      // wanted time, so do those behind it. Touching ends are no conflict.
      if (span.from >= start + holds) break;
      if (start < span.to) {
        // Tested before the rounding: a mark without an end carries the largest time_t, and
        // next_minute would overflow on it.
        if (span.to > limit) return std::nullopt;  // out of service for good, say
        start = next_minute(span.to);
        moved = true;
        if (start > limit) return std::nullopt;
      }
    }
  }
  return start;
}

// Collects the spans in the way of a deployment on `nodes`. The pending booking named `own` is
// left out, so a description doesn't block itself, but a running deployment of that name still
// counts. `overdue` may be null; otherwise it receives the names of the bookings that ran past
// their end.
std::vector<held_time> held_on(const booking_index& index, const std::vector<std::string>& nodes,
                               const std::string& own, std::vector<std::string>* overdue) {
  std::vector<held_time> held;
  for (const booking& other : index.bookings) {
    if (other.description == own && !other.running) continue;
    // One shared node is enough, and a booking sharing several still adds a single span.
    if (std::find_first_of(other.nodes.begin(), other.nodes.end(), nodes.begin(), nodes.end()) ==
        other.nodes.end()) {
      continue;
    }
    held.push_back({other.from, other.to});
    if (other.overdue && overdue) overdue->push_back(other.description);
  }
  for (const drain_mark& mark : index.drains) {
    if (std::find(nodes.begin(), nodes.end(), mark.node) == nodes.end()) continue;
    // A mark without an end becomes a span to the largest time_t, which earliest_free recognises
    // by its lying past the limit.
    held.push_back({mark.since, mark.until.value_or(std::numeric_limits<std::time_t>::max())});
  }
  return held;
}

std::optional<std::time_t> earliest_start(const std::vector<held_time>& held, std::time_t after,
                                          std::int64_t seconds) {
  // The year is counted from `after`, and the retries below keep that same limit, so they can't
  // push the search further out.
  std::optional<std::time_t> start = earliest_free(held, after, seconds, after + a_year);
  // Only a minute that its own date reads back as: the second pass of a
  // fold is written as the first, which check would then find held.
  while (start && start_time(description_date(*start)) != *start) {
    // Starts are whole minutes, so 60 seconds on is the next candidate. Where clocks go back from
    // 03:00 to 02:00, the second 02:30 is written like the first and reads back an hour too early;
    // the loop steps on until date and time agree again, at 03:00 if nothing holds the nodes then.
    start = earliest_free(held, *start + 60, seconds, after + a_year);
  }
  return start;
}

// Gives one bar for each node of each booking, so a booking of three nodes yields three. Marks use
// the same type with other meanings: the label is the reason, the owner is who set it, and a
// missing end stays missing.
std::vector<chart_bar> chart_bars(const booking_index& index) {
  std::vector<chart_bar> bars;
  // Every booking check and when count, so that the chart agrees with
  // them: a started description still in its pushes holds its nodes too.
  for (const booking& held : index.bookings) {
    // Overdue is asked first, since an overdue deployment may be flagged as running as well.
    const std::string state = held.overdue ? "overdue" : held.running ? "running" : "pending";
    for (const std::string& node : held.nodes) {
      bars.push_back({node, held.description, held.from, held.to, state, held.exp_id, held.owner});
    }
  }
  for (const drain_mark& mark : index.drains) {
    bars.push_back(
        {mark.node, mark.reason, mark.since, mark.until, "out of service", std::nullopt, mark.by});
  }
  return bars;
}

// Nodes asked for are taken as given, in their order and with repeats. Otherwise the known nodes
// keep their order, and booked nodes not among them follow in natural order.
std::vector<std::string> chart_rows(const booking_index& index, const std::vector<chart_bar>& bars,
                                    const std::vector<std::string>& asked) {
  if (!asked.empty()) return asked;
  std::vector<std::string> rows = index.known.value_or(std::vector<std::string>{});
  std::set<std::string> shown(rows.begin(), rows.end());
  std::vector<std::string> others;
  for (const chart_bar& bar : bars) {
    // A mark alone gives an unknown node no row. The state is tested before the insert, so a
    // mark's bar can't use up the name for a booking of the same node that comes later.
    if (bar.state != "out of service" && shown.insert(bar.node).second) others.push_back(bar.node);
  }
  std::sort(others.begin(), others.end(), natural_less);
  rows.insert(rows.end(), others.begin(), others.end());
  return rows;
}

// All rows are numbered as soon as two labels collide, not just those two. Cut to 6, "rack-a1" and
// "rack-a2" both read "rack-a" and the rows become "#1" and "#2".
std::vector<std::string> row_labels(const std::vector<std::string>& rows, std::size_t widest) {
  std::vector<std::string> labels;
  for (const std::string& row : rows) labels.push_back(plain(row).substr(0, widest));
  std::set<std::string> distinct(labels.begin(), labels.end());
  if (distinct.size() == labels.size()) return labels;
  // Two names that read alike once cut (or once what is no ASCII is
  // shown as ?): numbered, with the names in full below the chart.
  labels.clear();
  for (std::size_t i = 0; i < rows.size(); ++i) labels.push_back("#" + std::to_string(i + 1));
  return labels;
}

// The pointers lead into `bars`, which must outlive the map and not be resized meanwhile. Each
// node's bars keep their order in `bars`, which is the order they are drawn in.
std::unordered_map<std::string, std::vector<const chart_bar*>> bars_by_node(
    const std::vector<chart_bar>& bars) {
  std::unordered_map<std::string, std::vector<const chart_bar*>> by_node;
  for (const chart_bar& bar : bars) by_node[bar.node].push_back(&bar);
  return by_node;
}

// Draws the chart as text: a heading, the tick labels, a line per row, the tick marks and a
// legend. Times are mapped to cells by `column`, and each row is filled bar by bar, so later bars
// are laid over earlier ones.
std::string node_chart(const std::vector<std::string>& rows, const std::vector<chart_bar>& bars,
                       std::time_t from, std::time_t span, std::time_t now, std::size_t width,
                       bool colour) {
  // As wide as the longest name, leaving the chart half the line at least.
  std::size_t widest = 4;
  for (const std::string& row : rows) widest = std::max(widest, plain(row).size());
  // At width 100 names are cut at 50 columns; on narrow lines they may still take 16.
  widest = std::min(widest, std::max<std::size_t>(width / 2, 16));
  const std::vector<std::string> labels = row_labels(rows, widest);
  std::size_t label = 4;
  for (const std::string& text : labels) label = std::max(label, text.size());
  label += 2;
  // At least 10 cells are drawn even if that makes the line longer than `width`.
  const std::size_t cells = std::max<std::size_t>(10, width > label ? width - label : 0);
  // Scales a time to a cell and clamps it to 0 up to `cells`. With 96 cells for 24 hours, six
  // hours after `from` is 21600 / 86400 * 96 = 24. The upper bound is one past the last cell, so
  // callers check before they index.
  const auto column = [&](std::time_t when) -> long {
    if (when <= from) return 0;
    const long double part = static_cast<long double>(when - from) / static_cast<long double>(span);
    return std::min<long>(static_cast<long>(part * static_cast<long double>(cells)),
                          static_cast<long>(cells));
  };
  // Ticks at whole local hours, as far apart as their labels need.
  std::time_t step = 3600;
  // Takes the first distance that spans 7 cells, room for "HH:MM" and a gap. With 96 cells for 24
  // hours, one hour is 4 cells and two are 8, so ticks come every two hours. If nothing reaches 7,
  // it stays at a day.
  for (const std::time_t every : {3600, 2 * 3600, 3 * 3600, 6 * 3600, 12 * 3600, 24 * 3600}) {
    step = every;
    if (static_cast<long double>(every) / static_cast<long double>(span) * cells >= 7) break;
  }
  std::string ticks(cells, ' ');
  std::string axis(cells, ' ');
  for (std::time_t hour = hour_start(from); hour < from + span; hour += 3600) {
    // hour_start may lie before `from`, and `column` would clamp such an hour into cell 0.
    if (hour < from) continue;
    const std::tm broken = local(hour);
    // Counts from local midnight, so a step of six hours marks 00, 06, 12 and 18 whatever hour the
    // chart starts at.
    if ((broken.tm_hour * 3600) % step != 0) continue;
    const auto at = static_cast<std::size_t>(column(hour));
    if (at >= cells) continue;
    const std::string text = step >= 24 * 3600 || broken.tm_hour == 0 ? formatted(hour, "%m-%d")
                                                                      : formatted(hour, "%H:%M");
    // A label that would run off the end or touch the one before is dropped, while its mark on the
    // axis below is still set.
    if (at + text.size() <= cells && (at == 0 || ticks[at - 1] == ' ')) {
      ticks.replace(at, text.size(), text);
    }
    axis[at] = '\'';
  }
  std::ostringstream out;
  out << std::string(label, ' ') << formatted(from, "%a %Y-%m-%d") << ", "
      << formatted(from, "%H:%M") << " to " << formatted(from + span, "%a %Y-%m-%d %H:%M") << "\n";
  const auto trimmed = [](std::string text) {
    // For a line of nothing but blanks the search gives npos, and npos + 1 wraps to 0, which
    // erases the whole text.
    text.erase(text.find_last_not_of(' ') + 1);
    return text;
  };
  out << std::string(label, ' ') << trimmed(ticks) << "\n";
  const long now_at = now >= from && now < from + span ? column(now) : -1;
  const std::unordered_map<std::string, std::vector<const chart_bar*>> by_node = bars_by_node(bars);
  // Stands in for a node without bars, so that the loop can bind to a vector by reference in
  // either case.
  const std::vector<const chart_bar*> none;
  for (std::size_t index = 0; index < rows.size(); ++index) {
    const std::string& row = rows[index];
    std::string line(cells, '.');
    std::string kinds(cells, '.');  // what fills each cell, under a label too
    const auto found = by_node.find(row);
    for (const chart_bar* each : found == by_node.end() ? none : found->second) {
      const chart_bar& bar = *each;
      const std::time_t to = bar.to.value_or(from + span);
      // Without this, clamping and the minimum width below would draw a bar outside the window
      // into a cell at its edge.
      if (to <= from || bar.from >= from + span) continue;
      const auto first = static_cast<std::size_t>(column(bar.from));
      // A booking shorter than a cell still gets one.
      const auto last = std::max(first + 1, static_cast<std::size_t>(column(to)));
      const char fill = *fill_of(bar.state);
      for (std::size_t at = first; at < last && at < cells; ++at) {
        // Two bookings on one cell make an X. Being out of service is no booking, so where a mark
        // and a booking meet, whichever is drawn later shows.
        kinds[at] = line[at] = kinds[at] != '.' && fill != '#' && kinds[at] != '#' ? 'X' : fill;
      }
      const std::string name = plain(bar.label);
      // Bars under three cells stay unnamed; longer ones carry as much of the name as fits. An X
      // is not written over, so a double booking stays visible beneath a name.
      if (last - first >= 3) {
        for (std::size_t i = 0; i < name.size() && first + i < last && first + i < cells; ++i) {
          if (line[first + i] != 'X') line[first + i] = name[i];
        }
      }
    }
    if (now_at >= 0 && static_cast<std::size_t>(now_at) < cells &&
        line[static_cast<std::size_t>(now_at)] == '.') {
      line[static_cast<std::size_t>(now_at)] = '|';
    }
    const std::string& name = labels[index];
    out << name << std::string(label - name.size(), ' ');
    if (!colour) {
      out << line << "\n";
      continue;
    }
    // Each run of cells of one kind in its colour.
    for (std::size_t at = 0; at < cells;) {
      // The colour comes from `kinds`, so the letters of a name are coloured like their bar. The
      // mark for now is a run of its own and splits the bar colours around it.
      const char kind = line[at] == '|' ? '|' : kinds[at];
      std::size_t end = at + 1;
      while (end < cells && line[end] != '|' && kinds[end] == kind) ++end;
      out << colour_of(kind) << line.substr(at, end - at)
          << (*colour_of(kind) != '\0' ? "\x1b[0m" : "");
      at = end;
    }
    out << "\n";
  }
  out << std::string(label, ' ') << trimmed(axis) << "\n";
  out << "= running  ! past its end  - pending  # out of service  X booked twice  | now ("
      << formatted(now, "%H:%M") << ")\n";
  // A first label of "#1" is the sign that row_labels fell back to numbers, and the full names
  // follow as the key.
  if (!rows.empty() && labels.front() == "#1") {
    for (std::size_t i = 0; i < rows.size(); ++i) {
      out << labels[i] << "  " << escape_for_display(rows[i]) << "\n";
    }
  }
  return out.str();
}

namespace {

// What the record of a deployment over says of [from, to): the chart's
// past, drawn by outcome, so that who had a node when, and how it went,
// can be read off it.
void add_ended_bars(const deployment_record& record, std::time_t from, std::time_t to,
                    std::vector<chart_bar>& bars) {
  const deployment_state state = state_of(record);
  if (state != deployment_state::ended && state != deployment_state::stopped) return;
  // A deployment with no recorded beginning is drawn from the time it was due.
  const std::optional<std::time_t> began = record.began ? record.began : record.due;
  if (!began || !record.ended || *record.ended <= from || *began >= to) return;
  const std::optional<std::string> outcome = outcome_of(record, state);
  // Stopped takes precedence over the outcome, and an ended record whose outcome is missing or
  // other than "ok" counts as failed.
  const std::string shown = state == deployment_state::stopped            ? "stopped"
                            : outcome == std::optional<std::string>("ok") ? "ended ok"
                                                                          : "failed";
  for (const node_record& node : record.nodes) {
    bars.push_back(chart_bar{node.address, record.description, *began, record.ended, shown,
                             record.exp_id, record.owner.value_or("")});
  }
}

}  // namespace

// Checks the window options, reads the testbed and returns the bars that touch the window, sorted
// by row and then by start. On a bad option it has already written the message and returns
// nullopt, so the caller needs only an exit code. The ended deployments go into a separate list,
// filled when `with_past` is set.
std::optional<testbed_chart> read_chart(const testbed_request& request, runtime& ctx,
                                        bool with_past) {
  const std::time_t now = ctx.now();
  std::time_t from = hour_start(now);
  if (!request.from.empty()) {
    const std::optional<std::time_t> given = date_option(request.from);
    if (!given) {
      *ctx.err << "nodefarm: --from " << escape_for_display(request.from)
               << " is no date (YYYY-MM-DDTHH:MM)\n";
      return std::nullopt;
    }
    from = *given;
  }
  if (!request.hours.empty() && !request.days.empty()) {
    *ctx.err << "nodefarm: --hours or --days, not both\n";
    return std::nullopt;
  }
  std::time_t span = 24 * 3600;
  if (!request.hours.empty() || !request.days.empty()) {
    const bool hours = !request.hours.empty();
    // Both units reach equally far: 8784 hours are 366 days.
    const std::optional<long> count =
        count_option(hours ? request.hours : request.days, hours ? 24 * 366 : 366);
    if (!count) {
      *ctx.err << "nodefarm: " << (hours ? "--hours" : "--days")
               << " needs a whole number from 1 to " << (hours ? 24 * 366 : 366) << "\n";
      return std::nullopt;
    }
    span = static_cast<std::time_t>(*count) * (hours ? 3600 : 24 * 3600);
  }
  std::vector<chart_bar> past;
  // The visitor uses `from` and `span` by reference and fills `past`, so the window must be
  // settled before this call.
  const booking_index index =
      read_testbed(ctx.config, now,
                   with_past ? record_visit([&](const deployment_record& record) {
                     add_ended_bars(record, from, from + span, past);
                   })
                             : record_visit());
  // An unknown node gets a warning and keeps its row, whereas when_command refuses it.
  for (const std::string& node : request.nodes) {
    if (const auto unknown = unknown_node(node, index, ctx.config)) {
      *ctx.err << "nodefarm: warning: " << *unknown << "\n";
    }
  }
  const std::vector<chart_bar> bars = chart_bars(index);
  const std::vector<std::string> rows = chart_rows(index, bars, request.nodes);
  // Each row's place, found once: a testbed of thousands of nodes must not
  // look each bar's row up along the list.
  std::unordered_map<std::string, std::size_t> row_at;
  // emplace keeps the first place of a node that was asked for twice.
  for (std::size_t i = 0; i < rows.size(); ++i) row_at.emplace(rows[i], i);
  std::vector<chart_bar> shown;
  for (const chart_bar& bar : bars) {
    if (!row_at.contains(bar.node)) continue;
    if (bar.to.value_or(from + span) <= from || bar.from >= from + span) continue;
    shown.push_back(bar);
  }
  // Every bar left has a row, so at() can't throw here. Being stable, the sort keeps bars of equal
  // start in the order of the index.
  std::stable_sort(shown.begin(), shown.end(), [&row_at](const chart_bar& a, const chart_bar& b) {
    const std::size_t at_a = row_at.at(a.node), at_b = row_at.at(b.node);
    return at_a != at_b ? at_a < at_b : a.from < b.from;
  });
  return testbed_chart{from, span, now, rows, std::move(shown), std::move(past)};
}

int nodes_command(const testbed_request& request, runtime& ctx, bool terminal) {
  testbed_request asked = request;
  // A calendar is read for what is coming: from a day ago, for the
  // longest span a chart takes, unless asked otherwise.
  if (asked.ics && asked.from.empty() && asked.hours.empty() && asked.days.empty()) {
    // The calendar window then reaches from 24 hours back to about 13 days ahead. Any one of the
    // three options given leaves all of them as they were.
    asked.from = description_date(ctx.now() - 86400);
    asked.days = "14";
  }
  const std::optional<testbed_chart> chart = read_chart(asked, ctx);
  if (!chart) return usage_error;
  const std::vector<chart_bar>& shown = chart->bars;
  if (request.ics) {
    std::vector<chart_bar> bookings;
    for (const chart_bar& bar : shown) {
      // The owner filter applies to the calendar alone. It also covers marks, whose owner is the
      // account that set them.
      if (request.owner.empty() || bar.owner == request.owner) bookings.push_back(bar);
    }
    *ctx.out << calendar_text(bookings, chart->now);
    return ok;
  }
  if (request.json) {
    // One object per line rather than an array. A mark has a null description and gives its text
    // as "reason" instead.
    for (const chart_bar& bar : shown) {
      const bool mark = bar.state == "out of service";
      *ctx.out << "{\"node\":" << json_string(bar.node)
               << ",\"description\":" << (mark ? "null" : json_string(bar.label))
               << ",\"exp_id\":" << json_number(bar.exp_id)
               << ",\"owner\":" << json_string(bar.owner) << ",\"from\":" << bar.from
               << ",\"to\":" << (bar.to ? std::to_string(*bar.to) : std::string("null"))
               << ",\"state\":" << json_string(bar.state);
      if (mark) *ctx.out << ",\"reason\":" << json_string(bar.label);
      *ctx.out << "}\n";
    }
    return ok;
  }
  // NO_COLOR counts as soon as it is set, even to an empty value.
  const bool colour = terminal && std::getenv("NO_COLOR") == nullptr;
  *ctx.out << node_chart(chart->rows, shown, chart->from, chart->span, chart->now,
                         terminal_width(terminal), colour);
  // The latest power action on each node of the chart.
  const std::map<std::string, power_event> powered = latest_power_events(ctx.config);
  for (const std::string& node : chart->rows) {
    if (const auto event = powered.find(node); event != powered.end()) {
      *ctx.out << "power: " << escape_for_display(node) << " "
               << escape_for_display(event->second.action) << " by "
               << escape_for_display(event->second.who) << " at " << local_time(event->second.when)
               << ": " << escape_for_display(event->second.result) << "\n";
    }
  }
  if (shown.empty()) return ok;
  *ctx.out << "\n";
  std::vector<std::vector<std::string>> table = {
      {"NODE", "DESCRIPTION", "EXP_ID", "OWNER", "FROM", "TO", "STATE"}};
  for (const chart_bar& bar : shown) {
    const bool mark = bar.state == "out of service";
    table.push_back({escape_for_display(bar.node),
                     escape_for_display(mark ? "(" + bar.label + ")" : bar.label),
                     bar.exp_id ? std::to_string(*bar.exp_id) : "-",
                     bar.owner.empty() ? "-" : escape_for_display(bar.owner), local_time(bar.from),
                     bar.to ? local_time(*bar.to) : "-", bar.state});
  }
  print_table(*ctx.out, table, terminal);
  return ok;
}

// Gathers nodes and a duration from the command line, a description or both, then prints the
// earliest start at which all those nodes are free together.
int when_command(const testbed_request& request, runtime& ctx) {
  const std::time_t now = ctx.now();
  std::vector<std::string> nodes = request.nodes;
  std::optional<std::int64_t> seconds;
  std::string own;  // the description asked about, whose pending file is not in its own way
  if (!request.nodes_of.empty()) {
    std::string reason;
    const std::optional<std::string> text =
        read_description_text(request.nodes_of, reason, ctx.config.description_size_limit);
    if (!text) {
      *ctx.err << "nodefarm: " << escape_for_display(request.nodes_of) << ": " << reason << "\n";
      return usage_error;
    }
    experiment read = parse_description(*text);
    const std::size_t slash = request.nodes_of.rfind('/');
    // The name is the file name without its directories, "a/b.yml" giving "b.yml". held_on
    // compares it with the names of the bookings to leave out this description's own pending one.
    read.exp_name =
        slash == std::string::npos ? request.nodes_of : request.nodes_of.substr(slash + 1);
    const std::optional<experiment> exp = read;
    for (const node_entry& node : exp->nodes) nodes.push_back(node.address);
    seconds = process_time(*exp);
    own = exp->exp_name;
  }
  // Comes after the description is read, so --time overrides the duration worked out from it.
  if (!request.time.empty()) {
    seconds = duration_of(request.time);
    if (!seconds) {
      *ctx.err << "nodefarm: --time " << escape_for_display(request.time)
               << " is no duration (H:MM)\n";
      return usage_error;
    }
  }
  if (nodes.empty()) {
    *ctx.err << "nodefarm: when needs a NODE or --nodes-of FILE\n";
    return usage_error;
  }
  if (!seconds) seconds = 3600;
  // One second on, so that the rounding gives a minute still to come: at 120 the search begins at
  // 121 and offers 180, not the current moment.
  std::time_t after = now + 1;
  if (!request.after.empty()) {
    const std::optional<std::time_t> given = date_option(request.after);
    if (!given) {
      *ctx.err << "nodefarm: --after " << escape_for_display(request.after)
               << " is no date (YYYY-MM-DDTHH:MM)\n";
      return usage_error;
    }
    // An --after in the past changes nothing.
    after = std::max(after, *given);
  }
  const booking_index index = read_testbed(ctx.config, now);
  for (const std::string& node : nodes) {
    if (const auto unknown = unknown_node(node, index, ctx.config)) {
      *ctx.err << "nodefarm: " << *unknown << "\n";
      return refused;
    }
  }
  std::vector<std::string> overdue;
  const std::vector<held_time> held = held_on(index, nodes, own, &overdue);
  for (const std::string& name : overdue) {
    *ctx.err << "nodefarm: " << escape_for_display(name)
             << " runs past its end; it is counted as ending now\n";
  }
  const std::optional<std::time_t> start = earliest_start(held, after, *seconds);
  std::string listed;
  for (const std::string& node : nodes)
    listed += (listed.empty() ? "" : ", ") + escape_for_display(node);
  if (!start) {
    *ctx.err << "nodefarm: no start within a year leaves " << listed << " free for that long\n";
    return refused;
  }
  if (request.json) {
    *ctx.out << "{\"start\":" << *start << ",\"date\":" << json_string(description_date(*start))
             << ",\"seconds\":" << *seconds << ",\"nodes\":" << json_strings(nodes) << "}\n";
    return ok;
  }
  *ctx.out << description_date(*start) << "  (" << local_time(*start) << ", " << due_in(*start, now)
           << "; " << listed << ")\n";
  return ok;
}

// Tests the arguments first, then the right to mark, then the node, so a usage error is reported
// as such even to an account that may not mark.
int drain_command(const testbed_request& request, runtime& ctx) {
  if (request.nodes.size() != 1) {
    *ctx.err << "nodefarm: drain needs exactly one NODE\n";
    return usage_error;
  }
  const std::string& node = request.nodes.front();
  if (const auto unfit = unfit_mark(node, request.reason)) {
    *ctx.err << "nodefarm: " << *unfit << "\n";
    return usage_error;
  }
  std::optional<std::time_t> until;
  if (!request.until.empty()) {
    until = date_option(request.until);
    if (!until || *until <= ctx.now()) {
      *ctx.err << "nodefarm: --until " << escape_for_display(request.until)
               << " is no date to come (YYYY-MM-DDTHH:MM)\n";
      return usage_error;
    }
  }
  if (!may_mark(ctx.config)) {
    *ctx.err << "nodefarm: only root and the operator account " << ctx.config.operator_account
             << " may mark nodes out of service\n";
    return refused;
  }
  if (const auto unknown = unknown_node(node, known_testbed(ctx.config), ctx.config)) {
    *ctx.err << "nodefarm: " << *unknown << "\n";
    return refused;
  }
  // Run by the operator account, the command skips this step and goes straight to the update.
  if (::geteuid() == 0 && !make_drains_dir(ctx.config)) {
    *ctx.err << "nodefarm: cannot make " << subdir_path(ctx.config, state_subdir::drains)
             << "/: " << std::strerror(errno) << "\n";
    return refused;
  }
  const drain_mark mark{node, ctx.now(), until, account_name(::geteuid()), request.reason};
  std::string error;
  if (!update_drains(
          ctx.config,
          [&mark](std::vector<drain_mark>& marks) {
            // The node's former mark goes first, so draining again replaces reason and end and
            // starts the mark anew from now.
            std::erase_if(marks, [&mark](const drain_mark& m) { return m.node == mark.node; });
            marks.push_back(mark);
          },
          error)) {
    *ctx.err << "nodefarm: cannot mark " << escape_for_display(node) << ": " << error << "\n";
    return refused;
  }
  *ctx.out << "drained " << escape_for_display(node) << " "
           << (until ? "until " + local_time(*until) : std::string("until undrained")) << ": "
           << escape_for_display(request.reason) << "\n";
  return ok;
}

int undrain_command(const testbed_request& request, runtime& ctx) {
  if (request.nodes.size() != 1) {
    *ctx.err << "nodefarm: undrain needs exactly one NODE\n";
    return usage_error;
  }
  if (!may_mark(ctx.config)) {
    *ctx.err << "nodefarm: only root and the operator account " << ctx.config.operator_account
             << " may mark nodes out of service\n";
    return refused;
  }
  // The node isn't checked against the testbed as in drain_command, so a mark can still be removed
  // after its node has left the inventory.
  const std::string& node = request.nodes.front();
  bool found = false;
  std::string error;
  if (!update_drains(
          ctx.config,
          [&](std::vector<drain_mark>& marks) {
            found =
                std::erase_if(marks, [&node](const drain_mark& m) { return m.node == node; }) > 0;
          },
          error)) {
    *ctx.err << "nodefarm: cannot change the marks: " << error << "\n";
    return refused;
  }
  // `found` is set inside the update, so it says something only once the update has succeeded.
  if (!found) {
    *ctx.err << "nodefarm: " << escape_for_display(node) << " is not out of service\n";
    return refused;
  }
  *ctx.out << "undrained " << escape_for_display(node) << "\n";
  return ok;
}

namespace {

// The running deployment of `account` that holds `node`: the record a
// power of it is asked with.
std::optional<std::string> holding_record(const settings& config, const std::string& account,
                                          const std::string& node) {
  std::optional<std::string> found;
  for_each_record(config, [&](int, const deployment_record& record) {
    // The first match is kept: the visit goes on through the other records, but they return here
    // at once.
    if (found || record.owner != std::optional<std::string>(account) ||
        state_of(record) != deployment_state::running) {
      return;
    }
    for (const node_record& held : record.nodes) {
      if (held.address == node) found = record.file;
    }
  });
  return found;
}

}  // namespace

// The last word is the action and those before it are nodes. Root runs the power commands
// directly; others ask the daemon, node by node. One failure makes the whole command return
// refused, though most failures don't keep the remaining nodes from their turn.
int power_command(const testbed_request& request, runtime& ctx) {
  const std::vector<std::string>& words = request.nodes;
  // The test for an empty list must come first, as back() on an empty vector is undefined.
  const std::optional<power_action> action =
      words.empty() ? std::nullopt : power_action_named(words.back());
  if (words.size() < 2 || !action) {
    *ctx.err << "nodefarm: power needs NODE... and on, off or cycle\n";
    return usage_error;
  }
  const std::vector<std::string> nodes(words.begin(), words.end() - 1);
  int status = ok;
  const auto said = [&](bool done, const std::string& text) {
    (done ? *ctx.out : *ctx.err) << (done ? "" : "nodefarm: ") << text << "\n";
    if (!done) status = refused;
  };
  if (::geteuid() == 0) {
    // Root runs it itself, as the operator account, as the daemon would.
    const inventory_answer inventory = ask_ansible_inventory(ctx.config, nullptr);
    if (!inventory.hosts) {
      said(false,
           "the testbed's inventory " + ctx.config.known_nodes_file + " " + inventory.problem);
      return refused;
    }
    const std::map<std::string, power_commands> commands = inventory_power(inventory.json);
    for (const std::string& node : nodes) {
      const auto found = commands.find(node);
      // A node without power commands is passed on with a null pointer, and what run_power makes
      // of it is reported like any other result.
      const power_event event =
          run_power(node, *action, "root", found == commands.end() ? nullptr : &found->second,
                    ctx.config, nullptr, ctx.now(), *ctx.err);
      said(event.result == "exit 0",
           escape_for_display(node) + " " + event.action + ": " + escape_for_display(event.result));
    }
    return status;
  }
  const std::string me = account_name(::geteuid());
  for (const std::string& node : nodes) {
    power_request asked{power_action_name(*action), node, std::nullopt};
    // The operator account asks without a record; any other account must name a running deployment
    // of its own that holds the node.
    if (me != ctx.config.operator_account) {
      asked.record = holding_record(ctx.config, me, node);
      if (!asked.record) {
        said(false, escape_for_display(node) + " is no node of a running deployment of " + me +
                        "'s: only root and the operator account " + ctx.config.operator_account +
                        " power any node");
        continue;
      }
    }
    std::string why;
    const std::optional<power_reply> reply = ask_daemon_to_power(asked, ctx.config, why);
    if (!reply) {
      said(false, why);
      // Without a reply the command ends at once, as the remaining nodes would be asked of the
      // same daemon.
      return refused;
    }
    said(reply->done, escape_for_display(reply->said));
  }
  return status;
}

}  // namespace nodefarm
