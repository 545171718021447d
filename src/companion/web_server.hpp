// `nodefarm web`: the read-only web view served over HTTP by libmicrohttpd,
// in one event loop, its pages built in a thread of their own: every
// connection bounded in number, memory, silence and time per request, so
// that a client that hangs or floods holds nobody else; every answer with
// headers that keep a page's untrusted text from running (a
// Content-Security-Policy that allows only the view's own script and
// stylesheet) and no cookie.
#pragma once

#include "companion_side.hpp"

#include <sys/socket.h>
#include <functional>
#include <optional>
#include <string>

#include "runtime.hpp"
#include "sys.hpp"
#include "web_page.hpp"

namespace nodefarm {

// "127.0.0.1:8470" or "[::1]:8470" as a socket address; nullopt for
// anything else (no name is looked up).
struct listen_address {
  sockaddr_storage address{};
  socklen_t length = 0;
};
std::optional<listen_address> parse_listen(const std::string& text);

// The Content-Security-Policy every answer carries.
extern const char* const web_content_policy;

// Serves until SIGTERM or SIGINT: 0 after a stop asked, 1 when it can't
// listen or is run as root.
int serve_web(const std::string& listen, runtime& ctx);

// What makes each answer: answer_web, but for a test's own.
using web_answerer = std::function<web_answer(const web_request&, runtime&)>;

// Serves on `listening` (bound, listening, non-blocking) until a stop is
// asked (stop_requested), each page made by `answer` in the builder's
// thread: 0 once stopped, 1 when the server can't start.
int serve_on(unique_fd listening, runtime& ctx, const web_answerer& answer);

}  // namespace nodefarm
