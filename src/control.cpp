#include "control.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <set>
#include <sstream>

#include "clock.hpp"
#include "record.hpp"
#include "report.hpp"
#include "state_dir.hpp"
#include "text.hpp"

namespace nodefarm {
namespace {

using steady = std::chrono::steady_clock;

// A request is one short line; what is longer is junk. An answer is
// short too, but for the records the daemon holds.
constexpr std::size_t longest_request = 4096;
// Also the size of the asker's receive buffer: a message socket drops whatever part of a message
// does not fit the buffer.
constexpr std::size_t longest_answer = held_answer_limit + 4096;
// How long a connection may stay without asking anything, how many one
// account may hold open, and how many there may be in all.
constexpr auto request_wait = std::chrono::seconds(5);
constexpr std::size_t connections_per_account = 4;
constexpr std::size_t most_connections = 64;
// Taken per call: what is beyond the bounds is closed at once, so that a
// flood of connections costs a call little and fills no backlog.
constexpr std::size_t accepts_per_call = 4096;

constexpr std::string_view stop_verb = "stop ";
constexpr std::string_view stopped_prefix = "stopped: ";
constexpr std::string_view refused_prefix = "refused: ";

// The path must leave room for its NUL: where sun_path has 108 bytes, 107 characters fit and 108
// do not. When `fits` comes back false the address holds no path and must not be used.
sockaddr_un address_of(const std::string& path, bool& fits) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  fits = path.size() < sizeof address.sun_path;
  if (fits) std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return address;
}

// One message, never waiting: an asker that does not read loses its
// answer, not the daemon its time.
void send_line(int fd, const std::string& line) {
  (void)::send(fd, line.data(), line.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

// A long answer, given the room it needs: a message larger than the
// socket's send buffer is refused whole.
void send_answer(int fd, const std::string& text) {
  // The kernel counts its own bookkeeping against the buffer as well, hence 64 KiB on top of the
  // text.
  const int room = static_cast<int>(text.size() + 65536);
  (void)::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
  send_line(fd, text);
}

std::string answer_text(const stop_result& result) {
  return std::string(result.stopped ? stopped_prefix : refused_prefix) +
         escape_controls(result.said) + "\n";
}

// The kernel notes these credentials when the peer connects, so the uid read once at accept holds
// for the connection's whole life.
std::optional<uid_t> peer_uid(int fd) {
  ucred credentials{};
  socklen_t size = sizeof credentials;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) return std::nullopt;
  return credentials.uid;
}

// The record a stop request names, once it is one: "stop NAME.record\n",
// a name of the records directory and nothing else.
std::optional<std::string> requested_record(const std::string& text) {
  if (!text.starts_with(stop_verb) || !text.ends_with('\n')) return std::nullopt;
  const std::string name = text.substr(stop_verb.size(), text.size() - stop_verb.size() - 1);
  // A name and nothing else: no control byte (a NUL would name the same
  // record in another spelling, past the check for a stop under way).
  const bool controls = std::any_of(name.begin(), name.end(), [](char c) {
    return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
  });
  if (name.empty() || controls || name.find('/') != std::string::npos || name.starts_with('.') ||
      !is_record_file(name)) {
    return std::nullopt;
  }
  return name;
}

}  // namespace

// The server keeps pointers to `config` and `contain`, so both must outlive it. Each failure
// returns a fresh server without a listening socket, on which serve and close do nothing.
control_server control_server::open(const settings& config, const containment& contain,
                                    std::ostream& err) {
  control_server server;
  server.config_ = &config;
  server.contain_ = &contain;
  const std::string path = control_socket_path(config);
  // Reads errno, so it has to be called before anything else can change it.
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
  const sockaddr_un address = address_of(path, fits);
  if (!fits) {
    // No system call has failed here, so errno is set by hand for the message.
    errno = ENAMETOOLONG;
    return fail("make");
  }
  unique_fd listening(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  // bind creates the socket's file and fails when the name exists, which is why the old one was
  // removed first.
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
  // The server becomes valid only here, after every step has worked; on an earlier return the
  // local descriptor closes itself.
  server.listening_ = std::move(listening);
  return server;
}

void control_server::watch(std::vector<pollfd>& fds) const {
  if (listening_) fds.push_back({listening_.get(), POLLIN, 0});
  for (const connection& asker : open_) fds.push_back({asker.fd.get(), POLLIN, 0});
}

// Connections in held_ are left out: their request has been read, and they only wait for an
// answer. The numbers are borrowed, and good only until serve or close changes the lists.
std::vector<int> control_server::descriptors() const {
  std::vector<int> fds;
  if (listening_) fds.push_back(listening_.get());
  for (const connection& asker : open_) fds.push_back(asker.fd.get());
  return fds;
}

namespace {

constexpr std::string_view busy_prefix = "the daemon is busy: ";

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
  // A stop whose process has left `jobs` is over. Forgetting it before any request is read lets a
  // new stop of the same record start in this very call.
  std::erase_if(stopping_, [&jobs](const auto& entry) { return jobs.count(entry.second) == 0; });
  accept_waiting(err);
  // Taken after the accepts, so that no connection's start lies later than `now`.
  const auto now = steady::now();
  for (auto it = open_.begin(); it != open_.end();) {
    // One byte more than allowed: a message of 4097 bytes shows by its length, and a longer one by
    // MSG_TRUNC, which recvmsg reports in msg_flags.
    char buffer[longest_request + 1];
    iovec part{buffer, sizeof buffer};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    const ssize_t got = ::recvmsg(it->fd.get(), &message, MSG_DONTWAIT);
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      // Nothing asked yet: the connection stays for a later call. This is the only path that steps
      // over an entry; all others end at the erase below.
      if (now - it->since < request_wait) {
        ++it;
        continue;
      }
      send_line(it->fd.get(), std::string(refused_prefix) + "no request within 5 s\n");
    } else if (got > 0) {
      if ((message.msg_flags & MSG_TRUNC) != 0 || static_cast<std::size_t>(got) > longest_request) {
        send_line(it->fd.get(), std::string(refused_prefix) + "a request is one line of at most " +
                                    std::to_string(longest_request) + " bytes\n");
      } else {
        const std::string text(buffer, static_cast<std::size_t>(got));
        if (take_request(*it, text, life, held, jobs, err, stop_deploying)) {
          // The descriptor moves to held_ before the entry is erased, so the erase closes nothing
          // the asker still waits on. The name can be parsed again without a check, since
          // take_request returns true only after it has parsed it.
          held_.emplace(*requested_record(text), std::move(it->fd));
        }
      }
    }
    // Asked, answered or gone: the connection goes, in the daemon at least.
    it = open_.erase(it);
  }
}

void control_server::say_refused_stop(uid_t asker, const std::string& line, std::ostream& err) {
  constexpr std::time_t interval = 60;
  constexpr std::size_t most_accounts = 1024;
  const std::time_t now = std::time(nullptr);
  if (refused_stops_.size() >= most_accounts && refused_stops_.count(asker) == 0) {
    refused_stops_.clear();  // bounded: a flood of accounts forgets the oldest
  }
  refusals_said& tally = refused_stops_[asker];
  if (tally.said != 0 && now - tally.said < interval) {
    ++tally.since;
    return;
  }
  emit(err, line +
                (tally.since > 0
                     ? " (and " + std::to_string(tally.since) +
                           " more of this account's refused since " + local_time(tally.said) + ")"
                     : std::string()) +
                "\n");
  tally = {now, 0};
}

bool control_server::take_request(connection& asker, const std::string& text,
                                  const daemon_life& life, const held_records& held,
                                  background_jobs& jobs, std::ostream& err,
                                  const deploying_stop& stop_deploying) {
  const int fd = asker.fd.get();
  if (text == "alive\n") {
    send_line(fd, "alive " + std::to_string(life.pid) + " " + std::to_string(life.last_pass) + " " +
                      std::to_string(life.held_since) + " " + std::to_string(life.watchdog_usec) +
                      " " + std::to_string(life.ready) + "\n");
    return false;
  }
  if (text == "held\n") {
    send_answer(fd, held_answer(held));
    return false;
  }
  const std::string who = account_name(asker.uid);
  const std::optional<std::string> file = requested_record(text);
  if (!file) {
    send_line(fd, std::string(refused_prefix) + "not a request (\"stop RECORD\" or \"alive\")\n");
    if (told_junk_.insert(asker.uid).second) {
      emit(err, "nodefarmd: refused a request of " + who +
                    " on the control socket: not a request (said once)\n");
    }
    return false;
  }
  const unique_fd records = open_records_dir(*config_);
  std::optional<deployment_record> read = held.find(*file);
  if (!read && records) read = read_record(records.get(), *file);
  if (!read) {
    send_line(fd, std::string(refused_prefix) + "no record " + *file + "\n");
    return false;
  }
  const deployment_record& record = *read;
  const std::string shown = escape_for_display(record.description);
  const deployment_state state = state_of(record);
  const bool deploying = state == deployment_state::deploying && stop_deploying;
  if (state != deployment_state::running && !deploying) {
    send_line(fd, answer_text({false, "\"" + shown + "\" is not running (state " +
                                          state_name(state) + ")"}));
    return false;
  }
  if (!may_stop(asker.uid, record, *config_)) {
    const std::string refusal = who + " may not stop it: only its owner (" +
                                escape_for_display(record.owner.value_or("unknown")) +
                                "), the operator account " + config_->operator_account +
                                " or root may";
    // Said to the asker; the record is its owner's, and no other account
    // may make it grow.
    say_refused_stop(asker.uid, shown + ": refused a stop: " + refusal, err);
    send_line(fd, answer_text({false, refusal}));
    return false;
  }
  if (const auto under_way = stopping_.find(record.file); under_way != stopping_.end()) {
    send_line(fd, answer_text({false, "a stop of \"" + shown + "\" is under way"}));
    return false;
  }
  if (deploying) {
    if (stop_deploying(record, who)) {
      emit(err, shown + ": stopping it before its playbook, as " + who + " asked\n");
      return true;
    }
    send_line(fd, answer_text({false, "\"" + shown + "\" is not running (state deploying)"}));
    return false;
  }
  emit(err, shown + ": stopping it, as " + who + " asked\n");
  const settings& config = *config_;
  const containment& contain = *contain_;
  const pid_t stopper = run_in_background(
      [record, who, fd, &config, &contain, &err] {
        const stop_result result = stop_deployment(record, who, config, contain, err, err);
        send_line(fd, answer_text(result));
        return result.stopped ? 0 : 1;
      },
      shown + ": the stop " + who + " asked for", jobs, err, {fd, record.held_fd});
  if (stopper > 0) {
    stopping_.emplace(record.file, stopper);
  } else {
    send_line(fd, answer_text({false, "the daemon cannot start a process to stop it"}));
  }
  return false;
}

// Several askers may wait for one record, and each gets the same answer. Erasing the entries
// closes their connections; with no asker the range is empty and nothing happens.
void control_server::answer_held(const std::string& record_file, const stop_result& result) {
  const auto [from, to] = held_.equal_range(record_file);
  for (auto it = from; it != to; ++it) send_line(it->second.get(), answer_text(result));
  held_.erase(from, to);
}

void control_server::close() {
  // A server that never opened must not remove the socket's file, as it may not be its own. A
  // second close ends here too, since the first empties listening_.
  if (!listening_ || config_ == nullptr) return;
  listening_ = unique_fd();
  open_.clear();
  held_.clear();
  (void)::unlink(control_socket_path(*config_).c_str());
}

control_reply ask_daemon(const settings& config, const std::string& request,
                         std::chrono::milliseconds wait) {
  control_reply reply;
  bool fits = false;
  const sockaddr_un address = address_of(control_socket_path(config), fits);
  const unique_fd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  if (!fits || !fd ||
      ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    reply.text = std::strerror(errno);
    return reply;
  }
  reply.reach = control_reach::no_answer;
  // A daemon that turned the connection away before the request came has
  // still said why: the answer is read all the same.
  const bool sent = ::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL) >= 0;
  if (!sent) reply.text = std::strerror(errno);
  const auto deadline = steady::now() + wait;
  while (true) {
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
    if (reply.text.ends_with('\n')) reply.text.pop_back();
    return reply;
  }
}

std::optional<daemon_life> daemon_alive(const settings& config, std::string* busy) {
  const control_reply reply = ask_daemon(config, "alive\n", std::chrono::seconds(1));
  if (reply.reach != control_reach::answered) return std::nullopt;
  if (busy != nullptr &&
      reply.text.starts_with(std::string(refused_prefix) + std::string(busy_prefix))) {
    *busy = reply.text.substr(refused_prefix.size());
    return std::nullopt;
  }
  std::istringstream words(reply.text);
  std::string word;
  daemon_life life;
  if (!(words >> word >> life.pid >> life.last_pass >> life.held_since) || word != "alive") {
    return std::nullopt;
  }
  // An older daemon says no more.
  if (!(words >> life.watchdog_usec >> life.ready)) {
    life.watchdog_usec = -1;
    life.ready = -1;
  }
  return life;
}

std::vector<deployment_record> held_by_daemon(const settings& config) {
  const control_reply reply = ask_daemon(config, "held\n", std::chrono::seconds(1));
  if (reply.reach != control_reach::answered) return {};
  // ask_daemon took the last newline off; it is put back so the parser gets the text as it was
  // sent.
  return parse_held_answer(reply.text + "\n");
}

std::string daemon_down_line() {
  return "nodefarmd is not running: nothing will be deployed until it is started (systemctl "
         "start nodefarmd)";
}

std::optional<stop_result> ask_daemon_to_stop(const deployment_record& record,
                                              const settings& config, std::string& why) {
  // Not the one second of the other requests: the answer comes only when the stop is done.
  const auto limit = stop_answer_limit(config);
  const control_reply reply =
      ask_daemon(config, std::string(stop_verb) + record.file + "\n", limit);
  if (reply.reach == control_reach::no_daemon) {
    why = daemon_down_line();
    return std::nullopt;
  }
  // The request may have reached the daemon and the stop may still be going on, so this is no
  // refusal; the text sends the user to the status instead.
  if (reply.reach == control_reach::no_answer) {
    why = "no answer from the daemon within " +
          std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count()) +
          " s: see nodefarm status " + escape_for_display(record.description);
    return std::nullopt;
  }
  if (reply.text.starts_with(stopped_prefix)) {
    return stop_result{true, reply.text.substr(stopped_prefix.size())};
  }
  // An answer with neither prefix counts as not stopped, its whole text being the reason:
  // "refused: busy" gives "busy", while "busy" stays as it is.
  return stop_result{false, reply.text.starts_with(refused_prefix)
                                ? reply.text.substr(refused_prefix.size())
                                : reply.text};
}

}  // namespace nodefarm
