#pragma once
// Configuration hooks: set-up that drivers finish once interrupts work. The
// start-up sequence runs every hook and waits until each has removed itself.

#include "sys/cdefs.h"
#include "sys/queue.h"

struct intr_config_hook {
  tailq_entry<intr_config_hook> ich_links;
  void (*ich_func)(void *arg);
  void *ich_arg;
};

__BEGIN_DECLS
int config_intrhook_establish(struct intr_config_hook *hook);
void config_intrhook_disestablish(struct intr_config_hook *hook);
void run_interrupt_driven_config_hooks(void *dummy);
__END_DECLS
