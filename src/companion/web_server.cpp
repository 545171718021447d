#include "web_server.hpp"

#include <arpa/inet.h>
#include <malloc.h>
#include <microhttpd.h>
#include <netdb.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "companion_options.hpp"
#include "runner.hpp"
#include "sys.hpp"
#include "systemd.hpp"
#include "text.hpp"
#include "web_page.hpp"

namespace nodefarm {

const char* const web_content_policy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; "
    "connect-src 'self'; form-action 'self'; base-uri 'none'; frame-ancestors 'none'; "
    "report-uri /csp-report";

std::optional<listen_address> parse_listen(const std::string& text) {
  const std::size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == text.size()) return std::nullopt;
  std::string host = text.substr(0, colon);
  const std::string port = text.substr(colon + 1);
  if (port.find_first_not_of("0123456789") != std::string::npos || port.size() > 5 ||
      std::stoul(port) > 65535) {
    return std::nullopt;
  }
  if (host.front() == '[') {
    if (host.back() != ']') return std::nullopt;
    host = host.substr(1, host.size() - 2);
    if (host.find(':') == std::string::npos) return std::nullopt;
  } else if (host.find(':') != std::string::npos) {
    return std::nullopt;  // an IPv6 address goes in brackets
  }
  addrinfo hints{};
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV | AI_PASSIVE;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0 || found == nullptr) {
    return std::nullopt;
  }
  listen_address address;
  std::memcpy(&address.address, found->ai_addr, found->ai_addrlen);
  address.length = found->ai_addrlen;
  ::freeaddrinfo(found);
  return address;
}

namespace {

using clock_type = std::chrono::steady_clock;

// What is said of refusals, at most one line a minute with how many came.
struct refusal_count {
  std::string what;
  std::size_t count = 0;
  clock_type::time_point said{};
};

struct response_release {
  void operator()(MHD_Response* response) const { MHD_destroy_response(response); }
};
// A response MHD keeps counted: let go here, it lives on for as long as a
// connection still sends it.
using response_ptr = std::unique_ptr<MHD_Response, response_release>;

// A page given again for a moment: one response, its body copied once,
// that every connection asking for it is given, never a copy each.
struct cached_answer {
  clock_type::time_point made;  // when its reading of the state began
  clock_type::duration took{};  // how long it took to build
  unsigned status = 0;
  response_ptr response;
};

// The pages are built in a thread of their own, one at a time: a page
// that reads 10,000 records holds up no other answer of the loop. Shared
// by the two threads, under `lock`.
struct page_builds {
  std::mutex lock;
  std::condition_variable asked_for;
  std::map<std::string, cached_answer> cache;
  std::deque<web_request> asked;  // each key at most once, as `waiting` has it
  // Each page asked to be built, with the connections (suspended) that
  // wait for it.
  std::map<std::string, std::vector<MHD_Connection*>> waiting;
  bool ending = false;
  // Written once connections are resumed: MHD, polled from outside, is not
  // woken by a resume, the loop's wait is.
  unique_fd resumed{::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)};
};

struct open_connection {
  int fd = -1;
  clock_type::time_point since;
  std::string client;  // the address, without its port
};

struct server_state {
  runtime* ctx = nullptr;
  const web_answerer* answer = nullptr;
  // Each open connection's socket, when its present request began (its
  // opening, or the end of its last answer) and its client's address.
  std::unordered_map<MHD_Connection*, open_connection> open;
  std::set<int> cut;  // sockets shut for taking too long, until MHD closes them
  page_builds builds;
  std::set<std::string> reports;  // what browsers reported, each said once
  // The names a request may give in its Host (and Origin): the address the
  // view listens on, and localhost for a loopback one. A page of another
  // site that rebinds its name to this address gives its own, and is
  // refused.
  std::set<std::string> own_hosts;
  bool any_address = false;  // listening on every address: any IP literal is its own
  refusal_count slow{"connection(s) closed for taking over the time a request may take"};
  refusal_count crowded{
      "connection(s) closed, the oldest of the address holding the most, to make room for others"};
  std::size_t peak_open = 0;
};

// What a request holds between the calls MHD makes for it: a reported
// policy breach's body, which the browser posts, or the page it waits for.
struct request_work {
  std::string body;
  bool too_big = false;
  std::string page;  // the key of the page being built for it
};
int answering_marker;  // a request being answered, which holds nothing

constexpr std::size_t report_limit = 8 * 1024;
constexpr std::size_t reports_said_limit = 100;
constexpr std::size_t cache_entries = 64;

void say_refusals(refusal_count& refusals, runtime& ctx, bool now) {
  const clock_type::time_point at = clock_type::now();
  if (refusals.count == 0 || (!now && at - refusals.said < std::chrono::minutes(1))) return;
  *ctx.err << "nodefarm web: " << refusals.count << ' ' << refusals.what << '\n' << std::flush;
  refusals.count = 0;
  refusals.said = at;
}

response_ptr make_response(const web_answer& answer) {
  MHD_Response* response = MHD_create_response_from_buffer(
      answer.body.size(), const_cast<char*>(answer.body.data()), MHD_RESPMEM_MUST_COPY);
  if (response == nullptr) return nullptr;
  MHD_add_response_header(response, "Content-Type", answer.type.c_str());
  MHD_add_response_header(response, "Content-Security-Policy", web_content_policy);
  MHD_add_response_header(response, "X-Content-Type-Options", "nosniff");
  MHD_add_response_header(response, "X-Frame-Options", "DENY");
  MHD_add_response_header(response, "Referrer-Policy", "no-referrer");
  MHD_add_response_header(response, "Cache-Control", "no-store");
  if (answer.allow_header) MHD_add_response_header(response, "Allow", "GET, HEAD");
  if (!answer.disposition.empty()) {
    MHD_add_response_header(response, "Content-Disposition", answer.disposition.c_str());
  }
  return response_ptr(response);
}

MHD_Result queue(MHD_Connection* connection, const web_answer& answer) {
  const response_ptr response = make_response(answer);
  if (!response) return MHD_NO;
  return MHD_queue_response(connection, static_cast<unsigned>(answer.status), response.get());
}

MHD_Result add_argument(void* into, MHD_ValueKind, const char* key, const char* value) {
  (*static_cast<std::map<std::string, std::string>*>(into))[key] = value != nullptr ? value : "";
  return MHD_YES;
}

std::string cache_key(const web_request& request) {
  std::string key = request.path;
  for (const auto& [name, value] : request.query) key += '\n' + name + '=' + value;
  return key;
}

// KEY's page kept, in place of the oldest once as many are kept as may
// be (a query of its own for each request is a page of its own): under
// `lock`.
const cached_answer& keep_page(page_builds& builds, const std::string& key, cached_answer page) {
  if (builds.cache.size() >= cache_entries && !builds.cache.contains(key)) {
    auto oldest = builds.cache.begin();
    for (auto it = builds.cache.begin(); it != builds.cache.end(); ++it) {
      if (it->second.made < oldest->second.made) oldest = it;
    }
    builds.cache.erase(oldest);
  }
  return builds.cache[key] = std::move(page);
}

web_answer not_given() {
  return web_answer{503, "text/plain; charset=utf-8",
                    "this page could not be given now; ask again\n"};
}

// Asks for KEY's page to be built, unless it is already: under `lock`.
void ask_build(page_builds& builds, const std::string& key, const web_request& request) {
  if (!builds.waiting.try_emplace(key).second) return;
  builds.asked.push_back(request);
  builds.asked_for.notify_one();
}

// The answer for a GET or a HEAD: the same page given again for a short
// while, so that many asking at once cost one reading of the state and
// one copy of the page. A page near its end is built again ahead of it
// (within twice its own build's time), so that under a steady load no one
// waits; a request for a page that is older, or none, waits for its build,
// suspended, while the loop answers the others.
MHD_Result queue_cached(server_state& state, MHD_Connection* connection, const web_request& request,
                        request_work*& work) {
  const std::string key = cache_key(request);
  const clock_type::time_point now = clock_type::now();
  const clock_type::duration reuse = state.ctx->config.web_page_reuse;
  page_builds& builds = state.builds;
  const std::lock_guard held(builds.lock);
  const auto found = builds.cache.find(key);
  if (found != builds.cache.end() && found->second.response && now - found->second.made < reuse) {
    if (now - found->second.made + 2 * found->second.took >= reuse) ask_build(builds, key, request);
    return MHD_queue_response(connection, found->second.status, found->second.response.get());
  }
  if (reads_no_state(request)) {
    const web_answer answer = (*state.answer)(request, *state.ctx);
    const cached_answer& made = keep_page(
        builds, key,
        cached_answer{now, {}, static_cast<unsigned>(answer.status), make_response(answer)});
    if (!made.response) return MHD_NO;
    return MHD_queue_response(connection, made.status, made.response.get());
  }
  // Nothing is built any more once the view ends, and MHD may not stop
  // while a connection is suspended.
  if (builds.ending) return queue(connection, not_given());
  ask_build(builds, key, request);
  builds.waiting[key].push_back(connection);
  work = new request_work{{}, false, key};
  MHD_suspend_connection(connection);
  return MHD_YES;
}

// The page a resumed connection waited for, however old it is by now:
// none only if the view is ending, could not make its response, or let
// it go for others since.
MHD_Result queue_built(server_state& state, MHD_Connection* connection, const std::string& key) {
  const std::lock_guard held(state.builds.lock);
  const auto found = state.builds.cache.find(key);
  if (found == state.builds.cache.end() || !found->second.response) {
    return queue(connection, not_given());
  }
  return MHD_queue_response(connection, found->second.status, found->second.response.get());
}

// A page that could not be built is a 500 for those who wait for it, not
// the end of the builder and of everyone's wait.
web_answer built_answer(const server_state& state, const web_request& request) {
  try {
    return (*state.answer)(request, *state.ctx);
  } catch (const std::exception& failure) {
    return web_answer{500, "text/plain; charset=utf-8",
                      std::string("this page could not be made: ") + failure.what() + "\n"};
  }
}

// The builder's thread: each asked page built in turn, outside the lock,
// kept, and its waiting connections resumed (which wakes the loop). A
// connection is resumed once, and none is freed while suspended.
void build_pages(server_state& state) {
  page_builds& builds = state.builds;
  std::unique_lock held(builds.lock);
  while (true) {
    builds.asked_for.wait(held, [&] { return builds.ending || !builds.asked.empty(); });
    if (builds.ending) return;
    const web_request request = std::move(builds.asked.front());
    builds.asked.pop_front();
    held.unlock();
    const clock_type::time_point began = clock_type::now();
    const web_answer answer = built_answer(state, request);
    response_ptr response = make_response(answer);
    const clock_type::duration took = clock_type::now() - began;
    const std::string key = cache_key(request);
    held.lock();
    keep_page(
        builds, key,
        cached_answer{began, took, static_cast<unsigned>(answer.status), std::move(response)});
    const std::vector<MHD_Connection*> resumed = std::move(builds.waiting[key]);
    builds.waiting.erase(key);
    // Outside the lock, which the loop takes while MHD holds its own.
    held.unlock();
    for (MHD_Connection* connection : resumed) MHD_resume_connection(connection);
    const std::uint64_t one = 1;
    (void)!::write(builds.resumed.get(), &one, sizeof one);
    held.lock();
  }
}

// The builder, started with every signal blocked: a SIGTERM is the loop's,
// which then ends it.
class page_builder {
 public:
  explicit page_builder(server_state& state) : state_(state) {
    sigset_t all;
    sigset_t before;
    ::sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &before);
    thread_ = std::thread([&state] { build_pages(state); });
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  }
  // Waits for the page being built; the connections still waiting are
  // resumed, to be told the view is stopping.
  ~page_builder() {
    {
      const std::lock_guard held(state_.builds.lock);
      state_.builds.ending = true;
    }
    state_.builds.asked_for.notify_one();
    thread_.join();
    for (auto& [key, connections] : state_.builds.waiting) {
      for (MHD_Connection* connection : connections) MHD_resume_connection(connection);
    }
    state_.builds.waiting.clear();
  }
  page_builder(const page_builder&) = delete;
  page_builder& operator=(const page_builder&) = delete;

 private:
  server_state& state_;
  std::thread thread_;
};

// One line per kind of breach a browser reports (a page's text that tried
// to run, say), at most a hundred kinds.
void say_report(server_state& state, const std::string& body) {
  const nlohmann::json report = nlohmann::json::parse(body, nullptr, false);
  const nlohmann::json* inner =
      report.is_object() && report.contains("csp-report") ? &report["csp-report"] : nullptr;
  const auto field = [&](const char* name) {
    return inner != nullptr && inner->is_object() && inner->contains(name) &&
                   (*inner)[name].is_string()
               ? (*inner)[name].get<std::string>()
               : std::string("?");
  };
  const std::string line =
      "a browser refused what a page held: " + escape_for_display(field("violated-directive")) +
      " blocked " + escape_for_display(field("blocked-uri")) + " on " +
      escape_for_display(field("document-uri"));
  if (state.reports.size() >= reports_said_limit || !state.reports.insert(line).second) return;
  *state.ctx->err << "nodefarm web: " << line.substr(0, 600) << '\n' << std::flush;
}

// Whether HOST (as a Host header gives it: a name or an address, and a
// port) is this view's own.
bool own_host(const server_state& state, std::string_view host) {
  if (state.own_hosts.count(std::string(host)) > 0) return true;
  if (!state.any_address) return false;
  // An address literal, not a name a page could rebind.
  std::string name(host.substr(0, host.rfind(':')));
  if (name.starts_with('[') && name.ends_with(']')) name = name.substr(1, name.size() - 2);
  unsigned char bytes[16];
  return ::inet_pton(AF_INET, name.c_str(), bytes) == 1 ||
         ::inet_pton(AF_INET6, name.c_str(), bytes) == 1;
}

// A request for another site's name (DNS rebinding), or sent by a page of
// another origin: refused before anything is read for it.
std::optional<web_answer> foreign_request(const server_state& state, MHD_Connection* connection) {
  const char* host = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, "Host");
  if (host != nullptr && !own_host(state, host)) {
    return web_answer{421, "text/plain; charset=utf-8",
                      "this view answers only for its own address\n"};
  }
  const char* origin = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, "Origin");
  if (origin != nullptr) {
    const std::string_view given(origin);
    if (!given.starts_with("http://") || !own_host(state, given.substr(7))) {
      return web_answer{403, "text/plain; charset=utf-8",
                        "this view answers no page of another origin\n"};
    }
  }
  return std::nullopt;
}

MHD_Result on_request(void* cls, MHD_Connection* connection, const char* url, const char* method,
                      const char*, const char* upload_data, std::size_t* upload_data_size,
                      void** con_cls) {
  server_state& state = *static_cast<server_state*>(cls);
  const std::string path = url != nullptr ? url : "/";
  const std::string verb = method != nullptr ? method : "";
  if (*con_cls == nullptr) {
    if (const std::optional<web_answer> refused = foreign_request(state, connection)) {
      *con_cls = &answering_marker;
      return queue(connection, *refused);
    }
    if (verb == "POST" && path == "/csp-report") {
      *con_cls = new request_work;
      return MHD_YES;
    }
    *con_cls = &answering_marker;
    web_request request{verb == "HEAD" ? "GET" : verb, path, {}};
    MHD_get_connection_values(connection, MHD_GET_ARGUMENT_KIND, add_argument, &request.query);
    if (request.method != "GET") return queue(connection, (*state.answer)(request, *state.ctx));
    request_work* work = nullptr;
    const MHD_Result queued = queue_cached(state, connection, request, work);
    if (work != nullptr) *con_cls = work;
    return queued;
  }
  if (*con_cls == &answering_marker) return MHD_YES;
  request_work& received = *static_cast<request_work*>(*con_cls);
  if (!received.page.empty()) {
    const std::string key = std::exchange(received.page, {});
    return queue_built(state, connection, key);
  }
  if (*upload_data_size != 0) {
    if (received.body.size() + *upload_data_size > report_limit) {
      received.too_big = true;
    } else {
      received.body.append(upload_data, *upload_data_size);
    }
    *upload_data_size = 0;
    return MHD_YES;
  }
  if (!received.too_big) say_report(state, received.body);
  return queue(connection, web_answer{received.too_big ? 413 : 204, "text/plain", ""});
}

void on_completed(void* cls, MHD_Connection* connection, void** con_cls,
                  MHD_RequestTerminationCode) {
  server_state& state = *static_cast<server_state*>(cls);
  if (*con_cls != nullptr && *con_cls != &answering_marker) {
    delete static_cast<request_work*>(*con_cls);
  }
  *con_cls = nullptr;
  // The next request on this connection has its own time.
  const auto found = state.open.find(connection);
  if (found != state.open.end()) found->second.since = clock_type::now();
}

std::string client_of(MHD_Connection* connection) {
  const MHD_ConnectionInfo* info =
      MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
  if (info == nullptr || info->client_addr == nullptr) return "?";
  char host[INET6_ADDRSTRLEN] = "?";
  const sockaddr* address = info->client_addr;
  if (address->sa_family == AF_INET6) {
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, host,
                sizeof host);
  } else if (address->sa_family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, host,
                sizeof host);
  }
  return host;
}

// Near the limit, each new connection makes room: the address that holds
// the most gives up its connection whose request has waited longest. Slow
// clients that hold every place then lose them to plain requests, which
// are answered in a moment and never are the oldest.
void make_room(server_state& state, MHD_Connection* newest) {
  const unsigned limit = state.ctx->config.web_connection_limit;
  if (state.open.size() < limit - limit / 16) return;
  std::map<std::string_view, std::size_t> held;
  for (const auto& [connection, open] : state.open) ++held[open.client];
  const auto most = std::max_element(
      held.begin(), held.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
  const open_connection* oldest = nullptr;
  for (const auto& [connection, open] : state.open) {
    if (connection == newest || open.client != most->first || state.cut.contains(open.fd)) continue;
    if (oldest == nullptr || open.since < oldest->since) oldest = &open;
  }
  if (oldest == nullptr) return;
  ::shutdown(oldest->fd, SHUT_RDWR);
  state.cut.insert(oldest->fd);
  ++state.crowded.count;
}

void on_connection(void* cls, MHD_Connection* connection, void**,
                   MHD_ConnectionNotificationCode code) {
  server_state& state = *static_cast<server_state*>(cls);
  if (code == MHD_CONNECTION_NOTIFY_STARTED) {
    const MHD_ConnectionInfo* info =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
    if (info != nullptr) {
      state.open[connection] = {info->connect_fd, clock_type::now(), client_of(connection)};
    }
    state.peak_open = std::max(state.peak_open, state.open.size());
    make_room(state, connection);
    return;
  }
  // Called before MHD closes the socket: a shut socket's number is never
  // another connection's by the time it is looked at.
  const auto found = state.open.find(connection);
  if (found == state.open.end()) return;
  state.cut.erase(found->second.fd);
  state.open.erase(found);
}

// Each connection whose request has taken longer than it may is shut: MHD
// sees its end at the next turn and closes it.
void cut_slow_requests(server_state& state) {
  const clock_type::time_point now = clock_type::now();
  for (const auto& [connection, open] : state.open) {
    if (now - open.since < state.ctx->config.web_request_time_limit ||
        state.cut.contains(open.fd)) {
      continue;
    }
    ::shutdown(open.fd, SHUT_RDWR);
    state.cut.insert(open.fd);
    ++state.slow.count;
  }
  say_refusals(state.slow, *state.ctx, false);
  say_refusals(state.crowded, *state.ctx, false);
}

std::string shown_address(const sockaddr_storage& address) {
  char host[INET6_ADDRSTRLEN] = "?";
  if (address.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
    ::inet_ntop(AF_INET6, &v6.sin6_addr, host, sizeof host);
    return "[" + std::string(host) + "]:" + std::to_string(ntohs(v6.sin6_port));
  }
  const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
  ::inet_ntop(AF_INET, &v4.sin_addr, host, sizeof host);
  return std::string(host) + ":" + std::to_string(ntohs(v4.sin_port));
}

// Until MHD has work, a built page's connections were resumed, or a
// second has passed (the slow requests are looked at each second).
void wait_for_work(MHD_Daemon* daemon, int waits, int resumed) {
  MHD_UNSIGNED_LONG_LONG due = 1000;
  if (MHD_get_timeout(daemon, &due) != MHD_YES) due = 1000;
  epoll_event events[2];
  (void)::epoll_wait(waits, events, 2,
                     static_cast<int>(std::min<MHD_UNSIGNED_LONG_LONG>(due, 1000)));
  std::uint64_t count = 0;
  (void)!::read(resumed, &count, sizeof count);
}

}  // namespace

int serve_web(const std::string& listen, runtime& ctx) {
  if (::geteuid() == 0) {
    *ctx.err << "nodefarm: web does not run as root: it needs no privilege, so run it as an "
                "account of its own (the package's nodefarm-web.service does)\n";
    return companion_exit::refused;
  }
  const std::optional<listen_address> address = parse_listen(listen);
  if (!address) {
    *ctx.err << "nodefarm: --listen " << escape_for_display(listen)
             << " is no ADDRESS:PORT (such as 127.0.0.1:8470 or [::1]:8470)\n";
    return companion_exit::usage_error;
  }
  unique_fd socket(
      ::socket(address->address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  const int yes = 1;
  if (socket) ::setsockopt(socket.get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  if (!socket ||
      ::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address->address), address->length) !=
          0 ||
      ::listen(socket.get(), 128) != 0) {
    *ctx.err << "nodefarm: cannot listen on " << escape_for_display(listen) << ": "
             << std::strerror(errno) << '\n';
    return companion_exit::refused;
  }
  install_stop_handlers();
  return serve_on(std::move(socket), ctx, answer_web);
}

int serve_on(unique_fd socket, runtime& ctx, const web_answerer& answer) {
  sockaddr_storage bound{};
  socklen_t bound_length = sizeof bound;
  ::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&bound), &bound_length);
  server_state state;
  state.ctx = &ctx;
  state.answer = &answer;
  const std::string own = shown_address(bound);
  state.own_hosts.insert(own);
  const std::string port = own.substr(own.rfind(':'));
  if (own.starts_with("127.") || own.starts_with("[::1]"))
    state.own_hosts.insert("localhost" + port);
  state.any_address = own.starts_with("0.0.0.0:") || own.starts_with("[::]:");
  const auto idle = static_cast<unsigned>(ctx.config.web_idle_limit.count());
  MHD_Daemon* daemon = MHD_start_daemon(
      MHD_USE_EPOLL | MHD_ALLOW_SUSPEND_RESUME, 0, nullptr, nullptr, on_request, &state,
      MHD_OPTION_LISTEN_SOCKET, socket.get(), MHD_OPTION_CONNECTION_LIMIT,
      ctx.config.web_connection_limit, MHD_OPTION_CONNECTION_MEMORY_LIMIT,
      ctx.config.web_request_memory, MHD_OPTION_CONNECTION_TIMEOUT, idle,
      MHD_OPTION_NOTIFY_COMPLETED, on_completed, &state, MHD_OPTION_NOTIFY_CONNECTION,
      on_connection, &state, MHD_OPTION_SIGPIPE_HANDLED_BY_APP, 1, MHD_OPTION_END);
  if (daemon == nullptr) {
    *ctx.err << "nodefarm: cannot start the web server on " << shown_address(bound) << '\n';
    return companion_exit::refused;
  }
  (void)socket.release();  // MHD closes it when it stops
  const MHD_DaemonInfo* polled = MHD_get_daemon_info(daemon, MHD_DAEMON_INFO_EPOLL_FD);
  const unique_fd waits(::epoll_create1(EPOLL_CLOEXEC));
  for (const int fd : {polled != nullptr ? polled->epoll_fd : -1, state.builds.resumed.get()}) {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = fd;
    if (fd < 0 || !waits || ::epoll_ctl(waits.get(), EPOLL_CTL_ADD, fd, &event) != 0) {
      *ctx.err << "nodefarm: cannot wait for the web server's work: " << std::strerror(errno)
               << '\n';
      MHD_stop_daemon(daemon);
      return companion_exit::refused;
    }
  }
  const std::string url = "http://" + shown_address(bound) + "/";
  *ctx.out << "nodefarm web: serving " << url << " (read only; stop with Ctrl-C)\n" << std::flush;
  tell_ready("serving " + url);
  std::optional<page_builder> builder(std::in_place, state);
  while (!stop_requested()) {
    wait_for_work(daemon, waits.get(), state.builds.resumed.get());
    (void)MHD_run(daemon);
    cut_slow_requests(state);
    // A burst's buffers go back to the system once it is over, whatever
    // one or two slow connections still hold.
    if (state.open.size() <= 2 && state.peak_open > 8) {
      ::malloc_trim(0);
      state.peak_open = 0;
    }
  }
  builder.reset();
  (void)MHD_run(daemon);  // the resumed connections told so
  MHD_stop_daemon(daemon);
  say_refusals(state.slow, ctx, true);
  say_refusals(state.crowded, ctx, true);
  return companion_exit::ok;
}

}  // namespace nodefarm
