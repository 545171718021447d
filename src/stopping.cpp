#include "stopping.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ostream>
#include <sstream>
#include <thread>

#include "contain.hpp"
#include "report.hpp"
#include "state_dir.hpp"
#include "sys.hpp"
#include "text.hpp"

namespace nodefarm {
namespace {

constexpr std::string_view request_suffix = ".request";
constexpr std::string_view answer_suffix = ".answer";
constexpr std::string_view request_verb = "stop ";
constexpr std::string_view stopped_prefix = "stopped: ";
constexpr std::string_view refused_prefix = "refused: ";
// A request is one short line; a pass takes a handful and looks at a
// bounded part of the spool, so that a flood of files costs a pass little.
constexpr std::size_t request_size_limit = 4096;
constexpr std::size_t requests_per_pass = 16;
constexpr std::size_t entries_per_pass = 1024;
// What nobody came back for, and a request never completed.
constexpr std::time_t answer_lifetime = 15 * 60;
constexpr std::time_t unfinished_lifetime = 60 * 60;

// For a requester, who may search the spool and the answers but not list
// them.
unique_fd reach_dir(const std::string& path) {
  return unique_fd(::open(path.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

std::string answer_name(std::string request) {
  request.resize(request.size() - request_suffix.size());
  return request + std::string(answer_suffix);
}

// The playbook's own way to end the experiment on its nodes and fetch what
// they had: the very command it was started with, and --tags
// nodefarm_stop (a playbook without such tasks runs nothing), as the
// operator, bounded in time; its output goes into the deployment's log.
std::optional<command_outcome> run_stop_step(const deployment_record& record,
                                             const settings& config, std::ostream& err) {
  if (!record.playbook_line) return std::nullopt;
  foreground_options options;
  options.time_limit = config.stop_step_time_limit;
  options.kill_grace = config.kill_grace;
  std::ostringstream output;
  options.out = &output;
  options.err = &output;
  const command step = operator_command(*record.playbook_line + " --tags nodefarm_stop", config);
  const command_outcome outcome = run_foreground({step}, options, err).front();
  if (!append_to_log(config, record, "--- nodefarm stop: the stop step\n" + output.str())) {
    emit(err, escape_for_display(record.description) + ": cannot keep the stop step's output in " +
                  log_path(config, record) + ": " + std::strerror(errno) + "\n");
  }
  return outcome;
}

// "pid 12 (ssh), pid 14 (sleep)": what a stop could not end.
std::string still_running(cage& box) {
  std::string text;
  for (const pid_t pid : box.members()) {
    std::string comm = read_proc_file("/proc/" + std::to_string(pid) + "/comm");
    if (comm.ends_with('\n')) comm.pop_back();
    text += (text.empty() ? "" : ", ") +
            ("pid " + std::to_string(pid) + " (" + escape_for_display(comm) + ")");
  }
  return text.empty() ? "processes" : text;
}

// A requester that gets no answer waits for it until its bound: that is
// said here, once per request.
void answer(int answers, const std::string& request, const stop_result& result, std::ostream& err) {
  if (answers >= 0 && write_whole_at(answers, answer_name(request),
                                     std::string(result.stopped ? stopped_prefix : refused_prefix) +
                                         escape_controls(result.said) + "\n",
                                     0644)) {
    return;
  }
  emit(err, "nodefarmd: cannot answer the stop request " + escape_for_display(request) + ": " +
                std::strerror(errno) + "\n");
}

// What a stop could not keep in the record, said where the stop is said.
void say_unkept(bool kept, const deployment_record& record, const char* what,
                const settings& config, std::ostream& err) {
  if (kept) return;
  emit(err, escape_for_display(record.description) + ": cannot keep " + what + " in its record " +
                record_path(config, record) + ": " + std::strerror(errno) + "\n");
}

// What the request file `name` asks, once it is known to be one the spool
// can hold: a regular file with one link (a link to another's file would
// carry their name), of bounded size, "stop RECORD".
std::optional<std::string> requested_record(int spool, const std::string& name, uid_t& from,
                                            std::string& why) {
  const unique_fd fd(
      ::openat(spool, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  ::unlinkat(spool, name.c_str(), 0);  // one request, one answer
  struct stat status {};
  if (!fd || ::fstat(fd.get(), &status) != 0) {
    why = std::strerror(errno);
    return std::nullopt;
  }
  from = status.st_uid;
  // Unlinked just above: a file of one link has none left.
  if (!S_ISREG(status.st_mode) || status.st_nlink != 0 ||
      static_cast<std::size_t>(status.st_size) > request_size_limit) {
    why = "not a request (a regular file of one line, at most " +
          std::to_string(request_size_limit) + " bytes)";
    return std::nullopt;
  }
  const std::string text = read_tail(fd.get(), request_size_limit);
  const std::string record = text.substr(std::min(text.size(), request_verb.size()));
  if (!text.starts_with(request_verb) || !text.ends_with('\n') ||
      record.find('/') != std::string::npos || record.find('\n') != record.size() - 1 ||
      record.starts_with('.') || !is_record_file(record.substr(0, record.size() - 1))) {
    why = "not a request (\"stop RECORD\")";
    return std::nullopt;
  }
  return record.substr(0, record.size() - 1);
}

void serve_one(int spool, int answers, const std::string& name, const settings& config,
               background_jobs& jobs, std::ostream& err) {
  uid_t from = 0;
  std::string why;
  const std::optional<std::string> file = requested_record(spool, name, from, why);
  const std::string who = account_name(from);
  if (!file) {
    emit(err, "nodefarmd: refused the stop request " + escape_for_display(name) + " of " + who +
                  ": " + why + "\n");
    answer(answers, name, {false, why}, err);
    return;
  }
  const unique_fd records = open_records_dir(config);
  const std::optional<deployment_record> read =
      records ? read_record(records.get(), *file) : std::nullopt;
  if (!read) {
    answer(answers, name, {false, "no record " + *file}, err);
    return;
  }
  const deployment_record& record = *read;
  const std::string shown = escape_for_display(record.description);
  const deployment_state state = state_of(record);
  if (state != deployment_state::running) {
    answer(answers, name,
           {false, "\"" + shown + "\" is not running (state " + state_name(state) + ")"}, err);
    return;
  }
  if (!may_stop(from, record, config)) {
    const std::string refusal = who + " may not stop it: only its owner (" +
                                escape_for_display(record.owner.value_or("unknown")) +
                                "), the operator account " + config.operator_account +
                                " or root may";
    say_unkept(append_stop_refused(config, record, refusal, std::time(nullptr)), record,
               "a refused stop", config, err);
    emit(err, shown + ": refused a stop: " + refusal + "\n");
    answer(answers, name, {false, refusal}, err);
    return;
  }
  emit(err, shown + ": stopping it, as " + who + " asked\n");
  run_in_background(
      [record, who, name, &config, &err] {
        const stop_result result = stop_deployment(record, who, config, err, err);
        // A copy of the daemon has none of its descriptors.
        answer(open_subdir(config, state_subdir::stop_answers).get(), name, result, err);
        return result.stopped ? 0 : 1;
      },
      shown + ": the stop " + who + " asked for", jobs, err);
}

// Leftovers nobody completed or came back for; requests wait for a pass.
void remove_old(int dir, std::time_t older_than, std::time_t now) {
  std::size_t looked = 0;
  for_each_regular_file(dir, [&](const std::string& name) {
    if (++looked > entries_per_pass) return false;
    struct stat status {};
    if (!name.ends_with(request_suffix) &&
        ::fstatat(dir, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
        now - status.st_mtim.tv_sec > older_than) {
      // One that can't go now is looked at again at the next pass.
      (void)::unlinkat(dir, name.c_str(), 0);
    }
    return true;
  });
}

}  // namespace

stop_result stop_deployment(const deployment_record& record, const std::string& by,
                            const settings& config, std::ostream& out, std::ostream& err) {
  const std::string shown = escape_for_display(record.description);
  // The playbook and everything it started, in whatever session or group
  // it put itself: its cgroup, or where it has none its sessions. The
  // recorded pid was checked to be the very playbook.
  cage box = cage::at(record.cgroup.value_or(""), static_cast<pid_t>(record.pid.value_or(0)));
  // The playbook's end, which its waiting process records, is the stop's
  // only once the stop is done: until then its owner is told nothing.
  say_unkept(append_stopping(config, record, std::time(nullptr)), record, "that a stop began",
             config, err);
  box.signal_all(SIGTERM);
  if (!box.wait_empty(config.kill_grace) && !box.kill_all(std::chrono::seconds(5))) {
    return {false,
            "\"" + shown + "\" is not stopped: " + still_running(box) + " still run after SIGKILL"};
  }
  if (const std::optional<command_outcome> step = run_stop_step(record, config, err)) {
    say_unkept(append_stop_step(config, record, *step), record, "how the stop step went", config,
               err);
    emit(out,
         "ran the stop step of " + shown + "'s playbook (" + recorded_end_of(*step).text + ")\n");
  }
  // Said only now that nothing of it is left.
  say_unkept(append_stop(config, record, by, std::time(nullptr)), record, "the stop", config, err);
  return {true,
          "stopped " + shown + " (playbook pid " + std::to_string(record.pid.value_or(0)) + ")"};
}

bool may_stop(uid_t uid, const deployment_record& record, const settings& config) {
  const std::string name = account_name(uid);
  return uid == 0 || name == config.operator_account || (record.owner && name == *record.owner);
}

std::optional<std::string> file_stop_request(const deployment_record& record,
                                             const settings& config, std::string& reason) {
  const std::string path = subdir_path(config, state_subdir::requests);
  const unique_fd spool = reach_dir(path);
  struct stat status {};
  if (!spool || ::fstat(spool.get(), &status) != 0) {
    reason = path + ": " + std::strerror(errno);
    return std::nullopt;
  }
  if (status.st_uid != 0 || (status.st_mode & 07777) != 01733) {
    reason = path + " is not the daemon's spool (root's, mode 1733)";
    return std::nullopt;
  }
  // Written under a name the daemon does not take, then renamed: it never
  // reads half a request.
  const std::string name = "stop-" + std::to_string(::getuid()) + "-" + random_word(16);
  const std::string part = name + ".part", request = name + std::string(request_suffix);
  unique_fd fd(::openat(spool.get(), part.c_str(),
                        O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd || !write_all(fd.get(), std::string(request_verb) + record.file + "\n") || !fd.close() ||
      ::renameat(spool.get(), part.c_str(), spool.get(), request.c_str()) != 0) {
    reason = path + ": " + std::strerror(errno);
    ::unlinkat(spool.get(), part.c_str(), 0);
    return std::nullopt;
  }
  return request;
}

std::optional<stop_result> stop_answer(const std::string& name, const settings& config) {
  const unique_fd answers = reach_dir(subdir_path(config, state_subdir::stop_answers));
  if (!answers) return std::nullopt;
  const std::optional<std::string> text =
      read_small_file(answers.get(), answer_name(name), request_size_limit);
  if (!text || !text->ends_with('\n')) return std::nullopt;
  const std::string line = text->substr(0, text->find('\n'));
  if (line.starts_with(stopped_prefix))
    return stop_result{true, line.substr(stopped_prefix.size())};
  if (line.starts_with(refused_prefix))
    return stop_result{false, line.substr(refused_prefix.size())};
  return std::nullopt;
}

bool withdraw_stop_request(const std::string& name, const settings& config) {
  const unique_fd spool = reach_dir(subdir_path(config, state_subdir::requests));
  return spool && ::unlinkat(spool.get(), name.c_str(), 0) == 0;
}

std::chrono::milliseconds stop_answer_limit(const settings& config) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(config.poll_interval) * 2 +
         config.kill_grace + std::chrono::seconds(5) + config.stop_step_time_limit +
         std::chrono::seconds(10);
}

void serve_stop_requests(const settings& config, background_jobs& jobs, std::ostream& err) {
  // Ages of files, by the file system's clock.
  const std::time_t now = std::time(nullptr);
  // Made or mended as they must be: anyone may file a request, nobody may
  // list the spool or remove another's; answers go where only root writes,
  // and each requester opens its own by the name it chose.
  const unique_fd spool = make_subdir(config, state_subdir::requests, 01733);
  const unique_fd answers = make_subdir(config, state_subdir::stop_answers, 0711);
  if (!spool || !answers) return;
  std::vector<std::string> requests;
  std::size_t looked = 0;
  for_each_regular_file(spool.get(), [&](const std::string& name) {
    if (++looked > entries_per_pass || requests.size() == requests_per_pass) return false;
    if (name.ends_with(request_suffix)) requests.push_back(name);
    return true;
  });
  for (const std::string& name : requests)
    serve_one(spool.get(), answers.get(), name, config, jobs, err);
  remove_old(spool.get(), unfinished_lifetime, now);
  remove_old(answers.get(), answer_lifetime, now);
}

}  // namespace nodefarm
