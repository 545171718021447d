// Stopping a running deployment: its playbook and everything it started
// ended, the playbook's own stop step run, "stopped" in its record. Root
// does it at once; anyone else asks the daemon through its control socket
// (control.hpp), and the daemon does it for the deployment's owner and the
// operator account.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <ctime>
#include <iosfwd>
#include <optional>
#include <string>

#include "record.hpp"
#include "runner.hpp"
#include "runtime.hpp"
#include "settings.hpp"

namespace nodefarm {

// How a stop went: `stopped`, or why not, in one line.
struct stop_result {
  bool stopped = false;
  std::string said;  // "stopped exp7 (playbook pid 42)" or the reason
};

// SIGTERM to every process of the running `record`'s playbook, SIGKILL to
// what is left after the grace, then its stop step, then "stopped by `by`"
// in the record. The record must have been read as running just before.
// The stop step's line goes to `out`.
// The stop step runs in a cage of its own in `contain`: what it leaves
// behind ends with it.
stop_result stop_deployment(const deployment_record& record, const std::string& by,
                            const settings& config, const containment& contain,
                            const wall_clock& now, std::ostream& out, std::ostream& err);

// Whether the account `uid` (named `name`) may stop `record`: root, the
// operator account, or the deployment's owner as recorded.
[[nodiscard]] bool may_stop(uid_t uid, const std::string& name, const deployment_record& record,
                            const settings& config);

// How long a requester waits for the answer: a pass, the grace, the kill
// and the stop step.
std::chrono::milliseconds stop_answer_limit(const settings& config);

// What an earlier daemon's stop spool left (requests/ and stop-answers/ in
// the state directory) removed: nothing reads it any more.
void remove_earlier_spool(const settings& config);

}  // namespace nodefarm
