// Stopping a running deployment: its playbook and everything it started
// ended, the playbook's own stop step run, "stopped" in its record. Root
// does it at once; anyone else asks the daemon through a spool only it
// reads (state_dir/requests, mode 1733 as a crontab spool: anyone may
// create a file there, nobody may list it or remove another's), and the
// daemon does it for the deployment's owner and the operator account.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <ctime>
#include <iosfwd>
#include <optional>
#include <string>

#include "record.hpp"
#include "runner.hpp"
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
stop_result stop_deployment(const deployment_record& record, const std::string& by,
                            const settings& config, std::ostream& out, std::ostream& err);

// Whether the account `uid` may stop `record`: root, the operator account,
// or the deployment's owner as recorded.
bool may_stop(uid_t uid, const deployment_record& record, const settings& config);

// The requester's side. Files a request to stop `record`, and gives its
// name; nullopt (with the reason) when the spool takes none.
std::optional<std::string> file_stop_request(const deployment_record& record,
                                             const settings& config, std::string& reason);
// The daemon's answer to the request `name`, once there is one.
std::optional<stop_result> stop_answer(const std::string& name, const settings& config);
// Takes back a request the daemon has not taken up: false once it has.
bool withdraw_stop_request(const std::string& name, const settings& config);
// How long a requester waits for the answer: a pass, the grace, the kill
// and the stop step.
std::chrono::milliseconds stop_answer_limit(const settings& config);

// The daemon's side, at each pass: makes the spool when it is missing,
// takes up to a bounded number of requests (each of bounded size), refuses
// in the record and in the answer one from anyone who may not stop the
// deployment, and stops the others in a process of its own (remembered in
// `jobs`), so that no pass waits for a stop. Old answers are removed.
void serve_stop_requests(const settings& config, background_jobs& jobs, std::ostream& err);

}  // namespace nodefarm
