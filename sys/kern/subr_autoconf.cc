// Configuration hooks. Drivers register them while probing or attaching;
// once interrupts work every hook runs, and start-up waits until all of
// them have removed themselves.

#include "sys/systm.h"
#include "sys/intr_config_hook.h"
#include "sys/kernel.h"
#include "sys/systm.h"

namespace {
using hook_list = tailq<intr_config_hook, &intr_config_hook::ich_links>;
// Built statically as an empty queue, its tail pointing at its own head, so hooks can be added
// without a set-up call. Its address is also the sleep channel.
hook_list intr_config_hook_list = {{nullptr, &intr_config_hook_list.tqh_first}};

constexpr int kHookSleepPri = 96;
}  // namespace

extern "C" void run_interrupt_driven_config_hooks(void *) {
  for (intr_config_hook *hook = intr_config_hook_list.first(), *next; hook != nullptr; hook = next) {
    next = hook_list::next(hook);  // the hook may remove itself
    hook->ich_func(hook->ich_arg);
  }
  // Each removal wakes this loop, which checks again because other hooks may remain. The sleep has
  // no time limit, so a hook that never removes itself blocks here.
  while (!intr_config_hook_list.empty())
    (void)msleep(&intr_config_hook_list, nullptr, kHookSleepPri, "conifhk", 0);
}
SYSINIT(intr_config_hooks, SI_SUB_INT_CONFIG_HOOKS, SI_ORDER_FIRST, run_interrupt_driven_config_hooks, nullptr);

extern "C" int config_intrhook_establish(struct intr_config_hook *hook) {
  for (intr_config_hook *h : iterate(intr_config_hook_list))
    if (h == hook) {
      printf("config_intrhook_establish: establishing an already established hook.\n");
      return 1;
    }
  intr_config_hook_list.insert_tail(hook);
  // Once cold is clear, registering runs the listed hooks at once and returns only when the list
  // is empty.
  if (cold == 0) run_interrupt_driven_config_hooks(nullptr);
  return 0;
}

// Panics if the hook is not listed. The hook is unlinked before the wakeup, so the sleeper sees
// the shorter list.
extern "C" void config_intrhook_disestablish(struct intr_config_hook *hook) {
  bool found = false;
  for (intr_config_hook *h : iterate(intr_config_hook_list))
    if (h == hook) {
      found = true;
      break;
    }
  if (!found) panic("config_intrhook_disestablish: disestablishing an unestablished hook");
  intr_config_hook_list.remove(hook);
  wakeup(&intr_config_hook_list);
}
