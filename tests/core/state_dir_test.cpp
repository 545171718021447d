/*
 * Pins down where the daemon's state lies and how it is touched. One test compares built paths
 * with literal ones; the others work in a scratch directory and look at modes, links, text and
 * locks mostly with plain system calls, apart from the code under test. Several plant a link, a
 * FIFO or a plain file where a directory or a kept file belongs, and expect either a refusal or a
 * fresh file in its place, with a link's target left as it was.
 */
#include "state_dir.hpp"

#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include "support.hpp"
#include "sys.hpp"

namespace nodefarm {
namespace {

// The names a daemon of an earlier version left: a new one must find its
// records, its count and its spool where they are, or a restart loses them.
TEST(StateDir, KeepsEveryNameWhereEarlierDaemonsLeftIt) {
  const settings& config = builtin_settings;
  // A log's name is made from its record file's name, by putting .log for .record; a -1 before the
  // ending stays, so such a record keeps a log of its own.
  const std::pair<std::string, std::string> layout[] = {
      {state_path(config), "/var/lib/nodefarmd"},
      {records_dir(config), "/var/lib/nodefarmd/records"},
      {subdir_path(config, state_subdir::requests), "/var/lib/nodefarmd/requests"},
      {subdir_path(config, state_subdir::stop_answers), "/var/lib/nodefarmd/stop-answers"},
      {kept_path(config, kept_file::sequence), "/var/lib/nodefarmd/sequence"},
      {kept_path(config, kept_file::verdicts), "/var/lib/nodefarmd/verdicts"},
      {kept_path(config, kept_file::verdict_notices), "/var/lib/nodefarmd/verdict-notices"},
      {kept_path(config, kept_file::node_checks), "/var/lib/nodefarmd/node-checks"},
      {kept_path(config, kept_file::drain_marks), "/var/lib/nodefarmd/drains/marks"},
      {daemon_lock_name(), "nodefarmd.lock"},
      {record_file_name("20260301T100000Z-exp_7"), "20260301T100000Z-exp_7.record"},
      {log_file_name("20260301T100000Z-exp_7.record"), "20260301T100000Z-exp_7.log"},
      {log_file_name("20260301T100000Z-exp_7-1.record"), "20260301T100000Z-exp_7-1.log"},
  };
  for (const auto& [made, expected] : layout) EXPECT_EQ(made, expected);
  EXPECT_TRUE(is_record_file("20260301T100000Z-exp_7.record"));
  EXPECT_FALSE(is_record_file("20260301T100000Z-exp_7.log"));
  EXPECT_FALSE(is_record_file("20260301T100000Z-exp_7.record.part"));
}

// 07777 keeps the sticky bit along with the permissions, which a check for 01733 needs; lstat
// reports on a link itself and not on its target.
mode_t mode_of(const std::string& path) {
  struct stat status {};
  EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
  return status.st_mode & 07777;
}

TEST(StateDir, MakesAndMendsADirectoryWhateverTheUmaskAndNeverThroughALink) {
  testing::scratch_dir dir;
  const settings config = settings_under(dir.path() + "/", dir.path() + "/ansible/");
  // Under this umask a bare mkdir with 01733 would give 01700, so the mode has to be set apart
  // from the creation. The state directory above it is made on the way, with 0755.
  const mode_t umask_before = ::umask(077);
  EXPECT_TRUE(make_subdir(config, state_subdir::requests, 01733));
  ::umask(umask_before);
  EXPECT_EQ(mode_of(state_path(config)), 0755u);
  EXPECT_EQ(mode_of(subdir_path(config, state_subdir::requests)), 01733u);

  // A directory that is already there with the wrong mode is put right, not just accepted.
  ASSERT_EQ(::chmod(subdir_path(config, state_subdir::requests).c_str(), 0777), 0);
  EXPECT_TRUE(make_subdir(config, state_subdir::requests, 01733));
  EXPECT_EQ(mode_of(subdir_path(config, state_subdir::requests)), 01733u);

  testing::make_dirs(dir / "elsewhere");
  const mode_t elsewhere = mode_of(dir / "elsewhere");
  ASSERT_EQ(::symlink((dir / "elsewhere").c_str(),
                      subdir_path(config, state_subdir::stop_answers).c_str()),
            0);
  EXPECT_FALSE(make_subdir(config, state_subdir::stop_answers, 0711));
  EXPECT_EQ(mode_of(dir / "elsewhere"), elsewhere);
}

TEST(StateDir, KeptFilesAreReadWrittenAppendedAndRemovedWhole) {
  testing::scratch_dir dir;
  const settings config = settings_under(dir.path() + "/", dir.path() + "/ansible/");
  EXPECT_FALSE(read_kept(config, kept_file::verdicts));
  EXPECT_TRUE(remove_kept(config, kept_file::verdicts));  // nothing there to remove

  // Nothing has made the state directory yet, so the first write must do that as well.
  ASSERT_TRUE(write_kept(config, kept_file::verdicts, "one\n"));
  ASSERT_TRUE(write_kept(config, kept_file::verdicts, "two\n"));
  EXPECT_EQ(read_kept(config, kept_file::verdicts), "two\n");
  ASSERT_TRUE(append_kept(config, kept_file::verdicts, "three\n"));
  EXPECT_EQ(read_kept(config, kept_file::verdicts), "two\nthree\n");
  EXPECT_EQ(mode_of(kept_path(config, kept_file::verdicts)), 0644u);
  ASSERT_TRUE(remove_kept(config, kept_file::verdicts));
  EXPECT_FALSE(testing::exists(kept_path(config, kept_file::verdicts)));

  // A link planted in a kept file's place is neither read nor followed.
  testing::write_file(dir / "secret", "root only\n");
  ASSERT_EQ(::symlink((dir / "secret").c_str(), kept_path(config, kept_file::sequence).c_str()), 0);
  EXPECT_FALSE(read_kept(config, kept_file::sequence));
  EXPECT_FALSE(append_kept(config, kept_file::sequence, "7\n"));
  EXPECT_EQ(testing::read_text(dir / "secret"), "root only\n");
}

// In a directory another account may write (the node exporter's), what
// it plants at a whole write's temporary name is removed, never opened: a
// FIFO would hang the daemon, a link would have it write elsewhere.
TEST(StateDir, AWholeWriteNeverOpensWhatLiesAtItsTemporaryName) {
  testing::scratch_dir dir;
  const unique_fd at(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(at);
  // The temporary name is a dot, the file's name and .new. Opening a FIFO for writing blocks until
  // somebody opens it to read, so the test would hang here if it were opened.
  ASSERT_EQ(::mkfifo((dir / ".metrics.prom.new").c_str(), 0666), 0);
  EXPECT_TRUE(write_whole_at(at.get(), "metrics.prom", "one 1\n", 0644));
  EXPECT_EQ(testing::read_text(dir / "metrics.prom"), "one 1\n");
  testing::write_file(dir / "elsewhere", "kept\n");
  // That this link can be made shows the first write left nothing at the temporary name, since
  // symlink fails where something exists.
  ASSERT_EQ(::symlink((dir / "elsewhere").c_str(), (dir / ".metrics.prom.new").c_str()), 0);
  EXPECT_TRUE(write_whole_at(at.get(), "metrics.prom", "two 2\n", 0644));
  EXPECT_EQ(testing::read_text(dir / "metrics.prom"), "two 2\n");
  EXPECT_EQ(testing::read_text(dir / "elsewhere"), "kept\n");
}

TEST(StateDir, AStateDirectoryThatIsAFileHoldsNothingAndTakesNothing) {
  testing::scratch_dir dir;
  const settings config = settings_under(dir.path() + "/", dir.path() + "/ansible/");
  testing::write_file(state_path(config), "not a directory");
  // Below a plain file no path can exist, so there is nothing to remove and that counts as done,
  // while writing, making and locking must fail.
  EXPECT_TRUE(remove_kept(config, kept_file::verdicts));
  EXPECT_FALSE(write_kept(config, kept_file::verdicts, "x\n"));
  EXPECT_FALSE(make_subdir(config, state_subdir::records, 0755));
  EXPECT_FALSE(lock_kept(config, kept_file::node_checks));
}

TEST(StateDir, ALockOnAKeptFileHoldsOffEveryOtherUntilItIsLetGo) {
  testing::scratch_dir dir;
  const settings config = settings_under(dir.path() + "/", dir.path() + "/ansible/");
  ASSERT_TRUE(make_state_dir(config));
  ASSERT_TRUE(make_subdir(config, state_subdir::drains, 0755));
  for (const kept_file which : {kept_file::node_checks, kept_file::drain_marks}) {
    // The two are locked differently: node_checks through a file beside it ending in .lock,
    // drain_marks through the directory that holds it.
    const std::string lock_path = which == kept_file::node_checks
                                      ? kept_path(config, which) + ".lock"
                                      : subdir_path(config, state_subdir::drains);
    {
      const unique_fd held = lock_kept(config, which);
      ASSERT_TRUE(held);
      // flock locks belong to an open file description, so a second open conflicts even within one
      // process; a duplicate of held would not. LOCK_NB makes the attempt fail at once instead of
      // waiting.
      const unique_fd other(::open(lock_path.c_str(), O_RDONLY | O_CLOEXEC));
      ASSERT_TRUE(other);
      EXPECT_NE(::flock(other.get(), LOCK_EX | LOCK_NB), 0) << lock_path;
    }
    // held closed its descriptor at the end of the block, which frees the lock.
    const unique_fd other(::open(lock_path.c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_EQ(::flock(other.get(), LOCK_EX | LOCK_NB), 0) << lock_path;
  }
}

}  // namespace
}  // namespace nodefarm
