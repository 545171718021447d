/*
 * Checks which description and exp_id are attached to a line of output, when a file descriptor
 * counts as the journal's, and that emit writes only the text to an ordinary stream. The first
 * test depends on order: a journal_buf must exist before names are made known, and names must be
 * known before a line is looked up.
 */
#include "journal.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <sstream>

#include "report.hpp"
#include "support.hpp"

namespace nodefarm {
namespace {

TEST(Journal, ALineIsGivenTheDescriptionItStartsWith) {
  const journal_buf in_use(LOG_INFO);  // names are kept only for a journal
  know_description("exp7", 7);
  // Learned in its escaped form, the form in which the line below begins.
  know_description("we\\x0aird", 9);
  struct row {
    std::string line;
    line_fields given;
    std::string description;
    std::optional<std::int64_t> exp_id;
  };
  // A name has to match as far as its colon, so "exp77" is not taken for exp7. In the last row the
  // name is given by the caller, and only the id is looked up.
  const std::vector<row> rows = {
      {"exp7: the push to nodeA ended with exit status 255", {}, "exp7", 7},
      {"we\\x0aird: cannot be handled: x", {}, "we\\x0aird", 9},
      {"exp77: not one the daemon read", {}, "", std::nullopt},
      {"nodefarmd: each command is kept in a cgroup", {}, "", std::nullopt},
      {"NOW : Fri Dec 25 10:00:00 2026 / EXP : Fri Dec 25 10:00:00 2026",
       {LOG_DEBUG, "exp7", std::nullopt, "", {}},
       "exp7",
       7},
  };
  for (const row& r : rows) {
    const line_fields fields = fields_of_line(r.line, r.given);
    EXPECT_EQ(fields.description, r.description) << r.line;
    EXPECT_EQ(fields.exp_id, r.exp_id) << r.line;
  }
}

TEST(Journal, AStreamIsTheJournalsOnlyWhenJournalStreamNamesIt) {
  testing::scratch_dir dir;
  testing::write_file(dir / "f", "");
  const int fd = ::open((dir / "f").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  struct stat status {};
  ASSERT_EQ(::fstat(fd, &status), 0);
  const char* before = std::getenv("JOURNAL_STREAM");
  // Copied because the setenv calls below may invalidate the pointer from getenv.
  const std::string saved = before ? before : "";
  ::setenv("JOURNAL_STREAM", "1:2", 1);
  EXPECT_FALSE(is_journal_stream(fd));
  ::setenv("JOURNAL_STREAM",
           (std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino)).c_str(), 1);
  EXPECT_TRUE(is_journal_stream(fd));
  // The environment belongs to the whole process, so later tests must find it as it was.
  if (before) {
    ::setenv("JOURNAL_STREAM", saved.c_str(), 1);
  } else {
    ::unsetenv("JOURNAL_STREAM");
  }
  ::close(fd);
  // Elsewhere the fields change nothing of what the stream gets.
  std::ostringstream plain;
  emit(plain, "exp7: a line\n", {LOG_ERR, "exp7", 7, "nodeA", deployment_ended_id});
  EXPECT_EQ(plain.str(), "exp7: a line\n");
}

}  // namespace
}  // namespace nodefarm
