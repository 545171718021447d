// The daemon's side of its control socket (control.hpp says the
// protocol). Nothing an asker sends is kept: a connection holds at most one
// bounded request, lives a bounded time, and one account may hold only a
// few at once, so that no account's flood takes another's stop. What each
// request is, who may ask it and what answers it is one table
// (control_server::requests): a request that is not in it is refused.
#pragma once

#include "daemon_side.hpp"

#include <poll.h>

#include <sys/types.h>

#include <chrono>
#include <ctime>
#include <functional>
#include <iosfwd>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "control.hpp"
#include "held_record.hpp"
#include "runner.hpp"
#include "settings.hpp"
#include "stopping.hpp"
#include "sys.hpp"

namespace nodefarm {

// Stops `record`, which is still in its compile or its pushes, for `who`:
// true when it is one of this pass's, whose stages then end and which then
// answers through answer_held.
using deploying_stop = std::function<bool(const deployment_record& record, const std::string& who)>;

// Who asks, as the kernel names them.
struct control_asker {
  uid_t uid = 0;
  std::string name;
};

// Who may ask a request: anyone; only those who may act on the
// deployment it names (its owner, the operator account, root); or, for a
// node, root and the operator account, and the owner of the running
// deployment it names that holds the node.
enum class control_right { anyone, deployment_owner, node_holder };

// Whether `asker` may ask a request of `right` of `record` (the record the
// request names; none for a request that names none).
[[nodiscard]] bool may_ask(control_right right, const control_asker& asker,
                           const deployment_record* record, const settings& config);

class control_server;

// A request taken, as its handler is given it: who asked it on which
// connection, and the deployment it names (for a right that needs one).
struct control_call {
  int fd = -1;
  control_asker asker;
  control_request request;
  const deployment_record* record = nullptr;
};

// One request the socket answers: its word, whether it takes an argument
// (for a deployment_owner right, the record it names), who may ask it and
// what serves it (true: the connection is held, for an answer later).
struct control_request_rule {
  std::string_view word;
  bool takes_argument = false;
  control_right right = control_right::anyone;
  bool (control_server::*serve)(const control_call& call) = nullptr;
};

class control_server {
 public:
  control_server() = default;
  // Makes the runtime directory (0755) and the socket (anyone may connect)
  // in place of what a daemon before left. Invalid, said on `err`, when it
  // can't be: stops then wait for root. The stops it runs keep what they
  // start in `contain`.
  static control_server open(const settings& config, const containment& contain,
                             std::function<std::time_t()> now, std::ostream& err);
  // Every request the daemon answers.
  [[nodiscard]] static std::span<const control_request_rule> requests();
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
  // The table's handlers.
  bool serve_alive(const control_call& call);
  bool serve_held(const control_call& call);
  bool serve_stop(const control_call& call);
  bool serve_power(const control_call& call);
  struct connection {
    unique_fd fd;
    uid_t uid = 0;
    std::chrono::steady_clock::time_point since;
  };
  void accept_waiting(std::ostream& err);
  // The record to hold the connection for, for an answer later.
  std::optional<std::string> take_request(const connection& asker, const std::string& text);
  const settings* config_ = nullptr;
  const containment* contain_ = nullptr;
  std::function<std::time_t()> now_;
  unique_fd listening_;
  std::vector<connection> open_;
  std::map<std::string, pid_t> stopping_;       // by record: the copy stopping it
  std::map<std::string, pid_t> powering_;       // by node: the copy powering it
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
  void say_refused_stop(uid_t asker, const std::string& line);
  // What serve was given, for the handlers.
  struct serving {
    const daemon_life* life = nullptr;
    const held_records* held = nullptr;
    background_jobs* jobs = nullptr;
    std::ostream* err = nullptr;
    const deploying_stop* stop_deploying = nullptr;
  } serving_;
};

}  // namespace nodefarm
