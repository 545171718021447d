#include "notify.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <sstream>

#include "support.hpp"

namespace nodefarm {
namespace {

using testing::read_text;
using testing::write_file;

// A description refused is told at once; one failing, once it failed for
// an hour; each once, whatever the passes and the daemons after it.
TEST(VerdictNotices, RefusedAtOnceFailingAfterAnHourEachOnce) {
  testing::scratch_dir dir;
  settings config = settings_under(dir.path() + "/", dir.path() + "/ansible/");
  testing::make_dirs(config.state_dir);
  const std::string mails = dir.path() + "/mails";
  write_file(config.sendmail_program, "#!/bin/sh\ngrep '^Subject: ' >>" + mails + "\n");
  ASSERT_EQ(::chmod(config.sendmail_program.c_str(), 0755), 0);
  const std::time_t now = 1800000000;
  const std::vector<verdict> verdicts = {
      {"broken", "1 2 3", "refused", "exp_id: is missing", now - 10, now, 2, "alice"},
      {"young", "1 2 4", "failing", "cannot write the inventory", now - 3599, now, 360, "alice"},
      {"old", "1 2 5", "failing", "cannot write the inventory", now - 3600, now, 361, "alice"},
      {"nobody", "1 2 6", "refused", "time: is missing", now - 10, now, 2, "no\nbody"},
  };
  std::ostringstream err;
  for (int pass = 0; pass < 3; ++pass) {
    notice_state state;  // a daemon of its own each time
    background_jobs jobs;
    send_verdict_notices(state, verdicts, config, now, jobs, err);
    testing::wait_for_background(jobs, err);
  }
  EXPECT_EQ(read_text(mails),
            "Subject: nodefarm: broken refused\nSubject: nodefarm: old keeps failing\n");
  EXPECT_EQ(err.str(), "");
  // Once nothing is judged any more, nothing of it is kept.
  notice_state state;
  background_jobs jobs;
  send_verdict_notices(state, {}, config, now, jobs, err);
  EXPECT_FALSE(testing::exists(config.state_dir + "verdict-notices"));
}

}  // namespace
}  // namespace nodefarm
