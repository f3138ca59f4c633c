// The watchdog device "fido": its node, the checks of a pat's command word
// and the hand-over to the handlers on "watchdog_list".
#include <gtest/gtest.h>

#include <vector>

#include "dev/watchdog/watchdog.h"
#include "sys/errno.h"
#include "sys/eventhandler.h"
#include "sys/mutex.h"

namespace {

// What the handlers were called with; a handler that arms clears the error.
std::vector<unsigned int> seen;
void arming_handler(void *, unsigned int cmd, int *error) {
  seen.push_back(cmd);
  *error = 0;
}
void refusing_handler(void *, unsigned int cmd, int *) { seen.push_back(cmd); }

int pat(uint32_t word) {
  seen.clear();
  return wd_ioctl(nullptr, WD_IOC_PAT, reinterpret_cast<caddr_t>(&word), 0, nullptr);
}

TEST(watchdog, FidoIsRootsAlone) {
  if (!mtx_initialized(&Giant)) mtx_init(&Giant, "Giant", nullptr, MTX_DEF | MTX_RECURSE);
  ASSERT_EQ(watchdog_modevent(nullptr, MOD_LOAD, nullptr), 0);
  struct cdev *d = dev_lookup_name("fido");
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->si_uid, static_cast<uid_t>(UID_ROOT));
  EXPECT_EQ(d->si_gid, static_cast<gid_t>(GID_WHEEL));
  EXPECT_EQ(d->si_mode, 0600);
  EXPECT_EQ(minor(d), 0);
  EXPECT_STREQ(d->si_devsw->d_name, "watchdog");
  EXPECT_EQ(watchdog_modevent(nullptr, MOD_SHUTDOWN, nullptr), 0);
  EXPECT_EQ(watchdog_modevent(nullptr, MOD_QUIESCE, nullptr), EOPNOTSUPP);
  ASSERT_EQ(watchdog_modevent(nullptr, MOD_UNLOAD, nullptr), 0);
  EXPECT_EQ(dev_lookup_name("fido"), nullptr);
}

TEST(watchdog, PatsAreCheckedThenHandedToEveryHandler) {
  if (!eventhandler_lists_initted) eventhandler_init(nullptr);
  EXPECT_EQ(pat(5 | WDC_ACTIVE), EOPNOTSUPP) << "no handler registered";
  EXPECT_EQ(wd_ioctl(nullptr, 0x4004572a, nullptr, 0, nullptr), ENOIOCTL) << "not a pat";

  eventhandler_tag refuse = EVENTHANDLER_REGISTER(watchdog_list, refusing_handler, nullptr, 0);
  EXPECT_EQ(pat(7), EOPNOTSUPP) << "a handler that does not arm leaves the error";
  EXPECT_EQ(seen, std::vector<unsigned int>{7});
  eventhandler_tag arm = EVENTHANDLER_REGISTER(watchdog_list, arming_handler, nullptr, 0);
  const struct {
    const char *what;
    uint32_t word;
    int error;
    std::vector<unsigned int> handed;  // to each of the two handlers
  } cases[] = {
      {"active with code 0 disarms: the word becomes 0", 0x08000000, 0, {0, 0}},
      {"passive, code 34", 0x00400000 | 34, 0, {0x00400022, 0x00400022}},
      {"active and passive", 0x08400005, EINVAL, {}},
      {"a bit outside the fields", 0x00000100, EINVAL, {}},
      {"the top bit", 0x80000001, EINVAL, {}},
      {"code 255", 0xff, 0, {0xff, 0xff}},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(pat(c.word), c.error);
    EXPECT_EQ(seen, c.handed);
  }
  EVENTHANDLER_DEREGISTER(watchdog_list, arm);
  EVENTHANDLER_DEREGISTER(watchdog_list, refuse);
  EXPECT_EQ(pat(9), EOPNOTSUPP);
  EXPECT_TRUE(seen.empty());
}

}  // namespace
