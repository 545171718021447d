// nodefarm doctor: each part of the operator's setup, broken once, is named
// in one exact line with its fix, and the doctor then exits 1.
#include "doctor.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <sstream>

#include "companion.hpp"
#include "support.hpp"
#include "sys.hpp"

namespace nodefarm {
namespace {

using testing::write_file;

// One broken part of the setup and the report line that must follow from it. Both halves are
// functions because they need the context and settings of the running test, which don't exist yet
// when the table is built.
struct doctor_case {
  const char* label;
  std::function<void(context&, testing::scoped_env&)> breaks;
  // Called after breaks, on the settings it may have changed, so that paths and accounts in the
  // expected text are the ones the doctor was given.
  std::function<std::string(const settings&)> line;
};

// GoogleTest finds this by argument-dependent lookup and prints the label for a row; without it
// the struct would be dumped as raw bytes.
void PrintTo(const doctor_case& row, std::ostream* out) {
  *out << row.label;
}

// pass_test brings ctx and WithParamInterface brings GetParam(). GoogleTest builds a new fixture
// for each row, so a setting changed in one row's ctx doesn't carry over to the next.
class Doctor : public testing::pass_test, public ::testing::WithParamInterface<doctor_case> {};

TEST_P(Doctor, NamesWhatIsWrongAndItsFix) {
  if (::geteuid() != 0) GTEST_SKIP() << "the ssh check runs runuser, as root";
  // Declared before the row breaks anything and alive until the test ends, so the variables a row
  // sets are still in place while the doctor runs.
  testing::scoped_env env;
  // An operator account that exists, so that what runs as it is tried (the
  // stand-in runuser runs it as whoever runs the test).
  ctx.config.operator_account = account_name(::geteuid());
  // Comes after the account is set above, so that a row may replace it with a missing one, and
  // before the copy below, which has to start from the broken state.
  GetParam().breaks(ctx, env);
  std::ostringstream shown;
  // Only the copy's output is redirected; ctx keeps its own.
  runtime asking = ctx;
  asking.out = &shown;
  EXPECT_EQ(run_companion({"doctor"}, asking, false), 1);
  // The added newline in front lets the first line of the report match too. With a newline on both
  // sides only a whole line counts: extra words before "problem" or after the closing bracket fail
  // the row.
  EXPECT_NE(("\n" + shown.str()).find("\n" + GetParam().line(ctx.config) + "\n"), std::string::npos)
      << shown.str();
}

// Drops the last character, taken to be the slash that directory settings end in: "/x/drop/" gives
// "/x/drop". A path without that slash would lose a letter.
std::string dir_of(const std::string& path) {
  return path.substr(0, path.size() - 1);
}

// Each row becomes a test of its own under the prefix Rows, so one broken part can be run or fail
// alone.
INSTANTIATE_TEST_SUITE_P(
    Rows, Doctor,
    ::testing::Values(
        doctor_case{"what runs as a missing account is skipped, with no fix that can't work",
                    [](context& ctx, testing::scoped_env&) {
                      // Same break as the next row, but this one looks at the ssh line: with no
                      // account to run ssh as, the check is skipped and points to the account's
                      // line instead of offering a fix.
                      ctx.config.operator_account = "nodefarm-no-such-account";
                    },
                    [](const settings&) {
                      return "skipped ssh to the nodes: no operator account "
                             "nodefarm-no-such-account (see its line above)";
                    }},
        doctor_case{"a missing account",
                    [](context& ctx, testing::scoped_env&) {
                      ctx.config.operator_account = "nodefarm-no-such-account";
                    },
                    [](const settings&) {
                      return "problem operator account: there is no account "
                             "nodefarm-no-such-account (fix: useradd --create-home --shell "
                             "/bin/bash nodefarm-no-such-account)";
                    }},
        doctor_case{
            "a world-writable drop directory",
            [](context& ctx, testing::scoped_env&) { ::chmod(ctx.config.drop_dir.c_str(), 0777); },
            [](const settings& config) {
              const std::string dir = dir_of(config.drop_dir);
              // Mode 0777 has no sticky bit (01000), and without it whoever may write to a
              // directory may also delete or rename other users' files there. Hence two fixes:
              // take the write bit away, or add the sticky bit.
              return "problem drop directory: " + dir +
                     " (mode 0777) is writable by everyone without the sticky bit: "
                     "anyone can replace or remove another's description (fix: chmod o-w " +
                     dir + "   (or chmod +t " + dir + "))";
            }},
        doctor_case{
            "a missing inventory directory",
            [](context& ctx, testing::scoped_env&) { ::rmdir(ctx.config.inventory_dir.c_str()); },
            [](const settings& config) {
              // rmdir removes only an empty directory, so this row relies on the inventory
              // directory holding nothing when the row starts.
              const std::string dir = dir_of(config.inventory_dir);
              return "problem inventory directory: " + dir + " is missing (fix: mkdir -p " + dir +
                     ")";
            }},
        doctor_case{"an unreachable node",
                    [](context& ctx, testing::scoped_env& env) {
                      // Two nodes, of which only one will fail, so the row also shows that the
                      // line names nodeB and leaves nodeA out.
                      write_file(ctx.config.drop_dir + "exp7",
                                 "exp_id: 7\ndate: 2031-01-01T10:00\ntime: 1:00\ndir: d\n"
                                 "nodes: [a@nodeA, b@nodeB]\n");
                      // The pattern matches pi@nodeB alone. 255 is the status ssh itself returns
                      // when it can't connect, as opposed to the status of a remote command.
                      env.set("NODEFARM_TEST_SSH_HOOK", "case $1 in pi@nodeB) exit 255 ;; esac");
                    },
                    [](const settings& config) {
                      return "problem ssh to the nodes: no answer without a prompt from nodeB "
                             "(exit 255) (fix: runuser -l " +
                             config.operator_account + " -c 'ssh-copy-id pi@NODE')";
                    }},
        doctor_case{
            "a callback that prints no summary",
            [](context&, testing::scoped_env& env) { env.set("ANSIBLE_STDOUT_CALLBACK", "json"); },
            [](const settings&) {
              // Ansible lets this environment variable override stdout_callback from ansible.cfg,
              // so the row needs no configuration file to choose another callback.
              return std::string(
                  "problem playbook summary: the operator's ansible prints with the "
                  "\"json\" callback, which ends in no PLAY RECAP: no node's playbook "
                  "result is known (fix: remove stdout_callback from the operator's "
                  "ansible.cfg (or set it to default), so that each node's result can be "
                  "read)");
            }},
        doctor_case{"a hook directory that others may write",
                    [](context& ctx, testing::scoped_env&) {
                      // The directory is made first because chmod needs it to exist; chmod then
                      // sets the exact mode, which the umask can't trim.
                      testing::make_dirs(ctx.config.notify_dir);
                      ::chmod(ctx.config.notify_dir.c_str(), 0777);
                    },
                    [](const settings& config) {
                      const std::string dir = dir_of(config.notify_dir);
                      return "problem notices: the hook directory " + dir +
                             " is writable by others than root: none of its hooks is run (fix: "
                             "chown root: and chmod go-w " +
                             dir + " and its hooks)";
                    }},
        doctor_case{"a limits file with a mistake",
                    [](context& ctx, testing::scoped_env&) {
                      write_file(ctx.config.limits_file, "longest: 4h\nmost nodes: all\n");
                      ::chmod(ctx.config.limits_file.c_str(), 0644);
                    },
                    [](const settings& config) {
                      return "problem limits: " + config.limits_file +
                             ": line 2: most nodes takes a whole number of nodes, not \"all\": "
                             "nothing due is deployed while it is so (fix: edit " +
                             config.limits_file + " (nodefarmd(8) lists its rules))";
                    }},
        doctor_case{"a missing compiler image, with a description that asks for arm",
                    [](context& ctx, testing::scoped_env& env) {
                      env.set("NODEFARM_TEST_NO_IMAGE", "1");
                      // The far date keeps the description pending, and arch: arm makes it need
                      // the image. That turns the missing image into a problem; the next row has
                      // no such description and expects a warning.
                      write_file(
                          ctx.config.drop_dir + "exp3",
                          "exp_id: 3\ndate: 2099-01-01T10:00\ntime: 0:10\narch: arm\ndir: d\n"
                          "file: f.c\n");
                    },
                    [](const settings&) {
                      return std::string(
                          "problem compiler image: no image arm_compiler (docker: Error: No such "
                          "image: arm_compiler) (fix: docker image import ROOTFS.tar arm_compiler "
                          "(tests/e2e/compiler-rootfs builds such a file system))");
                    }},
        doctor_case{
            "a missing compiler image, with nothing that asks for arm",
            [](context&, testing::scoped_env& env) { env.set("NODEFARM_TEST_NO_IMAGE", "1"); },
            [](const settings&) {
              // The shared test expects exit status 1 here as well, although the line is a
              // warning.
              return std::string(
                  "warning compiler image: no image arm_compiler (docker: Error: No "
                  "such image: arm_compiler); no pending description asks for arm, and "
                  "one that does is not compiled (fix: docker image import ROOTFS.tar "
                  "arm_compiler (tests/e2e/compiler-rootfs builds such a file system))");
            }}),
    [](const ::testing::TestParamInfo<doctor_case>& info) {
      // GoogleTest allows only letters, digits and underscores in a test name, so "a missing
      // account" becomes a_missing_account. Two labels that differ only in punctuation would
      // collide, and names must be unique.
      std::string name;
      for (const char c : std::string(info.param.label)) name += std::isalnum(c) ? c : '_';
      return name;
    });

}  // namespace
}  // namespace nodefarm
