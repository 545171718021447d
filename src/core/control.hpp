// The daemon's control socket (/run/nodefarmd/control) as both sides speak
// it: its requests and answers, and the companion's side (the daemon's is
// control_server). A local SOCK_SEQPACKET socket: each request and each
// answer is one message, and who asks is the kernel's word (SO_PEERCRED),
// never a name the asker wrote.
//
//   "alive\n"          answered at once: "alive PID LAST_PASS HELD_SINCE
//                      WATCHDOG_USEC READY\n"
//   "held\n"           answered at once: the records the daemon holds in
//                      memory (held_answer)
//   "stop RECORD\n"    answered once the stop is done (or refused):
//                      "stopped: TEXT\n" or "refused: TEXT\n"
#pragma once

#include <sys/un.h>

#include <chrono>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "record.hpp"
#include "settings.hpp"
#include "stopping.hpp"

namespace nodefarm {

// A request is one short line; what is longer is junk.
constexpr std::size_t longest_control_request = 4096;

constexpr std::string_view stopped_prefix = "stopped: ";
constexpr std::string_view refused_prefix = "refused: ";
// After refused_prefix: a connection turned away for load, which the
// companion words as such, never as a daemon that is not there.
constexpr std::string_view busy_prefix = "the daemon is busy: ";

// One request as it came: its first word and what follows the blank.
struct control_request {
  std::string word;
  std::string argument;
};

// A request once it is one: a line ending in its newline, a word of small
// letters, then nothing or a blank and an argument, no control byte
// anywhere (a NUL would name the same record in another spelling).
[[nodiscard]] std::optional<control_request> read_control_request(std::string_view text);

// The record a request names in its argument, once it is one: a name of
// the records directory and nothing else.
[[nodiscard]] std::optional<std::string> record_named(const control_request& request);

// What the daemon says of itself: its pid, when its last pass ended (0:
// none yet), and since when a pass is held by its pushes (0: it is not).
struct daemon_life {
  long pid = 0;
  std::time_t last_pass = 0;
  std::time_t held_since = 0;
  // What it told the service manager: its watchdog interval (0: none
  // watches it; -1: a daemon that does not say) and whether it said it is
  // ready (-1: does not say).
  long long watchdog_usec = -1;
  int ready = -1;
};

// The answer to "alive", and the reading of it (an older daemon's, which
// says no more than its pass, too).
[[nodiscard]] std::string alive_answer(const daemon_life& life);
[[nodiscard]] std::optional<daemon_life> read_alive_answer(const std::string& text);

// The answer to a stop, with its prefix and newline.
[[nodiscard]] std::string stop_answer(const stop_result& result);

// "power ACTION NODE [RECORD]": a node powered for an asker, who names the
// running deployment that holds it unless they are root or the operator
// account. Answered "powered: NODE ACTION: RESULT" or refused.
constexpr std::string_view power_word = "power";
constexpr std::string_view powered_prefix = "powered: ";
struct power_request {
  std::string action;  // "on", "off" or "cycle"
  std::string node;
  std::optional<std::string> record;
};
[[nodiscard]] std::optional<power_request> read_power_request(const control_request& request);
// A power asked of the daemon: its answer (the action's result, or why
// not), or nullopt when no daemon answered (`why` says so).
struct power_reply {
  bool done = false;
  std::string said;
};
[[nodiscard]] std::optional<power_reply> ask_daemon_to_power(const power_request& asked,
                                                             const settings& config,
                                                             std::string& why);

// The socket's address; `fits` false when the path is too long for one.
[[nodiscard]] sockaddr_un control_address(const std::string& path, bool& fits);

// The companion's side.
enum class control_reach { answered, no_daemon, no_answer };
struct control_reply {
  control_reach reach = control_reach::no_daemon;
  std::string text;  // the answer, without its newline; why, otherwise
};
// Sends `request` (one line) and waits up to `wait` for the one answer.
[[nodiscard]] control_reply ask_daemon(const settings& config, const std::string& request,
                                       std::chrono::milliseconds wait);

// Whether a daemon answers, at once (within a second). One that turned the
// asker away for load gives none either, its words in `busy` ("the daemon
// is busy: ...").
[[nodiscard]] std::optional<daemon_life> daemon_alive(const settings& config,
                                                      std::string* busy = nullptr);

// The records the daemon holds in memory, as it answers (none when no
// daemon answers).
[[nodiscard]] std::vector<deployment_record> held_by_daemon(const settings& config);

// The one line the companion says when no daemon answers.
[[nodiscard]] std::string daemon_down_line();

// A stop asked of the daemon: its answer, or nullopt when no daemon
// answered (`why` says so).
[[nodiscard]] std::optional<stop_result> ask_daemon_to_stop(const deployment_record& record,
                                                            const settings& config,
                                                            std::string& why);

}  // namespace nodefarm
