// Many descriptions and many passes in a row, driving the pass directly:
// descriptors, children and memory must stay where they were, and every due
// description must be deployed exactly once.
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "polling.hpp"
#include "support.hpp"

namespace nodefarm {
namespace {

std::size_t open_descriptors() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    ++count;
  }
  return count;
}

long resident_kib() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

bool has_children() {
  errno = 0;
  return !(::waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD);
}

void write_description(const std::string& path, int id, bool due) {
  std::ofstream(path) << "exp_id: " << id << "\nname: soak " << id
                      << "\ndate: " << (due ? "2001-01-01T00:00" : "2999-01-01T00:00")
                      << "\ntime: 0:01\ndir: run" << id << "\n";
}

TEST(Soak, ThousandsPendingAndHundredsDueAreEachDeployedOnce) {
  testing::stand_in_tree tree;
  context ctx;
  ctx.config = tree.config();
  // A minute on, so that the descriptions just written have settled.
  ctx.now = [] { return std::time(nullptr) + 60; };
  std::ostringstream out, err;
  ctx.out = &out;
  ctx.err = &err;
  constexpr int pending = 3000, due = 300;
  for (int i = 0; i < pending + due; ++i) {
    write_description(ctx.config.drop_dir + "exp" + std::to_string(i), i, i >= pending);
  }
  const std::size_t descriptors = open_descriptors();
  for (int pass = 0; pass < 3; ++pass) {
    ASSERT_TRUE(check_files(ctx));
    testing::wait_for_background(ctx.jobs, err);
  }
  std::size_t launches = 0;
  for (const command& cmd : tree.records()) launches += cmd.program == "ansible-playbook";
  EXPECT_EQ(launches, static_cast<std::size_t>(due));
  for (int i = 0; i < pending + due; ++i) {
    const std::string name = ctx.config.drop_dir + "exp" + std::to_string(i);
    EXPECT_TRUE(testing::exists(i >= pending ? name + ".started" : name)) << name;
  }
  EXPECT_EQ(open_descriptors(), descriptors);
  EXPECT_FALSE(has_children());
}

TEST(Soak, TenThousandPassesHoldDescriptorsAndMemory) {
  testing::scratch_dir dir;
  context ctx;
  ctx.config = settings_under(dir.path() + "/", dir.path() + "/ansible/");
  testing::make_dirs(ctx.config.drop_dir);
  for (int i = 0; i < 20; ++i) write_description(ctx.config.drop_dir + std::to_string(i), i, false);
  testing::write_file(ctx.config.drop_dir + "refused", "exp_id: 1\n");
  ctx.now = [] { return std::time(nullptr) + 60; };  // settled from the first pass
  std::ostream discard(nullptr);
  ctx.out = &discard;
  ctx.err = &discard;

  for (int pass = 0; pass < 1000; ++pass) ASSERT_TRUE(check_files(ctx));
  const std::size_t descriptors = open_descriptors();
  const long resident = resident_kib();
  [[maybe_unused]] const std::size_t heap = ::mallinfo2().uordblks;
  for (int pass = 0; pass < 9000; ++pass) ASSERT_TRUE(check_files(ctx));
  EXPECT_EQ(open_descriptors(), descriptors);
  std::printf("resident memory: %ld KiB after 1,000 passes, %ld KiB after 10,000\n", resident,
              resident_kib());
#if !defined(__SANITIZE_ADDRESS__)
  // AddressSanitizer holds freed memory back on purpose, and finds leaks by
  // itself. Elsewhere one leaked allocation a pass, however small, takes at
  // least 32 bytes a pass, 288 KiB over these passes; what the allocator
  // keeps in its caches moves the figures by a few KiB only.
  EXPECT_LT(::mallinfo2().uordblks - heap, 16384u) << "heap in use grew from " << heap;
  EXPECT_LT(resident_kib() - resident, 256) << "resident memory grew from " << resident << " KiB";
#endif
}

}  // namespace
}  // namespace nodefarm
