// What each host's playbook run came to, from the summary ansible prints at
// the end of a playbook ("PLAY RECAP", then one line per host). The exit
// status of ansible-playbook says only that something failed somewhere;
// the summary says where, and it is the only place that does.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nodefarm {

enum class host_result { ok, failed, unreachable };
const char* result_name(host_result result);
std::optional<host_result> result_of_name(std::string_view name);

struct host_summary {
  std::string host;
  host_result result = host_result::ok;

  bool operator==(const host_summary&) const = default;
};

// The hosts of the last summary in `output`, in its order: unreachable when
// any task could not reach it, else failed when any failed, else ok (a
// failure ignored or rescued is the playbook's own choice). nullopt when
// there is no summary at all. A host line cut short (the output ends
// inside it) or of another form is no host: a host the summary does not
// name was never said to be ok.
std::optional<std::vector<host_summary>> read_recap(std::string_view output);

}  // namespace nodefarm
