/*
 * Answers the requests of the web view with HTML pages, JSON, a calendar or a result file as plain
 * text. answer_web chooses a handler by path; most handlers call a companion command in this
 * process through run, which gathers its output and complaints. The API passes that output on as
 * printed, while pages parse it, or read the chart and records directly, and build HTML. The HTML
 * pages share one frame, whose main element the script fetches again on a timer.
 */
#include "web_page.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <ctime>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <streambuf>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "clock.hpp"
#include "companion_options.hpp"
#include "companion_queue.hpp"
#include "companion_runs.hpp"
#include "companion_status.hpp"
#include "companion_testbed.hpp"
#include "drop_dir.hpp"
#include "node_check.hpp"
#include "power.hpp"
#include "record.hpp"
#include "sys.hpp"
#include "text.hpp"
#include "usage_report.hpp"

namespace nodefarm {

namespace {

using json = nlohmann::json;

// What a command printed and how it ended, run on the web's own streams.
struct ran_command {
  int status = 0;
  std::string out;
  std::string err;
};

// Runs the command on a copy of the runtime, so that redirecting its streams leaves the caller's
// as they were. When `out` is given the text goes there and ran.out stays empty; complaints are
// captured either way.
ran_command run(runtime& ctx, const std::function<int(runtime&)>& command,
                std::ostream* out = nullptr) {
  std::ostringstream captured, complaints;
  runtime own = ctx;
  own.out = out != nullptr ? out : &captured;
  own.err = &complaints;
  ran_command ran;
  ran.status = command(own);
  ran.out = captured.str();
  ran.err = complaints.str();
  return ran;
}

// Used for element text and for double-quoted attribute values alike, so the escaping has to cover
// quotes as well as angle brackets.
std::string h(std::string_view text) {
  return html_escape(text);
}

// A null or a number gives "" where get would throw. Together with value("key", json()) this lets
// callers treat a missing key and a null one the same.
std::string str(const json& value) {
  return value.is_string() ? value.get<std::string>() : std::string();
}

std::string local_or_dash(const json& value) {
  return value.is_number_integer() ? local_time(value.get<std::time_t>()) : "-";
}

// The command's complaint, for a page: its lines without "nodefarm: ".
std::string complaint_html(const std::string& err) {
  std::string html;
  std::istringstream lines(err);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("nodefarm: ")) line.erase(0, 10);
    html += "<p class=\"problem\">" + h(line) + "</p>\n";
  }
  return html;
}

// The title is escaped here but `main` goes in as it is, so callers must hand over finished HTML.
// The id "page" and data-refresh are what the script looks for; without the id it does nothing.
std::string page(std::string_view title, const std::string& main, std::time_t now) {
  return "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
         "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
         "<title>" +
         h(title) +
         " · nodefarm</title>\n"
         "<link rel=\"stylesheet\" href=\"/static/nodefarm.css\">\n"
         "<script src=\"/static/nodefarm.js\" defer></script>\n</head>\n<body>\n"
         "<header><nav><a href=\"/\">Testbed</a> <a href=\"/deployments\">Deployments</a> "
         "<a href=\"/when\">Free slot</a> <a href=\"/usage\">Usage</a></nav></header>\n"
         "<main id=\"page\" data-refresh=\"" +
         std::to_string(web_refresh_seconds) + "\">\n<h1>" + h(title) + "</h1>\n" + main +
         "<p class=\"asof\">As of " + h(local_time(now)) + " " + h(zone_of(now)) +
         "; this page refreshes itself every " + std::to_string(web_refresh_seconds) +
         " s (reload it without JavaScript).</p>\n</main>\n</body>\n</html>\n";
}

web_answer html(int status, std::string_view title, const std::string& main, std::time_t now) {
  return web_answer{status, "text/html; charset=utf-8", page(title, main, now)};
}

// `lines` tells one JSON value per line from a single JSON document; the body is the same text
// either way.
web_answer api(int status, std::string body, bool lines) {
  return web_answer{status, lines ? "application/x-ndjson" : "application/json", std::move(body)};
}

web_answer api_error(int status, const std::string& err) {
  // The error object carries the first line of the complaint. Without a newline find gives npos
  // and substr takes the whole text.
  std::string line = err.substr(0, err.find('\n'));
  if (line.starts_with("nodefarm: ")) line.erase(0, 10);
  return api(status, "{\"error\":" + json_string(line) + "}\n", false);
}

// A command's --json as the API's answer, byte for byte, whatever it said,
// so that a client reads one form from both: only the status differs. 400
// for a question the command refused, 404 for a name nothing is known of
// (status's "[]", or no output at all), else 200 (an empty list among them).
web_answer api_of(const ran_command& ran, bool lines, bool named) {
  int status = 200;
  // The refusal comes first because a refused question can have no output as well, as when_of's
  // has for an unlisted description; it would otherwise be answered 404.
  if (ran.status == companion_exit::usage_error) {
    status = 400;
  } else if (ran.out.empty() || (named && ran.out == "[]\n")) {
    status = 404;
  }
  return api(status, ran.out, lines);
}

// A field left empty in a form and one not sent at all both give "", which the handlers treat as
// not asked.
std::string query(const web_request& request, const std::string& key) {
  const auto found = request.query.find(key);
  return found == request.query.end() ? std::string() : found->second;
}

// Node names as a form gives them: blanks and commas between them.
std::vector<std::string> words(const std::string& text) {
  std::vector<std::string> found;
  std::string word;
  // The added blank ends the last word, which would otherwise be lost. Runs of separators give no
  // empty names: "n1, n2" gives "n1" and "n2".
  for (const char c : text + " ") {
    if (c == ' ' || c == ',' || c == '\t' || c == '\n' || c == '\r') {
      if (!word.empty()) found.push_back(word);
      word.clear();
    } else {
      word += c;
    }
  }
  return found;
}

// --- the testbed ---------------------------------------------------------

// At most 14 days: a chart that a screen holds.
constexpr long most_web_hours = 14 * 24;

// nullopt means the request was refused and `refusal` holds the complaint, in the form a command
// prints it. The fields are otherwise passed on unread, for the command to judge.
std::optional<testbed_request> chart_request(const web_request& request, std::string& refusal) {
  testbed_request asked;
  asked.json = true;
  asked.from = query(request, "from");
  asked.hours = query(request, "hours");
  asked.days = query(request, "days");
  asked.nodes = words(query(request, "nodes"));
  // A whole number past what a screen holds; what is no number at all the
  // command refuses itself, in its own words.
  const auto beyond = [](const std::string& count, long most) {
    // A count of more than six digits is taken as too large before std::stol sees it, so a long
    // run of digits cannot overflow and throw.
    return !count.empty() && count.find_first_not_of("0123456789") == std::string::npos &&
           (count.size() > 6 || std::stol(count) > most);
  };
  // 336 hours or 14 days pass; 337 or 15 are refused.
  if (beyond(asked.hours, most_web_hours) || beyond(asked.days, most_web_hours / 24)) {
    refusal = "nodefarm: the web view shows at most 14 days (336 hours)\n";
    return std::nullopt;
  }
  return asked;
}

// Hours between the chart's marks, so that a dozen or so fit.
std::time_t tick_step(std::time_t span) {
  for (const std::time_t hours : {1, 2, 3, 6, 12, 24, 48}) {
    // The first step that gives at most 12 whole intervals is taken: 12 hours are marked hourly,
    // 24 hours every 2, and 336 hours every 48, since 336 / 24 is 14.
    if (span / (hours * 3600) <= 12) return hours * 3600;
  }
  return 96 * 3600;
}

// For a node out of service the label is printed as the reason and the owner as who marked it, and
// a missing end reads as open. Other bars name the deployment, its owner, state and times.
std::string bar_title(const chart_bar& bar, const std::string& unreachable) {
  std::string title;
  if (bar.state == "out of service") {
    title = bar.node + " out of service: " + bar.label + " (marked by " + bar.owner + ") from " +
            local_time(bar.from) + (bar.to ? " until " + local_time(*bar.to) : " until undrained");
  } else {
    title = bar.label + (bar.exp_id ? " (exp_id " + std::to_string(*bar.exp_id) + ")" : "") +
            " on " + bar.node + ", " + (bar.owner.empty() ? "owner unknown" : bar.owner) + ", " +
            bar.state + ", " + local_time(bar.from) + " to " +
            (bar.to ? local_time(*bar.to) : std::string("-"));
  }
  if (!unreachable.empty()) title += "; " + unreachable;
  return title;
}

// Makes one class name of a state with blanks: "out of service" becomes "out-of-service", which
// has to match the stylesheet's selectors.
std::string css_state(const std::string& state) {
  std::string name;
  for (const char c : state) name += c == ' ' ? '-' : c;
  return name;
}

// Draws in the units of the viewBox, which the stylesheet scales to the page: a column of 180 for
// names, then 900 for the span of time. Marks come first, then the rows with their bars, then the
// line for now, because later SVG elements are painted over earlier ones.
std::string chart_svg(const testbed_chart& chart, const check_index& checks,
                      const settings& config) {
  constexpr int label_width = 180, plot_width = 900, row_height = 24, top = 28;
  // With no rows there is still room for one, so the height is at least 28 + 24 = 52.
  const int height =
      top + row_height * static_cast<int>(std::max<std::size_t>(1, chart.rows.size()));
  // Times outside the window are moved to its nearer edge, so a bar that began earlier starts at
  // the plot's left side. In a 12-hour chart, 3 hours after the start is a quarter of 900, which
  // gives 180 + 225 = 405. The span must not be zero.
  const auto x_of = [&](std::time_t at) {
    const double share =
        static_cast<double>(std::clamp(at, chart.from, chart.from + chart.span) - chart.from) /
        static_cast<double>(chart.span);
    return label_width + static_cast<int>(share * plot_width);
  };
  std::ostringstream svg;
  svg << "<svg class=\"chart\" viewBox=\"0 0 " << label_width + plot_width + 10 << ' ' << height + 4
      << "\" role=\"group\" aria-label=\"who holds which node from " << h(local_time(chart.from))
      << " to " << h(local_time(chart.from + chart.span)) << "\">\n";
  const std::time_t step = tick_step(chart.span);
  // Rounds up to the first multiple of the step: with a step of 3600 a start at 7250 gives a first
  // mark at 10800. Multiples count from the epoch in UTC, so marks of several hours need not fall
  // on local midnight.
  for (std::time_t at = (chart.from + step - 1) / step * step; at <= chart.from + chart.span;
       at += step) {
    // A mark's label near an edge is anchored there, inside the picture.
    const int x = x_of(at);
    const char* anchor = x > label_width + plot_width - 40 ? " end" : "";
    svg << "<line class=\"tick\" x1=\"" << x << "\" y1=\"" << top - 6 << "\" x2=\"" << x
        << "\" y2=\"" << height << "\"/><text class=\"time" << anchor << "\" x=\"" << x << "\" y=\""
        << top - 10 << "\">" << h(local_time(at).substr(5)) << "</text>\n";
  }
  // Holds pointers into chart.bars, so the bars must not be moved or added to while the chart is
  // drawn.
  const std::unordered_map<std::string, std::vector<const chart_bar*>> by_node =
      bars_by_node(chart.bars);
  // A named empty list lets `own` refer to something for a node without bars, with no copy made of
  // the lists that exist.
  const std::vector<const chart_bar*> none;
  for (std::size_t i = 0; i < chart.rows.size(); ++i) {
    const int y = top + static_cast<int>(i) * row_height;
    const std::string& node = chart.rows[i];
    const auto found = by_node.find(node);
    const std::vector<const chart_bar*>& own = found == by_node.end() ? none : found->second;
    // Only a mark that covers the present strikes the node's name out. One that starts later or is
    // already over shows as a bar alone, and one without an end still holds.
    const bool out = std::any_of(own.begin(), own.end(), [&](const chart_bar* bar) {
      return bar->state == "out of service" && bar->from <= chart.now &&
             (!bar->to || *bar->to > chart.now);
    });
    // A name over 24 bytes is cut to 23 and an ellipsis; the title keeps it whole. The text sits
    // 16 units below the top of its 24-unit row, and the rule is drawn at the row's bottom.
    svg << "<g class=\"row" << (out ? " drained" : "") << "\"><title>" << h(node)
        << (out ? " (out of service)" : "") << "</title><text class=\"node\" x=\"4\" y=\"" << y + 16
        << "\">" << h(node.size() > 24 ? node.substr(0, 23) + "…" : node)
        << "</text><line class=\"rule\" x1=\"0\" y1=\"" << y + row_height << "\" x2=\""
        << label_width + plot_width << "\" y2=\"" << y + row_height << "\"/></g>\n";
    for (const chart_bar* each : own) {
      const chart_bar& bar = *each;
      std::string unreachable;
      // The check before the start matters while the booking waits for it, so bars in other states
      // are not looked up.
      if (bar.state == "pending") {
        if (const node_check* check = check_for_start(checks, bar.node, bar.from, config);
            check && check->unreachable) {
          unreachable = "did not answer its check before the start: " + *check->unreachable;
        }
      }
      const int x1 = x_of(bar.from);
      // However short, a booking is wide enough to be seen and pointed at.
      const int x2 = std::max(x1 + 6, x_of(bar.to.value_or(chart.from + chart.span)));
      const std::string text = bar.state == "out of service" ? "out of service" : bar.label;
      // A character is reckoned at 7 units, after 6 for padding: a bar 100 wide has room for 94 /
      // 7 = 13. The count is of bytes, and max keeps the value from turning negative before the
      // cast to an unsigned type.
      const std::size_t fits = static_cast<std::size_t>(std::max(0, (x2 - x1 - 6) / 7));
      // The same description is given twice, as the label for assistive software and as the title
      // shown on pointing.
      svg << "<g class=\"bar " << css_state(bar.state)
          << (unreachable.empty() ? "" : " unreachable") << "\" role=\"img\" aria-label=\""
          << h(bar_title(bar, unreachable)) << "\"><title>" << h(bar_title(bar, unreachable))
          << "</title><rect x=\"" << x1 << "\" y=\"" << y + 3 << "\" width=\"" << x2 - x1
          << "\" height=\"" << row_height - 6 << "\" rx=\"3\"/>";
      // With room for one character the cut text would be an ellipsis alone, so a label starts at
      // two.
      if (fits >= 2) {
        svg << "<text class=\"label\" x=\"" << x1 + 4 << "\" y=\"" << y + 16 << "\">"
            << h(text.size() > fits ? text.substr(0, fits - 1) + "…" : text) << "</text>";
      }
      svg << "</g>\n";
    }
  }
  // Outside the window x_of would pin this line to an edge and show a false present, so it is left
  // out there.
  if (chart.now >= chart.from && chart.now <= chart.from + chart.span) {
    svg << "<g class=\"now\"><title>now, " << h(local_time(chart.now)) << "</title><line x1=\""
        << x_of(chart.now) << "\" y1=\"" << top - 6 << "\" x2=\"" << x_of(chart.now) << "\" y2=\""
        << height << "\"/></g>\n";
  }
  svg << "</svg>\n";
  return svg.str();
}

// Gives in text what the chart draws. After add_past has run, chart.bars holds the past as well,
// so those bookings are listed here too.
std::string bookings_table(const testbed_chart& chart) {
  std::string table =
      "<table class=\"bookings\"><caption>Bookings and nodes out of service</caption>\n"
      "<tr><th>Node</th><th>Description</th><th>exp_id</th><th>Owner</th><th>From</th>"
      "<th>To</th><th>State</th></tr>\n";
  for (const chart_bar& bar : chart.bars) {
    // A mark is no deployment and has no page to link to; its label stands in brackets instead.
    const bool mark = bar.state == "out of service";
    table += "<tr><td>" + h(bar.node) + "</td><td>" +
             (mark ? h("(" + bar.label + ")")
                   : "<a href=\"/deployment/" + h(url_component(bar.label)) + "\">" + h(bar.label) +
                         "</a>") +
             "</td><td>" + (bar.exp_id ? std::to_string(*bar.exp_id) : "-") + "</td><td>" +
             h(bar.owner.empty() ? "-" : bar.owner) + "</td><td>" + h(local_time(bar.from)) +
             "</td><td>" + h(bar.to ? local_time(*bar.to) : "-") + "</td><td>" + h(bar.state) +
             "</td></tr>\n";
  }
  return table + "</table>\n";
}

// The chart with the past of its window beside the bookings, each row's
// bars in time order; a node only the past names gets a row of its own
// unless the nodes were asked for.
void add_past(testbed_chart& chart, std::vector<chart_bar> past, bool nodes_asked) {
  // Maps a node to its row for the lookup below and for the sort. The sort uses at, which throws
  // for an unknown node, so the bars already in the chart must name nodes in chart.rows.
  std::unordered_map<std::string, std::size_t> row_at;
  for (std::size_t i = 0; i < chart.rows.size(); ++i) row_at.emplace(chart.rows[i], i);
  for (chart_bar& bar : past) {
    if (!row_at.contains(bar.node)) {
      // Past bars of other nodes are dropped when the question named its nodes; otherwise their
      // node is added below the existing rows.
      if (nodes_asked) continue;
      row_at.emplace(bar.node, chart.rows.size());
      chart.rows.push_back(bar.node);
    }
    chart.bars.push_back(std::move(bar));
  }
  std::stable_sort(chart.bars.begin(), chart.bars.end(),
                   [&row_at](const chart_bar& a, const chart_bar& b) {
                     // Row order first, then start. The sort is stable, so bars of one node with
                     // the same start keep the order they had.
                     const std::size_t at_a = row_at.at(a.node), at_b = row_at.at(b.node);
                     return at_a != at_b ? at_a < at_b : a.from < b.from;
                   });
}

// The page's own window when none is asked for: the last 3 hours and the
// next 9, where a booking of minutes is still a bar and a morning's past
// is there to be read.
std::string default_from(std::time_t now) {
  // Rounds down to the hour before going back three: in a zone of whole hours, 14:40 becomes 14:00
  // and then 11:00. With the 12 hours testbed_page asks for, the chart ends at 23:00.
  const std::time_t from = (now / 3600) * 3600 - 3 * 3600;
  std::tm local{};
  ::localtime_r(&from, &local);
  char text[32];
  // Written in the form the page's own field takes, so the default goes through read_chart like a
  // typed date.
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M", &local);
  return text;
}

// Each charted node's latest power action, when it had one.
std::string power_table(const testbed_chart& chart,
                        const std::map<std::string, power_event>& powered) {
  std::string rows;
  // Follows the chart's rows, so events of nodes not charted are passed over. When no charted node
  // has an event the table is left out altogether.
  for (const std::string& node : chart.rows) {
    const auto event = powered.find(node);
    if (event == powered.end()) continue;
    rows += "<tr><td>" + h(node) + "</td><td>" + h(event->second.action) + "</td><td>" +
            h(event->second.who) + "</td><td>" + h(local_time(event->second.when)) + "</td><td>" +
            h(event->second.result) + "</td></tr>\n";
  }
  if (rows.empty()) return "";
  return "<table class=\"power\"><caption>Latest power action of each node</caption>\n"
         "<tr><th>Node</th><th>Action</th><th>By</th><th>At</th><th>Result</th></tr>\n" +
         rows + "</table>\n";
}

web_answer testbed_page(const web_request& request, runtime& ctx) {
  std::string refusal;
  std::optional<testbed_request> asked = chart_request(request, refusal);
  const std::time_t now = ctx.now();
  // The default window applies when no part of a window was asked for, so naming nodes alone keeps
  // it. The form below repeats the question as sent, and its fields stay empty in that case.
  if (asked && asked->from.empty() && asked->hours.empty() && asked->days.empty()) {
    asked->from = default_from(now);
    asked->hours = "12";
  }
  std::optional<testbed_chart> chart;
  // Starts out as the refusal, so a question turned down by chart_request reaches the complaint
  // below without a command being run.
  ran_command ran{companion_exit::usage_error, "", refusal};
  if (asked) {
    // run hands back a status and text, so the chart itself leaves through the captured variable.
    // A missing chart is turned into a usage error.
    ran = run(ctx, [&](runtime& own) {
      chart = read_chart(*asked, own, true);
      return chart ? companion_exit::ok : companion_exit::usage_error;
    });
  }
  std::string main =
      "<form class=\"span\" method=\"get\" action=\"/\"><label>From <input name=\"from\" "
      "placeholder=\"YYYY-MM-DDTHH:MM\" value=\"" +
      h(query(request, "from")) +
      "\"></label> <label>Hours <input name=\"hours\" size=\"4\" value=\"" +
      h(query(request, "hours")) + "\"></label> <label>Nodes <input name=\"nodes\" value=\"" +
      h(query(request, "nodes")) + "\"></label> <button>Show</button></form>\n";
  main += complaint_html(ran.err);
  // The form and the complaint are already in `main`, so a refused question can be corrected on
  // the page that refuses it.
  if (!chart) return html(400, "Testbed", main, now);
  // This count is taken before add_past, which may add rows for nodes that appear in the past
  // alone.
  main += "<p>From " + h(local_time(chart->from)) + " to " +
          h(local_time(chart->from + chart->span)) + ", " + std::to_string(chart->rows.size()) +
          " nodes.</p>\n";
  // Has to come before the chart and both tables, as all three read the rows or bars it adds. The
  // past is moved out of the chart and is empty afterwards.
  add_past(*chart, std::move(chart->past), !asked->nodes.empty());
  main += chart_svg(*chart, index_checks(read_node_checks(ctx.config)), ctx.config);
  main +=
      "<p class=\"legend\"><span class=\"key pending\">pending</span> <span class=\"key "
      "running\">running</span> <span class=\"key overdue\">running past its end</span> <span "
      "class=\"key ended-ok\">ended ok</span> <span class=\"key failed\">failed</span> <span "
      "class=\"key stopped\">stopped</span> <span "
      "class=\"key unreachable\">a node that did not answer before its start</span> <span "
      "class=\"key out-of-service\">out of service</span> <span class=\"key now\">now</span></p>\n";
  main += bookings_table(*chart);
  main += power_table(*chart, latest_power_events(ctx.config));
  return html(200, "Testbed", main, now);
}

web_answer nodes_api(const web_request& request, runtime& ctx) {
  std::string refusal;
  const std::optional<testbed_request> asked = chart_request(request, refusal);
  if (!asked) return api_error(400, refusal);
  // The command's output whatever it said, as every /api/ path's is.
  const ran_command ran = run(ctx, [&](runtime& own) { return nodes_command(*asked, own, false); });
  // An empty answer stays 200 here, where api_of would make it 404.
  return api(ran.status == companion_exit::usage_error ? 400 : 200, ran.out, true);
}

// The bookings as `nodes --ics` gives them, for a calendar to subscribe
// to; ?owner=ACCOUNT for one account's own.
web_answer calendar_feed(const web_request& request, runtime& ctx) {
  testbed_request asked;
  asked.ics = true;
  asked.owner = query(request, "owner");
  const ran_command ran = run(ctx, [&](runtime& own) { return nodes_command(asked, own, false); });
  // Any failure gives 500 and a JSON error, so a subscriber does not take a half-written calendar
  // for the whole one.
  if (ran.status != companion_exit::ok) return api_error(500, ran.err);
  web_answer answer;
  answer.type = "text/calendar; charset=utf-8";
  answer.body = ran.out;
  return answer;
}

// --- the deployments -----------------------------------------------------

std::vector<json> json_lines(const std::string& text) {
  std::vector<json> values;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    // The last argument turns parse exceptions off: a line that is no JSON comes back discarded
    // and is skipped, and the lines around it still count.
    const json value = json::parse(line, nullptr, false);
    if (!value.is_discarded()) values.push_back(value);
  }
  return values;
}

// Each object of a JSON array given to `each` as it is read, then let go:
// the rows of 10,000 deployments are never held parsed all at once. Text
// that is no array gives what it held before its fault, or nothing.
void for_each_row(const std::string& text, const std::function<void(const json&)>& each) {
  const json left_over = json::parse(
      text,
      [&each](int depth, json::parse_event_t event, json& parsed) {
        // The array itself is at depth 0, so its rows end at depth 1. Objects deeper in a row,
        // such as its nodes, are kept so that the row is whole when `each` gets it. Returning
        // false afterwards drops the row from the result, which is what keeps memory small.
        if (depth != 1 || event != json::parse_event_t::object_end) return true;
        each(parsed);
        return false;
      },
      false);
}

// Encoded twice for two readers: url_component for the path, then h for the attribute that holds
// it. The visible name needs the second alone.
std::string deployment_link(const std::string& name) {
  return "<a href=\"/deployment/" + h(url_component(name)) + "\">" + h(name) + "</a>";
}

// "3 of 4": the nodes whose push (and playbook, where it ran) went well.
std::string nodes_ok(const json& row) {
  if (!row.contains("nodes") || !row["nodes"].is_array() || row["nodes"].empty()) return "-";
  std::size_t ok = 0;
  for (const json& node : row["nodes"]) {
    // A playbook result decides where there is one: a node whose push was "ok" and whose playbook
    // "failed" is not counted. Without one the push decides.
    const json& played = node.contains("playbook") ? node["playbook"] : json();
    if (played.is_string() ? str(played) == "ok" : str(node.value("push", json())) == "ok") ++ok;
  }
  return std::to_string(ok) + " of " + std::to_string(row["nodes"].size());
}

// An outcome's colour: "ok", "failed: ...", or a stop's "by WHO".
std::string outcome_class(const json& outcome) {
  const std::string text = str(outcome);
  if (text == "ok") return "ok";
  if (text.starts_with("failed")) return "failed";
  // Whatever is neither "ok" nor a failure is shown as a stop, and a missing or null outcome as
  // "none".
  return text.empty() ? "none" : "stopped";
}

// `filters` stays null where a name picks the deployment, so the question's owner and since narrow
// the full list alone.
ran_command status_json(runtime& ctx, std::vector<std::string> names,
                        const web_request* filters = nullptr) {
  status_request asked{std::move(names), true, false, false};
  if (filters != nullptr) {
    asked.owner = query(*filters, "owner");
    asked.since = query(*filters, "since");
  }
  return run(ctx, [&](runtime& own) { return show_status(asked, own, false); });
}

// Fills in the invocation by hand as for `queue --json`, so the page and the API read the same
// rows as that command prints.
ran_command queue_json(runtime& ctx) {
  invocation call;
  call.name = "queue";
  call.json = true;
  return run(ctx, [&](runtime& own) { return queue_command(call, own, false); });
}

web_answer deployments_page(const web_request& request, runtime& ctx) {
  const std::time_t now = ctx.now();
  const ran_command queue = queue_json(ctx);
  const ran_command status = status_json(ctx, {}, &request);
  std::string main =
      "<form class=\"filter\" method=\"get\" action=\"/deployments\"><label>Owner <input "
      "name=\"owner\" value=\"" +
      h(query(request, "owner")) +
      "\"></label> <label>Since <input name=\"since\" placeholder=\"YYYY-MM-DDTHH:MM\" value=\"" +
      h(query(request, "since")) + "\"></label> <button>Show</button></form>\n";
  // The queue's complaints stand above its table and the status command's below the second one, so
  // a failure of either leaves the other's rows on the page.
  main += complaint_html(queue.err);
  main +=
      "<table class=\"queue\"><caption>Pending, by start</caption>\n<tr><th>Description</th>"
      "<th>exp_id</th><th>Title</th><th>Nodes</th><th>Start</th><th>Owner</th><th>Status</th>"
      "</tr>\n";
  for (const json& row : json_lines(queue.out)) {
    // Rows in another state are skipped, as this table is for what still waits.
    if (str(row.value("state", json())) != "pending") continue;
    std::string nodes;
    if (row.contains("nodes") && row["nodes"].is_array()) {
      for (const json& node : row["nodes"]) nodes += (nodes.empty() ? "" : ", ") + str(node);
    }
    const json start = row.value("start", json());
    // name and exp_id are read with [] from a const row, which requires the key to be there, so
    // the queue's rows must carry both. Keys that may be missing go through value with a null
    // default.
    main += "<tr><td>" + deployment_link(str(row["name"])) + "</td><td>" +
            (row["exp_id"].is_number() ? row["exp_id"].dump() : "-") + "</td><td>" +
            h(str(row.value("title", json()))) + "</td><td>" + h(nodes) + "</td><td>" +
            h(start.is_number_integer() ? local_time(start.get<std::time_t>()) + " (" +
                                              due_in(start.get<std::time_t>(), now) + ")"
                                        : "-") +
            "</td><td>" + h(str(row.value("owner", json()))) + "</td><td>" +
            h(str(row.value("status", json()))) + "</td></tr>\n";
  }
  main += "</table>\n";
  main +=
      "<table class=\"deployments\"><caption>Every experiment, newest first</caption>\n"
      "<tr><th>Description</th><th>exp_id</th><th>Title</th><th>State</th><th>Owner</th>"
      "<th>Start</th><th>Nodes ok</th><th>Outcome</th></tr>\n";
  for_each_row(status.out, [&](const json& row) {
    const std::string state = str(row.value("state", json()));
    // The class takes the state up to its colon, so a state of the form "failed: reason" gives
    // "state-failed". Without a colon find gives npos and the whole state is used.
    main += "<tr class=\"state-" + h(css_state(state.substr(0, state.find(':')))) + "\"><td>" +
            deployment_link(str(row["description"])) + "</td><td>" +
            (row["exp_id"].is_number() ? row["exp_id"].dump() : "-") + "</td><td>" +
            h(str(row.value("name", json()))) + "</td><td>" + h(state) + "</td><td>" +
            h(row["owner"].is_string() ? str(row["owner"]) : "-") + "</td><td>" +
            h(local_or_dash(row.value("start", json()))) + "</td><td>" + nodes_ok(row) +
            "</td><td class=\"result " + outcome_class(row["outcome"]) + "\">" +
            h(row["outcome"].is_string() ? str(row["outcome"]) : "-") + "</td></tr>\n";
  });
  main += "</table>\n" + complaint_html(status.err);
  // The page's status follows the status command alone, since the question's filters go to it and
  // not to the queue.
  return html(status.status == companion_exit::usage_error ? 400 : 200, "Deployments", main, now);
}

// --- usage ----------------------------------------------------------------

// `usage --json`, with the query's since, until and by.
ran_command usage_of(const web_request& request, runtime& ctx) {
  // The query's values are passed on unchecked; usage_command tests the dates and the grouping
  // itself and its complaint is shown. Note that until travels inside call.testbed.
  invocation call;
  call.name = "usage";
  call.json = true;
  call.since = query(request, "since");
  call.testbed.until = query(request, "until");
  call.by = query(request, "by");
  return run(ctx, [&](runtime& own) { return usage_command(call, own, false); });
}

web_answer usage_page(const web_request& request, runtime& ctx) {
  const std::time_t now = ctx.now();
  const ran_command ran = usage_of(request, ctx);
  // The same default as usage_command's, so that the select and the first heading name the
  // grouping that was counted.
  const std::string by = query(request, "by").empty() ? "account" : query(request, "by");
  std::string main =
      "<form class=\"filter\" method=\"get\" action=\"/usage\"><label>Since <input "
      "name=\"since\" placeholder=\"YYYY-MM-DDTHH:MM\" value=\"" +
      h(query(request, "since")) +
      "\"></label> <label>Until <input name=\"until\" placeholder=\"YYYY-MM-DDTHH:MM\" "
      "value=\"" +
      h(query(request, "until")) + "\"></label> <label>By <select name=\"by\">";
  for (const char* choice : {"account", "node", "group"}) {
    main += std::string("<option") + (by == choice ? " selected" : "") + ">" + choice + "</option>";
  }
  main += "</select></label> <button>Show</button></form>\n" + complaint_html(ran.err);
  // A refused question leaves the output empty, which parses to a discarded value and not an
  // object. The page then has its form and the complaint but no table.
  const json report = json::parse(ran.out, nullptr, false);
  if (report.is_object() && report["rows"].is_array()) {
    main += "<table class=\"usage\"><caption>From " +
            h(local_or_dash(report.value("since", json()))) + " to " +
            h(local_or_dash(report.value("until", json()))) + "</caption>\n<tr><th>" + h(by) +
            "</th><th>Deployments</th><th>Ok</th><th>Failed</th><th>Stopped</th><th>Running</th>"
            "<th>Node-hours booked</th><th>Node-hours used</th><th>Failure rate</th>"
            "<th>Advice</th></tr>\n";
    for (const json& row : report["rows"]) {
      // An outcome that did not occur has no key in the JSON and is shown as 0.
      const auto outcome = [&row](const char* name) {
        const json& outcomes = row["outcomes"];
        return outcomes.is_object() && outcomes.contains(name) ? outcomes[name].dump()
                                                               : std::string("0");
      };
      // Numbers are printed as the JSON has them, already rounded by usage_json. The advice is
      // shown by node alone, although the JSON has the flag for other groupings too.
      main += "<tr><td>" + h(str(row["key"])) + "</td><td>" + row["deployments"].dump() +
              "</td><td>" + outcome("ok") + "</td><td>" + outcome("failed") + "</td><td>" +
              outcome("stopped") + "</td><td>" + outcome("running") + "</td><td>" +
              row["booked_node_hours"].dump() + "</td><td>" + row["used_node_hours"].dump() +
              "</td><td>" + row["failure_rate"].dump() + "</td><td>" +
              (by == "node" && row["drain_suggested"] == true ? "drain?" : "-") + "</td></tr>\n";
    }
    main += "</table>\n";
  }
  return html(ran.status == companion_exit::usage_error ? 400 : 200, "Usage", main, now);
}

// --- one deployment ------------------------------------------------------

// Keeps the first `head` bytes and the last `tail` bytes written to it,
// counting the lines of all: a log of any size costs no more.
class head_tail_buf : public std::streambuf {
 public:
  head_tail_buf(std::size_t head, std::size_t tail) : head_room_(head), tail_room_(tail) {}
  std::string head;
  // May grow to twice its room between cuts, so it can hold more than the last tail_room_ bytes;
  // readers must cut it to what they show.
  std::string tail;
  std::size_t bytes = 0;
  std::size_t lines = 0;
  // Starts as a newline, so that a stream nothing was written to has no unfinished last line.
  char last = '\n';

 protected:
  // Blocks arrive here and single characters in overflow, as the buffer sets up no area of its own
  // to write into. Both go through put, which keeps the counts right.
  std::streamsize xsputn(const char* data, std::streamsize size) override {
    for (std::streamsize i = 0; i < size; ++i) put(data[i]);
    return size;
  }
  int_type overflow(int_type c) override {
    if (c != traits_type::eof()) put(traits_type::to_char_type(c));
    // not_eof gives a value other than eof, which is how a stream buffer reports success, also
    // when c was eof itself.
    return traits_type::not_eof(c);
  }

 private:
  void put(char c) {
    ++bytes;
    last = c;
    if (c == '\n') ++lines;
    // A byte goes to the head or to the tail and not to both. The two sizes therefore add up to
    // `bytes` exactly as long as nothing was cut, which read_log_view tests.
    if (head.size() < head_room_) {
      head += c;
      return;
    }
    tail += c;
    // Cutting at twice the room rather than at each byte spares moving the tail every time: with
    // 16384 bytes of room it is cut back at 32769, so about 16 KiB pass between two cuts.
    if (tail.size() > 2 * tail_room_) tail.erase(0, tail.size() - tail_room_);
  }
  std::size_t head_room_;
  std::size_t tail_room_;
};

struct log_view {
  std::vector<std::string> head, tail;
  // Counts the whole log and not just what is kept, so that the page can say how much it leaves
  // out.
  std::size_t lines = 0;
  std::size_t cut = 0;  // lines not shown between head and tail
  std::string problem;
};

// Applies to each end, so a log of up to 80 lines is shown whole if its bytes were all kept.
constexpr std::size_t log_shown_lines = 40;
constexpr std::size_t log_shown_bytes = 16 * 1024;

// A terminal's line end ("\r\n") and a progress line's return ("\r") end
// a line here too, as a terminal shows them, rather than show as "\r".
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::string ended;
  ended.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Skips the return of a "\r\n" and leaves its newline to end the line; a return on its own
    // becomes a newline. "a\r\nb\rc" gives "a", "b" and "c".
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    ended += text[i] == '\r' ? '\n' : text[i];
  }
  std::istringstream in(ended);
  // Escaping comes after the splitting, so that the line ends are still line ends when they are
  // looked for.
  for (std::string line; std::getline(in, line);) lines.push_back(escape_for_terminal(line));
  return lines;
}

std::vector<std::string> first_lines(std::vector<std::string> lines, std::size_t count) {
  if (lines.size() > count) lines.resize(count);
  return lines;
}

std::vector<std::string> last_lines(std::vector<std::string> lines, std::size_t count) {
  // Drops from the front, leaving the last `count` lines in order. The cast gives the signed type
  // that iterator arithmetic takes.
  if (lines.size() > count) lines.erase(lines.begin(), lines.end() - static_cast<long>(count));
  return lines;
}

log_view read_log_view(runtime& ctx, const std::string& name,
                       const std::shared_ptr<const status_reading>& reading) {
  // The log is written straight into this buffer through `sink`, so its full text is not held in
  // memory. For that reason ran.out is empty below and only the complaints are read from `ran`.
  head_tail_buf kept(log_shown_bytes, log_shown_bytes);
  std::ostream sink(&kept);
  status_request asked{{name}, false, true, true};
  asked.reading = reading;
  const ran_command ran = run(
      ctx, [&](runtime& own) { return show_status(asked, own, false); }, &sink);
  log_view view;
  view.problem = ran.err;
  // Equal sizes mean that no byte was dropped and that head and tail join to the full text. It is
  // then split as one, so a line across the border between them stays whole.
  if (kept.head.size() + kept.tail.size() == kept.bytes) {
    const std::vector<std::string> all = split_lines(kept.head + kept.tail);
    view.lines = all.size();
    // 80 lines go into the head and leave the tail empty; 100 lines give 40 and 40, with 20 cut.
    view.head = first_lines(all, all.size() <= 2 * log_shown_lines ? all.size() : log_shown_lines);
    if (all.size() > 2 * log_shown_lines) view.tail = last_lines(all, log_shown_lines);
  } else {
    // Whole lines only: the head up to its last newline, the tail from its
    // first.
    std::string head = kept.head.substr(0, kept.head.rfind('\n') + 1);
    // Starts after the first newline, as the cut may have fallen inside a line. With no newline
    // npos + 1 wraps to 0 and the whole tail is taken; the same wrap leaves the head empty.
    std::string tail = kept.tail.substr(std::min(kept.tail.size(), kept.tail.find('\n') + 1));
    // A last line without a newline is counted as well. Lines ended by a return alone are not,
    // because the buffer counts newlines.
    view.lines = kept.lines + (kept.last == '\n' ? 0 : 1);
    view.head = first_lines(split_lines(head), log_shown_lines);
    view.tail = last_lines(split_lines(tail), log_shown_lines);
  }
  const std::size_t shown = view.head.size() + view.tail.size();
  // split_lines may find more lines than were counted, as progress lines end in returns. The
  // comparison keeps the unsigned difference from wrapping to a huge number then.
  view.cut = view.lines > shown ? view.lines - shown : 0;
  return view;
}

// The number in "cut" belongs between the two lists; it is 0 when they hold the whole log, and the
// tail is then empty for a log of up to 80 lines.
std::string log_json(const log_view& view) {
  return "{\"lines\":" + std::to_string(view.lines) + ",\"head\":" + json_strings(view.head) +
         ",\"cut\":" + std::to_string(view.cut) + ",\"tail\":" + json_strings(view.tail) + "}\n";
}

// Serves the API as printed and result_page as its list of files that may be opened, so both know
// the same files.
ran_command results_json(runtime& ctx, const std::string& name) {
  invocation call;
  call.name = "results";
  call.json = true;
  call.operands = {name};
  return run(ctx, [&](runtime& own) { return results_command(call, own); });
}

// Prints the deployment in the command's words from the reading the page already has, so this text
// and the tables beside it describe the same state.
std::string record_words(runtime& ctx, const std::string& name,
                         const std::shared_ptr<const status_reading>& reading) {
  status_request asked{{name}, false, false, false};
  asked.reading = reading;
  const ran_command ran = run(ctx, [&](runtime& own) { return show_status(asked, own, false); });
  return "<pre class=\"record\">" + h(ran.out) + "</pre>\n";
}

std::string nodes_table(const json& row) {
  std::string table =
      "<table class=\"nodes\"><caption>Each node</caption>\n<tr><th>Node</th><th>Push</th>"
      "<th>Playbook</th></tr>\n";
  if (row.contains("nodes") && row["nodes"].is_array()) {
    for (const json& node : row["nodes"]) {
      const std::string push = str(node.value("push", json()));
      const json exit = node.value("exit", json());
      const std::string played = str(node.value("playbook", json()));
      // The exit number is added for a failed push alone. A node without a playbook result gets a
      // dash in that column.
      table += "<tr><td>" + h(str(node.value("address", json()))) + "</td><td class=\"result " +
               h(css_state(push)) + "\">" + h(push.empty() ? "-" : push) +
               (exit.is_number() && push == "failed" ? " (exit " + exit.dump() + ")" : "") +
               "</td><td class=\"result " + h(css_state(played)) + "\">" +
               h(played.empty() ? "-" : played) + "</td></tr>\n";
    }
  }
  return table + "</table>\n";
}

// Each part is encoded for the query and then escaped for HTML, and the separators are written as
// entities because they stand in an attribute. result_page reads the same three names back.
std::string result_link(const std::string& name, const std::string& node, const std::string& path) {
  return "<a href=\"/result?name=" + h(url_component(name)) +
         "&amp;node=" + h(url_component(node)) + "&amp;file=" + h(url_component(path)) + "\">" +
         h(path) + "</a>";
}

std::string results_table(const std::string& name, const std::string& results) {
  std::string table =
      "<table class=\"results\"><caption>What the playbook brought back</caption>\n"
      "<tr><th>Node</th><th>File</th><th>Bytes</th><th>Modified</th></tr>\n";
  for (const json& node : json_lines(results)) {
    const std::string address = str(node.value("node", json()));
    const json files = node.value("files", json::array());
    // A node that brought nothing back still gets a row, so that it can be told from one that is
    // not listed.
    if (files.empty()) {
      table += "<tr><td>" + h(address) + "</td><td colspan=\"3\">nothing returned</td></tr>\n";
    }
    for (const json& file : files) {
      table += "<tr><td>" + h(address) + "</td><td>" +
               result_link(name, address, str(file.value("path", json()))) + "</td><td>" +
               file.value("size", json()).dump() + "</td><td>" +
               h(local_or_dash(file.value("modified", json()))) + "</td></tr>\n";
    }
  }
  return table + "</table>\n";
}

std::string log_html(const log_view& view) {
  // With nothing to show, a complaint explains why; without one the log really is empty. Where
  // there are lines, the complaint is not shown.
  if (view.lines == 0 && view.head.empty()) {
    return "<section class=\"log\"><h2>Log</h2>" +
           (view.problem.empty() ? std::string("<p>The log is empty.</p>")
                                 : complaint_html(view.problem)) +
           "</section>\n";
  }
  std::string text;
  for (const std::string& line : view.head) text += h(line) + "\n";
  std::string html = "<section class=\"log\"><h2>Log</h2>\n<pre>" + text + "</pre>\n";
  // The note stands between the two blocks, at the place where the lines are missing.
  if (view.cut > 0) {
    html += "<p class=\"cut\">… " + std::to_string(view.cut) + " of its " +
            std::to_string(view.lines) +
            " lines are not shown here (nodefarm status --log NAME shows them all) …</p>\n";
  }
  if (!view.tail.empty()) {
    text.clear();
    for (const std::string& line : view.tail) text += h(line) + "\n";
    html += "<pre>" + text + "</pre>\n";
  }
  return html + "</section>\n";
}

// Everything shown from one reading of the state: the deployment is found
// once, not once by each answer.
web_answer deployment_page(runtime& ctx, const std::string& name) {
  const std::time_t now = ctx.now();
  // The records are read for this name once, and the reading is shared by the status row, the
  // words, the results and the log. A deployment that starts meanwhile cannot make the sections
  // speak of different ones.
  const std::shared_ptr<const status_reading> reading = read_status(ctx.config, {name}, now);
  status_request asked{{name}, true, false, false};
  asked.reading = reading;
  const ran_command status = run(ctx, [&](runtime& own) { return show_status(asked, own, false); });
  const json rows = json::parse(status.out, nullptr, false);
  // Output that is no JSON and an empty list both mean that nothing is known of the name.
  if (!rows.is_array() || rows.empty()) {
    return html(404, name, complaint_html(status.err), now);
  }
  // The row status NAME shows in words: its deployment by the commands' one
  // rule (the running one, else the latest), else its pending description.
  const std::optional<deployment_record> deployed = deployment_named(*reading, name);
  // Stays at the first row when nothing was deployed or no row names that record. The pointer
  // leads into `rows`, which has to outlive its use below.
  const json* chosen = &rows.front();
  for (const json& row : rows) {
    if (deployed && str(row.value("record", json())) == deployed->file) chosen = &row;
  }
  std::string main =
      "<p>State: <strong>" + h(str(chosen->value("state", json()))) + "</strong>; owner " +
      h((*chosen)["owner"].is_string() ? str((*chosen)["owner"]) : "unknown") + "; outcome " +
      h((*chosen)["outcome"].is_string() ? str((*chosen)["outcome"]) : "none yet") + ".</p>\n";
  main += "<section><h2>The record</h2>\n" + record_words(ctx, name, reading) + "</section>\n";
  main += nodes_table(*chosen);
  // A row without a record is a description still waiting, which has neither results nor a log.
  if (chosen->value("record", json()).is_string()) {
    // Takes the deployment already found rather than the name, which would have to be looked up
    // again.
    const ran_command results =
        run(ctx, [&](runtime& own) { return show_results(name, deployed, true, own); });
    main += results_table(name, results.out);
    main += log_html(read_log_view(ctx, name, reading));
  }
  return html(200, name, main, now);
}

// --- one result file ----------------------------------------------------

constexpr std::size_t result_shown_bytes = 1024 * 1024;

// The type is text whatever the file is called, so a returned .html file is sent as text and not
// as a page.
web_answer plain(int status, std::string body) {
  return web_answer{status, "text/plain; charset=utf-8", std::move(body)};
}

// `path` under the directory `dir`, each name opened through the one
// before it and none through a link, never blocking on a FIFO.
unique_fd open_beneath(const std::string& dir, const std::string& path) {
  // O_NOFOLLOW guards the last name of a path alone, which is why the rest is opened one name at a
  // time. For `dir` itself it therefore covers its final name and not the directories above it.
  unique_fd at(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  std::size_t from = 0;
  while (at) {
    const std::size_t slash = path.find('/', from);
    const std::string name = path.substr(from, slash == std::string::npos ? slash : slash - from);
    // Refuses "..", which would lead out of the directory, and empty names, which come from a
    // leading, doubled or trailing slash.
    if (name.empty() || name == "." || name == "..") return unique_fd();
    // The last name may be of any kind, as O_DIRECTORY is not set for it; the caller has to look
    // at what was opened.
    if (slash == std::string::npos) {
      return unique_fd(
          ::openat(at.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    }
    // The next directory is opened through the current one before the assignment replaces it, so
    // the descriptor is still valid when openat uses it.
    at = unique_fd(
        ::openat(at.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    from = slash + 1;
  }
  // Reached when a directory on the way could not be opened; the empty descriptor tells the caller
  // so.
  return unique_fd();
}

// A name for the browser to save it under: letters, digits, . - _ only.
std::string download_name(const std::string& path) {
  std::string name = path.substr(path.rfind('/') + 1);
  for (char& c : name) {
    // The name ends up between quotes in a header, which a quote or a line end of its own would
    // break. The cast is needed because isalnum is undefined for negative values, which a plain
    // char can have for bytes above 127.
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-' && c != '_') c = '_';
  }
  // Nothing is left of a path that is empty or ends in a slash, so a fixed name stands in.
  return name.empty() ? "result.txt" : name;
}

// One file that `results NAME` lists, as plain text: only such a file is
// opened, whatever the question names, and at most its first MiB is shown.
web_answer result_page(const web_request& request, runtime& ctx) {
  const std::string name = query(request, "name"), node = query(request, "node"),
                    path = query(request, "file");
  std::string dir;
  for (const json& listed : json_lines(results_json(ctx, name).out)) {
    // Node and file must both match one entry of the list. The directory is then taken from that
    // entry, and the question has no say in it.
    if (str(listed.value("node", json())) != node) continue;
    for (const json& file : listed.value("files", json::array())) {
      if (str(file.value("path", json())) == path) dir = str(listed.value("dir", json()));
    }
  }
  // Covers an unknown deployment, node or file alike, as none of them leaves a directory here.
  if (dir.empty()) return plain(404, "nodefarm results " + name + " lists no such file\n");
  const unique_fd file = open_beneath(dir, path);
  struct stat status {};
  // The descriptor is examined and not the path, so what is checked is what will be read.
  // Directories, FIFOs and devices are turned away, and so is a file removed since it was listed.
  if (!file || ::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
    return plain(404, "the file can no longer be read\n");
  }
  std::string body = read_head(file.get(), result_shown_bytes);
  // A file of exactly 1048576 bytes is shown whole and gets no note; one byte more and the note
  // gives the full size and where the file lies.
  if (static_cast<std::uintmax_t>(status.st_size) > result_shown_bytes) {
    body += "\n[cut at 1 MiB of its " + std::to_string(status.st_size) +
            " bytes: the whole file is " + dir + path + "]\n";
  }
  web_answer answer = plain(200, std::move(body));
  answer.disposition = "inline; filename=\"" + download_name(path) + "\"";
  return answer;
}

// --- the free slot -------------------------------------------------------

// The description file `like` names, as the drop directory lists it, or
// nothing: no other name reaches the file system.
std::optional<std::string> description_file(const settings& config, const std::string& like) {
  for (const listed_description& listed : readable_descriptions(config, true)) {
    if (listed.name == like) {
      // The list gives a started description without its suffix while the file carries it, so the
      // suffix is put back for the path.
      return config.drop_dir + listed.name + (listed.started ? config.started_suffix : "");
    }
  }
  return std::nullopt;
}

ran_command when_of(const web_request& request, runtime& ctx, bool as_json) {
  testbed_request asked;
  asked.json = as_json;
  asked.nodes = words(query(request, "nodes"));
  asked.time = query(request, "time");
  asked.after = query(request, "after");
  const std::string like = query(request, "like");
  if (!like.empty()) {
    const std::optional<std::string> file = description_file(ctx.config, like);
    // The refusal has the form of a command's own, so that callers need no second case: api_of
    // makes it 400, and complaint_html drops the prefix.
    if (!file) {
      return {companion_exit::usage_error, "",
              "nodefarm: no description \"" + escape_for_display(like) +
                  "\" is in the drop directory\n"};
    }
    asked.nodes_of = *file;
  }
  return run(ctx, [&](runtime& own) { return when_command(asked, own); });
}

web_answer when_page(const web_request& request, runtime& ctx) {
  const std::time_t now = ctx.now();
  std::string main =
      "<form class=\"when\" method=\"get\" action=\"/when\">\n<label>Nodes <input name=\"nodes\" "
      "value=\"" +
      h(query(request, "nodes")) +
      "\"></label>\n<label>or like the description <input name=\"like\" value=\"" +
      h(query(request, "like")) +
      "\"></label>\n<label>for <input name=\"time\" size=\"6\" placeholder=\"1:00\" value=\"" +
      h(query(request, "time")) +
      "\"></label>\n<label>after <input name=\"after\" placeholder=\"YYYY-MM-DDTHH:MM\" "
      "value=\"" +
      h(query(request, "after")) + "\"></label>\n<button>Find the earliest start</button></form>\n";
  int status = 200;
  // A first visit asks nothing and gets the form alone with 200. A time or a date without nodes or
  // a description is no question yet either.
  if (!query(request, "nodes").empty() || !query(request, "like").empty()) {
    const ran_command ran = when_of(request, ctx, false);
    // The first line of the answer is shown and any further ones are left out. The complaint
    // follows in either case, as a command may print both.
    if (!ran.out.empty())
      main += "<p class=\"answer\">Earliest start: <output>" +
              h(ran.out.substr(0, ran.out.find('\n'))) + "</output></p>\n";
    main += complaint_html(ran.err);
    if (ran.status == companion_exit::usage_error) status = 400;
  }
  return html(status, "Free slot", main, now);
}

// --- the static files ----------------------------------------------------

constexpr std::string_view stylesheet =
    R"css(body{font:15px/1.4 system-ui,sans-serif;margin:0 1.5em 2em;color:#1b1b1b;background:#fff}
header nav{padding:.6em 0;border-bottom:1px solid #ccc;margin-bottom:.5em}
nav a{margin-right:1.2em;font-weight:600}
h1{font-size:1.4em}h2{font-size:1.15em}
table{border-collapse:collapse;margin:1em 0}caption{text-align:left;font-weight:600;padding:.3em 0}
th,td{border:1px solid #ccc;padding:.2em .6em;text-align:left;vertical-align:top}
th{background:#f2f2f2}
pre{background:#f7f7f7;border:1px solid #ddd;padding:.6em;overflow-x:auto;white-space:pre-wrap}
.problem{color:#a00000;font-weight:600}.asof{color:#555;font-size:.9em}.cut{font-style:italic}
.chart{width:100%;max-width:1100px;height:auto;font-size:12px}
.chart .node{fill:#1b1b1b}.chart .time{fill:#555;text-anchor:middle;font-size:11px}
.chart .tick{stroke:#e2e2e2}.chart .rule{stroke:#eee}
.chart .bar rect{fill:#3b6fb6}.chart .bar .label{fill:#fff;font-size:11px}
.chart .bar.running rect{fill:#1e7b34}.chart .bar.overdue rect{fill:#b35900}
.chart .bar.out-of-service rect{fill:#8a8a8a}.chart .bar.unreachable rect{fill:#b3261e}
.chart .bar.ended-ok rect{fill:#8fb89a}.chart .bar.failed rect{fill:#d0302a}
.chart .bar.stopped rect{fill:#a08a6a}.chart .time.end{text-anchor:end}
.chart .drained .node{fill:#8a8a8a;text-decoration:line-through}
.chart .now line{stroke:#d00;stroke-width:2}
.result.ok{color:#1e7b34}.result.failed,.result.unreachable{color:#a00000;font-weight:600}
.result.stopped{color:#8a5a00}
form label{margin-right:1em}
.legend .key{display:inline-block;margin-right:1em;padding:0 .4em;color:#fff;border-radius:3px}
.key.pending{background:#3b6fb6}.key.running{background:#1e7b34}.key.overdue{background:#b35900}
.key.unreachable{background:#b3261e}.key.out-of-service{background:#8a8a8a}.key.now{background:#d00}
.key.ended-ok{background:#8fb89a}.key.failed{background:#d0302a}.key.stopped{background:#a08a6a}
)css";

// Asks for the page again and swaps its main part, so that an open page
// follows the testbed without a reload's flicker; nothing else. Its forms
// are the question asked, the same in every answer: they are left where
// they are, so that what someone types there, and the focus, stay.
constexpr std::string_view script = R"js("use strict";
(function () {
  var main = document.getElementById("page");
  if (!main || !window.fetch || !window.DOMParser) return;
  var seconds = parseInt(main.getAttribute("data-refresh"), 10) || 15;
  function refresh() {
    if (document.visibilityState === "hidden") return;
    fetch(window.location.href, {headers: {"Accept": "text/html"}, credentials: "omit"})
      .then(function (answer) { return answer.ok ? answer.text() : null; })
      .then(function (text) {
        if (!text) return;
        var fresh = new DOMParser().parseFromString(text, "text/html").getElementById("page");
        var now = document.getElementById("page");
        if (!fresh || !now) return;
        var kept = now.querySelectorAll(":scope > form");
        var coming = fresh.querySelectorAll(":scope > form");
        if (kept.length === 0 || kept.length !== coming.length) {
          now.replaceWith(document.adoptNode(fresh));
          return;
        }
        // Each part between the forms is swapped; each form stays.
        var parts = Array.prototype.slice.call(fresh.childNodes);
        Array.prototype.slice.call(now.childNodes).forEach(function (node) {
          if (node.nodeName !== "FORM") node.remove();
        });
        var form = 0;
        parts.forEach(function (node) {
          if (node.nodeName === "FORM") { form += 1; return; }
          var adopted = document.adoptNode(node);
          if (form < kept.length) now.insertBefore(adopted, kept[form]);
          else now.appendChild(adopted);
        });
      })
      .catch(function () {});
  }
  window.setInterval(refresh, seconds * 1000);
})();
)js";

// Decides whether an error goes out as JSON or as a page. "/api" without the slash does not count
// and gets a page.
bool is_api(std::string_view path) {
  return path.starts_with("/api/");
}

}  // namespace

// Has to agree with answer_web: these are the requests it answers without reading records or
// descriptions. A new static path must be added in both places.
bool reads_no_state(const web_request& request) {
  return (request.method != "GET" && request.method != "HEAD") ||
         request.path == "/static/nodefarm.css" || request.path == "/static/nodefarm.js";
}

// Compares fixed paths exactly and takes the rest of a path after a prefix as a deployment's name.
// HEAD gets the same answer as GET, body included, so leaving the body out is up to the caller.
web_answer answer_web(const web_request& request, runtime& ctx) {
  const std::string& path = request.path;
  // Tested ahead of all paths, so no handler runs for another method. HTTP has a 405 answer carry
  // an Allow header, and allow_header marks this answer for it.
  if (request.method != "GET" && request.method != "HEAD") {
    web_answer refused = is_api(path) ? api_error(405, "only GET and HEAD are answered")
                                      : html(405, "Not allowed",
                                             "<p>Only GET and HEAD are answered: this view "
                                             "changes nothing.</p>\n",
                                             ctx.now());
    refused.allow_header = true;
    return refused;
  }
  constexpr std::string_view deployment = "/deployment/";
  constexpr std::string_view status_api = "/api/status/";
  constexpr std::string_view results_api = "/api/results/";
  constexpr std::string_view log_api = "/api/log/";
  if (path == "/") return testbed_page(request, ctx);
  if (path == "/deployments") return deployments_page(request, ctx);
  if (path == "/when") return when_page(request, ctx);
  if (path == "/result") return result_page(request, ctx);
  // The length test keeps a bare "/deployment/" from asking for an empty name; it falls through to
  // the 404 at the end. The API prefixes below are tested in the same way.
  if (path.starts_with(deployment) && path.size() > deployment.size()) {
    return deployment_page(ctx, path.substr(deployment.size()));
  }
  if (path == "/api/nodes") return nodes_api(request, ctx);
  if (path == "/calendar.ics") return calendar_feed(request, ctx);
  if (path == "/api/queue") return api_of(queue_json(ctx), true, false);
  if (path == "/api/status") return api_of(status_json(ctx, {}, &request), false, false);
  if (path.starts_with(status_api) && path.size() > status_api.size()) {
    // `named` is true here, so an empty list is a 404 for an unknown name; the full list above
    // answers 200 with the same "[]".
    return api_of(status_json(ctx, {path.substr(status_api.size())}), false, true);
  }
  if (path.starts_with(results_api) && path.size() > results_api.size()) {
    return api_of(results_json(ctx, path.substr(results_api.size())), true, true);
  }
  if (path.starts_with(log_api) && path.size() > log_api.size()) {
    const std::string name = path.substr(log_api.size());
    const std::shared_ptr<const status_reading> reading =
        read_status(ctx.config, {name}, ctx.now());
    // Settled before the log is read, because an unknown name would otherwise come back as a log
    // of 0 lines with status 200.
    if (!deployment_named(*reading, name)) {
      return api_error(404, "no deployment of \"" + escape_for_display(name) + "\" is recorded");
    }
    return api(200, log_json(read_log_view(ctx, name, reading)), false);
  }
  if (path == "/api/when") return api_of(when_of(request, ctx, true), false, false);
  if (path == "/usage") return usage_page(request, ctx);
  if (path == "/api/usage") return api_of(usage_of(request, ctx), false, false);
  if (path == "/static/nodefarm.css")
    return {200, "text/css; charset=utf-8", std::string(stylesheet)};
  if (path == "/static/nodefarm.js") {
    return {200, "text/javascript; charset=utf-8", std::string(script)};
  }
  // Comes after all known paths, so a mistyped API path gets its error as JSON, which its clients
  // read, and not as a page.
  if (is_api(path)) return api_error(404, "no such path");
  return html(404, "Not found", "<p>No page is at this address.</p>\n", ctx.now());
}

}  // namespace nodefarm
