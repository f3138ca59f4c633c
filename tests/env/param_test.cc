// Boot parameters from their defaults and the kernel environment, and the
// power-management hook and profile.
#include <gtest/gtest.h>

#include "env/console_capture.h"

#include <string>
#include <vector>

#include "sys/bootparam.h"
#include "sys/errno.h"
#include "sys/eventhandler.h"
#include "sys/kenv.h"
#include "sys/kernel.h"
#include "sys/power.h"

namespace {

// Feeds fixed kernel environments, page counts and power requests to the boot-parameter and
// power-management code, and checks the globals and callbacks that result. Each table row builds
// an env_block, which points kern_envp at its own bytes while it lives, then calls one of the
// init_param functions and compares the globals it set. The power tests share a fixture that
// resets the global power state before and after each test. Their hook and event handler append to
// file-level vectors, which a test clears before it counts calls.
struct env_block {
  std::vector<char> bytes;
  explicit env_block(const std::vector<std::string> &texts) {
    // The copied range includes the terminator, so "kern.hz=100" takes 12 bytes and the next text
    // starts right after its NUL.
    for (auto &t : texts) bytes.insert(bytes.end(), t.c_str(), t.c_str() + t.size() + 1);
    // The extra NULs end the list, and they give an empty list two readable bytes to point at.
    bytes.push_back('\0');
    bytes.push_back('\0');
    // Taken after the last push_back, because a growing vector may move its bytes.
    kern_envp = bytes.data();
  }
  ~env_block() { kern_envp = nullptr; }
};

// The tick is 1000000 / hz in whole microseconds, so 300 gives 3333. Size suffixes are binary:
// 256k is 0x40000 and 2G is 0x80000000. A value that is no number, such as "fast", leaves the
// default.
TEST(BootParams, ClockAndSegmentSizes) {
  struct {
    std::vector<std::string> env;
    int hz, tick;
    u_long maxdsiz, sgrowsiz;
    int maxswzone;
  } cases[] = {
      {{}, 1000, 1000, 0x40000000, 0x20000, 0x2000000},
      {{"kern.hz=100"}, 100, 10000, 0x40000000, 0x20000, 0x2000000},
      {{"kern.hz=300"}, 300, 3333, 0x40000000, 0x20000, 0x2000000},
      {{"kern.hz=0"}, 1000, 1000, 0x40000000, 0x20000, 0x2000000},  // no tick length: keep the default
      {{"kern.hz=fast", "kern.maxdsiz=2G", "kern.sgrowsiz=256k", "kern.maxswzone=16M"},
       1000, 1000, 0x80000000, 0x40000, 0x1000000},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.env.empty() ? "defaults" : c.env[0]);
    env_block b(c.env);
    // Runs again for each row over the globals the last row left, so the kern.hz=0 row must bring
    // hz back from 300 to 1000.
    init_param1();
    EXPECT_EQ(hz, c.hz);
    EXPECT_EQ(tick, c.tick);
    EXPECT_EQ(maxdsiz, c.maxdsiz);
    EXPECT_EQ(sgrowsiz, c.sgrowsiz);
    EXPECT_EQ(maxswzone, c.maxswzone);
    // No row sets these, so they must keep one value throughout.
    EXPECT_EQ(maxbcache, 0x4600000);
    EXPECT_EQ(maxtsiz, 0x8000000u);
    EXPECT_EQ(dfldsiz, 0x8000000u);
    EXPECT_EQ(dflssiz, 0x800000u);
    EXPECT_EQ(maxssiz, 0x4000000u);
  }
}

// The expected values follow from each other: maxproc is 20 + 16 * maxusers, maxprocperuid is nine
// tenths of maxproc, and ncallout is 16 + maxproc + maxfiles. With 8 users that is 148, 133 and
// 1664. A maxusers of 0 asks for pages / 512, held between 32 and 384: 100000 pages give 195, 8000
// would give 15 and are raised to 32.
TEST(BootParams, LimitsScaleWithMemory) {
  struct {
    std::vector<std::string> env;
    long pages;
    int maxusers, maxproc, maxprocperuid, maxfiles, ncallout, nbuf;
  } cases[] = {
      {{}, 8000, 8, 148, 133, 1500, 1664, 0},
      {{"kern.maxusers=0"}, 8000, 32, 532, 478, 1500, 2048, 0},
      {{"kern.maxusers=0"}, 100000, 195, 3140, 2826, 1500, 4656, 0},
      {{"kern.maxusers=0"}, 500000, 384, 6164, 5547, 1500, 7680, 0},
      {{"kern.maxproc=1000"}, 6000, 8, 500, 450, 1500, 2016, 0},  // cut to pages / 12
      {{"kern.maxproc=1000"}, 24000, 8, 1000, 900, 1500, 2516, 0},
      {{"kern.maxfiles=4000", "kern.nbuf=300", "kern.ncallout=77"}, 8000, 8, 148, 133, 4000, 77, 300},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(testing::Message() << (c.env.empty() ? "defaults" : c.env[0]) << " " << c.pages);
    env_block b(c.env);
    init_param2(c.pages);
    EXPECT_EQ(maxusers, c.maxusers);
    EXPECT_EQ(maxproc, c.maxproc);
    EXPECT_EQ(maxprocperuid, c.maxprocperuid);
    EXPECT_EQ(maxfiles, c.maxfiles);
    EXPECT_EQ(maxfilesperproc, c.maxfiles);
    EXPECT_EQ(ncallout, c.ncallout);
    EXPECT_EQ(nbuf, c.nbuf);
    EXPECT_EQ(lockable_mem_ratio, 1);
  }
}

// One page in twenty goes to pipes, in whole pages: 2559 / 20 is 127, which is raised to the floor
// of 128 pages. A value in the environment replaces the result.
TEST(BootParams, PipeSpaceFromKernelMemory) {
  struct {
    std::vector<std::string> env;
    long pages;
    int maxpipekva;
  } cases[] = {
      {{}, 1000, 0x80000},             // 50 pages is below the floor
      {{}, 2559, 0x80000},             // 127 pages: 0x7f000
      {{}, 2560, 0x80000},             // exactly the floor
      {{}, 100000, 5000 * 4096},
      {{"kern.ipc.maxpipekva=1M"}, 100000, 0x100000},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.pages);
    env_block b(c.env);
    init_param3(c.pages);
    EXPECT_EQ(maxpipekva, c.maxpipekva);
  }
}

class Power : public ::testing::Test {
 protected:
  void SetUp() override {
    power_test_reset();
    // The handler lists outlast a single test, so they are set up only if no earlier test in the
    // process did so.
    if (!eventhandler_lists_initted) eventhandler_init(nullptr);
  }
  void TearDown() override {
    power_test_reset();
    bootverbose = 0;
  }
};

struct pm_call {
  u_long cmd;
  void *arg;
  int state;
};
std::vector<pm_call> pm_calls;
void pm_hook(u_long cmd, void *arg, int state) { pm_calls.push_back({cmd, arg, state}); }

// Repeating the registered type succeeds, while another type gets ENXIO and must leave the first
// hook in place. The refused call passes a null argument, so the &arg check below would show it if
// it had taken effect. States -1 and 3 are dropped, which leaves 0, 1 and 2, each equal to its
// index.
TEST_F(Power, OneTypeOfHookAtATime) {
  int arg;
  EXPECT_EQ(power_pm_get_type(), POWER_PM_TYPE_NONE);
  EXPECT_EQ(power_pm_register(1, pm_hook, &arg), 0);
  EXPECT_EQ(power_pm_register(1, pm_hook, &arg), 0);
  EXPECT_EQ(power_pm_register(0, pm_hook, nullptr), ENXIO);
  EXPECT_EQ(power_pm_get_type(), 1);

  pm_calls.clear();
  for (int state : {-1, 0, 1, 2, 3}) power_pm_suspend(state);
  ASSERT_EQ(pm_calls.size(), 3u);
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(pm_calls[i].cmd, static_cast<u_long>(POWER_CMD_SUSPEND));
    EXPECT_EQ(pm_calls[i].arg, &arg);
    EXPECT_EQ(pm_calls[i].state, i);
  }
}

TEST_F(Power, SuspendWithoutAHookDoesNothing) {
  int arg;
  pm_calls.clear();
  power_pm_suspend(POWER_SLEEP_STATE_SUSPEND);
  EXPECT_TRUE(pm_calls.empty());
  EXPECT_EQ(power_pm_get_type(), POWER_PM_TYPE_NONE);
  // The same request reaches a hook once one is registered, so the empty
  // record above is the missing hook's doing.
  ASSERT_EQ(power_pm_register(1, pm_hook, &arg), 0);
  power_pm_suspend(POWER_SLEEP_STATE_SUSPEND);
  ASSERT_EQ(pm_calls.size(), 1u);
  EXPECT_EQ(pm_calls[0].state, POWER_SLEEP_STATE_SUSPEND);
}

std::vector<std::pair<void *, int>> profile_events;
void on_profile_change(void *arg, int v) { profile_events.push_back({arg, v}); }

// The reset state is the performance profile, so setting it first announces nothing. The repeated
// economy call is silent too, which leaves two events. The last part shows that bootverbose
// governs the message but not the event.
TEST_F(Power, ProfileChangesAreAnnouncedOnlyWhenTheStateChanges) {
  int arg;
  eventhandler_tag tag = EVENTHANDLER_REGISTER(power_profile_change, on_profile_change, &arg, EVENTHANDLER_PRI_ANY);
  profile_events.clear();
  bootverbose = 1;
  console_capture_begin();
  power_profile_set_state(POWER_PROFILE_PERFORMANCE);
  EXPECT_TRUE(profile_events.empty());
  power_profile_set_state(POWER_PROFILE_ECONOMY);
  power_profile_set_state(POWER_PROFILE_ECONOMY);
  power_profile_set_state(POWER_PROFILE_PERFORMANCE);
  EXPECT_EQ(console_capture_end(),
            "system power profile changed to 'economy'\n"
            "system power profile changed to 'performance'\n");
  EXPECT_EQ(profile_events, (std::vector<std::pair<void *, int>>{{&arg, 0}, {&arg, 0}}));
  EXPECT_EQ(power_profile_get_state(), POWER_PROFILE_PERFORMANCE);

  bootverbose = 0;
  console_capture_begin();
  power_profile_set_state(POWER_PROFILE_ECONOMY);
  EXPECT_EQ(console_capture_end(), "");
  EXPECT_EQ(profile_events.size(), 3u);
  // The handler holds the address of a local, so it must come off the list before the test
  // returns. The checks above are EXPECTs, which carry on after a failure, so this line is still
  // reached.
  EVENTHANDLER_DEREGISTER(power_profile_change, tag);
}

}  // namespace
