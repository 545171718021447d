/*
 * Checks the pruning of old deployments in its two steps: plan_pruning decides from a list, a time
 * and limits which logs and records go, and prune carries such a plan out on disk. The first test
 * gives literal lists to the plan alone. The second makes files with old modification times, runs
 * both steps and then asks the status command about a deployment whose log went.
 */
#include "retention.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>

#include "companion.hpp"
#include "support.hpp"

namespace nodefarm {
namespace {

using testing::exists;
using testing::write_file;

constexpr std::time_t day = 24 * 3600;
constexpr std::time_t now = 1800000000;
constexpr std::time_t log_age = 30 * day, record_age = 365 * day;
constexpr std::uint64_t mib = 1024 * 1024;

// A deployment ended `age` days ago, its log of `mebibytes`.
kept_deployment ended(const std::string& record, const std::string& description, int age,
                      std::uint64_t mebibytes = 1) {
  return {record, description, false, now - age * day, now - age * day, mebibytes * mib};
}

struct pruning_case {
  const char* label;
  std::vector<kept_deployment> deployments;  // newest first
  std::uint64_t limit;
  // A record that goes is listed in records alone, though its log goes with it.
  std::vector<std::string> logs, records;
};

TEST(Pruning, TakesOldLogsAndRecordsButNeverALatestRecordOrARunningOne) {
  // 400 days is past both ages, so beside a newer exp8 only the live flag keeps this one.
  kept_deployment running = ended("r.record", "exp8", 400);
  running.live = true;
  // The age limits spare the latest record of a description and its log; the total size does not
  // spare that log. Five logs of 300 MiB make 1500: without z.record's 1200, without a.record's
  // 900, which fits into 1024. Four of 400 and the running one's 1 make 1601, and n1 and n2 bring
  // that down to 801.
  const pruning_case cases[] = {
      {"a latest deployment stays, however old, within the total",
       {ended("a.record", "exp7", 400), ended("b.record", "exp8", 40)},
       1024 * mib,
       {},
       {}},
      {"a log past 30 days goes, its record stays; a record past a year goes with its log",
       {ended("new.record", "exp7", 1), ended("month.record", "exp7", 31),
        ended("fresh.record", "exp7", 29), ended("year.record", "exp7", 366)},
       1024 * mib,
       {"month.record"},
       {"year.record"}},
      {"a running one is never touched, even past a year",
       {ended("new.record", "exp8", 1), running},
       1024 * mib,
       {},
       {}},
      {"past the total size the oldest ended logs go first, a latest's among them",
       {ended("d.record", "exp9", 1, 300), ended("c.record", "exp9", 2, 300),
        ended("b.record", "exp9", 3, 300), ended("a.record", "exp9", 4, 300),
        ended("z.record", "exp1", 5, 300)},
       1024 * mib,
       {"z.record", "a.record"},
       {}},
      {"logs under ever new names are bounded too; a running one's is never taken",
       {ended("n4.record", "new4", 1, 400), ended("n3.record", "new3", 2, 400), running,
        ended("n2.record", "new2", 3, 400), ended("n1.record", "new1", 4, 400)},
       1024 * mib,
       {"n1.record", "n2.record"},
       {}},
      {"a deployment without a log counts for nothing; a latest's log alone past the total goes",
       {ended("b.record", "exp9", 1, 2000), ended("a.record", "exp9", 2, 0)},
       1024 * mib,
       {"b.record"},
       {}},
  };
  for (const pruning_case& c : cases) {
    const pruning plan = plan_pruning(c.deployments, now, log_age, record_age, c.limit);
    EXPECT_EQ(plan.logs, c.logs) << c.label;
    EXPECT_EQ(plan.records, c.records) << c.label;
  }
}

// Through the files: their modification times, the line the pruning says,
// the record that says its log went, and status --log of it.
TEST(Pruning, RemovesTheFilesAndStatusSaysTheLogWasPruned) {
  testing::scratch_dir dir;
  context ctx;
  ctx.config = settings_under(dir.path() + "/", dir.path() + "/ansible/");
  const testing::answering_daemon daemon(ctx.config);
  testing::make_dirs(ctx.config.drop_dir);
  const std::string records = records_dir(ctx.config) + "/";
  testing::make_dirs(records);
  const auto deployment = [&](const std::string& name, int sequence, std::time_t age) {
    write_file(records + name + ".record",
               "description: exp7\nexp_id: 7\ntitle: \ndue: 1\nbegan: 1\nsequence: " +
                   std::to_string(sequence) +
                   "\ninventory: /etc/ansible/exp_7.hosts written\nplaybook pid: 1\n"
                   "playbook process start: 1\nplaybook: exit 0\nended: 2\n");
    write_file(records + name + ".log", std::string(8192, 'x'));
    // Writing sets the modification time to the present, so the files are written first and dated
    // back afterwards.
    const timespec times[2] = {{now - age, 0}, {now - age, 0}};
    for (const char* suffix : {".record", ".log"}) {
      ASSERT_EQ(::utimensat(AT_FDCWD, (records + name + suffix).c_str(), times, 0), 0);
    }
  };
  // The sequence makes this the latest deployment, although its files are the oldest. month has to
  // be past the log's retention but not the record's, and year past both.
  deployment("latest", 3, 400 * day);
  deployment("month", 2, 31 * day);
  deployment("year", 1, 366 * day);
  std::ostringstream said;
  const settings& c = ctx.config;
  prune(c,
        plan_pruning(deployments_to_prune(c), now, c.log_retention.count(),
                     c.record_retention.count(), c.logs_total_limit),
        now, said);
  // year's log goes with its record, so only month's is counted as a log. Both together are 16384
  // bytes, about 0.016 MiB, which prints as 0.0.
  EXPECT_EQ(said.str(),
            "pruned 1 log and 1 record (0.0 MiB of logs) from " + records_dir(c) + "\n");
  EXPECT_TRUE(exists(records + "latest.log"));
  EXPECT_TRUE(exists(records + "month.record"));
  EXPECT_FALSE(exists(records + "month.log"));
  EXPECT_FALSE(exists(records + "year.record"));
  EXPECT_FALSE(exists(records + "year.log"));

  std::ostringstream out, err;
  ctx.out = &out;
  ctx.err = &err;
  // The latest deployment is what status shows: the month-old one is asked
  // of by moving the latest away.
  ASSERT_EQ(::unlink((records + "latest.record").c_str()), 0);
  EXPECT_EQ(run_companion({"status", "--log", "exp7"}, ctx, false), 1);
  EXPECT_TRUE(err.str().starts_with("nodefarm: the log of exp7's deployment was pruned "))
      << err.str();
  // The record is still there, so plain status succeeds and only the request for the log itself
  // exits with 1.
  EXPECT_EQ(run_companion({"status", "exp7"}, ctx, false), 0);
  EXPECT_NE(out.str().find("\nlog: pruned "), std::string::npos) << out.str();
}

}  // namespace
}  // namespace nodefarm
