/*
 * Keeps records in memory files, one owned descriptor for each file name, until the records
 * directory takes them. hold adds an entry and hold_earlier finds entries again after a restart;
 * find and all parse the memory file anew on each call and cache nothing. write_back alone drops
 * entries. held_answer and parse_held_answer are the two ends of one text format and must change
 * together.
 */
#include "held_record.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ostream>
#include <sstream>

#include "report.hpp"
#include "state_dir.hpp"
#include "text.hpp"

namespace nodefarm {

void held_records::hold(const std::string& file, int memory, std::ostream& err) {
  // An empty name, a negative descriptor or a name already held is passed over in silence; a
  // second descriptor never replaces the first.
  if (file.empty() || memory < 0 || by_file_.count(file) > 0) return;
  if (by_file_.size() >= most) {
    if (!told_full_) {
      told_full_ = true;
      emit(err, "nodefarmd: " + std::to_string(most) +
                    " records already wait in memory for the records directory: " + file +
                    " and any after it go on without a record (said once)\n");
    }
    return;
  }
  // A duplicate lets the caller close its own descriptor when it likes, and close-on-exec keeps
  // this one out of programs run later.
  unique_fd kept(::fcntl(memory, F_DUPFD_CLOEXEC, 0));
  if (!kept) {
    emit(err, "nodefarmd: cannot hold the record " + file + " in memory: " + std::strerror(errno) +
                  "\n");
    return;
  }
  by_file_.emplace(file, std::move(kept));
}

std::vector<deployment_record> held_records::hold_earlier(const settings& config,
                                                          std::ostream& err) {
  const unique_fd dir = open_held_dir(config);
  if (!dir) return {};
  std::vector<std::string> names;
  for_each_regular_file(dir.get(), [&names](const std::string& name) {
    if (is_record_file(name)) names.push_back(name);
    return names.size() < most;
  });
  for (const std::string& name : names) {
    // A symbolic link is refused here, and below anything but a regular file of the daemon's own
    // user is skipped.
    const unique_fd copy(::openat(dir.get(), name.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
    struct stat status {};
    if (!copy || ::fstat(copy.get(), &status) != 0 || !S_ISREG(status.st_mode) ||
        status.st_uid != ::geteuid()) {
      continue;
    }
    // A daemon killed between making the copy and its first lines left it
    // empty: no deployment, and never written back as an empty record.
    if (status.st_size == 0) {
      (void)::unlinkat(dir.get(), name.c_str(), 0);
      continue;
    }
    hold(name, copy.get(), err);
    // hold returns nothing, so the map tells whether the name was taken.
    if (by_file_.count(name) == 0) continue;
    emit(err, "nodefarmd: holds the record " + name +
                  " in memory again, as an earlier daemon did, until the records directory "
                  "takes it\n");
  }
  return all();
}

std::optional<deployment_record> held_records::find(const std::string& file) const {
  const auto it = by_file_.find(file);
  if (it == by_file_.end()) return std::nullopt;
  return read_held_record(it->second.get(), file);
}

std::vector<deployment_record> held_records::all() const {
  std::vector<deployment_record> records;
  for (const auto& [file, memory] : by_file_) {
    if (std::optional<deployment_record> record = read_held_record(memory.get(), file)) {
      records.push_back(std::move(*record));
    }
  }
  // Names begin with their start time: the newest is the last by name.
  std::reverse(records.begin(), records.end());
  return records;
}

std::vector<int> held_records::descriptors() const {
  std::vector<int> fds;
  for (const auto& entry : by_file_) fds.push_back(entry.second.get());
  return fds;
}

void held_records::write_back(const settings& config, std::ostream& err,
                              const std::function<bool(const deployment_record&)>& still_owed) {
  for (auto it = by_file_.begin(); it != by_file_.end();) {
    const std::optional<deployment_record> record = read_held_record(it->second.get(), it->first);
    // A memory file that does not read as a record is not asked about: its text is written as it
    // stands.
    if (record && still_owed && still_owed(*record)) {
      ++it;
      continue;
    }
    const std::string text = held_record_text(it->second.get());
    // errno must be read straight after the failed write. On EEXIST complete_record has to succeed
    // before the entry may go; any other error keeps it for a later call.
    if (!write_new_record(config, it->first, text) &&
        (errno != EEXIST || !complete_record(config, it->first, text))) {
      ++it;
      continue;
    }
    // Removed only after the record is written, so a daemon killed in between leaves a copy to
    // hold again.
    if (const unique_fd dir = open_held_dir(config)) {
      (void)::unlinkat(dir.get(), it->first.c_str(), 0);
    }
    emit(err, (record ? escape_for_display(record->description) : it->first) +
                  ": its record, held in memory, is written at last as " +
                  records_file_path(config, it->first) + "\n");
    it = by_file_.erase(it);
  }
}

std::string held_answer(const held_records& held) {
  const std::vector<deployment_record> records = held.all();
  std::string answer = "held " + std::to_string(records.size()) + "\n";
  // With 16 records each share is 131072 / 16 - 128 = 8064 bytes, the length and name lines not
  // counted. The max keeps an empty list from dividing by zero.
  const std::size_t share = held_answer_limit / std::max<std::size_t>(records.size(), 1) - 128;
  for (const deployment_record& record : records) {
    std::string text = held_record_text(record.held_fd);
    if (text.size() > share) {
      text.resize(share);
      // Drops the line that was cut in two; a text with no newline within its share becomes empty.
      text.erase(text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n') + 1);
    }
    answer += std::to_string(text.size()) + " " + record.file + "\n" + text;
  }
  return answer;
}

std::vector<deployment_record> parse_held_answer(const std::string& answer) {
  std::vector<deployment_record> records;
  std::istringstream in(answer);
  std::string word;
  std::size_t count = 0;
  if (!(in >> word >> count) || word != "held" || in.get() != '\n') return records;
  for (std::size_t i = 0; i < std::min(count, held_records::most); ++i) {
    std::size_t length = 0;
    std::string file;
    if (!(in >> length >> file) || in.get() != '\n' || !is_record_file(file)) break;
    // The stated length is bounded before memory is taken for it. A bad entry ends the loop, but
    // records read before it are still returned.
    std::string text(std::min(length, held_answer_limit), '\0');
    if (!in.read(text.data(), static_cast<std::streamsize>(text.size()))) break;
    deployment_record record = parse_record(text);
    record.file = file;
    record.held = true;
    records.push_back(std::move(record));
  }
  return records;
}

}  // namespace nodefarm
