/*
 * Checks how a name in the drop directory is sorted into pending, started or neither, when a
 * directory entry counts as a regular file, and what a listing of the whole directory returns. The
 * name test needs only settings, while the others build real files and links in a scratch
 * directory. The listing test first reads a filled directory, then swaps that same directory for a
 * link and expects the call to fail.
 */
#include "drop_dir.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "support.hpp"

namespace nodefarm {
namespace {

using testing::write_file;

// One rule for the daemon and every command: what is pending, what the
// daemon's rename made, and what is neither.
TEST(DropNames, ArePendingStartedOrNeither) {
  const settings config = settings_under("/x/", "/x/ansible/");
  struct name_case {
    const char* name;
    bool pending;
    std::optional<std::string> started;
  };
  // The suffix counts only at the end of a name and only after a base: "exp7.started" gives
  // "exp7", while ".started" has nothing before it. A name that is neither must fail both checks,
  // or a leftover would be taken for work.
  const name_case cases[] = {
      {"exp7", true, std::nullopt},
      {".hidden", true, std::nullopt},
      {"exp7.started", false, "exp7"},
      {"notes.started.txt", false, std::nullopt},
      {"exp8.started.bak", false, std::nullopt},
      {"exp7.started.started", false, std::nullopt},
      {".started", false, std::nullopt},
      {".nodefarm-submit.started-12-0", false, std::nullopt},
  };
  for (const name_case& c : cases) {
    EXPECT_EQ(is_pending_name(c.name, config), c.pending) << c.name;
    EXPECT_EQ(started_base(c.name, config), c.started) << c.name;
  }
}

TEST(ListedEntry, UnreportedTypesAreAskedWithoutFollowingLinks) {
  testing::scratch_dir dir;
  write_file(dir / "file", "x");
  testing::make_dirs(dir / "dir");
  ASSERT_EQ(::symlink((dir / "file").c_str(), (dir / "link").c_str()), 0);
  const unique_fd fd(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // DT_UNKNOWN makes the function look at the entry itself, so the link is refused although it
  // points to a regular file.
  EXPECT_TRUE(listed_as_regular_file(fd.get(), "file", DT_UNKNOWN));
  EXPECT_FALSE(listed_as_regular_file(fd.get(), "dir", DT_UNKNOWN));
  EXPECT_FALSE(listed_as_regular_file(fd.get(), "link", DT_UNKNOWN));
  EXPECT_FALSE(listed_as_regular_file(fd.get(), "gone", DT_UNKNOWN));
  // No such file exists: a type the listing did report is taken as it stands.
  EXPECT_TRUE(listed_as_regular_file(fd.get(), "anything", DT_REG));
  EXPECT_FALSE(listed_as_regular_file(fd.get(), "file", DT_LNK));
}

TEST(DropListing, ReadsEachDescriptionOnceWithTheCapAndNeverThroughALink) {
  testing::scratch_dir dir;
  settings config = settings_under(dir.path() + "/", dir.path() + "/ansible/");
  config.description_size_limit = 64;
  testing::make_dirs(config.drop_dir);
  write_file(config.drop_dir + "exp7", "exp_id: 7\n");
  write_file(config.drop_dir + "exp6.started", "exp_id: 6\n");
  write_file(config.drop_dir + "notes.started.txt", "exp_id: 5\n");
  // One byte over the limit of 64.
  write_file(config.drop_dir + "big", std::string(65, 'x'));
  testing::make_dirs(config.drop_dir + "sub");
  std::optional<std::vector<listed_description>> listed = list_descriptions(config, true);
  ASSERT_TRUE(listed);
  // Directory order is not fixed, and the indexes below need big, exp6, exp7.
  std::sort(listed->begin(), listed->end(),
            [](const auto& a, const auto& b) { return a.name < b.name; });
  ASSERT_EQ(listed->size(), 3u);
  EXPECT_EQ((*listed)[0].name, "big");
  EXPECT_FALSE((*listed)[0].exp);
  EXPECT_EQ((*listed)[0].reason, "is 65 bytes, more than the 64 a description may hold; not read");
  EXPECT_EQ((*listed)[1].name, "exp6");
  EXPECT_TRUE((*listed)[1].started);
  EXPECT_EQ((*listed)[2].exp->exp_id, 7);
  EXPECT_EQ((*listed)[2].exp->exp_name, "exp7");
  // Without the started exp6, and with big unread, only exp7 is left.
  EXPECT_EQ(readable_descriptions(config, false).size(), 1u);

  // The directory swapped for a link: refused, as the daemon refuses it.
  testing::make_dirs(dir / "elsewhere");
  write_file(dir / "elsewhere/passwd", "exp_id: 1\n");
  std::filesystem::remove_all(config.drop_dir);
  ASSERT_EQ(::symlink((dir / "elsewhere").c_str(), without_trailing_slash(config.drop_dir).c_str()),
            0);
  EXPECT_FALSE(list_descriptions(config, true));
  EXPECT_EQ(errno, ENOTDIR);
}

}  // namespace
}  // namespace nodefarm
