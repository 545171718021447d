/*
 * Writes and reads the short text messages that pass between the daemon and its clients over a
 * Unix socket. A received request is split into word and argument by read_control_request, and
 * record_named and read_power_request then narrow the argument to forms they accept. On the asking
 * side each call goes through ask_daemon, which opens a new connection, sends one request and
 * waits for one answer until a deadline. Power and stop requests add ask_done_or_refused, which
 * tells "done", "refused" and "nobody answered" apart. No state is kept between calls.
 */
#include "control.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <sstream>

#include "held_record.hpp"
#include "state_dir.hpp"
#include "sys.hpp"
#include "text.hpp"

namespace nodefarm {
namespace {

using steady = std::chrono::steady_clock;

// An answer is short, but for the records the daemon holds.
constexpr std::size_t longest_answer = held_answer_limit + 4096;

constexpr std::string_view stop_word = "stop";

bool is_control_byte(char c) {
  // Without the cast, bytes from 0x80 up would be negative where char is signed and count as
  // control bytes, so UTF-8 text would be refused.
  return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
}

}  // namespace

// The closing newline shows that the request came whole; a second one inside is a control byte and
// refuses it. Only the first blank splits: "stop a b\n" gives the word "stop" and the argument "a
// b", while "held\n" gives an empty argument.
std::optional<control_request> read_control_request(std::string_view text) {
  if (text.size() > longest_control_request || !text.ends_with('\n')) return std::nullopt;
  text.remove_suffix(1);
  if (std::any_of(text.begin(), text.end(), is_control_byte)) return std::nullopt;
  const std::size_t blank = text.find(' ');
  control_request request{
      std::string(text.substr(0, blank)),
      blank == std::string_view::npos ? std::string() : std::string(text.substr(blank + 1))};
  if (request.word.empty() || !std::all_of(request.word.begin(), request.word.end(),
                                           [](char c) { return c >= 'a' && c <= 'z'; })) {
    return std::nullopt;
  }
  return request;
}

std::optional<std::string> record_named(const control_request& request) {
  const std::string& name = request.argument;
  // The name has to stay a plain file name: with no slash and no leading dot it can't lead out of
  // the directory it is joined to.
  if (name.empty() || name.find('/') != std::string::npos || name.starts_with('.') ||
      !is_record_file(name)) {
    return std::nullopt;
  }
  return name;
}

std::optional<power_request> read_power_request(const control_request& request) {
  if (request.word != power_word) return std::nullopt;
  std::istringstream words(request.argument);
  power_request asked;
  std::string record, more;
  // Two words are required and a third is optional: "on n1" leaves `record` empty, "on n1 r" fills
  // it, and "on n1 r x" is refused because `more` could be read.
  if (!(words >> asked.action >> asked.node) || (words >> record && words >> more)) {
    return std::nullopt;
  }
  if (asked.action != "on" && asked.action != "off" && asked.action != "cycle") return std::nullopt;
  const bool plain_node = !asked.node.empty() && asked.node.front() != '-' &&
                          std::all_of(asked.node.begin(), asked.node.end(), [](char c) {
                            return std::isalnum(static_cast<unsigned char>(c)) || c == '.' ||
                                   c == '-' || c == '_' || c == ':';
                          });
  if (!plain_node) return std::nullopt;
  if (!record.empty()) {
    // Only the argument counts here: record_named never looks at the word.
    asked.record = record_named({std::string(stop_word), record});
    if (!asked.record) return std::nullopt;
  }
  return asked;
}

namespace {

// What the daemon answers to a request it does or refuses: the words after
// `done_prefix` (done) or after the refusal's; nullopt, why in `why` (and
// `see` after it), when no daemon answered within `limit`.
struct done_or_refused {
  bool done = false;
  std::string said;
};
// An empty result means that no verdict came, and only then is `why` set. A refusal is a result
// with `done` false, and an answer with neither prefix counts as one, its text kept whole.
std::optional<done_or_refused> ask_done_or_refused(const settings& config,
                                                   const std::string& request,
                                                   std::chrono::milliseconds limit,
                                                   std::string_view done_prefix,
                                                   const std::string& see, std::string& why) {
  const control_reply reply = ask_daemon(config, request, limit);
  if (reply.reach == control_reach::no_daemon) {
    why = daemon_down_line();
    return std::nullopt;
  }
  if (reply.reach == control_reach::no_answer) {
    why = "no answer from the daemon within " +
          std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count()) + " s" +
          see;
    return std::nullopt;
  }
  if (reply.text.starts_with(done_prefix)) {
    return done_or_refused{true, reply.text.substr(done_prefix.size())};
  }
  return done_or_refused{false, reply.text.starts_with(refused_prefix)
                                    ? reply.text.substr(refused_prefix.size())
                                    : reply.text};
}

}  // namespace

std::optional<power_reply> ask_daemon_to_power(const power_request& asked, const settings& config,
                                               std::string& why) {
  // The daemon asks the inventory, then runs the command: both bounded.
  const auto limit =
      config.known_nodes_time_limit + config.power_time_limit + std::chrono::seconds(10);
  const std::optional<done_or_refused> answer = ask_done_or_refused(
      config,
      std::string(power_word) + " " + asked.action + " " + asked.node +
          (asked.record ? " " + *asked.record : std::string()) + "\n",
      std::chrono::duration_cast<std::chrono::milliseconds>(limit), powered_prefix, "", why);
  if (!answer) return std::nullopt;
  return power_reply{answer->done, answer->said};
}

// The order of the fields is the protocol: read_alive_answer takes them by position, so a new one
// can only go at the end.
std::string alive_answer(const daemon_life& life) {
  return "alive " + std::to_string(life.pid) + " " + std::to_string(life.last_pass) + " " +
         std::to_string(life.held_since) + " " + std::to_string(life.watchdog_usec) + " " +
         std::to_string(life.ready) + "\n";
}

std::optional<daemon_life> read_alive_answer(const std::string& text) {
  std::istringstream words(text);
  std::string word;
  daemon_life life;
  if (!(words >> word >> life.pid >> life.last_pass >> life.held_since) || word != "alive") {
    return std::nullopt;
  }
  // An older daemon says no more.
  if (!(words >> life.watchdog_usec >> life.ready)) {
    // Both become -1 together, even if the first could be read, so that a caller never gets one
    // without the other.
    life.watchdog_usec = -1;
    life.ready = -1;
  }
  return life;
}

std::string stop_answer(const stop_result& result) {
  return std::string(result.stopped ? stopped_prefix : refused_prefix) +
         escape_controls(result.said) + "\n";
}

sockaddr_un control_address(const std::string& path, bool& fits) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Strictly less, as the terminating NUL needs a byte too. A path that doesn't fit leaves
  // sun_path empty, so the caller must look at `fits` before using the address.
  fits = path.size() < sizeof address.sun_path;
  if (fits) std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return address;
}

control_reply ask_daemon(const settings& config, const std::string& request,
                         std::chrono::milliseconds wait) {
  control_reply reply;
  bool fits = false;
  const sockaddr_un address = control_address(control_socket_path(config), fits);
  // SOCK_SEQPACKET keeps message boundaries, so a single recv takes a whole answer and no loop has
  // to join pieces. What exceeds the buffer would be cut off, hence longest_answer.
  const unique_fd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  if (!fits || !fd ||
      ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    reply.text = std::strerror(errno);
    return reply;
  }
  // Once connected, a daemon is there: every failure from here on is a missing answer, not a
  // missing daemon.
  reply.reach = control_reach::no_answer;
  // A daemon that turned the connection away before the request came has
  // still said why: the answer is read all the same.
  const bool sent = ::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL) >= 0;
  if (!sent) reply.text = std::strerror(errno);
  const auto deadline = steady::now() + wait;
  while (true) {
    // Worked out anew each turn, so that signals interrupting poll can't stretch the wait. The
    // check below also keeps a negative timeout from poll, which would wait forever.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady::now());
    if (left.count() <= 0) return reply;
    pollfd ready{fd.get(), POLLIN, 0};
    const int polled = ::poll(&ready, 1, static_cast<int>(left.count()));
    if (polled < 0 && errno == EINTR) continue;
    if (polled <= 0) return reply;
    std::string buffer(longest_answer, '\0');
    const ssize_t got = ::recv(fd.get(), buffer.data(), buffer.size(), 0);
    if (got <= 0) {
      reply.text = got == 0 ? "the daemon closed the connection" : std::strerror(errno);
      return reply;
    }
    reply.reach = control_reach::answered;
    reply.text.assign(buffer.data(), static_cast<std::size_t>(got));
    // Callers get the text without its final newline; held_by_daemon puts it back for its parser.
    if (reply.text.ends_with('\n')) reply.text.pop_back();
    return reply;
  }
}

// With `busy` given, a daemon that is running but too busy to answer also yields nullopt, with its
// words in `*busy`, starting with busy_prefix. Otherwise `*busy` is left untouched, so it should
// be empty before the call.
std::optional<daemon_life> daemon_alive(const settings& config, std::string* busy) {
  const control_reply reply = ask_daemon(config, "alive\n", std::chrono::seconds(1));
  if (reply.reach != control_reach::answered) return std::nullopt;
  if (busy != nullptr &&
      reply.text.starts_with(std::string(refused_prefix) + std::string(busy_prefix))) {
    *busy = reply.text.substr(refused_prefix.size());
    return std::nullopt;
  }
  return read_alive_answer(reply.text);
}

// An empty list can mean that nothing is held or that no answer came within a second; callers
// can't tell which.
std::vector<deployment_record> held_by_daemon(const settings& config) {
  const control_reply reply = ask_daemon(config, "held\n", std::chrono::seconds(1));
  if (reply.reach != control_reach::answered) return {};
  return parse_held_answer(reply.text + "\n");
}

std::string daemon_down_line() {
  return "nodefarmd is not running: nothing will be deployed until it is started (systemctl "
         "start nodefarmd)";
}

// The record's file name identifies the deployment to the daemon; its description only goes into
// the hint shown when no answer comes in time.
std::optional<stop_result> ask_daemon_to_stop(const deployment_record& record,
                                              const settings& config, std::string& why) {
  const std::optional<done_or_refused> answer = ask_done_or_refused(
      config, std::string(stop_word) + " " + record.file + "\n", stop_answer_limit(config),
      stopped_prefix, ": see nodefarm status " + escape_for_display(record.description), why);
  if (!answer) return std::nullopt;
  return stop_result{answer->done, answer->said};
}

}  // namespace nodefarm
