#pragma once
// Processor clock control: frequency drivers offer settings, one "cpufreq"
// device per processor merges them into levels and applies them.

#include "sys/bus.h"
#include "sys/cdefs.h"
#include "sys/kobj.h"
#include "sys/queue.h"
#include "sys/sysctl.h"
#include "sys/types.h"

#define CPUFREQ_VAL_UNKNOWN (-1)

// Two frequencies closer than this (in MHz) are the same level.
#define CPUFREQ_CMP(a, b) (((a) - (b) < 25) && ((b) - (a) < 25))

#define CF_MAX_LEVELS 64   // levels the framework's own queries make room for
#define MAX_SETTINGS 24    // settings asked of one driver, relatives on a level

// The driver type word.
#define CPUFREQ_TYPE_MASK 0xffff
#define CPUFREQ_TYPE_RELATIVE (1 << 0)
#define CPUFREQ_TYPE_ABSOLUTE (1 << 1)
#define CPUFREQ_FLAG_INFO_ONLY (1 << 16)

// The priority of requests made through the "freq" node.
#define CPUFREQ_PRIO_USER 100

// One setting of a driver. Absolute: MHz; relative: hundredths of a
// percent of the clock (10000 is 100 %).
// Unknown values are CPUFREQ_VAL_UNKNOWN.
struct cpufreq_setting {
  int frequency;
  int voltage;         // carried as the driver gives it
  int power;           // scaled by relative settings
  int latency;         // summed over relative settings
  device_t driver_device;  // the driver that applies it, or NULL
  int driver_data[4];  // the driver's own words
};

// One level: an absolute setting and the relative settings applied after
// it, in order; `total` is what they make together.
struct cpufreq_level {
  struct cpufreq_setting total;
  struct cpufreq_setting absolute;
  struct cpufreq_setting relative[MAX_SETTINGS];
  int relative_count;
  tailq_entry<cpufreq_level> link;
};

__BEGIN_DECLS
extern int cf_lowest_freq;
extern int cf_verbose;
extern devclass_t cpufreq_dc;

// Called by frequency drivers from their attach and detach.
int cpufreq_register(device_t dev);
int cpufreq_unregister(device_t dev);

// Set by the machine code: the processor's clock in Hz; 0, EINVAL or
// EOPNOTSUPP.
int cpu_est_clockrate(int cpu_id, uint64_t *rate);
__END_DECLS

// The framework interface, implemented by "cpufreq" devices.
KOBJ_METHOD_DECLARE(cpufreq_set, CPUFREQ_SET, int, (device_t dev, const struct cpufreq_level *level, int priority),
                    (dev, level, priority), ((kobj_t)dev)->ops)
KOBJ_METHOD_DECLARE(cpufreq_get, CPUFREQ_GET, int, (device_t dev, struct cpufreq_level *level), (dev, level),
                    ((kobj_t)dev)->ops)
KOBJ_METHOD_DECLARE(cpufreq_levels, CPUFREQ_LEVELS, int, (device_t dev, struct cpufreq_level *levels, int *count),
                    (dev, levels, count), ((kobj_t)dev)->ops)

// The driver interface, implemented by frequency drivers.
KOBJ_METHOD_DECLARE(cpufreq_drv_set, CPUFREQ_DRV_SET, int, (device_t dev, const struct cpufreq_setting *cf),
                    (dev, cf), ((kobj_t)dev)->ops)
KOBJ_METHOD_DECLARE(cpufreq_drv_get, CPUFREQ_DRV_GET, int, (device_t dev, struct cpufreq_setting *cf), (dev, cf),
                    ((kobj_t)dev)->ops)
KOBJ_METHOD_DECLARE(cpufreq_drv_settings, CPUFREQ_DRV_SETTINGS, int,
                    (device_t dev, struct cpufreq_setting *sets, int *count), (dev, sets, count), ((kobj_t)dev)->ops)
KOBJ_METHOD_DECLARE(cpufreq_drv_type, CPUFREQ_DRV_TYPE, int, (device_t dev, int *type), (dev, type),
                    ((kobj_t)dev)->ops)
