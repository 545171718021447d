// The daemon's lines as the journal keeps them: where systemd connected
// a standard stream to the journal (JOURNAL_STREAM names it), each line
// goes through the journal's native protocol instead, with fields an
// operator can select on (NODEFARM_DESCRIPTION=, NODEFARM_EXP_ID=,
// NODEFARM_NODE=), a priority and, for a deployment's start and end, a
// message id. The text of each line is what the stream would have carried.
#pragma once

#include <syslog.h>

#include <cstdint>
#include <optional>
#include <ostream>
#include <streambuf>
#include <string>
#include <string_view>

namespace nodefarm {

// systemd's catalog ids for the two events an operator looks for.
inline constexpr std::string_view deployment_started_id = "4b1f0d6e8a9c4e2fb3d57a1c9e0f6a21";
inline constexpr std::string_view deployment_ended_id = "9d3c7e2a5b104f68a1e4c8b7d2f05e93";

struct line_fields {
  std::optional<int> priority;  // none: the stream's own
  std::string description;      // as the line shows it; "" found from the line
  std::optional<std::int64_t> exp_id;
  std::string node;
  std::string_view message_id;
};

// Whether `fd` is the stream systemd connected to the journal.
bool is_journal_stream(int fd);

// A description the daemon read, by the name its lines start with: the
// journal gives its lines that name and exp_id.
void know_description(const std::string& shown, std::int64_t exp_id);

// Lines written here go to the journal natively, at `priority` unless
// the writer says otherwise.
class journal_buf : public std::streambuf {
 public:
  explicit journal_buf(int priority);
  // Sends `text` (whole lines) with `fields`.
  void send(std::string_view text, const line_fields& fields);

 protected:
  int_type overflow(int_type c) override;
  std::streamsize xsputn(const char* s, std::streamsize n) override;
  int sync() override;

 private:
  int priority_;
  std::string pending_;
};

// The fields the journal gives one line: the writer's, with the
// description and its exp_id found from the line's start when not given.
line_fields fields_of_line(std::string_view line, const line_fields& given);

}  // namespace nodefarm
