#include "control_server.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <set>

#include "clock.hpp"
#include "power.hpp"
#include "record.hpp"
#include "report.hpp"
#include "roster.hpp"
#include "state_dir.hpp"
#include "text.hpp"

namespace nodefarm {
namespace {

using steady = std::chrono::steady_clock;

// How long a connection may stay without asking anything, how many one
// account may hold open, and how many there may be in all.
constexpr auto request_wait = std::chrono::seconds(5);
constexpr std::size_t connections_per_account = 4;
constexpr std::size_t most_connections = 64;
// Taken per call: what is beyond the bounds is closed at once, so that a
// flood of connections costs a call little and fills no backlog.
constexpr std::size_t accepts_per_call = 4096;

// One message, never waiting: an asker that does not read loses its
// answer, not the daemon its time.
void send_line(int fd, const std::string& line) {
  (void)::send(fd, line.data(), line.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

// A long answer, given the room it needs: a message larger than the
// socket's send buffer is refused whole.
void send_answer(int fd, const std::string& text) {
  const int room = static_cast<int>(text.size() + 65536);
  (void)::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
  send_line(fd, text);
}

std::optional<uid_t> peer_uid(int fd) {
  ucred credentials{};
  socklen_t size = sizeof credentials;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) return std::nullopt;
  return credentials.uid;
}

}  // namespace

std::span<const control_request_rule> control_server::requests() {
  static constexpr std::array<control_request_rule, 4> table{{
      {"alive", false, control_right::anyone, &control_server::serve_alive},
      {"held", false, control_right::anyone, &control_server::serve_held},
      {"stop", true, control_right::deployment_owner, &control_server::serve_stop},
      {"power", true, control_right::node_holder, &control_server::serve_power},
  }};
  return table;
}

bool may_ask(control_right right, const control_asker& asker, const deployment_record* record,
             const settings& config) {
  switch (right) {
    case control_right::anyone:
      return true;
    case control_right::deployment_owner:
      return record != nullptr && may_stop(asker.uid, asker.name, *record, config);
    case control_right::node_holder:
      return asker.uid == 0 || asker.name == config.operator_account ||
             (record != nullptr && record->owner && *record->owner == asker.name);
  }
  return false;
}

control_server control_server::open(const settings& config, const containment& contain,
                                    std::function<std::time_t()> now, std::ostream& err) {
  control_server server;
  server.config_ = &config;
  server.contain_ = &contain;
  server.now_ = std::move(now);
  const std::string path = control_socket_path(config);
  const auto fail = [&](const std::string& what) {
    emit(err, "nodefarmd: cannot " + what + " " + path + ": " + std::strerror(errno) +
                  " (only root can stop a deployment until it can)\n");
    return control_server();
  };
  const unique_fd dir = make_runtime_dir(config);
  if (!dir) return fail("make the directory of");
  // What a daemon before left in its place.
  if (::unlinkat(dir.get(), control_socket_name(), 0) != 0 && errno != ENOENT) {
    return fail("remove the old");
  }
  bool fits = false;
  const sockaddr_un address = control_address(path, fits);
  if (!fits) {
    errno = ENAMETOOLONG;
    return fail("make");
  }
  unique_fd listening(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!listening ||
      ::bind(listening.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return fail("make");
  }
  // Anyone may ask: who asks is the kernel's word, and each request is
  // judged by it.
  if (::fchmodat(dir.get(), control_socket_name(), 0666, 0) != 0 ||
      ::listen(listening.get(), SOMAXCONN) != 0) {
    return fail("open");
  }
  server.listening_ = std::move(listening);
  return server;
}

void control_server::watch(std::vector<pollfd>& fds) const {
  if (listening_) fds.push_back({listening_.get(), POLLIN, 0});
  for (const connection& asker : open_) fds.push_back({asker.fd.get(), POLLIN, 0});
}

std::vector<int> control_server::descriptors() const {
  std::vector<int> fds;
  if (listening_) fds.push_back(listening_.get());
  for (const connection& asker : open_) fds.push_back(asker.fd.get());
  return fds;
}

namespace {

// A refusal for load, which the companion words as such, never as a
// daemon that is not there. What the asker sent is read first: a socket
// closed with a request unread resets the asker's end, which then never
// reads the answer.
// Said without allocating: each connection of a flood may come this way.
void turn_away(int fd, std::size_t connections) {
  char answer[128];
  const int length =
      std::snprintf(answer, sizeof answer, "%.*s%.*s%zu connections at once; try again\n",
                    static_cast<int>(refused_prefix.size()), refused_prefix.data(),
                    static_cast<int>(busy_prefix.size()), busy_prefix.data(), connections);
  if (length > 0) {
    (void)::send(fd, answer, std::min(static_cast<std::size_t>(length), sizeof answer - 1),
                 MSG_NOSIGNAL | MSG_DONTWAIT);
  }
  char discard[64];
  for (int i = 0; i < 4 && ::recv(fd, discard, sizeof discard, MSG_DONTWAIT | MSG_TRUNC) > 0; ++i) {
  }
}

}  // namespace

void control_server::accept_waiting(std::ostream& err) {
  for (std::size_t taken = 0; taken < accepts_per_call; ++taken) {
    unique_fd fd(::accept4(listening_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (!fd) return;
    const std::optional<uid_t> uid = peer_uid(fd.get());
    if (!uid) continue;
    const auto own = static_cast<std::size_t>(std::count_if(
        open_.begin(), open_.end(), [&](const connection& c) { return c.uid == *uid; }));
    // All taken: the account that holds the most gives up its oldest, for
    // one that holds fewer, so that each account's share shrinks with how
    // many ask and an owner's stop always finds room. Counted in place,
    // with nothing allocated: each connection of a flood comes this way.
    if (own < connections_per_account && open_.size() >= most_connections) {
      std::size_t most = 0;
      uid_t holder = 0;
      for (const connection& c : open_) {
        const auto held = static_cast<std::size_t>(std::count_if(
            open_.begin(), open_.end(), [&](const connection& o) { return o.uid == c.uid; }));
        if (held > most) {
          most = held;
          holder = c.uid;
        }
      }
      if (most > own + 1) {
        const auto oldest = std::find_if(open_.begin(), open_.end(),
                                         [&](const connection& c) { return c.uid == holder; });
        turn_away(oldest->fd.get(), most);
        open_.erase(oldest);
      }
    }
    if (own >= connections_per_account || open_.size() >= most_connections) {
      turn_away(fd.get(), own >= connections_per_account ? own : open_.size());
      if (told_floods_.insert(*uid).second) {
        emit(err, "nodefarmd: refused connections of " + account_name(*uid) +
                      " to the control socket: too many at once (said once)\n");
      }
      continue;
    }
    open_.push_back({std::move(fd), *uid, steady::now()});
  }
}

void control_server::serve(const daemon_life& life, const held_records& held, background_jobs& jobs,
                           std::ostream& err, const deploying_stop& stop_deploying) {
  if (!listening_) return;
  std::erase_if(stopping_, [&jobs](const auto& entry) { return jobs.count(entry.second) == 0; });
  accept_waiting(err);
  serving_ = {&life, &held, &jobs, &err, &stop_deploying};
  const auto now = steady::now();
  for (auto it = open_.begin(); it != open_.end();) {
    char buffer[longest_control_request + 1];
    iovec part{buffer, sizeof buffer};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    const ssize_t got = ::recvmsg(it->fd.get(), &message, MSG_DONTWAIT);
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      if (now - it->since < request_wait) {
        ++it;
        continue;
      }
      send_line(it->fd.get(), std::string(refused_prefix) + "no request within 5 s\n");
    } else if (got > 0) {
      if ((message.msg_flags & MSG_TRUNC) != 0 ||
          static_cast<std::size_t>(got) > longest_control_request) {
        send_line(it->fd.get(), std::string(refused_prefix) + "a request is one line of at most " +
                                    std::to_string(longest_control_request) + " bytes\n");
      } else if (const std::optional<std::string> hold_for =
                     take_request(*it, std::string(buffer, static_cast<std::size_t>(got)))) {
        held_.emplace(*hold_for, std::move(it->fd));
      }
    }
    // Asked, answered or gone: the connection goes, in the daemon at least.
    it = open_.erase(it);
  }
}

void control_server::say_refused_stop(uid_t asker, const std::string& line) {
  constexpr std::time_t interval = 60;
  constexpr std::size_t most_accounts = 1024;
  const std::time_t now = now_();
  if (refused_stops_.size() >= most_accounts && refused_stops_.count(asker) == 0) {
    refused_stops_.clear();  // bounded: a flood of accounts forgets the oldest
  }
  refusals_said& tally = refused_stops_[asker];
  if (tally.said != 0 && now - tally.said < interval) {
    ++tally.since;
    return;
  }
  emit(*serving_.err, line +
                          (tally.since > 0 ? " (and " + std::to_string(tally.since) +
                                                 " more of this account's refused since " +
                                                 local_time(tally.said) + ")"
                                           : std::string()) +
                          "\n");
  tally = {now, 0};
}

std::optional<std::string> control_server::take_request(const connection& asker,
                                                        const std::string& text) {
  const std::optional<control_request> request = read_control_request(text);
  const control_request_rule* rule = nullptr;
  for (const control_request_rule& entry : requests()) {
    if (request && entry.word == request->word &&
        entry.takes_argument == !request->argument.empty()) {
      rule = &entry;
    }
  }
  // A right over a deployment needs a record's name, and nothing else; one
  // over a node its request's form, and maybe a record's name.
  std::optional<std::string> file;
  std::optional<power_request> power;
  if (rule != nullptr && rule->right == control_right::deployment_owner) {
    file = record_named(*request);
  } else if (rule != nullptr && rule->right == control_right::node_holder) {
    power = read_power_request(*request);
    if (power) file = power->record;
  }
  // The asker's name is looked up only where it is said or judged: a
  // flood of "alive" costs no lookup each.
  control_asker who{asker.uid, ""};
  const int fd = asker.fd.get();
  if (rule == nullptr || (rule->right == control_right::deployment_owner && !file) ||
      (rule->right == control_right::node_holder && !power)) {
    send_line(fd, std::string(refused_prefix) + "not a request (\"stop RECORD\" or \"alive\")\n");
    if (told_junk_.insert(asker.uid).second) {
      emit(*serving_.err, "nodefarmd: refused a request of " + account_name(asker.uid) +
                              " on the control socket: not a request (said once)\n");
    }
    return std::nullopt;
  }
  if (rule->right == control_right::anyone) {
    (void)(this->*rule->serve)({fd, who, *request, nullptr});
    return std::nullopt;
  }
  who.name = account_name(asker.uid);
  control_call call{fd, who, *request, nullptr};
  if (rule->right == control_right::node_holder && !file) {
    if (!may_ask(rule->right, who, nullptr, *config_)) {
      send_line(fd, std::string(refused_prefix) + who.name +
                        " may power only a node of a running deployment of theirs, named with "
                        "it\n");
      return std::nullopt;
    }
    (void)(this->*rule->serve)(call);
    return std::nullopt;
  }
  std::optional<deployment_record> read = serving_.held->find(*file);
  if (!read) {
    if (const unique_fd records = open_records_dir(*config_)) {
      read = read_record(records.get(), *file);
    }
  }
  if (!read) {
    send_line(fd, std::string(refused_prefix) + "no record " + *file + "\n");
    return std::nullopt;
  }
  call.record = &*read;
  if (!may_ask(rule->right, who, call.record, *config_)) {
    const std::string refusal =
        who.name + " may not " + std::string(rule->word) + " it: only its owner (" +
        escape_for_display(read->owner.value_or("unknown")) + "), the operator account " +
        config_->operator_account + " or root may";
    // Said to the asker; the record is its owner's, and no other account
    // may make it grow.
    say_refused_stop(asker.uid, escape_for_display(read->description) + ": refused a " +
                                    std::string(rule->word) + ": " + refusal);
    send_line(fd, stop_answer({false, refusal}));
    return std::nullopt;
  }
  if ((this->*rule->serve)(call)) return read->file;
  return std::nullopt;
}

bool control_server::serve_alive(const control_call& call) {
  send_line(call.fd, alive_answer(*serving_.life));
  return false;
}

bool control_server::serve_held(const control_call& call) {
  send_answer(call.fd, held_answer(*serving_.held));
  return false;
}

bool control_server::serve_stop(const control_call& call) {
  const int fd = call.fd;
  const deployment_record& record = *call.record;
  const std::string& who = call.asker.name;
  const std::string shown = escape_for_display(record.description);
  const deployment_state state = state_of(record);
  const deploying_stop& stop_deploying = *serving_.stop_deploying;
  const bool deploying = state == deployment_state::deploying && stop_deploying;
  if (state != deployment_state::running && !deploying) {
    send_line(fd, stop_answer({false, "\"" + shown + "\" is not running (state " +
                                          state_name(state) + ")"}));
    return false;
  }
  if (const auto under_way = stopping_.find(record.file); under_way != stopping_.end()) {
    send_line(fd, stop_answer({false, "a stop of \"" + shown + "\" is under way"}));
    return false;
  }
  std::ostream& err = *serving_.err;
  if (deploying) {
    if (stop_deploying(record, who)) {
      emit(err, shown + ": stopping it before its playbook, as " + who + " asked\n");
      return true;
    }
    send_line(fd, stop_answer({false, "\"" + shown + "\" is not running (state deploying)"}));
    return false;
  }
  emit(err, shown + ": stopping it, as " + who + " asked\n");
  const settings& config = *config_;
  const containment& contain = *contain_;
  const pid_t stopper = run_in_background(
      [record, who, fd, &config, &contain, &err, this] {
        const stop_result result = stop_deployment(record, who, config, contain, now_, err, err);
        send_line(fd, stop_answer(result));
        return result.stopped ? 0 : 1;
      },
      shown + ": the stop " + who + " asked for", *serving_.jobs, err, {fd, record.held_fd});
  if (stopper > 0) {
    stopping_.emplace(record.file, stopper);
  } else {
    send_line(fd, stop_answer({false, "the daemon cannot start a process to stop it"}));
  }
  return false;
}

bool control_server::serve_power(const control_call& call) {
  const int fd = call.fd;
  const std::optional<power_request> asked = read_power_request(call.request);
  const std::string& who = call.asker.name;
  const bool anyones = call.asker.uid == 0 || who == config_->operator_account;
  if (!anyones) {
    // Only while the deployment that holds the node runs.
    const deployment_record& record = *call.record;
    const bool holds =
        std::any_of(record.nodes.begin(), record.nodes.end(),
                    [&](const node_record& node) { return node.address == asked->node; });
    if (state_of(record) != deployment_state::running || !holds) {
      send_line(fd, std::string(refused_prefix) + escape_for_display(asked->node) +
                        " is no node of a running deployment " +
                        escape_for_display(record.description) + " of " + who + "'s\n");
      return false;
    }
  }
  std::erase_if(powering_,
                [this](const auto& entry) { return serving_.jobs->count(entry.second) == 0; });
  if (powering_.count(asked->node) > 0) {
    send_line(fd, std::string(refused_prefix) + "a power action on " +
                      escape_for_display(asked->node) + " is under way\n");
    return false;
  }
  std::ostream& err = *serving_.err;
  const settings& config = *config_;
  const containment& contain = *contain_;
  const std::string node = asked->node;
  const power_action action = *power_action_named(asked->action);
  const pid_t runner = run_in_background(
      [node, action, who, fd, &config, &contain, &err, this] {
        const inventory_answer inventory = ask_ansible_inventory(config, &contain);
        if (!inventory.hosts) {
          send_line(fd, std::string(refused_prefix) + "the testbed's inventory " +
                            config.known_nodes_file + " " + escape_controls(inventory.problem) +
                            "\n");
          return 1;
        }
        const std::map<std::string, power_commands> commands = inventory_power(inventory.json);
        const auto found = commands.find(node);
        const power_event event =
            run_power(node, action, who, found == commands.end() ? nullptr : &found->second, config,
                      &contain, now_(), err);
        const bool done = event.result == "exit 0";
        emit(err, escape_for_display(node) + ": power " + event.action + ", as " + who +
                      " asked: " + escape_for_display(event.result) + "\n");
        send_line(fd, std::string(done ? powered_prefix : refused_prefix) +
                          escape_controls(node + " " + event.action + ": " + event.result) + "\n");
        return done ? 0 : 1;
      },
      escape_for_display(node) + ": the power " + power_action_name(action) + " " + who +
          " asked for",
      *serving_.jobs, err, {fd});
  if (runner > 0) {
    powering_.emplace(node, runner);
  } else {
    send_line(fd, std::string(refused_prefix) + "the daemon cannot start a process to power it\n");
  }
  return false;
}

void control_server::answer_held(const std::string& record_file, const stop_result& result) {
  const auto [from, to] = held_.equal_range(record_file);
  for (auto it = from; it != to; ++it) send_line(it->second.get(), stop_answer(result));
  held_.erase(from, to);
}

void control_server::close() {
  if (!listening_ || config_ == nullptr) return;
  listening_ = unique_fd();
  open_.clear();
  held_.clear();
  (void)::unlink(control_socket_path(*config_).c_str());
}

}  // namespace nodefarm
