#include "notify.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <iostream>
#include <ostream>
#include <sstream>
#include <unordered_set>

#include "clock.hpp"
#include "report.hpp"
#include "stopping.hpp"
#include "sys.hpp"
#include "text.hpp"

namespace nodefarm {
namespace {

constexpr std::size_t tail_lines = 20;
constexpr std::size_t longest_tail_line = 300;
// A notice must fit its transport's input whatever the description held: a
// title of 100 kB or 16,000 failed nodes are cut short, saying so.
constexpr std::size_t longest_title = 200;
constexpr std::size_t listed_nodes = 50;
constexpr std::size_t longest_outcome = 1000;

// The first `most` bytes of `text`, never splitting a UTF-8 character.
std::string at_most(std::string_view text, std::size_t most) {
  if (text.size() <= most) return std::string(text);
  while (most > 0 && (static_cast<unsigned char>(text[most]) & 0xC0) == 0x80) --most;
  return std::string(text.substr(0, most)) + "...";
}

// The first of the nodes that did not go well, in the record's order.
std::vector<const node_record*> listed_failures(const deployment_record& record,
                                                const std::vector<std::string>& failed) {
  const std::unordered_set<std::string> failing(failed.begin(), failed.end());
  std::vector<const node_record*> listed;
  for (const node_record& node : record.nodes) {
    if (listed.size() == listed_nodes) break;
    if (failing.count(node.address) != 0) listed.push_back(&node);
  }
  return listed;
}

// Safe to hand on as a mail's recipient: nothing a header could be bent by.
bool mailable(const std::string& account) {
  if (account.empty() || account.size() > 64 || account.front() == '-') return false;
  return std::all_of(account.begin(), account.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-';
  });
}

// Neither another's nor writable by anyone but root.
std::optional<std::string> unsafe(const struct stat& status) {
  if (status.st_uid != 0) return "is not root's";
  if ((status.st_mode & 022) != 0) return "is writable by others than root";
  return std::nullopt;
}

// How a run-parts directory is read: no hidden files, no packaging leftovers.
bool hook_name(const std::string& name) {
  return !name.starts_with('.') && !name.ends_with('~') && name.find(".dpkg-") == std::string::npos;
}

bool final_state(deployment_state state) {
  return state == deployment_state::ended || state == deployment_state::stopped ||
         state == deployment_state::unknown;
}

// A stop ends the playbook first and says it stopped it last: until then,
// or until it had all the time a stop may take, its end is not told.
bool stop_under_way(const deployment_record& record, const settings& config, std::time_t now) {
  const auto stop_takes =
      std::chrono::duration_cast<std::chrono::seconds>(stop_answer_limit(config)).count();
  return record.stopping && !record.stopped_by && now - *record.stopping <= stop_takes;
}

// "ended ok", "failed", "was stopped", "ended, how is not known", "started".
std::string what_happened(const deployment_record& record, const std::string& event,
                          deployment_state state) {
  if (event == "start") return "started";
  if (state == deployment_state::stopped) return "was stopped";
  if (state == deployment_state::unknown) return "ended, and how is not known";
  return outcome_of(record, state) == std::optional<std::string>("ok") ? "ended ok" : "failed";
}

std::string node_failure(const deployment_record& record, const node_record& node) {
  std::string text = node.address + ": ";
  text += pushed(record, node) ? "pushed" : "push failed (" + node.push.text + ")";
  text += ", playbook " +
          node.played.value_or(record.no_node_summary ? "without a summary" : "not known");
  return text;
}

std::vector<std::string> last_lines(std::string_view tail) {
  std::vector<std::string> lines;
  while (!tail.empty() && lines.size() <= tail_lines) {
    if (tail.back() == '\n') tail.remove_suffix(1);
    const auto newline = tail.rfind('\n');
    std::string_view line = newline == std::string_view::npos ? tail : tail.substr(newline + 1);
    // A line ended as a terminal ends it (ssh's CRLF) is the line.
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(escape_controls(line.substr(0, longest_tail_line)));
    tail.remove_suffix(newline == std::string_view::npos ? tail.size() : tail.size() - newline);
  }
  if (lines.size() > tail_lines) lines.pop_back();  // likely cut at its start
  std::reverse(lines.begin(), lines.end());
  return lines;
}

std::string log_tail_of(const settings& config, const deployment_record& record) {
  return read_log_tail(config, record, 64 * 1024);
}

std::string reason_of(const command_outcome& outcome, const std::string& said) {
  // Why it could not be started is what it was told, as why it failed is.
  std::string reason = outcome.started ? recorded_end_of(outcome).text : "could not be started";
  std::string last = said;
  while (!last.empty() && last.back() == '\n') last.pop_back();
  if (const auto newline = last.rfind('\n'); newline != std::string::npos) {
    last = last.substr(newline + 1);
  }
  if (!last.empty()) reason += " (" + escape_controls(last.substr(0, 200)) + ")";
  return reason;
}

}  // namespace

transports find_transports(const settings& config) {
  transports found;
  found.mail = ::access(config.sendmail_program.c_str(), X_OK) == 0;
  struct stat program {};
  if (found.mail && ::stat(config.sendmail_program.c_str(), &program) == 0) {
    found.since["mail"] = program.st_ctime;
  }
  const std::string dir_path = without_trailing_slash(config.notify_dir);
  const unique_fd dir = open_directory(dir_path);
  struct stat status {};
  if (!dir || ::fstat(dir.get(), &status) != 0) return found;
  if (const auto why = unsafe(status)) {
    found.refused.push_back("the hook directory " + dir_path + " " + *why +
                            ": none of its hooks is run");
    return found;
  }
  for_each_regular_file(dir.get(), [&](const std::string& name) {
    if (!hook_name(name)) return true;
    struct stat hook {};
    if (::fstatat(dir.get(), name.c_str(), &hook, AT_SYMLINK_NOFOLLOW) != 0) return true;
    if (const auto why = unsafe(hook)) {
      found.refused.push_back("the hook " + dir_path + "/" + escape_for_display(name) + " " + *why +
                              ": it is not run");
    } else if ((hook.st_mode & 0100) != 0) {
      found.hooks.push_back(name);
      found.since["hook " + name] = hook.st_ctime;
    }
    return true;
  });
  std::sort(found.hooks.begin(), found.hooks.end());
  return found;
}

std::vector<owed_notice> owed_notices(const deployment_record& record, deployment_state state,
                                      const transports& available, const settings& config,
                                      std::time_t now) {
  std::vector<owed_notice> owed;
  if (!record.notify || *record.notify == "none" || superseded_attempt(record)) return owed;
  std::vector<std::string> events;
  if (record.notify->find("start") != std::string::npos && record.playbook_started) {
    events.push_back("start");
  }
  if (final_state(state) && !stop_under_way(record, config, now)) events.push_back("end");
  std::vector<std::string> ways;
  if (available.mail && mailable(record.owner.value_or(""))) ways.push_back("mail");
  for (const std::string& hook : available.hooks) ways.push_back("hook " + hook);
  for (const std::string& event : events) {
    const std::optional<std::time_t> happened =
        event == "start" ? record.playbook_started
                         : (record.stopped_at ? record.stopped_at : record.ended);
    for (const std::string& way : ways) {
      // A hook (or a mail transport) put in place later is owed nothing of
      // what had happened by then: it would get every old notice at once.
      if (const auto since = available.since.find(way);
          since != available.since.end() && happened && *happened < since->second) {
        continue;
      }
      const std::string said = event + " " + way;
      if (std::find(record.notified.begin(), record.notified.end(), said) !=
          record.notified.end()) {
        continue;
      }
      const auto failures = std::count_if(
          record.notify_failures.begin(), record.notify_failures.end(),
          [&said](const std::string& failure) { return failure.starts_with(said + ": "); });
      // At most once: a handing over begun that neither went through nor
      // failed (its sender killed in the middle) may have gone out.
      const auto begun = std::count(record.notifying.begin(), record.notifying.end(), said);
      if (begun > failures) continue;
      if (failures < config.notify_attempts) owed.push_back({event, way});
    }
  }
  return owed;
}

namespace {

// The longest line a message may hold (RFC 5322 section 2.1.1), and where a
// longer one is cut, with a mark.
constexpr std::size_t longest_mail_line = 998;
constexpr std::string_view cut_mark = " [cut]";

// How long the UTF-8 sequence at `at` is, or 0 when it is none (an
// overlong form, a surrogate and what lies past U+10FFFF are none).
std::size_t utf8_length(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  if (lead < 0x80) return 1;
  const std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 ? 2 : 0;
  if (length == 0 || lead > 0xF4 || at + length > text.size()) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) return 0;
  }
  const unsigned char second = byte(at + 1);
  if ((lead == 0xE0 && second < 0xA0) || (lead == 0xED && second >= 0xA0) ||
      (lead == 0xF0 && second < 0x90) || (lead == 0xF4 && second >= 0x90)) {
    return 0;
  }
  return length;
}

// `text` with what is no UTF-8 replaced by U+FFFD.
std::string valid_utf8(std::string_view text) {
  std::string out;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t length = utf8_length(text, at);
    if (length == 0) {
      out += "\xEF\xBF\xBD";
      ++at;
    } else {
      out.append(text.substr(at, length));
      at += length;
    }
  }
  return out;
}

std::string base64(std::string_view bytes) {
  static constexpr char digits[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t at = 0; at < bytes.size(); at += 3) {
    unsigned value = static_cast<unsigned char>(bytes[at]) << 16;
    if (at + 1 < bytes.size()) value |= static_cast<unsigned char>(bytes[at + 1]) << 8;
    if (at + 2 < bytes.size()) value |= static_cast<unsigned char>(bytes[at + 2]);
    out += digits[(value >> 18) & 63];
    out += digits[(value >> 12) & 63];
    out += at + 1 < bytes.size() ? digits[(value >> 6) & 63] : '=';
    out += at + 2 < bytes.size() ? digits[value & 63] : '=';
  }
  return out;
}

// A header's value as a mail reader will show it: plain ASCII as it is,
// anything else (and a text a reader would take for an encoded word) as
// RFC 2047 encoded words of whole characters, one per folded line.
std::string header_value(std::string_view value) {
  const bool plain = std::all_of(value.begin(), value.end(),
                                 [](char c) {
                                   const auto byte = static_cast<unsigned char>(c);
                                   return byte >= 0x20 && byte < 0x7f;
                                 }) &&
                     value.find("=?") == std::string_view::npos && value.size() <= 900;
  if (plain) return std::string(value);
  const std::string text = valid_utf8(value);
  std::string out;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = at;
    while (end < text.size()) {
      const std::size_t length = std::max<std::size_t>(utf8_length(text, end), 1);
      if (end + length - at > 45) break;
      end += length;
    }
    out += (out.empty() ? "" : "\n ") + std::string("=?UTF-8?B?") +
           base64(std::string_view(text).substr(at, end - at)) + "?=";
    at = end;
  }
  return out;
}

// A body line within the limit, cut at a whole character.
std::string bounded_line(std::string line) {
  if (line.size() <= longest_mail_line) return line;
  std::size_t end = longest_mail_line - cut_mark.size();
  while (end > 0 && (static_cast<unsigned char>(line[end]) & 0xC0) == 0x80) --end;
  line.resize(end);
  return line + std::string(cut_mark);
}

}  // namespace

std::string well_formed_mail(std::string_view text) {
  const std::size_t split = text.find("\n\n");
  const std::string_view head = text.substr(0, split);
  const std::string_view body = split == std::string_view::npos ? "" : text.substr(split + 2);
  std::string out;
  std::size_t from = 0;
  while (from < head.size()) {
    const std::size_t end = std::min(head.find('\n', from), head.size());
    const std::string_view line = head.substr(from, end - from);
    const std::size_t colon = line.find(": ");
    out += colon == std::string_view::npos
               ? std::string(line)
               : std::string(line.substr(0, colon + 2)) + header_value(line.substr(colon + 2));
    out += '\n';
    from = end + 1;
  }
  out += '\n';
  std::string line;
  for (const char c : valid_utf8(body)) {
    if (c == '\r') continue;  // a terminal's line end, which a mail shows as it is
    if (c != '\n') {
      line += c;
      continue;
    }
    out += bounded_line(std::move(line)) + '\n';
    line.clear();
  }
  if (!line.empty()) out += bounded_line(std::move(line)) + '\n';
  return out;
}

namespace {

// Every mail's head, to `to` about `subject` (after "nodefarm: "): plain
// UTF-8 text, marked as sent by a program so that no auto-reply answers it.
std::string mail_head(std::string_view to, std::string_view subject) {
  return "To: " + std::string(to) + "\nSubject: nodefarm: " + std::string(subject) +
         "\nAuto-Submitted: auto-generated\nMIME-Version: 1.0\n"
         "Content-Type: text/plain; charset=UTF-8\nContent-Transfer-Encoding: 8bit\n\n";
}

}  // namespace

std::string notice_mail(const deployment_record& record, const std::string& event,
                        deployment_state state, std::string_view log_tail) {
  const std::string name = escape_for_display(record.description);
  const std::string happened = what_happened(record, event, state);
  std::ostringstream mail;
  mail << mail_head(record.owner.value_or(""), name + " " + happened) << name << " (exp_id "
       << record.exp_id.value_or(0)
       << (record.title.empty()
               ? ""
               : ", \"" + escape_controls(at_most(record.title, longest_title)) + "\"")
       << ") " << happened << ".\n";
  if (event == "end") {
    if (const auto outcome = outcome_of(record, state)) {
      mail << "outcome: " << escape_controls(at_most(*outcome, longest_outcome)) << "\n";
    }
    const std::vector<std::string> failed = failed_nodes(record);
    const std::vector<const node_record*> listed = listed_failures(record, failed);
    if (!failed.empty()) mail << "nodes that did not go well:\n";
    for (const node_record* node : listed) {
      mail << "  " << escape_controls(at_most(node_failure(record, *node), longest_title)) << "\n";
    }
    if (failed.size() > listed.size()) {
      mail << "  and " << failed.size() - listed.size() << " more (nodefarm status " << name
           << ")\n";
    }
    // What was said of its nodes before the start: revived, down, another's.
    constexpr std::size_t warnings_shown = 10;
    if (!record.warnings.empty()) mail << "warnings:\n";
    for (std::size_t i = 0; i < record.warnings.size() && i < warnings_shown; ++i) {
      mail << "  " << escape_controls(at_most(record.warnings[i], longest_title)) << "\n";
    }
    if (record.warnings.size() > warnings_shown) {
      mail << "  and " << record.warnings.size() - warnings_shown << " more (nodefarm status "
           << name << ")\n";
    }
    mail << "last lines of the playbook's output:\n";
    for (const std::string& line : last_lines(log_tail)) mail << "  | " << line << "\n";
    // What the owner does next, in the commands' own words.
    mail << "what it brought back: nodefarm results " << name << "\n";
    if (!failed.empty())
      mail << "again on the nodes that did not go well: nodefarm retry " << name << "\n";
  }
  mail << "all of it: nodefarm status " << name << "; nodefarm status --log " << name
       << "\nrecord: " << escape_controls(record.file) << "\n";
  return well_formed_mail(mail.str());
}

std::string notice_json(const deployment_record& record, const std::string& event,
                        deployment_state state, std::string_view log_tail) {
  std::ostringstream json;
  const std::optional<std::string> outcome = outcome_of(record, state);
  json << "{\"event\":" << json_string(event)
       << ",\"description\":" << json_string(record.description)
       << ",\"exp_id\":" << json_number(record.exp_id)
       << ",\"title\":" << json_string(at_most(record.title, longest_title))
       << ",\"owner\":" << (record.owner ? json_string(*record.owner) : "null")
       << ",\"state\":" << json_string(state_name(state))
       << ",\"outcome\":" << (outcome ? json_string(at_most(*outcome, longest_outcome)) : "null");
  const std::vector<std::string> failed =
      event == "end" ? failed_nodes(record) : std::vector<std::string>{};
  json << ",\"failed_count\":" << failed.size() << ",\"failed_nodes\":[";
  bool first = true;
  for (const node_record* node : listed_failures(record, failed)) {
    json << (first ? "" : ",") << "{\"node\":" << json_string(at_most(node->address, longest_title))
         << ",\"push\":" << json_string(node->push.text)
         << ",\"playbook\":" << (node->played ? json_string(*node->played) : "null") << "}";
    first = false;
  }
  json << "],\"log_tail\":"
       << json_strings(event == "end" ? last_lines(log_tail) : std::vector<std::string>{})
       << ",\"record\":" << json_string(record.file) << "}\n";
  return json.str();
}

namespace {

// Hands one notice to `transport` ("mail" or "hook NAME"); false with why
// not in `reason`.
bool hand_over(const std::string& transport, const std::string& mail, const std::string& json,
               const settings& config, bool through_systemd, const containment& contain,
               std::string& reason) {
  const bool by_mail = transport == "mail";
  // A hook runs as the operator, as the playbook does.
  const command cmd =
      by_mail ? mail_command(config, through_systemd)
              : operator_command(
                    shell_quote(config.notify_dir + transport.substr(std::string("hook ").size())),
                    config);
  foreground_options options;
  options.time_limit = config.notify_time_limit;
  options.kill_grace = std::chrono::seconds(2);
  std::ostringstream said;
  options.out = &said;
  options.err = &said;
  options.even_when_stopping = true;
  options.input = by_mail ? mail : json;
  // In a cage of its own: what a hook leaves running ends with it; a
  // mail's delivery, which sendmail leaves behind, is the mail server's
  // and goes on beside the others.
  options.contain = &contain;
  options.cage_name = by_mail ? "mail" : "hook";
  if (by_mail) options.leftovers_cage = mail_deliveries_cage;
  const command_outcome outcome = run_foreground({cmd}, options, said).front();
  if (ended_well(outcome)) return true;
  reason = reason_of(outcome, said.str());
  return false;
}

}  // namespace

std::string verdict_mail(const verdict& judged, const std::string& event) {
  const std::string what = event == "refused" ? "refused" : "keeps failing";
  return well_formed_mail(mail_head(judged.owner, judged.description + " " + what) + "The daemon " +
                          (event == "refused"
                               ? "refuses to deploy " + judged.description + " as it is"
                               : "could not deploy " + judged.description + " at any pass since " +
                                     local_time(judged.since)) +
                          ":\n  " + escape_controls(judged.reason) +
                          "\nIt stays pending; a mended file is taken up at the next pass.\n"
                          "see: nodefarm status " +
                          judged.description + "; nodefarm check FILE\n");
}

namespace {

// Every verdict owed to one owner, in one mail.
std::string verdicts_mail(const std::string& owner,
                          const std::vector<std::pair<verdict, std::string>>& listed) {
  std::string mail =
      mail_head(owner, std::to_string(listed.size()) + " of your descriptions are not deployed") +
      "The daemon does not deploy these descriptions as they are:\n";
  for (const auto& [judged, event] : listed) {
    mail += "  " + escape_controls(judged.description) + ": " +
            (event == "refused" ? std::string("refused")
                                : "keeps failing since " + local_time(judged.since)) +
            ": " + escape_controls(judged.reason) + "\n";
  }
  mail +=
      "They stay pending; a mended file is taken up at the next pass.\n"
      "see: nodefarm status; nodefarm check FILE\n";
  return well_formed_mail(mail);
}

std::string verdict_json(const verdict& judged, const std::string& event) {
  return "{\"event\":" + json_string(event) +
         ",\"description\":" + json_string(judged.description) +
         ",\"owner\":" + json_string(judged.owner) + ",\"reason\":" + json_string(judged.reason) +
         ",\"since\":" + std::to_string(judged.since) +
         ",\"passes\":" + std::to_string(judged.passes) + ",\"file\":" + json_string(judged.file) +
         "}\n";
}

}  // namespace

command mail_command(const settings& config, bool through_systemd) {
  if (!through_systemd) return command{config.sendmail_program, {"-t", "-oi"}};
  const auto limit = std::chrono::duration_cast<std::chrono::seconds>(config.notify_time_limit);
  return command{
      "systemd-run",
      {"--quiet", "--wait", "--pipe", "--collect", "--service-type=exec",
       "--property=ExitType=cgroup", "--property=RuntimeMaxSec=" + std::to_string(limit.count()),
       "--", config.sendmail_program, "-t", "-oi"}};
}

namespace {

// What the sender tells the daemon of each notice, a line each:
// "WHAT FILE<tab>EVENT<tab>TRANSPORT[<tab>REASON]", WHAT one of handing,
// handed, failed, unkept. A tab is in none of the fields: a record's name,
// an event and a transport are the daemon's own words, the reason escaped.
std::string sender_line(std::string_view what, const notice_id& id, std::string_view reason = {}) {
  return std::string(what) + " " + id.file + "\t" + id.event + "\t" + id.transport +
         (reason.empty() ? std::string() : "\t" + escape_controls(reason)) + "\n";
}
struct sender_said {
  std::string what;
  notice_id id;
  std::string reason;
};
std::optional<sender_said> read_sender_line(std::string_view line) {
  const std::size_t blank = line.find(' ');
  if (blank == std::string_view::npos) return std::nullopt;
  sender_said said{std::string(line.substr(0, blank)), {}, {}};
  std::string* const fields[] = {&said.id.file, &said.id.event, &said.id.transport, &said.reason};
  std::string_view rest = line.substr(blank + 1);
  for (std::string* field : fields) {
    const std::size_t tab = rest.find('\t');
    *field = std::string(rest.substr(0, tab));
    if (tab == std::string_view::npos)
      return field == fields[0] ? std::nullopt : std::optional(said);
    rest.remove_prefix(tab + 1);
  }
  return said;
}

}  // namespace

void deliver_notices(const deployment_record& record, const std::vector<owed_notice>& owed,
                     const settings& config, bool through_systemd, const containment& contain,
                     int results, std::ostream& err) {
  const deployment_state state = state_of(record);
  const std::string tail = log_tail_of(config, record);
  for (const owed_notice& notice : owed) {
    std::string reason;
    const notice_id id{record.file, notice.event, notice.transport};
    // Said before it may go out, to the record and to the daemon: should
    // this copy be killed in the middle, nobody hands it over again.
    if (results >= 0) (void)write_all(results, sender_line("handing", id));
    // A record that can't take it: the daemon heard of it all the same, and
    // hands it over no second time in its life.
    (void)append_notifying(config, record, notice.event, notice.transport);
    if (hand_over(notice.transport, notice_mail(record, notice.event, state, tail),
                  notice_json(record, notice.event, state, tail), config, through_systemd, contain,
                  reason)) {
      // The daemon hears of it whatever the record keeps: a record that
      // can't take the line must not have the notice handed over again.
      // What the record could not keep the daemon says, once, and tries
      // again itself.
      std::string said = sender_line("handed", id);
      if (!append_notified(config, record, notice.event, notice.transport)) {
        said += sender_line("unkept", id, std::strerror(errno));
      }
      if (results >= 0) (void)write_all(results, said);
    } else {
      // Said below; a record that cannot keep the failure has it tried again
      // all the same, within the attempts.
      (void)append_notify_failed(config, record, notice.event, notice.transport, reason);
      if (results >= 0) (void)write_all(results, sender_line("failed", id));
      emit(err, escape_for_display(record.description) + ": the " + notice.event + " notice by " +
                    notice.transport + " failed: " + reason + "\n");
    }
  }
}

namespace {

// A verdict's notice as the state directory keeps it once handed over, a
// line each: "FILE EVENT TRANSPORT" (a verdict's file is its identity, and
// the line is only ever compared whole, or by its file).
std::string kept_verdict_notice(const notice_id& id) {
  return id.file + " " + id.event + " " + id.transport;
}

}  // namespace

void send_verdict_notices(notice_state& state, const std::vector<verdict>& verdicts,
                          const settings& config, std::time_t now, background_jobs& jobs,
                          std::ostream& err) {
  if (state.verdict_sender > 0 && jobs.count(state.verdict_sender) > 0) return;  // delivering
  state.verdict_sender = 0;
  if (!open_state_dir(config)) return;
  const std::string kept = read_kept(config, kept_file::verdict_notices).value_or("");
  std::set<std::string> taken;
  std::istringstream lines(kept);
  for (std::string line; std::getline(lines, line);) taken.insert(line);
  // What is kept of descriptions no longer judged goes.
  std::string still;
  for (const std::string& line : taken) {
    if (std::any_of(verdicts.begin(), verdicts.end(),
                    [&line](const verdict& v) { return line.starts_with(v.file + " "); })) {
      still += line + "\n";
    }
  }
  if (still != kept && !(still.empty() && kept.empty())) {
    // Kept as it was, it names descriptions no longer judged, which is
    // all: the notices it holds are taken all the same.
    (void)(still.empty() ? remove_kept(config, kept_file::verdict_notices)
                         : write_kept(config, kept_file::verdict_notices, still));
  }
  if (verdicts.empty()) return;
  const transports available = find_transports(config);
  // One delivery: a hook's one verdict, or an owner's mail of all of theirs.
  struct delivery {
    std::string transport, mail, json, what;
    std::vector<std::string> keys;
  };
  std::vector<delivery> batch;
  std::map<std::string, std::vector<std::pair<const verdict*, std::string>>> mails;  // by owner
  for (const verdict& judged : verdicts) {
    const std::string event = judged.kind == "refused"                                 ? "refused"
                              : judged.kind == "failing" && now - judged.since >= 3600 ? "failing"
                                                                                       : "";
    if (event.empty()) continue;
    const auto owed = [&](const std::string& way) {
      const std::string key = kept_verdict_notice({judged.file, event, way});
      return taken.count(key) == 0 && state.verdict_attempts[key] < config.notify_attempts;
    };
    if (available.mail && mailable(judged.owner) && owed("mail")) {
      mails[judged.owner].emplace_back(&judged, event);
    }
    for (const std::string& hook : available.hooks) {
      const std::string way = "hook " + hook;
      if (!owed(way)) continue;
      const std::string key = kept_verdict_notice({judged.file, event, way});
      ++state.verdict_attempts[key];
      batch.push_back({way,
                       "",
                       verdict_json(judged, event),
                       judged.description + ": the " + event + " notice by " + way,
                       {key}});
    }
  }
  // An account that drops hundreds of refused files earns one mail an
  // hour, not hundreds.
  for (const auto& [owner, owed] : mails) {
    if (const auto last = state.mailed.find(owner);
        last != state.mailed.end() && now - last->second < 3600) {
      continue;
    }
    state.mailed[owner] = now;
    delivery mail{"mail", "", "", "", {}};
    std::vector<std::pair<verdict, std::string>> listed;
    for (const auto& [judged, event] : owed) {
      mail.keys.push_back(kept_verdict_notice({judged->file, event, "mail"}));
      ++state.verdict_attempts[mail.keys.back()];
      listed.emplace_back(*judged, event);
    }
    mail.mail = listed.size() == 1 ? verdict_mail(listed.front().first, listed.front().second)
                                   : verdicts_mail(owner, listed);
    mail.what = listed.size() == 1 ? listed.front().first.description + ": the " +
                                         listed.front().second + " notice by mail"
                                   : "nodefarmd: the mail to " + owner + " of " +
                                         std::to_string(listed.size()) + " descriptions";
    batch.push_back(std::move(mail));
  }
  if (batch.empty()) return;
  state.verdict_sender = run_in_background(
      [batch, &config, through_systemd = state.mail_through_systemd, contain = state.contain] {
        for (const delivery& owed : batch) {
          std::string reason;
          if (hand_over(owed.transport, owed.mail, owed.json, config, through_systemd, contain,
                        reason)) {
            std::string lines;
            for (const std::string& key : owed.keys) lines += key + "\n";
            if (!append_kept(config, kept_file::verdict_notices, lines)) {
              emit(std::cerr, owed.what + " could not be kept in " +
                                  kept_path(config, kept_file::verdict_notices) + ": " +
                                  std::strerror(errno) + "\n");
            }
          } else {
            emit(std::cerr, owed.what + " failed: " + reason + "\n");
          }
        }
        return 0;
      },
      "", jobs, err);
}

bool nothing_owed(const notice_state& state, const deployment_record& record,
                  const settings& config, const background_jobs& jobs, std::time_t now,
                  const process_check& alive) {
  if (state.sender > 0 && jobs.count(state.sender) > 0) return false;
  if (end_to_come(record, alive)) return false;
  return final_state(state_of(record, alive)) && !stop_under_way(record, config, now) &&
         state.watch.count(record.file) == 0;
}

namespace {

// Its sender gone: what it began to hand over and never said the end of
// may have gone out, and is not handed over again (at most once).
void cut_short_handings(notice_state& state, std::ostream& err) {
  for (const notice_id& notice : state.handing) {
    state.handed.insert(notice);
    emit(err, "nodefarmd: the " + notice.event + " notice of " + notice.file + " by " +
                  notice.transport +
                  " may not have gone out: its sender ended while handing it over, and it is "
                  "not handed over again\n");
  }
  state.handing.clear();
}

// What the copy that delivers said so far: each notice it handed over, and
// each whose record line could not be written, said once and tried again.
void take_results(notice_state& state, const settings& config, const held_records& held,
                  std::ostream& err) {
  bool closed = false;  // the sender is gone: what it began and never ended is known now
  if (state.results) {
    char buffer[4096];
    while (true) {
      const ssize_t got = ::read(state.results.get(), buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        if (got == 0) {
          state.results = unique_fd();
          closed = true;
        }
        break;
      }
      state.partial.append(buffer, static_cast<std::size_t>(got));
    }
  }
  for (auto newline = state.partial.find('\n'); newline != std::string::npos;
       newline = state.partial.find('\n')) {
    const std::string line = state.partial.substr(0, newline);
    state.partial.erase(0, newline + 1);
    const std::optional<sender_said> said = read_sender_line(line);
    if (!said) continue;
    if (said->what == "handing") {
      state.handing.insert(said->id);
      continue;
    }
    if (said->what == "failed") {
      state.handing.erase(said->id);
      continue;
    }
    if (said->what == "handed") {
      state.handing.erase(said->id);
      state.handed.insert(said->id);
      continue;
    }
    if (said->what != "unkept") continue;
    const std::string& file = said->id.file;
    std::optional<deployment_record> record = held.find(file);
    if (!record) {
      record.emplace();
      record->file = file;
    }
    if (state.unkept.emplace(said->id, *record).second &&
        state.told.insert("unkept " + file).second) {
      emit(err, "nodefarmd: the record " + file + " cannot keep the notices handed over (" +
                    said->reason +
                    "): none is handed over again, and each is kept once the record takes it\n");
    }
  }
  if (closed) cut_short_handings(state, err);
  for (auto it = state.unkept.begin(); it != state.unkept.end();) {
    const notice_id& notice = it->first;
    it = append_notified(config, it->second, notice.event, notice.transport)
             ? state.unkept.erase(it)
             : std::next(it);
  }
}

// When it ended: what a notice of its end is about.
std::optional<std::time_t> end_of(const deployment_record& record) {
  return record.stopped_at ? record.stopped_at : record.ended;
}

}  // namespace

notice_scan begin_notice_scan(const settings& config) {
  return {find_transports(config), 0};
}

void scan_for_notices(notice_state& state, notice_scan& scan, const deployment_record& record,
                      const settings& config, std::time_t now) {
  if (!record.notify || *record.notify == "none") return;
  // Long over before this daemon started: telling of it now tells nobody
  // anything.
  const std::optional<std::time_t> ended = end_of(record);
  if (state.started > 0 && ended && *ended < state.started - 86400) {
    scan.skipped += owed_notices(record, state_of(record), scan.available, config, now).size();
    return;
  }
  state.watch.insert(record.file);
}

void end_notice_scan(notice_state& state, const notice_scan& scan, std::ostream& err) {
  if (scan.skipped > 0) {
    emit(err, "nodefarmd: " + std::to_string(scan.skipped) +
                  " notice(s) of deployments that ended more than a day before this start are "
                  "not sent\n");
  }
  state.scanned = true;
}

void send_notices(notice_state& state, const settings& config, const held_records& held,
                  background_jobs& jobs, const wall_clock& clock_now, std::ostream& err) {
  take_results(state, config, held, err);
  if (state.sender > 0 && jobs.count(state.sender) > 0) return;  // still delivering
  if (state.sender > 0) take_results(state, config, held, err);  // what it said last
  state.sender = 0;
  if (!state.scanned) {
    // One record at a time: the first pass after a start must not hold
    // every record of the testbed at once.
    notice_scan scan = begin_notice_scan(config);
    for_each_record(config, [&](int, const deployment_record& record) {
      scan_for_notices(state, scan, record, config, clock_now());
    });
    end_notice_scan(state, scan, err);
  }
  const transports available = find_transports(config);
  for (const deployment_record& record : held.all()) {
    if (record.notify && *record.notify != "none") state.watch.insert(record.file);
  }
  if (state.watch.empty()) return;
  for (const std::string& refusal : available.refused) {
    if (state.told.insert(refusal).second) emit(err, "nodefarmd: " + refusal + "\n");
  }
  const unique_fd dir = open_records_dir(config);
  std::vector<std::pair<deployment_record, std::vector<owed_notice>>> batch;
  for (auto it = state.watch.begin(); it != state.watch.end();) {
    std::optional<deployment_record> read = held.find(*it);
    if (!read && dir) read = read_record(dir.get(), *it);
    if (!read) {
      it = state.watch.erase(it);
      continue;
    }
    deployment_record record = std::move(*read);
    const deployment_state now = state_of(record);
    const std::time_t clock = clock_now();
    std::vector<owed_notice> owed = owed_notices(record, now, available, config, clock);
    std::erase_if(owed, [&](const owed_notice& notice) {
      const notice_id id{record.file, notice.event, notice.transport};
      return state.handed.count(id) > 0 || state.tries[id] >= config.notify_attempts;
    });
    if (owed.empty()) {
      const bool done = final_state(now) && !stop_under_way(record, config, clock);
      it = done ? state.watch.erase(it) : std::next(it);
      continue;
    }
    for (const owed_notice& notice : owed) {
      ++state.tries[{record.file, notice.event, notice.transport}];
    }
    batch.emplace_back(std::move(record), std::move(owed));
    ++it;
  }
  if (batch.empty()) return;
  unique_fd read_end, write_end;
  if (!open_pipe(read_end, write_end)) return;
  const int results = write_end.get();
  std::vector<int> keep = held.descriptors();
  keep.push_back(results);
  state.sender = run_in_background(
      [batch, &config, results, through_systemd = state.mail_through_systemd,
       contain = state.contain] {
        for (const auto& [record, owed] : batch) {
          deliver_notices(record, owed, config, through_systemd, contain, results, std::cerr);
        }
        return 0;
      },
      "", jobs, err, keep);
  if (state.sender > 0) state.results = std::move(read_end);
}

}  // namespace nodefarm
