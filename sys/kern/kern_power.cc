// The platform's power-management hook and the system power profile.

#include "sys/power.h"

#include "sys/errno.h"
#include "sys/eventhandler.h"
#include "sys/kernel.h"
#include "sys/systm.h"

namespace {
// Until a type is registered this stays POWER_PM_TYPE_NONE, and the first registration then fixes
// it until power_test_reset.
int power_pm_type = POWER_PM_TYPE_NONE;
power_pm_fn_t power_pm_fn;
void *power_pm_arg;
int power_profile_state = POWER_PROFILE_PERFORMANCE;
}  // namespace

// The same type may register again, and its fn and arg replace the earlier ones; a different type
// gets ENXIO and changes nothing.
extern "C" int power_pm_register(int type, power_pm_fn_t fn, void *arg) {
  if (power_pm_type != POWER_PM_TYPE_NONE && power_pm_type != type) return ENXIO;
  power_pm_type = type;
  power_pm_fn = fn;
  power_pm_arg = arg;
  return 0;
}

extern "C" int power_pm_get_type(void) { return power_pm_type; }

// With no hook, or with a state other than the three tested, the request is dropped and the caller
// is not told.
extern "C" void power_pm_suspend(int state) {
  if (power_pm_fn == nullptr) return;
  if (state != POWER_SLEEP_STATE_STANDBY && state != POWER_SLEEP_STATE_SUSPEND &&
      state != POWER_SLEEP_STATE_HIBERNATE)
    return;
  power_pm_fn(POWER_CMD_SUSPEND, power_pm_arg, state);
}

extern "C" int power_profile_get_state(void) { return power_profile_state; }

extern "C" void power_profile_set_state(int state) {
  if (state == power_profile_state) return;
  // The new state is stored before the handlers run, so a handler that reads
  // power_profile_get_state sees it.
  power_profile_state = state;
  if (bootverbose)
    printf("system power profile changed to '%s'\n",
           state == POWER_PROFILE_PERFORMANCE ? "performance" : "economy");
  EVENTHANDLER_INVOKE(power_profile_change, 0);
}

// For tests only: no hook registered, performance profile.
extern "C" void power_test_reset(void) {
  power_pm_type = POWER_PM_TYPE_NONE;
  power_pm_fn = nullptr;
  power_pm_arg = nullptr;
  power_profile_state = POWER_PROFILE_PERFORMANCE;
}
