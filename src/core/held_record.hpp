// The records the daemon holds in memory because the records directory
// would not take them (a full or read-only file system): each is a memory
// file that the record writer and the process that waits for the playbook
// write as they would have written the record, and that stops and notices
// append to. They are shown through the control socket, stopped and
// notified as records are, and written into the directory once their
// deployment is over and owes nothing, or when the daemon ends. Each
// memory file is, where it can be, a file of the runtime directory's held/
// under the record's name, which a daemon started again holds once more.
#pragma once

#include <cstddef>
#include <functional>
#include <iosfwd>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "record.hpp"
#include "settings.hpp"
#include "sys.hpp"

namespace nodefarm {

class held_records {
 public:
  // At most this many at once: what is beyond goes on without its record.
  static constexpr std::size_t most = 16;
  // Holds a descriptor of `memory` as the record `file`, once; what it
  // can't hold is said on `err`, once.
  void hold(const std::string& file, int memory, std::ostream& err);
  // Holds again each record an earlier daemon held in the runtime
  // directory's held/, saying each in one line; what it holds now.
  std::vector<deployment_record> hold_earlier(const settings& config, std::ostream& err);
  std::optional<deployment_record> find(const std::string& file) const;
  // Newest first, as records are read.
  std::vector<deployment_record> all() const;
  // What a copy of the daemon that appends to them must keep open.
  std::vector<int> descriptors() const;
  // Each one for which `still_owed` says nothing is owed any more (every
  // one, when it is null) written into the records directory under its
  // name and let go; what the directory still refuses stays held. One the
  // waiting process wrote meanwhile (its daemon gone) is given the lines
  // that came after.
  void write_back(const settings& config, std::ostream& err,
                  const std::function<bool(const deployment_record&)>& still_owed);
  bool empty() const { return by_file_.empty(); }

 private:
  std::map<std::string, unique_fd> by_file_;
  bool told_full_ = false;
};

// The daemon's answer to "held": each held record's name and text, at most
// `held_answer_limit` bytes in all (a record cut there is cut at a line).
constexpr std::size_t held_answer_limit = 128 * 1024;
std::string held_answer(const held_records& held);
// The records such an answer holds, marked held; none when it is not one.
std::vector<deployment_record> parse_held_answer(const std::string& answer);

}  // namespace nodefarm
