/*
 * Follows one file through a chmod, a rename and a rewrite to tell apart the exact identity text,
 * the inode and the content, and checks that a stored identity reads back.
 */
#include "sys.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support.hpp"

namespace nodefarm {
namespace {

struct stat status_of(const std::string& path) {
  struct stat status {};
  EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
  return status;
}

// The identity a record keeps is read back as the file it was: a retry
// finds the very description its deployment read, though renamed since.
TEST(FileIdentity, IsReadBackAsKeptAndComparedByInodeOrByText) {
  testing::scratch_dir dir;
  const std::string path = dir.path() + "/exp7";
  testing::write_file(path, "exp_id: 7\n");
  const file_id first = identify(status_of(path));
  const std::optional<file_id> kept = read_file_identity(file_identity(first));
  ASSERT_TRUE(kept);
  EXPECT_EQ(file_identity(*kept), file_identity(first));
  EXPECT_TRUE(same_text(*kept, first));

  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  ASSERT_EQ(::rename(path.c_str(), (path + ".started").c_str()), 0);
  const file_id renamed = identify(status_of(path + ".started"));
  EXPECT_TRUE(same_text(first, renamed)) << "a rename and a chmod leave the text as it was";
  EXPECT_NE(file_identity(first), file_identity(renamed)) << "but are a change to the record";

  ::usleep(10000);
  // The rewrite goes into the same file, so the inode stays and only the text comparison can
  // notice it.
  testing::write_file(path + ".started", "exp_id: 8\n");
  const file_id rewritten = identify(status_of(path + ".started"));
  EXPECT_TRUE(same_inode(first, rewritten));
  EXPECT_FALSE(same_text(first, rewritten));

  // None of these may be read in part; a word left over at the end, as in the third, spoils the
  // whole.
  for (const char* text : {"", "2049:1234:1772359100", "1 2 3 4.5 6.7 junk", "1 2 3 4 5"}) {
    EXPECT_EQ(read_file_identity(text), std::nullopt) << text;
  }
}

}  // namespace
}  // namespace nodefarm
