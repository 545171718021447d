/*
 * Holds the raw text of an experiment description against the record parsed from it and words a
 * finding wherever the daemon would read something its writer hardly meant. The text is split into
 * numbered key lines, a first pass judges keys and blanks and notes the line each known key was
 * last given on, and then one checker per topic runs on those noted lines. Date, time and arch
 * values come from the record while the number comes from the raw line, so a finding says what was
 * read and points to where it was written. The checkers share one collector, which hands its list
 * over at the end in the order of the calls.
 */
#include "lint.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <optional>
#include <set>

#include "clock.hpp"
#include "companion_output.hpp"
#include "deploy.hpp"
#include "text.hpp"

namespace nodefarm {
namespace {

// near_key hands out views of these literals, which live as long as the program. Its first hit
// wins, so the order here decides between two keys that are both one edit away.
const char* const known_keys[] = {"date", "name",  "dir",     "arch",   "exp_id", "time",
                                  "file", "nodes", "retries", "notify", "keep"};

// string_view against const char* compares the characters, not the pointers. Case and blanks
// count: "Date" and "date " are both unknown here.
bool is_known(std::string_view key) {
  return std::find(std::begin(known_keys), std::end(known_keys), key) != std::end(known_keys);
}

// The known key one edit away from `key`, if there is one.
std::optional<std::string_view> near_key(std::string_view key) {
  for (const char* known : known_keys) {
    if (one_edit_apart(key, known)) return std::string_view(known);
  }
  return std::nullopt;
}

// A trailing carriage return goes too, so text from a CRLF file compares like any other. Text of
// blanks alone gives an empty string.
std::string lowered_and_trimmed(std::string_view text) {
  std::string result;
  for (const char c : text)
    result += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const auto first = result.find_first_not_of(" \t");
  const auto last = result.find_last_not_of(" \t\r");
  // For a lone "\r", first is 0 and last is npos; the length npos - 0 + 1 wraps to 0, and the
  // result is empty as it should be.
  return first == std::string::npos ? std::string() : result.substr(first, last - first + 1);
}

// Empty text counts as no number, so std::stoi further down is never given an empty string, on
// which it would throw.
bool all_digits(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The text goes into the middle of a message, so the newline that may end it is taken off.
std::string local_clock(std::time_t when) {
  std::string text = time_text(when);
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// An hour or a minute past its range in YYYY-MM-DDTHH:MM, which the reader
// takes a digit of and goes on: "23:60" reads as 23:06.
std::optional<std::string> out_of_range(const std::string& date) {
  // 16 is the length of YYYY-MM-DDTHH:MM, with the T at index 10 and the colon at 13. A shorter or
  // otherwise shaped date is left to the later tests in check_date.
  if (date.size() < 16 || date[10] != 'T' || date[13] != ':') return std::nullopt;
  const std::string hour = date.substr(11, 2), minute = date.substr(14, 2);
  if (!all_digits(hour) || !all_digits(minute)) return std::nullopt;
  // The hour is judged first, so 25:70 is reported for its hour alone.
  if (std::stoi(hour) > 23) return "hour " + hour + " is no hour of a day (00 to 23)";
  if (std::stoi(minute) > 59) return "minute " + minute + " is no minute of an hour (00 to 59)";
  return std::nullopt;
}

// A month or a day past its range in the form YYYY-MM-DD..., which the
// reader refuses: said for what it is, not as another form.
std::optional<std::string> no_such_day(const std::string& date) {
  // The day is held against 31 whatever the month: 2023-02-30 passes here, and check_date finds it
  // by the calendar instead.
  if (date.size() < 10 || date[4] != '-' || date[7] != '-') return std::nullopt;
  const std::string month = date.substr(5, 2), day = date.substr(8, 2);
  if (!all_digits(month) || !all_digits(day)) return std::nullopt;
  if (std::stoi(month) < 1 || std::stoi(month) > 12)
    return "month " + month + " is no month of a year (01 to 12)";
  if (std::stoi(day) < 1 || std::stoi(day) > 31)
    return "day " + day + " is no day of a month (01 to 31)";
  return std::nullopt;
}

// The strings are copies, so a raw_line doesn't depend on the text it was split from. Its value
// still has the blank after the colon and a carriage return, if the line had them; the checkers
// deal with both.
struct raw_line {
  std::size_t number;
  std::string key;
  std::string value;  // after the colon, without its newline
};

// What text after a date's minutes means to whoever wrote it, when it
// changes the time the daemon would not see: "pm", a zone, an offset.
std::optional<std::string> meaning_lost(std::string_view after) {
  // Seconds first are read, and what follows them still counts.
  if (after.size() >= 3 && after[0] == ':' && std::isdigit(static_cast<unsigned char>(after[1])) &&
      std::isdigit(static_cast<unsigned char>(after[2]))) {
    // ":30 pm" becomes " pm" here, and is then judged like a bare " pm".
    after.remove_prefix(3);
  }
  // Blanks and dots are dropped and letters lowered, so " P.M." is compared as "pm".
  std::string word;
  for (const char c : after) {
    if (c != ' ' && c != '.')
      word += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  if (word == "am" || word == "pm") {
    return "the daemon reads no am or pm, only the hour from 00 to 23";
  }
  // The three lengths are those of +02, +0200 and +02:00.
  const bool offset = (word.size() == 3 || word.size() == 5 || word.size() == 6) &&
                      (word[0] == '+' || word[0] == '-') &&
                      std::all_of(word.begin() + 1, word.end(), [](char c) {
                        return std::isdigit(static_cast<unsigned char>(c)) || c == ':';
                      });
  if (word == "z" || word == "utc" || word == "gmt" || offset) {
    return "the daemon reads every date in the control host's local time, and no zone or offset";
  }
  return std::nullopt;
}

// The lines with a key, numbered, as the reader splits them.
std::vector<raw_line> raw_lines(std::string_view text) {
  std::vector<raw_line> lines;
  // Lines without a key are counted as well, so the numbers agree with those an editor shows, from
  // 1.
  std::size_t number = 0;
  while (!text.empty()) {
    const auto newline = text.find('\n');
    const std::string_view line = text.substr(0, newline);
    // A last line without a newline takes the whole rest, which leaves the text empty and ends the
    // loop.
    text.remove_prefix(newline == std::string_view::npos ? text.size() : newline + 1);
    ++number;
    if (const std::optional<keyed_line> split = split_line(line)) {
      lines.push_back(raw_line{number, std::string(split->key), std::string(split->raw)});
    }
  }
  return lines;
}

// Gathers findings in the order they are made. The two methods differ in the kind they set, and
// that kind decides whether check fails.
class warnings {
 public:
  void add(std::size_t line, std::string_view key, const std::string& text) {
    // The fields are given by position: kind, line, key, node, with, from, to, message. A change
    // to the order in finding has to be made here and in mistake too.
    list_.push_back(finding{"warning", line, std::string(key), "", "", {}, {}, text});
  }
  // What the daemon would surely do otherwise than meant: submit refuses it
  // unless forced, check fails on it.
  void mistake(std::size_t line, std::string_view key, const std::string& text) {
    list_.push_back(finding{"mistake", line, std::string(key), "", "", {}, {}, text});
  }
  // Moves the list out, so it is called once, after the last check.
  std::vector<finding> take() { return std::move(list_); }

 private:
  std::vector<finding> list_;
};

// Goes from the coarsest trouble to the finest: a range, the form, text after the minutes, the
// past, the calendar, the change of clocks. The first two return, as the later tests need a date
// that was read in full.
void check_date(const raw_line& line, const std::string& date, std::time_t now, warnings& out) {
  std::tm parsed{};
  // On success rest points into date's own buffer, at the first character not read. Null means
  // that the form didn't match.
  const char* rest = ::strptime(date.c_str(), "%Y-%m-%dT%H:%M", &parsed);
  const std::time_t start = start_time(date);
  const std::string when = local_clock(start);
  std::tm day{};
  // This comes before the test of rest because 23:60 need not fail in strptime: it can take the 6,
  // leave the 0, and would then be reported as mere text after the minutes.
  if (const std::optional<std::string> wrong = out_of_range(date)) {
    out.mistake(line.number, line.key,
                quoted(date) + ": " + *wrong + "; the daemon reads it as " + when +
                    (start <= now ? " and starts it at once" : " and starts it then"));
    return;
  }
  if (rest == nullptr) {
    // The pointer alone matters here; the fields read into day are not used.
    const char* blank = ::strptime(date.c_str(), "%Y-%m-%d %H:%M", &day);
    // An impossible month or day is named first, so 2024-13-01 10:00 is told about its month and
    // not about the blank.
    if (const std::optional<std::string> wrong = no_such_day(date)) {
      out.mistake(line.number, line.key,
                  quoted(date) + ": " + *wrong + "; the daemon can't read it" +
                      (start <= now ? " and starts it at once" : " and starts it " + when));
    } else if (blank != nullptr) {
      out.mistake(line.number, line.key,
                  quoted(date) +
                      " has a blank in place of the T; the daemon reads the day only and "
                      "starts at midnight (" +
                      when + "); write YYYY-MM-DDTHH:MM");
    } else if (start <= now) {
      out.mistake(
          line.number, line.key,
          quoted(date) + " is not YYYY-MM-DDTHH:MM: unreadable, and the daemon starts it at once");
    } else {
      out.mistake(line.number, line.key,
                  quoted(date) + " is not YYYY-MM-DDTHH:MM; the daemon reads it as " + when +
                      " and starts it then");
    }
    return;
  }
  std::string after(rest);
  if (after.ends_with('\r')) after.pop_back();  // said once for the whole file
  // Asked before the plain remark, so that " pm" becomes a mistake and not just ignored
  // characters.
  if (const auto changed = meaning_lost(after)) {
    out.mistake(line.number, line.key,
                quoted(date) + ": " + *changed + "; the daemon ignores it and starts at " + when);
  } else if (!after.empty() &&
             !(after.size() == 3 && after[0] == ':' && all_digits(after.substr(1)))) {
    // Two-digit seconds such as ":30" are passed over in silence, while ":3" and ":30.5" end up
    // here.
    out.add(line.number, line.key,
            "characters after the minutes (" + quoted(after) +
                ") are ignored; the daemon starts at " + when);
  }
  // A start up to 5 minutes ago gets no finding. There is no return, so a date in the past is
  // still tested against the calendar and the clocks.
  if (start < now - 5 * 60) {
    out.mistake(
        line.number, line.key,
        quoted(date) + " lies more than 5 minutes in the past; the daemon deploys it at once");
  }
  // Whether the day exists is the calendar's question, not the zone's: a
  // gap across midnight moves the time into the next day, which exists.
  std::tm calendar = parsed;
  // timegm carries an impossible day forward: 2023-02-30 comes back as 2 March, and 30 differs
  // from 2. It also rewrites its argument, hence the copy: parsed is compared below and then given
  // to read_local.
  const std::time_t as_utc = ::timegm(&calendar);
  std::tm day_back{};
  if (::gmtime_r(&as_utc, &day_back) != nullptr &&
      (day_back.tm_mday != parsed.tm_mday || day_back.tm_mon != parsed.tm_mon)) {
    out.mistake(line.number, line.key,
                quoted(date) + " is a day that does not exist; the daemon starts at " + when);
    // Whether the time falls in a gap or an overlap is no question for a day that doesn't exist.
    return;
  }
  const local_reading reading = read_local(parsed);
  if (reading.fall == local_fall::skipped) {
    out.add(line.number, line.key,
            quoted(date) +
                " does not exist in local time (the clocks go forward); the daemon "
                "starts after the gap, at " +
                when + " (" + zone_of(reading.instant) + ")");
  } else if (reading.fall == local_fall::twice) {
    // Both instants show the same clock time, so the zone is what tells them apart in the message.
    out.add(line.number, line.key,
            quoted(date) +
                " happens twice in local time (the clocks go back); the daemon starts at "
                "the first, " +
                when + " (" + zone_of(reading.instant) + "), not at the second (" +
                zone_of(reading.later) + ")");
  }
}

// The caller has made sure that exp.time is set; it is dereferenced unasked.
void check_time(const raw_line& line, const experiment& exp, warnings& out) {
  std::string time = *exp.time;
  if (time.ends_with('\r')) time.pop_back();  // said once for the whole file
  const auto colon = time.find(':');
  // Digits are needed on both sides of the first colon: "1:30" is plain, ":30" and "1:30:00" are
  // not. The ranges are not judged.
  const bool plain = colon != std::string::npos && all_digits(time.substr(0, colon)) &&
                     all_digits(time.substr(colon + 1));
  // Taken from the record, not from the trimmed copy above, so the message quotes the duration the
  // program itself works with.
  const std::int64_t seconds = process_time(exp);
  // One with no colon at all is refused (a problem), not read: one message.
  if (!plain && colon != std::string::npos) {
    out.add(line.number, line.key,
            quoted(time) + " does not read as HH:MM; the daemon takes " + std::to_string(seconds) +
                " seconds");
  }
  // Independent of the form, so one value can get both remarks.
  if (seconds <= 0) {
    out.add(line.number, line.key,
            quoted(time) + " gives a duration of " + std::to_string(seconds) +
                " seconds: the playbook is told to run for no time at all");
  }
}

// Works on the raw value, since a character lost in reading can't be seen in the parsed nodes.
void check_node_items(const raw_line& line, warnings& out) {
  // The reader takes the character after the blank for the [: any other is
  // lost.
  if (line.value.size() > 1 && line.value.front() == ' ' && line.value[1] != '[') {
    // For " ab@x,cd@y" the list is "ab@x,cd@y" and its first item "ab@x", shown as read "b@x". The
    // test for more than one character keeps the list from being empty, so substr(1) can't throw.
    const std::string_view list = std::string_view(line.value).substr(1);
    // Its first item, or at least the character lost (a list that begins
    // with a comma has none).
    const std::string_view first = list.substr(0, std::max<std::size_t>(1, list.find(',')));
    out.mistake(line.number, line.key,
                "the list does not begin with [; the daemon drops its first character, so " +
                    quoted(first) + " reads as " + quoted(first.substr(1)) + " (write [" +
                    std::string(list) + (list.find(']') == std::string_view::npos ? "]" : "") +
                    ")");
  }
  if (line.value.find(']') == std::string::npos) {
    out.add(line.number, line.key, "the list has no closing ]; it runs to the end of the line");
  }
  for (const std::string_view item : node_list_items(line.value)) {
    // Leading @ signs are skipped before the one that separates is looked for: "@a@b" is taken as
    // "a@b", with the address "b".
    const auto start = item.find_first_not_of('@');
    const std::string_view bare = start == std::string_view::npos ? "" : item.substr(start);
    const auto at = bare.find('@');
    if (at == std::string_view::npos) {
      out.add(line.number, line.key, "the item " + quoted(item) + " has no @ and no address");
      continue;
    }
    std::string_view address = bare.substr(at + 1);
    // A further @ ends the address: "a@b@c" has the address "b".
    address = address.substr(0, address.find('@'));
    if (address.empty()) {
      out.add(line.number, line.key, "the item " + quoted(item) + " has no address after its @");
    } else if (address.front() == ' ' || address.back() == ' ') {
      out.add(line.number, line.key,
              "the address " + quoted(address) +
                  " has a blank at an end; the daemon takes it for another node than " +
                  quoted(lowered_and_trimmed(address)));
    }
  }
}

// Works on the parsed nodes, which carry no line numbers, so each finding is put on the line the
// caller passes.
void check_nodes(const experiment& exp, std::size_t last_line, warnings& out) {
  if (exp.nodes.empty()) {
    out.mistake(last_line, "nodes",
                "no nodes at all; nothing is pushed and the playbook gets an empty group");
  }
  for (const node_entry& node : exp.nodes) {
    // A new set for each node: the same line given to two nodes is no repeat.
    std::set<std::string> seen;
    for (const std::string& config : node.config_lines) {
      // insert reports false for a line already there, so one given three times yields two
      // findings.
      if (!seen.insert(config).second) {
        out.add(last_line, "nodes",
                "node " + quoted(node.address) + " gets the line " + quoted(config) + " twice");
      }
    }
  }
}

void check_arch(const raw_line& line, const experiment& exp, warnings& out) {
  const std::string& arch = *exp.arch;
  // A match by prefix: where asks_for_arm says no, "ARM" and "armv7" both draw the warning, and
  // "x86" draws none.
  if (!asks_for_arm(exp) && lowered_and_trimmed(arch).starts_with("arm")) {
    out.add(line.number, line.key,
            quoted(arch) + " is not exactly arm; the daemon compiles nothing for it");
  }
}

// A source file named while nothing will compile it, and no program there;
// or one the compile needs that is not there.
void check_program(const std::map<std::string, const raw_line*>& last, const experiment& exp,
                   const settings& config, warnings& out) {
  const auto file = last.find("file");
  // Without a file line there is no number to point to, and without a dir no path to look at.
  if (file == last.end() || !exp.dir) return;
  if (asks_for_arm(exp)) {
    struct stat status {};
    const std::string source = *exp.dir + "/" + exp.file.value_or("");
    // The source is missed only when the program is missing as well. The path is sources_dir and
    // source with nothing put between them, so sources_dir has to end in its own slash.
    if (binary_not_present(exp, config) == 1 &&
        ::stat((config.sources_dir + source).c_str(), &status) != 0) {
      out.mistake(file->second->number, "file",
                  "the compile needs " + quoted(source) + " in " + config.sources_dir +
                      ", which is not there");
    }
    return;
  }
  // A value other than 1 is not taken as a missing program and stays silent.
  if (binary_not_present(exp, config) == 1) {
    out.add(file->second->number, "file",
            "nothing compiles " + quoted(exp.file.value_or("")) + " (arch is not arm), and " +
                quoted(*exp.dir + "/out.bin") + " is not there for the playbook");
  }
}

}  // namespace

std::string finding::text() const {
  std::string shown = kind + ": ";
  // The key is shown along with a line number or not at all; a finding without a line keeps its
  // key in the struct.
  if (line) shown += "line " + std::to_string(*line) + " (" + key + "): ";
  return shown + message;
}

// Warnings and mistakes come mixed, told apart by the word that text() puts in front.
std::vector<std::string> description_warnings(std::string_view text, const experiment& exp,
                                              std::time_t now, const settings& config) {
  std::vector<std::string> lines;
  for (const finding& found : description_findings(text, exp, now, config)) {
    lines.push_back(found.text());
  }
  return lines;
}

std::vector<finding> description_findings(std::string_view text, const experiment& exp,
                                          std::time_t now, const settings& config) {
  warnings out;
  // The map below keeps pointers into this vector, so nothing may be added to it or removed from
  // it from here on.
  const std::vector<raw_line> lines = raw_lines(text);
  std::map<std::string, const raw_line*> last;  // the line each value came from
  std::size_t nodes_line = 0;
  constexpr std::string_view bom = "\xEF\xBB\xBF";
  if (text.starts_with(bom)) {
    const std::string first = lines.empty() || lines.front().number != 1 ? "" : lines.front().key;
    const std::string key = first.starts_with(bom) ? first.substr(bom.size()) : first;
    out.add(1, key,
            "the file begins with a byte-order mark (U+FEFF), which the daemon reads as part of "
            "the first line" +
                (is_known(key) ? "'s key: it knows no key U+FEFF " + key + " and ignores the line"
                               : std::string()) +
                "; save the file without it (UTF-8 without BOM)");
  }
  for (const raw_line& line : lines) {
    if (!is_known(line.key)) {
      // Said once above, as the mark it is.
      if (line.number == 1 && line.key.starts_with(bom)) continue;
      // Case and blanks are tried before spelling: "Date " becomes "date" and is known, while
      // "dat" goes on to near_key. A key close to none gets no finding.
      const std::string near = lowered_and_trimmed(line.key);
      if (is_known(near)) {
        out.mistake(line.number, line.key,
                    "the daemon knows the key " + quoted(near) +
                        " only in lower case and with no blank before the colon; it ignores "
                        "this line");
      } else if (const auto meant = near_key(near)) {
        out.mistake(line.number, line.key,
                    "the daemon knows no key " + quoted(line.key) +
                        " and ignores this line; did you mean " + quoted(*meant) + "?");
      }
      // Unknown keys never enter the map, so the checks below see known ones alone.
      continue;
    }
    // A repeated key overwrites the earlier entry, so the checks by topic point to its last line.
    last[line.key] = &line;
    // "name:foo" is shown as read "oo". An empty value has no character to lose.
    if (!line.value.empty() && line.value.front() != ' ') {
      out.add(line.number, line.key,
              "no blank after the colon; the daemon drops the first character, so " +
                  quoted(line.value) + " reads as " +
                  quoted(std::string_view(line.value).substr(1)));
    }
    // Each nodes line has its items checked, but nodes_line keeps the last one for check_nodes.
    if (line.key == "nodes") {
      check_node_items(line, out);
      nodes_line = line.number;
    }
  }
  // One finding, on the first such line, stands for the whole file; the date, time and exp_id
  // checks strip the carriage return so as not to repeat it.
  const auto crlf = std::find_if(lines.begin(), lines.end(),
                                 [](const raw_line& line) { return line.value.ends_with('\r'); });
  if (crlf != lines.end()) {
    out.add(crlf->number, crlf->key,
            "the file has carriage returns at its line ends; every value keeps one, so an arch "
            "of arm won't compile and the title shows a stray character");
  }
  if (const auto id = last.find("exp_id"); id != last.end()) {
    // Judged on the raw text, because the parsed number no longer shows what was written. The
    // first character is dropped as the reader does it.
    std::string value = id->second->value.empty() ? "" : id->second->value.substr(1);
    if (value.ends_with('\r')) value.pop_back();  // said once for the whole file
    // One minus sign is allowed: "-5" passes, and a lone "-" fails because nothing is left after
    // it.
    const bool negative = value.starts_with('-');
    if (value.empty()) {
      out.add(id->second->number, "exp_id",
              "is empty; the daemon reads it as 0 and deploys it as experiment 0");
    } else if (!all_digits(negative ? std::string_view(value).substr(1) : value)) {
      out.add(id->second->number, "exp_id",
              quoted(value) + " is not a plain decimal number; the daemon reads it as " +
                  std::to_string(exp.exp_id.value_or(0)));
    }
  }
  // Both are needed: the line for its number, the record for the value.
  if (const auto date = last.find("date"); date != last.end() && exp.date) {
    check_date(*date->second, *exp.date, now, out);
  }
  if (const auto time = last.find("time"); time != last.end() && exp.time) {
    check_time(*time->second, exp, out);
  }
  if (const auto arch = last.find("arch"); arch != last.end() && exp.arch) {
    check_arch(*arch->second, exp, out);
  }
  if (const auto notify = last.find("notify");
      notify != last.end() && exp.notify && !notice_setting_reads(*exp.notify)) {
    out.mistake(
        notify->second->number, "notify",
        quoted(*exp.notify) + " is none of none, end and start, end; the daemon reads it as end");
  }
  if (const auto keep = last.find("keep"); keep != last.end() && exp.keep) {
    const std::string value = *exp.keep;
    const bool yes = keeps_node_files(exp);
    // Blanks and tabs are dropped wherever they stand, but case counts: "No" is reported unless
    // keeps_node_files takes it as a yes.
    std::string bare;
    for (const char c : value) {
      if (c != ' ' && c != '\t') bare += c;
    }
    if (!yes && bare != "no") {
      out.mistake(keep->second->number, "keep",
                  quoted(value) + " is neither yes nor no; the daemon removes the nodes' ~/exp_" +
                      std::to_string(exp.exp_id.value_or(0)) + " once the playbook is over");
    }
  }
  check_program(last, exp, config, out);
  check_nodes(exp, nodes_line == 0 ? (lines.empty() ? 1 : lines.back().number) : nodes_line, out);
  return out.take();
}

}  // namespace nodefarm
