#pragma once
// The platform's power-management hook and the system power profile.

#include "sys/cdefs.h"
#include "sys/types.h"

#define POWER_PM_TYPE_NONE 255

#define POWER_CMD_SUSPEND 0

#define POWER_SLEEP_STATE_STANDBY 0
#define POWER_SLEEP_STATE_SUSPEND 1
#define POWER_SLEEP_STATE_HIBERNATE 2

#define POWER_PROFILE_PERFORMANCE 0
#define POWER_PROFILE_ECONOMY 1

typedef void (*power_pm_fn_t)(u_long cmd, void *arg, int state);

__BEGIN_DECLS
// 0, or ENXIO when a hook of another type is registered.
[[nodiscard]] int power_pm_register(int type, power_pm_fn_t fn, void *arg);
int power_pm_get_type(void);
void power_pm_suspend(int state);
int power_profile_get_state(void);
// Announces "power_profile_change" when the state changes.
void power_profile_set_state(int state);

// For tests only: no hook registered, performance profile.
void power_test_reset(void);
__END_DECLS
