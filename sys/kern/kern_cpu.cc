// The CPU frequency framework: one "cpufreq" device per processor, beside
// that processor's frequency drivers under its "cpu" device. It merges the
// drivers' settings into one list of levels (an absolute setting and the
// relative settings applied after it), applies a chosen level through the
// drivers, arbitrates between requesters by priority with a stack of saved
// levels, and publishes the current frequency and the levels as nodes.

#include "sys/cpu.h"

#include "sys/errno.h"
#include "sys/eventhandler.h"
#include "sys/kernel.h"
#include "sys/malloc.h"
#include "sys/mutex.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/sbuf.h"
#include "sys/sx.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/timetc.h"

extern "C" {
void sched_bind(struct thread *td, int cpu);
void sched_unbind(struct thread *td);
}

// ---- the interfaces ------------------------------------------------------

KOBJ_METHOD_DEFINE(cpufreq_set, kobj_error_method);
// A device class that leaves one of these out answers the call with an error from
// kobj_error_method. The walks over a processor's children rely on that: a sibling that is no
// frequency driver fails CPUFREQ_DRV_TYPE or CPUFREQ_DRV_GET and is passed over.
KOBJ_METHOD_DEFINE(cpufreq_get, kobj_error_method);
KOBJ_METHOD_DEFINE(cpufreq_levels, kobj_error_method);
KOBJ_METHOD_DEFINE(cpufreq_drv_set, kobj_error_method);
KOBJ_METHOD_DEFINE(cpufreq_drv_get, kobj_error_method);
KOBJ_METHOD_DEFINE(cpufreq_drv_settings, kobj_error_method);
KOBJ_METHOD_DEFINE(cpufreq_drv_type, kobj_error_method);

namespace {

// Instance variable of a "cpu" child: the processor's per-CPU record.
constexpr int kCpuIvarPcpu = 1;

// A full copy of a displaced level with the priority it was set at, so that a later restore knows
// which settings to apply and under which priority. The head is the one displaced last.
struct cpufreq_saved_level {
  struct cpufreq_level level;
  int priority;
  slist_entry<cpufreq_saved_level> link;
};

// One relative driver's settings, copied out of the scratch array that the next driver's answer
// overwrites. They have to wait here, because expansion can start only when every absolute level
// is in the list.
struct cpufreq_relative_set {
  struct cpufreq_setting sets[MAX_SETTINGS];
  int count;
  tailq_entry<cpufreq_relative_set> link;
};

using level_list = tailq<cpufreq_level, &cpufreq_level::link>;
using saved_stack = slist<cpufreq_saved_level, &cpufreq_saved_level::link>;
using rel_list = tailq<cpufreq_relative_set, &cpufreq_relative_set::link>;

// The lists hold different things over time: saved persists between calls, while levels and
// level_count are filled only during cf_levels_method, which empties them before it drops the
// lock. A current.total.frequency of CPUFREQ_VAL_UNKNOWN means that the level is not known and
// cf_get_method has to find it.
struct cpufreq_state {
  struct sx lock;
  struct cpufreq_level current;
  int current_priority;
  saved_stack saved;
  level_list levels;
  int level_count;
  int estimated_max_mhz;
  device_t cpufreq_device;
  sysctl_ctx_list sysctl_ctx;
};

eventhandler_tag cf_ev_tag;
bool tsc_warned;

#define CF_DEBUG(...)                       \
  do {                                      \
    if (cf_verbose) printf(__VA_ARGS__);    \
  } while (0)

}  // namespace

// In MHz, and applied twice: cf_levels_method leaves lower levels out of its answer and
// cf_set_method refuses them with EINVAL. It can change at run time, so a level listed earlier may
// be refused later.
int cf_lowest_freq = 0;
int cf_verbose = 0;
devclass_t cpufreq_dc;

TUNABLE_INT("debug.cpufreq.lowest", &cf_lowest_freq);
TUNABLE_INT("debug.cpufreq.verbose", &cf_verbose);
SYSCTL_NODE(_debug, OID_AUTO, cpufreq, CTLFLAG_RD, nullptr, "cpufreq debugging");
SYSCTL_INT(_debug_cpufreq, OID_AUTO, lowest, CTLFLAG_RW, &cf_lowest_freq, 1,
           "Don't provide levels below this frequency.");
SYSCTL_INT(_debug_cpufreq, OID_AUTO, verbose, CTLFLAG_RW, &cf_verbose, 1, "Print verbose debugging messages");

namespace {

// The record is a variable that the parent keeps for each child, so this works for a driver and
// for the cpufreq device alike, both being children of the same "cpu" device. Callers turn null
// into ENXIO.
struct pcpu *cpu_record(device_t dev) {
  uintptr_t v = 0;
  if (BUS_READ_IVAR(device_get_parent(dev), dev, kCpuIvarPcpu, &v) != 0) return nullptr;
  return reinterpret_cast<struct pcpu *>(v);
}

// The processor's clock in MHz, or 0 with an error.
int estimate_mhz(device_t dev, int *mhz) {
  struct pcpu *pc = cpu_record(dev);
  if (pc == nullptr) return ENXIO;
  uint64_t rate = 0;
  int error = cpu_est_clockrate(static_cast<int>(pc->pc_cpuid), &rate);
  // On failure *mhz is left untouched. On success the fraction is cut off, so 1,999,999,999 Hz
  // gives 1999.
  if (error) return error;
  *mhz = static_cast<int>(rate / 1000000u);
  return 0;
}

// Applies one setting through its driver, on the driver's processor.
int apply_setting(const struct cpufreq_setting *set, bool absolute) {
  struct pcpu *pc = cpu_record(set->driver_device);
  if (pc == nullptr) return ENXIO;
  struct thread *td = curthread;
  bool bound = false;
  // The driver must run on the processor whose clock it changes, so the thread is moved there
  // first. If it is there already, bound stays false and no unbind follows.
  if (pc->pc_cpuid != PCPU_GET(cpuid)) {
    // sched_bind and sched_unbind need this spin lock. It is released before the driver is called,
    // since a spin lock must not be held over a driver's work.
    mtx_lock_spin(&sched_lock);
    sched_bind(td, static_cast<int>(pc->pc_cpuid));
    mtx_unlock_spin(&sched_lock);
    bound = true;
  }
  CF_DEBUG(absolute ? "cpufreq: setting abs freq %d on %s (cpu %d)\n" : "cpufreq: setting rel freq %d on %s (cpu %d)\n",
           set->frequency, device_get_nameunit(set->driver_device), static_cast<int>(PCPU_GET(cpuid)));
  int error = CPUFREQ_DRV_SET(set->driver_device, set);
  if (bound) {
    mtx_lock_spin(&sched_lock);
    sched_unbind(td);
    mtx_unlock_spin(&sched_lock);
  }
  return error;
}

// The steps are ordered so that a refusal or a driver's failure leaves current, current_priority
// and the saved stack as they were: the checks come first, then the drivers, then the push of the
// displaced level, and the new level is recorded last.
int cf_set_method(device_t dev, const struct cpufreq_level *level, int priority) {
  // Changing the clock would make the time-stamp counter lie.
  if (timecounter != nullptr && timecounter->tc_name != nullptr && strcmp(timecounter->tc_name, "TSC") == 0) {
    if (!tsc_warned) {
      printf("cpufreq: frequency change with timecounter TSC not allowed, see cpufreq(4)\n");
      tsc_warned = true;
    }
    return EBUSY;
  }
  auto *sc = static_cast<cpufreq_state *>(device_get_softc(dev));
  int error = 0;
  bool restore = false;
  const struct cpufreq_setting *tried = nullptr;
  cpufreq_saved_level *saved;
  sx_xlock(&sc->lock);
  // With the current level set at priority 200, a request at 100 gets EPERM, one at 200 replaces
  // the level and one at 300 also saves it. The caller's own priority is tested, so a restore too
  // must come from at least the current priority.
  if (priority < sc->current_priority) {
    CF_DEBUG("cpufreq: ignoring, curr prio %d less than %d\n", priority, sc->current_priority);
    error = EPERM;
    goto out;
  }
  if (level == nullptr) {
    saved = sc->saved.first();
    if (saved == nullptr) {
      CF_DEBUG("cpufreq: NULL level, no saved level\n");
      error = ENXIO;
      goto out;
    }
    // From here level points into the head of the stack, so that entry must stay until its
    // contents have been copied to current. It is popped at the very end, and a restore that fails
    // leaves it for another try.
    level = &saved->level;
    priority = saved->priority;
    CF_DEBUG("cpufreq: restoring saved level, freq %d prio %d\n", level->total.frequency, priority);
    restore = true;
  }
  if (level->total.frequency < cf_lowest_freq) {
    CF_DEBUG("cpufreq: rejecting freq %d, less than %d limit\n", level->total.frequency, cf_lowest_freq);
    error = EINVAL;
    goto out;
  }
  // An unchanged frequency skips the drivers but not the bookkeeping below, so a higher priority
  // can take hold of the present level without touching the clock.
  if (CPUFREQ_CMP(level->total.frequency, sc->current.total.frequency)) {
    CF_DEBUG("cpufreq: skipping freq %d, same as current level %d\n", level->total.frequency,
             sc->current.total.frequency);
  } else {
    // The absolute setting goes first because the relative ones scale the clock it yields. The
    // measured fallback of cf_levels_method has no absolute driver and goes straight to the
    // relative settings.
    if (level->absolute.driver_device != nullptr) {
      tried = &level->absolute;
      if (!device_is_attached(tried->driver_device)) {
        error = ENXIO;
        goto out;
      }
      error = apply_setting(tried, true);
      if (error) goto out;
    }
    for (int i = 0; i < level->relative_count; i++) {
      tried = &level->relative[i];
      if (!device_is_attached(tried->driver_device)) {
        error = ENXIO;
        goto out;
      }
      error = apply_setting(tried, false);
      if (error) goto out;
    }
    // `tried` stays the last driver called: a later failure is reported on it.
  }
  // A higher priority displaces a known level; it comes back on restore.
  if (sc->current.total.frequency != CPUFREQ_VAL_UNKNOWN && sc->current_priority < priority) {
    // Only a strict rise in priority saves. Level A at 100, then B at 200, then C at 300 push A
    // and then B, and two restores bring back B and then A.
    CF_DEBUG("cpufreq: saving level, freq %d prio %d\n", sc->current.total.frequency, sc->current_priority);
    auto *s = static_cast<cpufreq_saved_level *>(malloc(sizeof(cpufreq_saved_level), M_TEMP, M_NOWAIT));
    if (s == nullptr) {
      error = ENOMEM;
      goto out;
    }
    s->level = sc->current;
    s->priority = sc->current_priority;
    sc->saved.insert_head(s);
  }
  sc->current = *level;
  sc->current_priority = priority;
  if (restore) {
    CF_DEBUG("cpufreq: resetting saved level\n");
    // The restored level stays recorded, but with its frequency unknown, so the next cf_get_method
    // identifies it again from the drivers or the measured clock. Until then a higher priority
    // finds no known level to save.
    sc->current.total.frequency = CPUFREQ_VAL_UNKNOWN;
    saved = sc->saved.first();
    sc->saved.remove_head();
    free(saved, M_TEMP);
  }
out:
  sx_xunlock(&sc->lock);
  if (error && tried != nullptr && tried->driver_device != nullptr)
    device_printf(tried->driver_device, "set freq failed, err %d\n", error);
  return error;
}

int cf_get_method(device_t dev, struct cpufreq_level *level) {
  auto *sc = static_cast<cpufreq_state *>(device_get_softc(dev));
  sx_xlock(&sc->lock);
  if (sc->current.total.frequency != CPUFREQ_VAL_UNKNOWN) {
    CF_DEBUG("cpufreq: get returning known freq %d\n", sc->current.total.frequency);
    *level = sc->current;
    sx_xunlock(&sc->lock);
    return 0;
  }
  // The lock has to go here, because CPUFREQ_LEVELS ends in cf_levels_method, which takes it too.
  // Another thread may set a level in the gap, so the loop below tests current again before it
  // asks a driver.
  sx_xunlock(&sc->lock);

  int count = CF_MAX_LEVELS;
  auto *levels = static_cast<struct cpufreq_level *>(malloc(count * sizeof(struct cpufreq_level), M_TEMP, M_NOWAIT));
  if (levels == nullptr) return ENOMEM;
  int error = CPUFREQ_LEVELS(sc->cpufreq_device, levels, &count);
  if (error) {
    if (error == E2BIG) printf("cpufreq: need to increase CF_MAX_LEVELS\n");
    free(levels, M_TEMP);
    return error;
  }
  device_t *devs;
  int numdevs;
  error = device_get_children(device_get_parent(dev), &devs, &numdevs);
  if (error) {
    free(levels, M_TEMP);
    return error;
  }
  sx_xlock(&sc->lock);
  // Ask the drivers what the clock is, and take the level it matches.
  for (int n = 0; n < numdevs && sc->current.total.frequency == CPUFREQ_VAL_UNKNOWN; n++) {
    if (!device_is_attached(devs[n])) continue;
    struct cpufreq_setting set;
    if (CPUFREQ_DRV_GET(devs[n], &set) != 0) continue;
    // Drivers report a frequency, not a level, so it is looked up in the list. A match is kept in
    // current, which also ends the outer loop, and later calls are answered from it at once.
    for (int i = 0; i < count; i++) {
      if (CPUFREQ_CMP(set.frequency, levels[i].total.frequency)) {
        sc->current = levels[i];
        break;
      }
    }
  }
  free(devs, M_TEMP);
  if (sc->current.total.frequency != CPUFREQ_VAL_UNKNOWN) {
    CF_DEBUG("cpufreq: get matched freq %d from drivers\n", sc->current.total.frequency);
  } else {
    // No driver knows: measure the clock.
    struct pcpu *pc = cpu_record(dev);
    if (pc == nullptr) {
      error = ENXIO;
    } else {
      uint64_t rate;
      if (cpu_est_clockrate(static_cast<int>(pc->pc_cpuid), &rate) == 0) {
        int mhz = static_cast<int>(rate / 1000000u);
        for (int i = 0; i < count; i++) {
          if (CPUFREQ_CMP(mhz, levels[i].total.frequency)) {
            sc->current = levels[i];
            CF_DEBUG("cpufreq: get estimated freq %d\n", sc->current.total.frequency);
            break;
          }
        }
      }
    }
  }
  if (error == 0) *level = sc->current;
  sx_xunlock(&sc->lock);
  free(levels, M_TEMP);
  return error;
}

// Inserts absolute settings into the level list, highest first; equal
// frequencies keep their order of arrival.
int cpufreq_insert_abs(cpufreq_state *sc, const struct cpufreq_setting *sets, int count) {
  for (int i = 0; i < count; i++) {
    auto *level = static_cast<struct cpufreq_level *>(malloc(sizeof(struct cpufreq_level), M_TEMP, M_NOWAIT | M_ZERO));
    // Levels inserted so far stay on the list; cf_levels_method frees them on its way out.
    if (level == nullptr) return ENOMEM;
    level->absolute = sets[i];
    level->total = sets[i];
    level->total.driver_device = nullptr;
    sc->level_count++;
    // The search runs up from the lowest level to the first that is at least as fast. With 2000
    // and 1000 present, 1500 passes 1000 and goes in after 2000, while 2500 passes both and
    // becomes the head.
    struct cpufreq_level *search = sc->levels.empty() ? nullptr : sc->levels.last();
    for (; search != nullptr; search = level_list::prev(search)) {
      if (search->total.frequency >= level->total.frequency) {
        CF_DEBUG("cpufreq: adding abs setting %d after %d\n", level->total.frequency, search->total.frequency);
        sc->levels.insert_after(search, level);
        break;
      }
    }
    if (search == nullptr) {
      CF_DEBUG("cpufreq: adding abs setting %d at head\n", level->total.frequency);
      sc->levels.insert_head(level);
    }
  }
  return 0;
}

// Derives a level from `dup` with one more relative setting, and places it
// in the list when no level already gives that frequency more cheaply.
struct cpufreq_level *cpufreq_dup_set(cpufreq_state *sc, const struct cpufreq_level *dup,
                                      const struct cpufreq_setting *set) {
  auto *fixed = static_cast<struct cpufreq_level *>(malloc(sizeof(struct cpufreq_level), M_TEMP, M_NOWAIT));
  if (fixed == nullptr) return nullptr;
  *fixed = *dup;
  // Relative settings count in hundredths of a percent: a 2000 MHz level with a setting of 7500
  // gives 2000 * 7500 / 10000 = 1500 MHz. The product needs 64 bits, since a power of 300000 times
  // 7500 is 2,250,000,000, past the range of int.
  fixed->total.frequency = static_cast<int>(static_cast<int64_t>(fixed->total.frequency) * set->frequency / 10000);
  if (fixed->total.power != CPUFREQ_VAL_UNKNOWN)
    fixed->total.power = static_cast<int>(static_cast<int64_t>(fixed->total.power) * set->frequency / 10000);
  if (set->latency != CPUFREQ_VAL_UNKNOWN) {
    if (fixed->total.latency == CPUFREQ_VAL_UNKNOWN)
      fixed->total.latency = set->latency;
    else
      fixed->total.latency += set->latency;
  }
  CF_DEBUG("cpufreq: dup set considering derived setting %d\n", fixed->total.frequency);
  // The copied level may already end in a setting of this driver, because a setting of 10000 is
  // attached to the visited level itself before slower ones are derived from it. It has to go, or
  // the driver would be called twice. At 10000 it changed nothing in the total, so the figures
  // above still hold.
  while (fixed->relative_count > 0 && fixed->relative[fixed->relative_count - 1].driver_device == set->driver_device) {
    fixed->relative_count--;
    CF_DEBUG("cpufreq: removed last relative driver: %s\n", device_get_nameunit(set->driver_device));
  }
  for (struct cpufreq_level *search = sc->levels.last(); search != nullptr; search = level_list::prev(search)) {
    if (CPUFREQ_CMP(search->total.frequency, fixed->total.frequency)) {
      CF_DEBUG("cpufreq: dup set rejecting %d (dupe)\n", fixed->total.frequency);
      break;
    }
    if (search->total.frequency <= fixed->total.frequency) continue;
    // Of two ways to reach a similar speed the lower absolute setting is kept. 1600 MHz cut to 25%
    // gives 400; if the first faster level is 450, made from 600 MHz, the new one is dropped
    // because 1600 > 600.
    if (fixed->absolute.frequency > search->absolute.frequency) {
      CF_DEBUG("cpufreq: dup set rejecting %d (abs too big)\n", fixed->total.frequency);
      break;
    }
    CF_DEBUG("cpufreq: dup done, inserting new level %d after %d\n", fixed->total.frequency,
             search->total.frequency);
    sc->levels.insert_after(search, fixed);
    sc->level_count++;
    return fixed;
  }
  CF_DEBUG("cpufreq: dup set freeing new level %d (not optimal)\n", fixed->total.frequency);
  free(fixed, M_TEMP);
  return nullptr;
}

// Expands every level present with each setting of one relative driver.
// The walk goes upwards and skips the levels it inserts itself, which
// always land below the one visited.
void cpufreq_expand_set(cpufreq_state *sc, cpufreq_relative_set *set_arr) {
  // Starting at the slowest level lets low absolute settings claim the low frequencies first. With
  // levels 1000 and 500 and settings of 75%, 50% and 25%, the visit to 500 adds 375, 250 and 125.
  // The visit to 1000 adds 750 and then finds 500 taken.
  for (struct cpufreq_level *search = sc->levels.last(); search != nullptr; search = level_list::prev(search)) {
    for (int i = 0; i < set_arr->count; i++) {
      const struct cpufreq_setting *set = &set_arr->sets[i];
      struct cpufreq_level *fill;
      if (set->frequency >= 10000) {
        fill = search;
      } else {
        fill = cpufreq_dup_set(sc, search, set);
        // One rejected setting ends the work on this level, so in that example 1000 at 25% is not
        // tried.
        if (fill == nullptr) break;
      }
      // A level takes at most MAX_SETTINGS relative settings.
      if (fill->relative_count >= MAX_SETTINGS) continue;
      fill->relative[fill->relative_count] = *set;
      fill->relative_count++;
      CF_DEBUG("cpufreq: expand set added rel setting %d%% to %d level\n", set->frequency / 100,
               fill->total.frequency);
    }
  }
}

// Builds the list afresh on each call. On entry *count is the room in levels and on success the
// number filled in. With too little room nothing is copied, *count becomes the number of levels
// built and the result is E2BIG.
int cf_levels_method(device_t dev, struct cpufreq_level *levels, int *count) {
  if (levels == nullptr || count == nullptr) return EINVAL;
  auto *sc = static_cast<cpufreq_state *>(device_get_softc(dev));
  device_t *devs;
  int numdevs;
  int error = device_get_children(device_get_parent(dev), &devs, &numdevs);
  if (error) return error;
  auto *sets = static_cast<struct cpufreq_setting *>(malloc(MAX_SETTINGS * sizeof(struct cpufreq_setting), M_TEMP, M_NOWAIT));
  if (sets == nullptr) {
    free(devs, M_TEMP);
    return ENOMEM;
  }
  rel_list rel_sets;
  rel_sets.init();
  sx_xlock(&sc->lock);
  for (int n = 0; n < numdevs; n++) {
    if (!device_is_attached(devs[n])) continue;
    int type;
    if (CPUFREQ_DRV_TYPE(devs[n], &type) != 0) continue;
    // A listed level may be handed back to its driver by cf_set_method, so the settings of a
    // driver that only informs must stay out. cf_get_method still asks it for the clock.
    if (type & CPUFREQ_FLAG_INFO_ONLY) {
      CF_DEBUG("cpufreq: skipping info-only driver %s\n", device_get_nameunit(devs[n]));
      continue;
    }
    int set_count = MAX_SETTINGS;
    if (CPUFREQ_DRV_SETTINGS(devs[n], sets, &set_count) != 0 || set_count == 0) continue;
    switch (type & CPUFREQ_TYPE_MASK) {
      case CPUFREQ_TYPE_RELATIVE: {
        CF_DEBUG("cpufreq: adding %d relative settings\n", set_count);
        auto *rel = static_cast<cpufreq_relative_set *>(malloc(sizeof(cpufreq_relative_set), M_TEMP, M_NOWAIT));
        if (rel == nullptr) {
          error = ENOMEM;
          goto out;
        }
        memcpy(rel->sets, sets, set_count * sizeof(*sets));
        rel->count = set_count;
        rel_sets.insert_tail(rel);
        break;
      }
      case CPUFREQ_TYPE_ABSOLUTE:
        error = cpufreq_insert_abs(sc, sets, set_count);
        break;
      default:
        error = EINVAL;
        break;
    }
    if (error) goto out;
  }
  // Without an absolute driver the one level is the measured clock.
  if (sc->levels.empty()) {
    if (sc->estimated_max_mhz == CPUFREQ_VAL_UNKNOWN) {
      int mhz = 0;
      error = estimate_mhz(dev, &mhz);
      if (error) goto out;
      sc->estimated_max_mhz = mhz;
    }
    struct cpufreq_setting fallback;
    memset(&fallback, 0, sizeof fallback);
    fallback.frequency = sc->estimated_max_mhz;
    // Unknown is not the same as zero: cpufreq_dup_set leaves an unknown power unscaled and
    // replaces an unknown latency instead of adding to it.
    fallback.voltage = fallback.power = fallback.latency = CPUFREQ_VAL_UNKNOWN;
    for (int &w : fallback.driver_data) w = CPUFREQ_VAL_UNKNOWN;
    fallback.driver_device = nullptr;
    error = cpufreq_insert_abs(sc, &fallback, 1);
    if (error) goto out;
  }
  for (cpufreq_relative_set *rel : iterate(rel_sets)) cpufreq_expand_set(sc, rel);
  // The room is compared before low levels are filtered out. With 10 levels built, 3 of them under
  // cf_lowest_freq, room for 8 gives E2BIG and room for 10 returns 7.
  if (*count < sc->level_count) {
    *count = sc->level_count;
    error = E2BIG;
    goto out;
  }
  {
    int i = 0;
    for (struct cpufreq_level *lev : iterate(sc->levels)) {
      if (lev->total.frequency < cf_lowest_freq) {
        sc->level_count--;
        continue;
      }
      levels[i++] = *lev;
    }
    *count = sc->level_count;
  }
out:
  // Success and failure both pass here. The list lives in the softc and must be empty before the
  // lock goes, or the next call would mix old levels with new ones.
  sc->levels.foreach_safe([sc](struct cpufreq_level *lev) {
    sc->levels.remove(lev);
    free(lev, M_TEMP);
  });
  sc->level_count = 0;
  sx_xunlock(&sc->lock);
  rel_sets.foreach_safe([](cpufreq_relative_set *rel) { free(rel, M_TEMP); });
  free(devs, M_TEMP);
  free(sets, M_TEMP);
  return error;
}

// Nothing in the kernel raises "cpufreq_changed" yet.
void cpufreq_evaluate(void *) {}

int cpufreq_curr_sysctl(SYSCTL_HANDLER_ARGS) {
  (void)arg2;
  auto *sc = static_cast<cpufreq_state *>(arg1);
  auto *levels =
      static_cast<struct cpufreq_level *>(malloc(CF_MAX_LEVELS * sizeof(struct cpufreq_level), M_TEMP, M_NOWAIT));
  if (levels == nullptr) return ENOMEM;
  device_t *devs = nullptr;
  int devcount = 0;
  int error = CPUFREQ_GET(sc->cpufreq_device, &levels[0]);
  if (error) goto out;
  {
    int freq = levels[0].total.frequency;
    error = sysctl_handle_int(oidp, &freq, 0, req);
    // A null newptr means a plain read, which ends here. A write goes on to look the value up in
    // each device's own level list, reusing levels, whose first entry is no longer needed.
    if (error != 0 || req->newptr == nullptr) goto out;
    // Every processor moves to the level that matches.
    error = devclass_get_devices(cpufreq_dc, &devs, &devcount);
    if (error) goto out;
    for (int n = 0; n < devcount; n++) {
      int count = CF_MAX_LEVELS;
      error = CPUFREQ_LEVELS(devs[n], levels, &count);
      if (error) {
        if (error == E2BIG) printf("cpufreq: need to increase CF_MAX_LEVELS\n");
        break;
      }
      int i;
      for (i = 0; i < count; i++) {
        if (CPUFREQ_CMP(levels[i].total.frequency, freq)) break;
      }
      if (i == count) {
        error = EINVAL;
        break;
      }
      error = CPUFREQ_SET(devs[n], &levels[i], CPUFREQ_PRIO_USER);
    }
  }
out:
  if (devs != nullptr) free(devs, M_TEMP);
  free(levels, M_TEMP);
  return error;
}

int cpufreq_levels_sysctl(SYSCTL_HANDLER_ARGS) {
  (void)arg2;
  auto *sc = static_cast<cpufreq_state *>(arg1);
  auto *levels =
      static_cast<struct cpufreq_level *>(malloc(CF_MAX_LEVELS * sizeof(struct cpufreq_level), M_TEMP, M_NOWAIT));
  if (levels == nullptr) return ENOMEM;
  int count = CF_MAX_LEVELS;
  int error = CPUFREQ_LEVELS(sc->cpufreq_device, levels, &count);
  if (error) {
    if (error == E2BIG) printf("cpufreq: need to increase CF_MAX_LEVELS\n");
    free(levels, M_TEMP);
    return error;
  }
  // 128 is only the starting size, as SB_AUTOEXTEND lets the text grow. sbuf_trim takes off the
  // blank after the last pair, so two levels read "2000/35000 1000/18000".
  struct sbuf *sb = sbuf_new(nullptr, nullptr, 128, SB_AUTOEXTEND);
  if (count == 0) sbuf_cat(sb, "0");
  for (int i = 0; i < count; i++) sbuf_printf(sb, "%d/%d ", levels[i].total.frequency, levels[i].total.power);
  sbuf_trim(sb);
  sbuf_finish(sb);
  error = sysctl_handle_string(oidp, sbuf_data(sb), sbuf_len(sb), req);
  sbuf_delete(sb);
  free(levels, M_TEMP);
  return error;
}

// Shows one driver's own settings before any merging, so for a relative driver the first figure of
// each pair is in hundredths of a percent, not MHz.
int cpufreq_settings_sysctl(SYSCTL_HANDLER_ARGS) {
  (void)arg2;
  auto *dev = static_cast<device_t>(arg1);
  auto *sets = static_cast<struct cpufreq_setting *>(malloc(MAX_SETTINGS * sizeof(struct cpufreq_setting), M_TEMP,
                                                              M_NOWAIT));
  if (sets == nullptr) return ENOMEM;
  int count = MAX_SETTINGS;
  int error = CPUFREQ_DRV_SETTINGS(dev, sets, &count);
  if (error) {
    free(sets, M_TEMP);
    return error;
  }
  struct sbuf *sb = sbuf_new(nullptr, nullptr, 128, SB_AUTOEXTEND);
  if (count == 0) sbuf_cat(sb, "0");
  for (int i = 0; i < count; i++) sbuf_printf(sb, "%d/%d ", sets[i].frequency, sets[i].power);
  sbuf_trim(sb);
  sbuf_finish(sb);
  error = sysctl_handle_string(oidp, sbuf_data(sb), sbuf_len(sb), req);
  sbuf_delete(sb);
  free(sets, M_TEMP);
  return error;
}

int cpufreq_attach(device_t dev) {
  CF_DEBUG("cpufreq: initializing %s\n", device_get_nameunit(dev));
  auto *sc = static_cast<cpufreq_state *>(device_get_softc(dev));
  device_t parent = device_get_parent(dev);
  sc->cpufreq_device = dev;
  sysctl_ctx_init(&sc->sysctl_ctx);
  sc->levels.init();
  sx_init(&sc->lock, "cpufreq lock");
  sc->current.total.frequency = CPUFREQ_VAL_UNKNOWN;
  sc->saved.init();
  sc->estimated_max_mhz = CPUFREQ_VAL_UNKNOWN;

  // The first device publishes the nodes and hooks the event.
  if (devclass_get_count(cpufreq_dc) > 1) return 0;
  CF_DEBUG("cpufreq: initializing one-time data for %s\n", device_get_nameunit(dev));
  // The nodes sit under the parent but carry this softc, so a read asks the first device while a
  // write reaches all of them through the devclass.
  struct sysctl_oid_list *children = SYSCTL_CHILDREN(device_get_sysctl_tree(parent));
  SYSCTL_ADD_PROC(&sc->sysctl_ctx, children, OID_AUTO, "freq", CTLTYPE_INT | CTLFLAG_RW, sc, 0,
                  cpufreq_curr_sysctl, "I", "Current CPU frequency");
  SYSCTL_ADD_PROC(&sc->sysctl_ctx, children, OID_AUTO, "freq_levels", CTLTYPE_STRING | CTLFLAG_RD, sc, 0,
                  cpufreq_levels_sysctl, "A", "CPU frequency levels");
  cf_ev_tag = EVENTHANDLER_REGISTER(cpufreq_changed, cpufreq_evaluate, nullptr, EVENTHANDLER_PRI_ANY);
  return 0;
}

int cpufreq_detach(device_t dev) {
  CF_DEBUG("cpufreq: shutdown %s\n", device_get_nameunit(dev));
  auto *sc = static_cast<cpufreq_state *>(device_get_softc(dev));
  (void)sysctl_ctx_free(&sc->sysctl_ctx);
  while (cpufreq_saved_level *s = sc->saved.first()) {
    sc->saved.remove_head();
    free(s, M_TEMP);
  }
  // The count still includes the device being detached, so 1 means it is the last.
  if (devclass_get_count(cpufreq_dc) == 1) {
    CF_DEBUG("cpufreq: final shutdown for %s\n", device_get_nameunit(dev));
    if (struct eventhandler_list *list = eventhandler_find_list("cpufreq_changed"))
      eventhandler_deregister(list, cf_ev_tag);
  }
  sx_destroy(&sc->lock);
  return 0;
}

const struct kobj_method_entry cpufreq_methods[] = {
    KOBJMETHOD(device_probe, bus_generic_probe),  KOBJMETHOD(device_attach, cpufreq_attach),
    KOBJMETHOD(device_detach, cpufreq_detach),    KOBJMETHOD(cpufreq_set, cf_set_method),
    KOBJMETHOD(cpufreq_get, cf_get_method),       KOBJMETHOD(cpufreq_levels, cf_levels_method),
    KOBJMETHOD_END,
};

}  // namespace

extern "C" {
DEFINE_CLASS_0(cpufreq, cpufreq_driver, cpufreq_methods, sizeof(cpufreq_state));
}
DRIVER_MODULE(cpufreq, cpu, cpufreq_driver, cpufreq_dc, nullptr, nullptr);

// Called by a frequency driver for its own device. The first driver on a processor creates the
// cpufreq device beside it; a later one finds it and only voids the cached clock measurement, so
// that the next level query that needs it measures again.
extern "C" int cpufreq_register(device_t dev) {
  SYSCTL_ADD_PROC(device_get_sysctl_ctx(dev), SYSCTL_CHILDREN(device_get_sysctl_tree(dev)), OID_AUTO,
                  "freq_settings", CTLTYPE_STRING | CTLFLAG_RD, dev, 0, cpufreq_settings_sysctl, "A",
                  "CPU frequency driver settings");
  device_t parent = device_get_parent(dev);
  if (device_t cf_dev = device_find_child(parent, "cpufreq", -1)) {
    auto *sc = static_cast<cpufreq_state *>(device_get_softc(cf_dev));
    sc->estimated_max_mhz = CPUFREQ_VAL_UNKNOWN;
    return 0;
  }
  device_t cf_dev = BUS_ADD_CHILD(parent, 0, "cpufreq", -1);
  if (cf_dev == nullptr) return ENOMEM;
  device_quiet(cf_dev);
  return device_probe_and_attach(cf_dev);
}

extern "C" int cpufreq_unregister(device_t dev) {
  device_t parent = device_get_parent(dev);
  device_t *devs;
  int devcount;
  int error = device_get_children(parent, &devs, &devcount);
  if (error) return error;
  device_t cf_dev = device_find_child(parent, "cpufreq", -1);
  if (cf_dev == nullptr) {
    device_printf(dev, "warning: cpufreq_unregister called with no cpufreq device active\n");
    free(devs, M_TEMP);
    return 0;
  }
  int cfcount = 0;
  for (int i = 0; i < devcount; i++) {
    if (!device_is_attached(devs[i])) continue;
    int type;
    // A driver that calls this from its detach method still counts as attached, so a total of 1
    // means that no other remains. The cpufreq device implements no CPUFREQ_DRV_TYPE and is not
    // counted.
    if (CPUFREQ_DRV_TYPE(devs[i], &type) == 0) cfcount++;
  }
  if (cfcount <= 1) (void)device_delete_child(parent, cf_dev);
  free(devs, M_TEMP);
  return 0;
}
