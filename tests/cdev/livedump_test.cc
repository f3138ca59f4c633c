// Live dumps: requests, the checks that space them out, the state node, the
// dump file and the listeners.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "console.h"
#include "test_clock.h"
#include "sys/kerneldump.h"
#include "sys/livedump.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/time.h"
#include "sys/errno.h"

// A file system of host strings in place of the kernel's file layer.
namespace {
std::map<std::string, std::string> files;
std::string open_path;
}  // namespace

extern "C" int __wrap_live_dump_file_exists(const char *path) { return files.count(path) != 0; }
extern "C" int __wrap_live_dump_file_create(const char *path, struct vnode **vpp, u_int *blksize) {
  if (files.count(path)) return EEXIST;
  files[path] = "";
  open_path = path;
  *vpp = reinterpret_cast<struct vnode *>(&open_path);
  *blksize = 4096;
  return 0;
}
extern "C" int __wrap_live_dump_file_write(struct vnode *, const void *data, size_t len) {
  files[open_path].append(static_cast<const char *>(data), len);
  return 0;
}
extern "C" int __wrap_live_dump_file_close(struct vnode *) { return 0; }

namespace {

// What the kernel writes to the console (log lines included) while f runs.
template <class F>
std::string console_of(F f) {
  console_capture con;
  f();
  return con.text();
}

struct live_dump_fixture : ::testing::Test {
  struct proc p = {};
  struct thread td = {};
  void SetUp() override {
    fresh_msgbuf(16384);
    files.clear();
    td.td_proc = &p;
    PCPU_SET(curthread, &td);
    live_dump_state = 0;
    kern_live_dump_pass();  // nothing pending from an earlier case
    // The kernel spaces dumps out by the clock; each case's times lie past
    // every earlier case's, as they would on a running machine.
    epoch += kCaseSpan;
    clock_at(100000);
  }
  void TearDown() override {
    PCPU_SET(curthread, nullptr);
    struct timeval zero = {0, 0};
    test_clock_set(&zero, &zero);
  }
  // Seconds since this case's start of the clock.
  static void clock_at(time_t sec) {
    struct timeval up = {epoch + sec, 0}, boot = {1700000000, 0};
    test_clock_set(&up, &boot);
  }
  static constexpr time_t kCaseSpan = 1000000;  // more than any case's clock runs
  static time_t epoch;
  static int write_dump(const char *text) {
    return kernel_sysctlbyname(nullptr, "kern.live_core_dump", nullptr, nullptr, text, strlen(text) + 1, nullptr, 0);
  }
  static std::string read_dump() {
    char buf[100] = {};
    size_t len = sizeof buf;
    EXPECT_EQ(kernel_sysctlbyname(nullptr, "kern.live_core_dump", buf, &len, nullptr, 0, nullptr, 0), 0);
    return buf;
  }
  static int write_state(int v) {
    return kernel_sysctlbyname(nullptr, "kern.live_dump_state", nullptr, nullptr, &v, sizeof v, nullptr, 0);
  }
};
time_t live_dump_fixture::epoch;

TEST_F(live_dump_fixture, OneRequestAtATime) {
  std::string out;
  {
    console_capture con;
    EXPECT_EQ(write_dump("1"), 0);
    EXPECT_EQ(write_dump("1"), EBUSY);
    out = con.text();
  }
  EXPECT_EQ(out, "kern_request_live_dump_proc: Triggered dump\n");
  EXPECT_EQ(read_dump(), "1");
  out = console_of([] { kern_live_dump_pass(); });
  EXPECT_EQ(live_dump_state, LIVE_DUMP_DONE);
  EXPECT_NE(out.find("kern_do_live_dump: Took 0 seconds to dump, reason sysctl_dump\n"), std::string::npos) << out;
  ASSERT_EQ(files.count(LIVE_DUMP_FILE), 1u);
  const std::string &img = files[LIVE_DUMP_FILE];
  ASSERT_GE(img.size(), 512u);
  EXPECT_STREQ(img.c_str(), KERNELDUMPMAGIC);
  EXPECT_STREQ(img.c_str() + 316, "Ravek Live Dump");
  EXPECT_EQ(write_dump("0"), 0);
  EXPECT_EQ(read_dump(), "0");
}

TEST_F(live_dump_fixture, DumpsAreSpacedOutAndNeverOverwritten) {
  clock_at(150000);
  {
    console_capture con;
    ASSERT_EQ(kern_do_live_dump(0, "first"), 0);
  }
  files.clear();  // the dump was collected
  struct {
    time_t later;
    int error;
  } cases[] = {{10, EBUSY}, {299, EBUSY}, {300, 0}};
  for (const auto &c : cases) {
    clock_at(150000 + c.later);
    int error = -1;
    std::string out = console_of([&] { error = kern_do_live_dump(0, "again"); });
    EXPECT_EQ(error, c.error) << c.later;
    if (c.error != 0)
      EXPECT_NE(out.find("kern_do_live_dump: Request for live dump refused - error 16\n"), std::string::npos) << out;
  }
  // The file of the last dump is still there.
  clock_at(160000);
  int error = -1;
  console_of([&] { error = kern_do_live_dump(0, "again"); });
  EXPECT_EQ(error, EEXIST);
  files.clear();
  console_of([&] { error = kern_do_live_dump(0, "again"); });
  EXPECT_EQ(error, 0);
}

TEST_F(live_dump_fixture, StateNode) {
  clock_at(300000);
  struct {
    int state, write, error, after;
  } cases[] = {{2, 5, EBUSY, 2}, {2, 0, 0, 0}, {1, 0, EBUSY, 1}, {0, 0, 0, 0}, {0, 1, EBUSY, 0}};
  for (const auto &c : cases) {
    live_dump_state = c.state;
    EXPECT_EQ(write_state(c.write), c.error) << c.state << " " << c.write;
    EXPECT_EQ(live_dump_state, c.after);
  }
}

TEST_F(live_dump_fixture, AnyOtherTextNamesTheReason) {
  clock_at(400000);
  {
    console_capture con;
    EXPECT_EQ(write_dump("other RE triggered"), 0);
  }
  EXPECT_EQ(read_dump(), "2");
  std::string out = console_of([] { kern_live_dump_pass(); });
  EXPECT_EQ(live_dump_state, LIVE_DUMP_DONE);
  EXPECT_NE(out.find("reason other RE triggered\n"), std::string::npos) << out;
}

TEST_F(live_dump_fixture, AFailedDumpDoesNotBlockLaterOnes) {
  clock_at(500000);
  files[LIVE_DUMP_FILE] = "";  // creation fails
  live_dump_file_g = "/var/crash/other";
  files["/var/crash/other"] = "";
  std::string out = console_of([] { dump_live(0); });
  EXPECT_EQ(live_dump_state, LIVE_DUMP_NONE);
  EXPECT_NE(out.find("file_dumper_init: Failed to create /var/crash/other, 17, Live dump not created\n"),
            std::string::npos) << out;
  live_dump_file_g = LIVE_DUMP_FILE;
}

std::vector<std::pair<int, int>> reports;
void listener(int phase, int flags) { reports.push_back({phase, flags}); }
void other_listener(int, int) {}

TEST_F(live_dump_fixture, ListenersHearStartAndEnd) {
  clock_at(600000);
  ASSERT_EQ(dump_listener_register(listener), 0);
  for (int i = 1; i < 16; i++) EXPECT_EQ(dump_listener_register(other_listener), 0) << i;
  EXPECT_EQ(dump_listener_register(other_listener), ENOMEM);
  {
    console_capture con;
    EXPECT_EQ(kern_do_live_dump(LIVE_DUMP_IFSTATE, "listeners"), 0);
  }
  EXPECT_EQ(reports, (std::vector<std::pair<int, int>>{{1, 1}, {0, 1}}));
}

// Inside init's changed root the file goes beneath it; a root too long to
// join refuses the dump and leaves no file behind.
TEST_F(live_dump_fixture, InitsChangedRootHoldsTheFile) {
  struct {
    size_t root_len;
    bool written;
  } cases[] = {
      {1024 - 2 - strlen(LIVE_DUMP_FILE), true},  // the joined path just fits
      {1024 - 1 - strlen(LIVE_DUMP_FILE), false},
  };
  time_t at = 700000;
  for (auto &c : cases) {
    SCOPED_TRACE(c.root_len);
    clock_at(at += 10000);
    files.clear();
    std::string root = "/" + std::string(c.root_len - 1, 'r');
    strcpy(init_chroot_path, root.c_str());
    std::string out = console_of([] { dump_live(0); });
    init_chroot_path[0] = '\0';
    std::string joined = root + "/" + LIVE_DUMP_FILE;
    if (c.written) {
      EXPECT_EQ(live_dump_state, LIVE_DUMP_DONE);
      EXPECT_EQ(files.size(), 1u);
      EXPECT_EQ(files.count(joined), 1u) << out;
    } else {
      EXPECT_EQ(live_dump_state, LIVE_DUMP_NONE);
      EXPECT_TRUE(files.empty());
      EXPECT_NE(out.find("path cannot be fit into MAXPATHLEN " + root + " + " + LIVE_DUMP_FILE + "\n"),
                std::string::npos) << out.substr(0, 200);
    }
  }
}

}  // namespace
