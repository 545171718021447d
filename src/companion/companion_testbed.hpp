// The testbed by node and time: `nodefarm nodes` (who holds which node
// when, as a chart and a list), `nodefarm when` (the earliest start at
// which nodes are free), and `nodefarm drain` / `undrain` (nodes out of
// service). All of it from what check reads, once.
#pragma once

#include "companion_side.hpp"

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "booking.hpp"
#include "runtime.hpp"

namespace nodefarm {

struct testbed_request {
  std::vector<std::string> nodes;
  bool json = false;
  bool ics = false;                   // nodes --ics: the bookings as a calendar
  std::string owner;                  // nodes --ics --owner ACCOUNT: only that account's
  std::string from, hours, days;      // nodes
  std::string time, after, nodes_of;  // when
  std::string until, reason;          // drain
};

int nodes_command(const testbed_request& request, runtime& ctx, bool terminal);
int when_command(const testbed_request& request, runtime& ctx);
int drain_command(const testbed_request& request, runtime& ctx);
int undrain_command(const testbed_request& request, runtime& ctx);
// power NODE... on|off|cycle: root runs the nodes' power commands itself;
// anyone else asks the daemon, naming the running deployment of theirs
// that holds each node (the operator account needs none).
int power_command(const testbed_request& request, runtime& ctx);

// A time a node is held: [from, to).
struct held_time {
  std::time_t from = 0;
  std::time_t to = 0;
};

// The earliest start on a whole minute, at `after` or later and no later
// than `limit`, at which nothing of `held` falls within [start, start +
// seconds) (a booking of no time holds its first second, as check has it).
std::optional<std::time_t> earliest_free(std::vector<held_time> held, std::time_t after,
                                         std::int64_t seconds, std::time_t limit);

// What holds any of `nodes`: the bookings (but `own`'s pending file) and
// the marks out of service (one for good holds them for ever); the names
// of those that run past their end in `overdue`, when given.
std::vector<held_time> held_on(const booking_index& index, const std::vector<std::string>& nodes,
                               const std::string& own, std::vector<std::string>* overdue = nullptr);
// `when`'s answer: the earliest start after `after`, within a year, on a
// minute that a description's date reads back as, at which nothing of
// `held` falls within the `seconds` from it.
std::optional<std::time_t> earliest_start(const std::vector<held_time>& held, std::time_t after,
                                          std::int64_t seconds);

// One row of the chart: a booking or a mark on a node.
struct chart_bar {
  std::string node;
  std::string label;  // the description, or why the node is out of service
  std::time_t from = 0;
  std::optional<std::time_t> to;  // none: out of service until further notice
  std::string state;              // "running", "overdue", "pending" or "out of service"
  std::optional<std::int64_t> exp_id;
  std::string owner;  // whose booking, or who marked the node
};

// Each node's bars, in their order.
std::unordered_map<std::string, std::vector<const chart_bar*>> bars_by_node(
    const std::vector<chart_bar>& bars);

// The chart of `rows` over [from, from + span) in `width` columns, with the
// current time marked and, with `colour`, ANSI colours.
std::string node_chart(const std::vector<std::string>& rows, const std::vector<chart_bar>& bars,
                       std::time_t from, std::time_t span, std::time_t now, std::size_t width,
                       bool colour);

// What `nodes` shows: the span, the rows (the nodes asked for, else the
// testbed's and those a booking names), the bars within the span by row
// then start (a node's marks out of service among them).
struct testbed_chart {
  std::time_t from = 0;
  std::time_t span = 0;
  std::time_t now = 0;
  std::vector<std::string> rows;
  std::vector<chart_bar> bars;
  // With `with_past`: each node's bar of every deployment over that the
  // window holds, by its outcome ("ended ok", "failed", "stopped"), from
  // the same reading of the records.
  std::vector<chart_bar> past;
};
// The chart for `request`, read once; nullopt for an option it refuses,
// having said why on ctx.err.
std::optional<testbed_chart> read_chart(const testbed_request& request, runtime& ctx,
                                        bool with_past = false);

// The bars of `index`, and the rows the chart shows: the nodes asked for,
// or the known nodes and then every other node a pending or running
// booking (of `bars`) names.
std::vector<chart_bar> chart_bars(const booking_index& index);
std::vector<std::string> chart_rows(const booking_index& index, const std::vector<chart_bar>& bars,
                                    const std::vector<std::string>& asked);

}  // namespace nodefarm
