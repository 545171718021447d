// The testbed in a browser, read only: what `nodefarm web` answers to each
// request. Every page is computed by the very commands the companion runs
// (a command's --json read back, or its words) and shown as HTML in which
// every text from a description, a record, a log or the roster is escaped;
// each page's /api/ path is that command's --json, byte for byte. No part
// of a request ever becomes a path.
#pragma once

#include "companion_side.hpp"

#include <map>
#include <string>

#include "runtime.hpp"

namespace nodefarm {

struct web_request {
  std::string method;                        // GET or HEAD; anything else is refused
  std::string path;                          // as decoded, without the query
  std::map<std::string, std::string> query;  // each argument's last value
};

struct web_answer {
  int status = 200;
  std::string type = "text/html; charset=utf-8";
  std::string body;
  bool allow_header = false;  // a 405: Allow: GET, HEAD
  std::string disposition{};  // a result file's Content-Disposition
};

// How often an open page asks for itself again.
constexpr int web_refresh_seconds = 15;

// The answer to `request`, from the state as the commands read it now.
web_answer answer_web(const web_request& request, runtime& ctx);

// Whether `request`'s answer reads nothing of the state (the stylesheet,
// the script, a refused method): made at once, never waited for.
[[nodiscard]] bool reads_no_state(const web_request& request);

}  // namespace nodefarm
