/*
 * Takes the daemon's lock on scratch directories and checks both outcomes: a descriptor that holds
 * it, or an empty one with the reason written to the given stream.
 */
#include "daemon_lock.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <sstream>

#include "support.hpp"
#include "sys.hpp"

namespace nodefarm {
namespace {

TEST(DaemonLock, ASecondDaemonIsToldWhoHoldsTheDropDirectory) {
  testing::scratch_dir dir;
  settings config = settings_under(dir.path() + "/", dir.path() + "/ansible/");
  std::ostringstream err;
  // Must stay in scope to the end: closing this descriptor would release the lock and let the
  // second call succeed.
  const unique_fd first = take_daemon_lock(config, err);
  ASSERT_TRUE(first) << err.str();
  EXPECT_TRUE(testing::exists(config.state_dir + "nodefarmd.lock"));
  // flock locks belong to the open file, so a second open in this very
  // process is refused as another daemon's would be.
  const unique_fd second = take_daemon_lock(config, err);
  EXPECT_FALSE(second);
  // Both calls share err, so the exact match also shows that the first wrote nothing.
  EXPECT_EQ(err.str(), "nodefarmd: another nodefarmd (pid " + std::to_string(::getpid()) +
                           ") holds the drop directory " + config.drop_dir + "; this one stops\n");
}

TEST(DaemonLock, IsNeverOpenedThroughALinkPlantedInTheStateDirectory) {
  testing::scratch_dir dir;
  settings config = settings_under(dir.path() + "/", dir.path() + "/ansible/");
  testing::make_dirs(config.state_dir);
  testing::write_file(dir / "shadow", "root:x:0:0\n");
  ASSERT_EQ(::symlink((dir / "shadow").c_str(), (config.state_dir + "nodefarmd.lock").c_str()), 0);
  std::ostringstream err;
  EXPECT_FALSE(take_daemon_lock(config, err));
  // ELOOP's text, which open gives under O_NOFOLLOW when the path's last component is a link.
  EXPECT_EQ(err.str(), "nodefarmd: cannot open the lock " + config.state_dir +
                           "nodefarmd.lock: Too many levels of symbolic links\n");
  EXPECT_EQ(testing::read_text(dir / "shadow"), "root:x:0:0\n");
}

}  // namespace
}  // namespace nodefarm
