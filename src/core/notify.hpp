// Telling a deployment's owner of its start (when asked) and its end: one
// mail through the local mail transport and the operator's hooks, each
// notice taken by each transport once (the record says which took it), a
// failed one tried again a bounded number of times, and never in the way
// of a pass: the daemon hands what is owed to a process of its own.
#pragma once

#include <ctime>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "held_record.hpp"
#include "record.hpp"
#include "runner.hpp"
#include "runtime.hpp"
#include "settings.hpp"
#include "sys.hpp"
#include "verdict.hpp"

namespace nodefarm {

// How notices can go out now: by mail (its program is there) and through
// each hook that may be run (a regular executable that root owns and nobody
// else may write, in a directory the same); `refused` says why each other
// entry may not.
struct transports {
  bool mail = false;
  std::vector<std::string> hooks;  // file names in notify_dir
  std::vector<std::string> refused;
  // Since when each ("mail", "hook NAME") was set up, as its file's change
  // time says: it is owed nothing of what happened before.
  std::map<std::string, std::time_t> since;
};
transports find_transports(const settings& config);

// An event ("start" or "end") owed to a transport ("mail" or "hook NAME").
struct owed_notice {
  std::string event;
  std::string transport;

  bool operator==(const owed_notice&) const = default;
};

// What `record` still owes at `now`: nothing for a record that asks for
// none (or made before there were notices); its end once it ended, was
// stopped or its end is unknown, but not while a stop is under way (its
// playbook ended, the stop not yet recorded, for no longer than a stop may
// take); its start once its playbook started, when asked for. Not to a
// transport that took it, nor to one that failed as often as the settings
// allow, nor to one set up after the event; no mail to an owner without a
// plain account name.
std::vector<owed_notice> owed_notices(const deployment_record& record, deployment_state state,
                                      const transports& available, const settings& config,
                                      std::time_t now);

// A mail as strict readers take it (RFC 5322): a header value that is not
// plain ASCII as RFC 2047 encoded words, a body of valid UTF-8 (what is not
// replaced by U+FFFD) without carriage returns, no line over 998 octets
// (cut, with " [cut]").
std::string well_formed_mail(std::string_view text);

// The mail of one verdict ("refused" or "failing") to its owner.
std::string verdict_mail(const verdict& judged, const std::string& event);

// The mail of `event` (headers and body), and the hooks' JSON object, with
// the last lines of the playbook's output.
std::string notice_mail(const deployment_record& record, const std::string& event,
                        deployment_state state, std::string_view log_tail);
std::string notice_json(const deployment_record& record, const std::string& event,
                        deployment_state state, std::string_view log_tail);

// The command a mail is handed to on its standard input: sendmail itself,
// or for a systemd service's daemon sendmail in a transient service of
// systemd's. The service's sandbox is no place for a mail server: exim,
// Debian's, gives up root as it takes a mail and regains it through its
// setuid bit to deliver, which the sandbox's no-new-privileges forbids. The
// transient service ends once every process of it ended (the delivery that
// sendmail leaves behind), and no later than the daemon's own limit.
command mail_command(const settings& config, bool through_systemd);

// Delivers what `record` owes, each bounded in time, and keeps in its
// record what each transport made of it. Run by the process the daemon
// hands it to, which says on `results` (-1: nowhere) "handed RECORD EVENT
// TRANSPORT" for each notice handed over, and "unkept ...\tREASON" when
// the record could not keep it.
void deliver_notices(const deployment_record& record, const std::vector<owed_notice>& owed,
                     const settings& config, bool through_systemd, const containment& contain,
                     int results, std::ostream& err);

// One notice: of which record, for which event, by which transport ("mail",
// "hook 50-chat").
struct notice_id {
  std::string file, event, transport;
  bool operator==(const notice_id&) const = default;
  bool operator<(const notice_id& other) const {
    return std::tie(file, event, transport) < std::tie(other.file, other.event, other.transport);
  }
};

// The daemon's side, at each pass.
struct notice_state {
  bool scanned = false;         // the records were looked through once
  std::time_t started = 0;      // when the daemon started (0: not known)
  std::set<std::string> watch;  // records that may still owe a notice
  pid_t sender = 0;             // the process delivering deployments' notices, while it runs
  unique_fd results;            // what it says of each notice it handed over
  std::string partial;          // of a line of it
  // What this daemon handed over, whatever its record kept: never handed
  // over twice in one life; and the record lines that could not be written
  // yet, tried again.
  std::set<notice_id> handed;
  std::set<notice_id> handing;     // begun by the sender, its end not said yet
  std::map<notice_id, int> tries;  // attempts of each
  std::map<notice_id, deployment_record> unkept;
  pid_t verdict_sender = 0;                     // the one delivering verdicts' notices
  std::set<std::string> told;                   // refusals said once
  std::map<std::string, int> verdict_attempts;  // by "FILE EVENT TRANSPORT"
  std::map<std::string, std::time_t> mailed;    // the last verdict mail to each owner
  bool mail_through_systemd = false;            // as mail_command has it
  containment contain;                          // where each transport runs, in a cage of its own
};

// The look through the records a daemon makes once, after its start: each
// record that may still owe a notice is watched from then on; of one that
// ended more than a day before the start nothing is told, and how many
// notices that skips is said once, at the end. The daemon makes it in its
// one read of every record at its start (scan_for_notices, record by
// record); send_notices makes it itself if nobody did.
struct notice_scan {
  transports available;
  std::size_t skipped = 0;
};
[[nodiscard]] notice_scan begin_notice_scan(const settings& config);
void scan_for_notices(notice_state& state, notice_scan& scan, const deployment_record& record,
                      const settings& config, std::time_t now);
void end_notice_scan(notice_state& state, const notice_scan& scan, std::ostream& err);

// The records the daemon holds in memory (`held`) are watched as the
// directory's are, and keep what was told as the directory's do. Nothing is
// owed of a deployment that ended more than a day before the daemon
// started (how many notices that skips is said once).
void send_notices(notice_state& state, const settings& config, const held_records& held,
                  background_jobs& jobs, const wall_clock& now, std::ostream& err);

// Whether the daemon is done with `record`: it is over, any stop of it is
// done, its playbook's waiting process is not still to write its end (a
// stopped playbook stays a zombie, which `alive` takes for alive, until it
// has: after the stop, and what it removes from the nodes first), and no
// notice of it is owed or on its way.
[[nodiscard]] bool nothing_owed(const notice_state& state, const deployment_record& record,
                                const settings& config, const background_jobs& jobs,
                                std::time_t now, const process_check& alive = is_same_process);

// The same for the daemon's verdicts on pending descriptions: "refused" at
// once, "failing" once it failed at every pass for an hour. Each hook gets
// one notice per verdict; each owner at most one mail an hour, listing
// every verdict owed. What each transport took is kept in the state
// directory (kept_file::verdict_notices), so that a restart sends nothing
// twice. Delivered by a copy of its own, never in the way of the
// deployments' notices.
void send_verdict_notices(notice_state& state, const std::vector<verdict>& verdicts,
                          const settings& config, std::time_t now, background_jobs& jobs,
                          std::ostream& err);

}  // namespace nodefarm
