/*
 * Polling passes are run here against a scratch tree with a fixed clock, and their effects are
 * read back from three places: the files left in the drop directory, the commands the tree
 * recorded, and the two output streams. The tree and its files outlive a pass, so a test can run
 * several in a row and see what one leaves for the next. The streams are not emptied in between,
 * so later counts include earlier output. The last two tests take the daemon's lock in scratch
 * directories of their own.
 */
#include "polling.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>

#include "daemon_lock.hpp"
#include "support.hpp"
#include "sys.hpp"

namespace nodefarm {
namespace {

using testing::exists;
using testing::read_text;
using testing::write_file;

// The fixture's clock stands at the start of 2030, so a 2026 date has passed and a 2031 date is
// still to come, whatever the time zone.
const std::string due = "exp_id: 1\ndate: 2026-01-01T10:00\ntime: 0:05\ndir: d\n";
const std::string not_due = "exp_id: 2\ndate: 2031-01-01T10:00\ntime: 0:05\ndir: d\n";

// The search resumes one character after each hit, so overlapping hits count too: "aa" is found
// twice in "aaa".
std::size_t count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

class Pass : public ::testing::Test {
 protected:
  // The context holds pointers to this fixture's own streams, so it must not be used after the
  // fixture is gone.
  Pass() {
    ctx.config = tree.config();
    ctx.now = [] { return std::time_t{1893456000}; };  // 2030-01-01
    ctx.out = &out;
    ctx.err = &err;
  }
  // The name is appended without a separator, so the configured directory has to end in a slash.
  std::string drop(const std::string& name) const { return ctx.config.drop_dir + name; }
  std::size_t launches() const {
    std::size_t n = 0;
    for (const command& cmd : tree.records()) n += cmd.program == "ansible-playbook";
    return n;
  }
  // Waiting for the background jobs before returning makes the launch count and the lines about
  // ended commands complete when a test looks at them.
  bool pass() {
    const bool listed = check_files(ctx);
    testing::wait_for_background(ctx.jobs, err);
    return listed;
  }

  testing::stand_in_tree tree;
  context ctx;
  std::ostringstream out, err;
};

// Near misses surround one description that should start. The link leads to a due description, so
// following it would raise the launch count, and opening a fifo that has no writer for reading
// could block the pass.
TEST_F(Pass, TakesOnlyPendingRegularFiles) {
  write_file(drop("exp1"), due);
  write_file(drop("exp1.started"), "an older run\n");
  write_file(drop(".hidden"), not_due);
  write_file(drop("notes.started.txt"), due);
  write_file(drop("broken"), "exp_id: 3\ndate: 2026-01-01T10:00\ndir: d\n");
  testing::make_dirs(drop("subdir"));
  write_file(tree.path("outside"), due);
  ASSERT_EQ(::symlink(tree.path("outside").c_str(), drop("link").c_str()), 0);
  ASSERT_EQ(::mkfifo(drop("fifo").c_str(), 0600), 0);

  ASSERT_TRUE(pass());
  EXPECT_EQ(launches(), 1u);
  EXPECT_EQ(read_text(drop("exp1.started")), due);  // the rename replaced the older file
  EXPECT_FALSE(exists(drop("exp1")));
  for (const char* left : {".hidden", "notes.started.txt", "broken", "subdir", "link", "fifo"}) {
    EXPECT_TRUE(exists(drop(left))) << left;
  }
  // The streams accumulate: two lines after this pass, then three after the next, when .hidden
  // alone is still pending and well formed.
  EXPECT_EQ(count(out.str(), "NOW : "), 2u) << out.str();  // exp1 and .hidden
  EXPECT_EQ(count(out.str(), "Starting deployment"), 1u);
  EXPECT_EQ(err.str(),
            "broken: time: is missing\n"
            "exp1: the background command ended with exit status 0\n");

  ASSERT_TRUE(pass());
  EXPECT_EQ(launches(), 1u) << "a started description was deployed again";
  EXPECT_EQ(count(out.str(), "NOW : "), 3u);
}

// The same name holds a 2031 date in the first pass and a 2026 date in the second, so a
// description remembered from the first would never start.
TEST_F(Pass, AnEditBeforeTheStartTimeIsHonoured) {
  write_file(drop("exp2"), not_due);
  ASSERT_TRUE(pass());
  EXPECT_EQ(launches(), 0u);
  write_file(drop("exp2"), due);
  ASSERT_TRUE(pass());
  EXPECT_EQ(launches(), 1u);
  EXPECT_TRUE(exists(drop("exp2.started")));
}

// The deployment goes ahead although the rename fails, and the description keeps its pending name,
// so two passes launch it twice.
TEST_F(Pass, ARenameThatFailsIsReportedAndDeployedAgain) {
  write_file(drop("exp1"), due);
  testing::make_dirs(drop("exp1.started/full"));  // a directory can't be replaced by a file
  ASSERT_TRUE(pass());
  EXPECT_EQ(err.str(),
            "exp1: cannot rename it to exp1.started: Is a directory\n"
            "exp1: the background command ended with exit status 0\n");
  ASSERT_TRUE(pass());
  EXPECT_EQ(launches(), 2u);
  EXPECT_TRUE(exists(drop("exp1")));
}

TEST_F(Pass, AnUnreadableDescriptionIsSkippedAndTheOthersHandled) {
  write_file(drop("locked"), not_due);
  ::chmod(drop("locked").c_str(), 0);
  for (int i = 0; i < 5; ++i) write_file(drop("exp" + std::to_string(i)), not_due);
  // Root reads any file, so the pass runs in a child that has given root up.
  for (const std::string& dir : {tree.path(""), tree.path("NODEFARM"), ctx.config.drop_dir}) {
    ::chmod(dir.c_str(), 0755);
  }
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipe_fds[0]);
    // The group is changed first, because a process that has given up root as its user may no
    // longer change its group.
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(2);
    const bool listed = check_files(ctx);
    const std::string report = out.str() + "|" + err.str();
    // The child's streams are copies the parent can't see, so their text goes through the pipe.
    // Leaving by _exit keeps the child from running the fixture's destructors and the remaining
    // tests.
    if (::write(pipe_fds[1], report.data(), report.size()) < 0) ::_exit(3);
    ::_exit(listed ? 0 : 1);
  }
  ::close(pipe_fds[1]);
  std::string report;
  char buffer[4096];
  // Reading ends when the last write end is closed, which is why the parent closed its own first.
  // Waiting for the child comes afterwards, so a full pipe can't leave both stuck.
  for (ssize_t got; (got = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) {
    report.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  const std::string child_out = report.substr(0, report.find('|'));
  const std::string child_err = report.substr(report.find('|') + 1);
  EXPECT_EQ(count(child_out, "NOW : "), 5u);
  EXPECT_EQ(child_err, "Error while opening the file.\n: Permission denied\n");
}

// The path is first absent, then a plain file, which gives two different system errors; both make
// the pass return false.
TEST_F(Pass, ADropDirectoryThatCannotBeListedIsFatal) {
  std::filesystem::remove_all(ctx.config.drop_dir);
  EXPECT_FALSE(check_files(ctx));
  write_file(tree.path("NODEFARM/toflash"), "a file, not a directory");
  EXPECT_FALSE(check_files(ctx));
  EXPECT_EQ(err.str(),
            "Dossier toflash non trouvable: No such file or directory\n"
            "Dossier toflash non trouvable: Not a directory\n");
}

}  // namespace
}  // namespace nodefarm

namespace nodefarm {
namespace {

TEST(DaemonLock, ASecondDaemonIsToldWhoHoldsTheDropDirectory) {
  testing::scratch_dir dir;
  settings config = settings_under(dir.path() + "/", dir.path() + "/ansible/");
  std::ostringstream err;
  // This handle must stay in scope: closing it would release the lock and let the second attempt
  // succeed.
  const unique_fd first = take_daemon_lock(config, err);
  ASSERT_TRUE(first) << err.str();
  EXPECT_TRUE(testing::exists(config.state_dir + "nodefarmd.lock"));
  // flock locks belong to the open file, so a second open in this very
  // process is refused as another daemon's would be.
  const unique_fd second = take_daemon_lock(config, err);
  EXPECT_FALSE(second);
  EXPECT_EQ(err.str(), "nodefarmd: another nodefarmd (pid " + std::to_string(::getpid()) +
                           ") holds the drop directory " + config.drop_dir + "; this one stops\n");
}

// The link is put where the lock file belongs. The attempt has to fail on the link itself, and the
// target's text is compared afterwards to show that nothing was written through it.
TEST(DaemonLock, IsNeverOpenedThroughALinkPlantedInTheStateDirectory) {
  testing::scratch_dir dir;
  settings config = settings_under(dir.path() + "/", dir.path() + "/ansible/");
  testing::make_dirs(config.state_dir);
  testing::write_file(dir / "shadow", "root:x:0:0\n");
  ASSERT_EQ(::symlink((dir / "shadow").c_str(), (config.state_dir + "nodefarmd.lock").c_str()), 0);
  std::ostringstream err;
  EXPECT_FALSE(take_daemon_lock(config, err));
  EXPECT_EQ(err.str(), "nodefarmd: cannot open the lock " + config.state_dir +
                           "nodefarmd.lock: Too many levels of symbolic links\n");
  EXPECT_EQ(testing::read_text(dir / "shadow"), "root:x:0:0\n");
}

}  // namespace
}  // namespace nodefarm
