// The daemon's control socket (/run/nodefarmd/control): how the companion
// asks the running daemon to stop a deployment, and whether it is alive.
// A local SOCK_SEQPACKET socket: each request and each answer is one
// message, and who asks is the kernel's word (SO_PEERCRED), never a name
// the asker wrote. Nothing an asker sends is kept: a connection holds at
// most one bounded request, lives a bounded time, and one account may hold
// only a few at once, so that no account's flood takes another's stop.
//
//   "alive\n"          answered at once: "alive PID LAST_PASS HELD_SINCE\n"
//   "held\n"           answered at once: the records the daemon holds in
//                      memory (held_answer)
//   "stop RECORD\n"    answered once the stop is done (or refused):
//                      "stopped: TEXT\n" or "refused: TEXT\n"
#pragma once

#include <poll.h>

#include <sys/types.h>

#include <chrono>
#include <ctime>
#include <functional>
#include <iosfwd>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "held_record.hpp"
#include "runner.hpp"
#include "settings.hpp"
#include "stopping.hpp"
#include "sys.hpp"

namespace nodefarm {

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

// Stops `record`, which is still in its compile or its pushes, for `who`:
// true when it is one of this pass's, whose stages then end and which then
// answers through answer_held.
using deploying_stop = std::function<bool(const deployment_record& record, const std::string& who)>;

// The daemon's side.
class control_server {
 public:
  control_server() = default;
  // Makes the runtime directory (0755) and the socket (anyone may connect)
  // in place of what a daemon before left. Invalid, said on `err`, when it
  // can't be: stops then wait for root. The stops it runs keep what they
  // start in `contain`.
  static control_server open(const settings& config, const containment& contain, std::ostream& err);
  explicit operator bool() const { return static_cast<bool>(listening_); }
  // The descriptors worth waking for: the socket and every connection.
  std::vector<int> descriptors() const;
  // The same, added to `fds` as read events: nothing allocated beyond
  // what `fds` grows by, for a wait that runs at each event of a flood.
  void watch(std::vector<pollfd>& fds) const;
  // Takes the connections that wait, answers what they asked, starts each
  // stop in a process of its own (in `jobs`, with the connection, which it
  // answers once the stop is done) and closes what overstayed. Never waits.
  // A stop may be of a record in `held` too.
  void serve(const daemon_life& life, const held_records& held, background_jobs& jobs,
             std::ostream& err, const deploying_stop& stop_deploying);
  // The answer to every stop held for the deployment `record_file`.
  void answer_held(const std::string& record_file, const stop_result& result);
  // The socket removed, when the daemon ends.
  void close();

 private:
  struct connection {
    unique_fd fd;
    uid_t uid = 0;
    std::chrono::steady_clock::time_point since;
  };
  void accept_waiting(std::ostream& err);
  // Whether the connection is held, for an answer later.
  bool take_request(connection& asker, const std::string& text, const daemon_life& life,
                    const held_records& held, background_jobs& jobs, std::ostream& err,
                    const deploying_stop& stop_deploying);
  const settings* config_ = nullptr;
  const containment* contain_ = nullptr;
  unique_fd listening_;
  std::vector<connection> open_;
  std::map<std::string, pid_t> stopping_;       // by record: the copy stopping it
  std::multimap<std::string, unique_fd> held_;  // by record: askers waiting for its stop
  // The accounts whose flood, and whose junk, was said: once each.
  std::set<uid_t> told_floods_, told_junk_;
  // Each account's refused stops: said once a minute, with how many were
  // refused since, and never written into the record that is not theirs.
  struct refusals_said {
    std::time_t said = 0;
    std::size_t since = 0;
  };
  std::map<uid_t, refusals_said> refused_stops_;
  // Says a refused stop, or only counts it within the minute.
  void say_refused_stop(uid_t asker, const std::string& line, std::ostream& err);
};

// The companion's side.
enum class control_reach { answered, no_daemon, no_answer };
struct control_reply {
  control_reach reach = control_reach::no_daemon;
  std::string text;  // the answer, without its newline; why, otherwise
};
// Sends `request` (one line) and waits up to `wait` for the one answer.
control_reply ask_daemon(const settings& config, const std::string& request,
                         std::chrono::milliseconds wait);

// Whether a daemon answers, at once (within a second). One that turned the
// asker away for load gives none either, its words in `busy` ("the daemon
// is busy: ...").
std::optional<daemon_life> daemon_alive(const settings& config, std::string* busy = nullptr);

// The records the daemon holds in memory, as it answers (none when no
// daemon answers).
std::vector<deployment_record> held_by_daemon(const settings& config);

// The one line the companion says when no daemon answers.
std::string daemon_down_line();

// A stop asked of the daemon: its answer, or nullopt when no daemon
// answered (`why` says so).
std::optional<stop_result> ask_daemon_to_stop(const deployment_record& record,
                                              const settings& config, std::string& why);

}  // namespace nodefarm
