#include "journal.hpp"

#include <sys/stat.h>
#include <sys/uio.h>
#include <systemd/sd-journal.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <vector>

namespace nodefarm {
namespace {

// Whether a stream is the journal's: what lines are given from the
// descriptions read is kept only then.
std::atomic<bool> journal_in_use{false};

// Bounded: a drop directory of many names must not grow it for ever.
constexpr std::size_t known_limit = 16384;
std::map<std::string, std::int64_t, std::less<>>& known() {
  static std::map<std::string, std::int64_t, std::less<>> names;
  return names;
}

void send_line(std::string_view line, const line_fields& fields) {
  std::vector<std::string> parts;
  parts.push_back("MESSAGE=" + std::string(line));
  parts.push_back("PRIORITY=" + std::to_string(fields.priority.value_or(LOG_INFO)));
  parts.emplace_back("SYSLOG_IDENTIFIER=nodefarmd");
  if (!fields.description.empty()) parts.push_back("NODEFARM_DESCRIPTION=" + fields.description);
  if (fields.exp_id) parts.push_back("NODEFARM_EXP_ID=" + std::to_string(*fields.exp_id));
  if (!fields.node.empty()) parts.push_back("NODEFARM_NODE=" + fields.node);
  if (!fields.message_id.empty()) parts.push_back("MESSAGE_ID=" + std::string(fields.message_id));
  std::vector<iovec> vectors;
  for (std::string& part : parts) vectors.push_back({part.data(), part.size()});
  (void)sd_journal_sendv(vectors.data(), static_cast<int>(vectors.size()));
}

}  // namespace

bool is_journal_stream(int fd) {
  const char* stream = std::getenv("JOURNAL_STREAM");
  struct stat status {};
  if (stream == nullptr || ::fstat(fd, &status) != 0) return false;
  return std::string(stream) == std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino);
}

void know_description(const std::string& shown, std::int64_t exp_id) {
  // Only the journal asks: elsewhere a pass of 10,000 names keeps none.
  if (!journal_in_use) return;
  auto& names = known();
  if (names.size() >= known_limit && names.find(shown) == names.end()) names.clear();
  names[shown] = exp_id;
}

line_fields fields_of_line(std::string_view line, const line_fields& given) {
  line_fields fields = given;
  if (fields.description.empty()) {
    const std::size_t colon = line.find(": ");
    if (colon != std::string_view::npos) {
      const auto& names = known();
      if (const auto found = names.find(line.substr(0, colon)); found != names.end()) {
        fields.description = found->first;
        if (!fields.exp_id) fields.exp_id = found->second;
      }
    }
  } else if (!fields.exp_id) {
    const auto& names = known();
    if (const auto found = names.find(fields.description); found != names.end()) {
      fields.exp_id = found->second;
    }
  }
  return fields;
}

journal_buf::journal_buf(int priority) : priority_(priority) {
  journal_in_use = true;
}

void journal_buf::send(std::string_view text, const line_fields& fields) {
  sync();
  line_fields with_priority = fields;
  if (!with_priority.priority) with_priority.priority = priority_;
  // Each line an entry of its own; a last line without its newline too.
  while (!text.empty()) {
    const std::size_t newline = text.find('\n');
    const std::string_view line = text.substr(0, newline);
    send_line(line, fields_of_line(line, with_priority));
    text.remove_prefix(newline == std::string_view::npos ? text.size() : newline + 1);
  }
}

journal_buf::int_type journal_buf::overflow(int_type c) {
  if (c != traits_type::eof()) pending_ += traits_type::to_char_type(c);
  return traits_type::not_eof(c);
}

std::streamsize journal_buf::xsputn(const char* s, std::streamsize n) {
  pending_.append(s, static_cast<std::size_t>(n));
  return n;
}

int journal_buf::sync() {
  // Whole lines only: a line written in parts waits for its end.
  const std::size_t last = pending_.rfind('\n');
  if (last == std::string::npos) return 0;
  const std::string lines = pending_.substr(0, last + 1);
  pending_.erase(0, last + 1);
  send(lines, {});
  return 0;
}

}  // namespace nodefarm
